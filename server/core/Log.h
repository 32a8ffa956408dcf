#pragma once
// zarnexd's log: one line per event on standard error, with a level, and fields beside the message.
//
//   text (the default):  2026-03-02 09:00:00.123 info request method=GET path=/api/v1/jobs status=200
//   text under systemd:  <6>request method=GET ...   (the journal stamps the time; <N> is the priority)
//   json (collectors):   {"time":"2026-03-02T08:00:00.123Z","level":"info","msg":"request","method":"GET",...}
//
// Info and debug lines for standard error are gathered and written together, at the latest a second later;
// a warning or an error goes out at once, with every line before it.
//
// Nothing secret belongs in a field or a message: callers log names, paths and counts, never a password, a
// token, an Authorization header or a request body.
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "server/core/Result.h"

namespace zarnexd::log {

enum class Level { Debug, Info, Warning, Error };
enum class Format { Text, Json };

Result<Level> levelFrom(std::string_view name);   // debug, info, warning, error
Result<Format> formatFrom(std::string_view name); // text, json

// A field's text is only looked at, not copied, unless it is handed over (a temporary string): a field
// lives no longer than the call it is written in.
struct Field {
    std::string_view key;
    std::variant<std::string_view, std::string, std::int64_t, double> value;

    Field(std::string_view k, std::string&& v) : key(k), value(std::move(v)) {}
    Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    Field(std::string_view k, T v) : key(k), value(static_cast<std::int64_t>(v))
    {
    }
    Field(std::string_view k, double v) : key(k), value(v) {}
};
using Fields = std::initializer_list<Field>;

// Sets the format and the lowest level written; `out` (tests) takes the lines instead of standard error.
void configure(Format format, Level level, std::ostream* out = nullptr);

// Writes the lines gathered for standard error (they go out within a second anyway, warnings at once).
void flush();

void write(Level level, std::string_view message, Fields fields = {});
inline void debug(std::string_view message, Fields fields = {})
{
    write(Level::Debug, message, fields);
}
inline void info(std::string_view message, Fields fields = {})
{
    write(Level::Info, message, fields);
}
inline void warning(std::string_view message, Fields fields = {})
{
    write(Level::Warning, message, fields);
}
inline void error(std::string_view message, Fields fields = {})
{
    write(Level::Error, message, fields);
}

// One line as configure() would write it (without the time for text): for tests of the format itself.
std::string format(Format format, Level level, std::string_view message, Fields fields);

} // namespace zarnexd::log
