#pragma once
// One attempt at posting a delivery over HTTP(S) with libcurl: TLS verified, no redirect followed. Each
// thread keeps its connections open for its next post to the same hook.
#include <atomic>
#include <map>
#include <string>

namespace zarnexd {

struct HookAnswer {
    int status = 0;     // the HTTP status; 0: no answer came
    bool retry = false; // worth another attempt (no answer, 408, 429, 5xx)
    std::string error;  // empty when the hook took it (2xx)
};

// Posts `body` to `url` with `headers` (name -> value); `abort`, once true, ends the transfer.
HookAnswer postHook(const std::string& url, const std::map<std::string, std::string>& headers, const std::string& body,
                    const std::atomic<bool>& abort);

} // namespace zarnexd
