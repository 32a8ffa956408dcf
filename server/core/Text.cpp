#include "server/core/Text.h"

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

} // namespace zarnexd::text
