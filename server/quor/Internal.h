#pragma once
// Shared between the interpreter and its library; not part of the public interface.
#include "server/quor/Quor.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor::detail {

enum class Kind { Number, Text, Boolean, Date };
const char* kindName(Kind k); // "a number", "a text", ...

struct Value {
    Kind kind = Kind::Text;
    double number = 0;
    bool flag = false;
    std::int64_t date = 0; // seconds since 1970 (UTC); shown in the server's local time
    std::string text;

    static Value ofNumber(double d);
    static Value ofText(std::string s);
    static Value ofBoolean(bool b);
    static Value ofDate(std::int64_t t);
};

std::string toText(const Value& v);
std::string formatNumber(double d);
std::string formatDate(std::int64_t t, std::string_view format);

// A text longer than this ends the run: one runaway Concat or FileRead must not take the server's memory.
inline constexpr std::size_t kMaxText = 16u << 20;
// What the variables, and the arguments being passed, may hold in texts together at one time.
inline constexpr std::size_t kMaxHeld = 64u << 20;

// What a failing function throws; the interpreter adds the line.
struct RunError {
    std::string message;
    bool timedOut = false;
};

struct Context {
    Limits limits;
    std::chrono::steady_clock::time_point deadline;
    std::string output;
    bool truncated = false;
    std::size_t argBytes = 0; // texts held by the arguments of calls under way

    void write(std::string_view bytes);
    bool expired() const { return std::chrono::steady_clock::now() >= deadline; }
    [[noreturn]] void timeUp() const;
};

// Parameter kinds: Text takes any value in its text form, Any keeps the value as it is.
enum class Param { Text, Number, Boolean, Date, Any };

struct Call {
    Context& ctx;
    std::vector<Value>& args;
    bool resultKept; // false when a statement drops the result (Run then fails on a non-zero exit code)
};

using Impl = Value (*)(Call&);
// Optional check of the argument kinds beyond the parameter list; returns an error text or nullptr.
using KindCheck = const char* (*)(const std::vector<Kind>&);

struct Builtin {
    std::string_view name;
    std::vector<Param> params;
    bool variadic = false; // the last parameter repeats (at least once)
    bool hasResult = false;
    Kind result = Kind::Text;
    bool pure = true;
    Impl impl = nullptr;
    KindCheck kindCheck = nullptr;
    std::string_view arguments, description, example;
};

const std::vector<Builtin>& builtins();
const Builtin* findBuiltin(std::string_view name); // names compare without regard to case
bool isUnavailable(std::string_view name);

// Runs command with /bin/sh -c in its own process group, its output going to the job log; returns the
// exit code (128 + signal when killed). At the deadline the whole group is killed and the run ends.
int runProgram(Context& ctx, const std::string& command);

bool equalsNoCase(std::string_view a, std::string_view b);
std::string lower(std::string_view s);

} // namespace quor::detail
