#pragma once
// The web hooks a job's MSG_WEBHOOK (or the server's --webhooks) names, read once for the job's check and for
// its deliveries alike.
#include <string>
#include <vector>

#include "server/core/Result.h"

namespace zarnexd {

struct HookTarget {
    std::string url;
    std::string form; // "json" or "slack"
};
// The hooks in a MSG_WEBHOOK (or --webhooks) value: URLs separated by blanks, commas or semicolons, each
// perhaps preceded by "slack:"; only http and https URLs are taken.
Result<std::vector<HookTarget>> parseHooks(const std::string& value);
// The URL as shown and logged: scheme and host, the rest (which may be the hook's own secret) left out.
std::string shownHookUrl(const std::string& url);

} // namespace zarnexd
