/*
 * Reads the written form of an SSH host into its user, name and port, and writes it back for
 * messages and logs. Parsing takes the user off first, then the name, then the port, and stops at
 * the first part that does not fit. It checks spelling only: no name is looked up.
 */
#include "server/run/ssh/SshHost.h"

#include <cctype>

namespace zarnexd {
namespace {
using protocol::kInvalidValue;

bool plainName(const std::string& s)
{
    if (s.empty() || s.size() > 253 || s.front() == '-' || s.front() == '.')
        return false;
    // Unsigned, because std::isalnum is undefined for negative values, which bytes above 127 can
    // give as plain char.
    for (unsigned char ch : s)
        if (!std::isalnum(ch) && ch != '-' && ch != '.' && ch != '_')
            return false;
    return true;
}

// Unlike a host name, a user may begin with a dot.
bool plainUser(const std::string& s)
{
    if (s.empty() || s.size() > 64 || s.front() == '-')
        return false;
    for (unsigned char ch : s)
        if (!std::isalnum(ch) && ch != '-' && ch != '.' && ch != '_')
            return false;
    return true;
}

bool ipv6(const std::string& s)
{
    if (s.empty() || s.size() > 45)
        return false;
    for (unsigned char ch : s)
        if (!std::isxdigit(ch) && ch != ':' && ch != '.')
            return false;
    return s.find(':') != std::string::npos;
}

Error wrong(const std::string& text, const std::string& why)
{
    return fail(kInvalidValue, "host \"" + text + "\" is not [user@]name[:port]: " + why);
}
} // namespace

// Brackets keep the address's colons apart from the port's: "::1" with port 2222 gives
// "[::1]:2222", while "db1" with port 22 is just "db1".
std::string SshHost::address() const
{
    std::string n = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    return port == 22 ? n : n + ":" + std::to_string(port);
}

// Names user and port even when they are the usual ones; parseSshHost() reads the result back to
// the same host.
std::string SshHost::text() const
{
    std::string n = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    return user + "@" + n + ":" + std::to_string(port);
}

Result<SshHost> parseSshHost(const std::string& text, const std::string& defaultUser)
{
    SshHost h;
    std::string rest = text;
    // Splits at the last "@": "a@b@c" gives the user "a@b", which is then refused.
    if (std::size_t at = rest.rfind('@'); at != std::string::npos) {
        h.user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // Also catches an empty user as in "@db1", so the user checks at the end can only fail for
        // `defaultUser`.
        if (!plainUser(h.user))
            return wrong(text, "the user \"" + h.user + "\" is not a plain user name");
    } else {
        h.user = defaultUser;
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos)
            return wrong(text, "an IPv6 address opened with \"[\" is not closed");
        h.name = rest.substr(1, close - 1);
        if (!ipv6(h.name))
            return wrong(text, "\"" + h.name + "\" is not an IPv6 address");
        std::string after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return wrong(text, "only \":port\" may follow the address");
        // "[::1]" leaves the port empty, which keeps SshHost's default; "[::1]:" is an error.
        port = after.empty() ? std::string() : after.substr(1);
        if (!after.empty() && port.empty())
            return wrong(text, "the port after \":\" is missing");
    } else {
        // An IPv6 address without brackets fails: "fe80::1" splits into the name "fe80" and the
        // port ":1", which is not a number.
        std::size_t colon = rest.find(':');
        h.name = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty())
                return wrong(text, "the port after \":\" is missing");
        }
        if (h.name.empty())
            return wrong(text, "the host name is missing");
        if (!plainName(h.name))
            return wrong(text, "\"" + h.name + "\" is not a host name (letters, digits, \"-\", \".\", \"_\")");
    }
    if (!port.empty()) {
        // Checked before std::stoi, which would throw on other text or on a number too large. Five
        // digits fit an int, so "70000" gets through here and fails the range check.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return wrong(text, "the port \"" + port + "\" is not a number");
        h.port = std::stoi(port);
        if (h.port < 1 || h.port > 65535)
            return wrong(text, "the port " + port + " is not between 1 and 65535");
    }
    if (h.user.empty())
        return fail(kInvalidValue, "host \"" + text + "\" names no user and the job has no ACCOUNT to log in as");
    // Apart from wrong(), so that the message blames the ACCOUNT and not the host's text.
    if (!plainUser(h.user))
        return fail(kInvalidValue,
                    "the ACCOUNT \"" + h.user + "\" is not a user name to log in to \"" + text + "\" as");
    return h;
}

} // namespace zarnexd
