#pragma once
// Texts the runner's files share: answers that refuse, the end of a long output, a script error's line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/run/Runner.h"

namespace zarnexd::runtext {

inline constexpr std::size_t kErrorTail = 2000;

// The last kErrorTail bytes of `s`, marked as cut when they are not all of it.
inline std::string tail(const std::string& s)
{
    if (s.size() <= kErrorTail)
        return s;
    return "..." + s.substr(s.size() - kErrorTail);
}

inline RunAnswer refused(std::int32_t code, std::string error)
{
    RunAnswer a;
    a.status = fail(code, std::move(error));
    return a;
}

inline RunAnswer refused(const Error& e)
{
    return refused(e.code, e.message);
}

// A script's error with the line it came from, unless the text names it already.
inline std::string withLine(int line, const std::string& error)
{
    if (line <= 0 || error.rfind("line ", 0) == 0)
        return error;
    return "line " + std::to_string(line) + ": " + error;
}

} // namespace zarnexd::runtext
