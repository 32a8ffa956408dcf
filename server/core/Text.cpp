/*
 * Builds text for people to read: one value in quotes, optionally shortened and escaped, or rows
 * laid out as padded columns. Lengths are counted in bytes.
 */
#include "server/core/Text.h"

#include <algorithm>

namespace zarnexd::text {

std::string quoted(std::string_view s, Quoting how)
{
    std::string out = "\"";
    const bool cut = s.size() > how.maxChars;
    if (cut)
        s = s.substr(0, how.maxChars);
    if (!how.escape) {
        out += s;
    } else {
        static constexpr char kHex[] = "0123456789abcdef";
        for (char c : s) {
            // Unsigned, so that bytes from 0x80 up, as in UTF-8, are not negative and pass
            // unchanged; a newline, 0x0a, becomes \x0a.
            auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) {
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 15];
            } else {
                if (c == '"' || c == '\\')
                    out += '\\';
                out += c;
            }
        }
    }
    if (cut)
        out += "...";
    return out + "\"";
}

std::string columns(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<std::size_t> width;
    for (const auto& row : rows) {
        width.resize(std::max(width.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    }
    std::string out;
    for (const auto& row : rows) {
        // Beside "ccc" in another row, "a" gets 3 - 1 + 2 = 4 blanks, so the next cell starts at
        // the same place in both.
        for (std::size_t i = 0; i < row.size(); ++i)
            out += i + 1 < row.size() ? row[i] + std::string(width[i] - row[i].size() + 2, ' ') : row[i];
        out += '\n';
    }
    return out;
}

} // namespace zarnexd::text
