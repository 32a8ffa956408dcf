#pragma once
// Small text helpers every part uses: blanks trimmed, a value quoted for an error text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarnexd::text {

// Blanks, tabs and line ends: what a value read from a file or a property may carry around it.
inline constexpr std::string_view kSpace = " \t\r\n";

// `s` without the characters of `blanks` at either end.
constexpr std::string_view trim(std::string_view s, std::string_view blanks = kSpace)
{
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

inline std::string trimmed(std::string_view s, std::string_view blanks = kSpace)
{
    return std::string(trim(s, blanks));
}

struct Quoting {
    std::size_t maxChars = std::string_view::npos; // cut after this many, with "..." to say so
    bool escape = false;                           // control characters as \xHH, quote and backslash with a backslash
};

// `s` in double quotes, for an error text.
std::string quoted(std::string_view s, Quoting how = {});

// Quoted as the API's answers quote what a client sent: cut after 80 characters.
inline std::string inQuotes(std::string_view s)
{
    return quoted(s, {80, false});
}

// Rows as columns two blanks apart, each as wide as its widest cell; the last column is not padded.
std::string columns(const std::vector<std::vector<std::string>>& rows);

} // namespace zarnexd::text
