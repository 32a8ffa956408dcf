#include "server/Log.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace zarnexd::log {
namespace {
spdlog::level::level_enum toSpd(Level l)
{
    switch (l) {
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Info:
        return spdlog::level::info;
    case Level::Warning:
        return spdlog::level::warn;
    case Level::Error:
        return spdlog::level::err;
    }
    return spdlog::level::info;
}

std::string_view nameOf(Level l)
{
    switch (l) {
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Warning:
        return "warning";
    case Level::Error:
        return "error";
    }
    return "info";
}

// syslog priorities, which the journal reads from a "<N>" at the start of a line.
char priorityOf(Level l)
{
    switch (l) {
    case Level::Debug:
        return '7';
    case Level::Info:
        return '6';
    case Level::Warning:
        return '4';
    case Level::Error:
        return '3';
    }
    return '6';
}

// systemd sets JOURNAL_STREAM to the device and inode of the stream it connected to standard error.
bool stderrIsJournal()
{
    const char* js = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!js || ::fstat(2, &st) != 0)
        return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(js, "%llu:%llu", &dev, &ino) != 2)
        return false;
    return dev == static_cast<unsigned long long>(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino);
}

bool needsQuotes(std::string_view v)
{
    if (v.empty())
        return true;
    for (unsigned char c : v)
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f)
            return true;
    return false;
}

void appendText(std::string& out, std::string_view v)
{
    if (!needsQuotes(v)) {
        out += v;
        return;
    }
    out += '"';
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < ' ' || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string utcNow()
{
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

struct State {
    std::mutex mutex;
    Format format = Format::Text;
    bool journal = false;
    std::shared_ptr<spdlog::logger> logger;
};

std::shared_ptr<spdlog::logger> makeLogger(Format format, bool journal, Level level, std::ostream* out)
{
    spdlog::sink_ptr sink;
    if (out)
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out, true);
    else
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("zarnexd", std::move(sink));
    // Text carries the local time and level unless the journal stamps the line itself; json builds its
    // own whole line.
    logger->set_pattern(format == Format::Text && !journal ? "%Y-%m-%d %H:%M:%S.%e %l %v" : "%v");
    logger->set_level(toSpd(level));
    logger->flush_on(spdlog::level::trace);
    return logger;
}

State& state()
{
    static State s;
    static std::once_flag once;
    std::call_once(once, [] {
        s.journal = stderrIsJournal();
        s.logger = makeLogger(Format::Text, s.journal, Level::Info, nullptr);
    });
    return s;
}

std::string body(Format format, bool journal, Level level, std::string_view message, Fields fields, bool stamp)
{
    if (format == Format::Json) {
        nlohmann::ordered_json j;
        if (stamp)
            j["time"] = utcNow();
        j["level"] = nameOf(level);
        j["msg"] = message;
        for (const Field& f : fields) {
            std::string k(f.key);
            std::visit([&](const auto& v) { j[k] = v; }, f.value);
        }
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::string line;
    if (journal) {
        line += '<';
        line += priorityOf(level);
        line += '>';
    }
    line += message;
    for (const Field& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        if (auto* s = std::get_if<std::string>(&f.value)) {
            appendText(line, *s);
        } else if (auto* i = std::get_if<std::int64_t>(&f.value)) {
            line += std::to_string(*i);
        } else {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.3f", std::get<double>(f.value));
            line += buf;
        }
    }
    return line;
}
} // namespace

Result<Level> levelFrom(std::string_view name)
{
    for (Level l : {Level::Debug, Level::Info, Level::Warning, Level::Error})
        if (name == nameOf(l))
            return l;
    return fail(protocol::kBadRequest,
                "the log level \"" + std::string(name) + "\" is none of debug, info, warning, error");
}

Result<Format> formatFrom(std::string_view name)
{
    if (name == "text")
        return Format::Text;
    if (name == "json")
        return Format::Json;
    return fail(protocol::kBadRequest, "the log format \"" + std::string(name) + "\" is neither text nor json");
}

void configure(Format format, Level level, std::ostream* out)
{
    State& s = state();
    std::lock_guard g(s.mutex);
    s.format = format;
    s.journal = !out && stderrIsJournal();
    s.logger = makeLogger(format, s.journal, level, out);
}

void write(Level level, std::string_view message, Fields fields)
{
    State& s = state();
    std::shared_ptr<spdlog::logger> logger;
    Format format;
    bool journal;
    {
        std::lock_guard g(s.mutex);
        logger = s.logger;
        format = s.format;
        journal = s.journal;
    }
    if (!logger->should_log(toSpd(level)))
        return;
    std::string line = body(format, journal, level, message, fields, true);
    logger->log(toSpd(level), "{}", line);
}

std::string format(Format format, Level level, std::string_view message, Fields fields)
{
    return body(format, false, level, message, fields, false);
}

} // namespace zarnexd::log
