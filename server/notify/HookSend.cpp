/*
 * Posts one body to one URL and sorts the outcome into taken, worth another attempt, or final. The
 * calling thread's libcurl handle is reset and given this post's options, the transfer runs
 * blocking inside postHook(), and first libcurl's result code, then the HTTP status, decide the
 * HookAnswer. Two callbacks work during the transfer: one keeps the start of the answer for the
 * error text, the other polls the caller's abort flag.
 */
#include "server/notify/HookSend.h"

#include <curl/curl.h>

#include <memory>

namespace zarnexd {
namespace {
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kTransferTimeoutMs = 30'000;
constexpr std::size_t kAnswerKept = 200; // bytes of the answer's body kept for the error text

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

std::string printable(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    return out;
}
} // namespace

HookAnswer postHook(const std::string& url, const std::map<std::string, std::string>& headers, const std::string& body,
                    const std::atomic<bool>& abort)
{
    // Initialised once even when several threads arrive together. It stands before the handle
    // because curl_global_init() has to come before curl_easy_init().
    static CurlGlobal global;
    // One handle per sender thread, reset between posts: its connections to a hook stay open for the next.
    thread_local std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return {0, true, "libcurl cannot start a transfer"};
    CURL* c = curl.get();
    // Drops the options of the thread's last post, some of which point to that call's locals; open
    // connections survive a reset.
    curl_easy_reset(c);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : headers)
        list.reset(curl_slist_append(list.release(), (name + ": " + value).c_str()));
    // Without it libcurl waits a second for the server's "100 Continue" before a large body.
    list.reset(curl_slist_append(list.release(), "Expect:"));

    std::string answer;
    auto write = +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
        auto* a = static_cast<std::string*>(user);
        if (a->size() < kAnswerKept)
            a->append(data, std::min(size * count, kAnswerKept - a->size()));
        // Claims all the bytes, kept or not: a smaller number would make libcurl fail the
        // transfer.
        return size * count;
    };
    auto progress = +[](void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        // A value other than 0 makes curl_easy_perform() fail, so an abort comes out below as no
        // answer, with retry set.
        return static_cast<const std::atomic<bool>*>(data)->load() ? 1 : 0;
    };
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl's timeouts off signals, which do not suit a process with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes; body outlives the blocking call. With the size given, a
    // zero byte does not end it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&abort));

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string why = *error ? error : curl_easy_strerror(rc);
        // A URL that cannot be posted to will not become one by waiting.
        bool never = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
        return {0, !never, why};
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300)
        return {static_cast<int>(status), false, ""};
    // A 302 or a 404 is final, a 503 is tried again.
    bool retry = status == 408 || status == 429 || status >= 500;
    std::string why = "the hook answered " + std::to_string(status);
    if (!answer.empty())
        why += ": " + printable(answer);
    return {static_cast<int>(status), retry, why};
}

} // namespace zarnexd
