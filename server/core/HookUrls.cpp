/*
 * Splits a list of hooks into targets and shortens URLs for display. parseHooks gives up at the
 * first bad piece and returns that failure in place of the list.
 */
#include "server/core/HookUrls.h"

#include <algorithm>

#include "server/core/Text.h"

namespace zarnexd {

Result<std::vector<HookTarget>> parseHooks(const std::string& value)
{
    std::vector<HookTarget> out;
    std::size_t at = 0;
    constexpr std::string_view seps = " \t\r\n,;";
    while ((at = value.find_first_not_of(seps, at)) != std::string::npos) {
        std::size_t end = value.find_first_of(seps, at);
        std::string piece = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // After the last piece this is npos, from which the next search finds nothing, and the
        // loop ends.
        at = end;
        HookTarget t{piece, "json"};
        if (piece.starts_with("slack:")) {
            t.url = piece.substr(6);
            t.form = "slack";
        }
        // Printable ASCII only: a URL with anything else is a mistake (or an attempt at one).
        bool printable = std::all_of(t.url.begin(), t.url.end(), [](char c) { return c > 0x20 && c < 0x7F; });
        if (!printable)
            return fail(protocol::kInvalidValue, "a hook URL is printable ASCII (percent-encode the rest)");
        // A bare "slack:" leaves an empty URL, which passes the all_of above and is refused here.
        if (!t.url.starts_with("http://") && !t.url.starts_with("https://"))
            return fail(protocol::kInvalidValue,
                        "the hook " + text::quoted(shownHookUrl(t.url)) + " is not an http:// or https:// URL");
        out.push_back(std::move(t));
    }
    return out;
}

std::string shownHookUrl(const std::string& url)
{
    auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return url.size() > 12 ? url.substr(0, 12) + "..." : url;
    // Starting at scheme + 3 skips the slashes of "://", which would otherwise be taken for the
    // start of the path.
    auto path = url.find_first_of("/?#", scheme + 3);
    std::string host = url.substr(0, path);
    if (auto at = host.find('@', scheme + 3); at != std::string::npos)
        host = host.substr(0, scheme + 3) + host.substr(at + 1); // no user or password
    // A lone trailing slash hides nothing, so it is dropped without the "/...".
    return path == std::string::npos || path + 1 >= url.size() ? host : host + "/...";
}

} // namespace zarnexd
