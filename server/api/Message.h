#pragma once
// An HTTP request and its answer as the API sees them, free of any HTTP library: what the transport hands
// to Api::handle and writes back, and what the API's support code builds its answers as.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarnexd {

struct HttpRequest {
    std::string method; // "GET", "POST", ...
    std::string target; // raw path and query, still percent-encoded
    std::string body;
    std::string authorization; // the Authorization header
    std::string remoteAddr;
};

// A streamed answer that its source feeds as output comes, written without holding a thread meanwhile: the
// transport takes what there is, writes it, and takes again once it is written; when nothing is there, the
// source calls the wake-up it was given once more has come (or its end), from any thread.
class PushStream {
public:
    virtual ~PushStream() = default;
    // Given once, before the first take(); called at most once per take() that answered nothing.
    virtual void onWake(std::function<void()> wake) = 0;
    // The next piece to write: empty when nothing is there yet (the wake-up follows), nullopt at the end.
    virtual std::optional<std::string> take() = 0;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // More header lines, each "Name: value\r\n", written as they stand (the API's own, never a caller's text).
    std::string extraHeaders = {};
    // A streamed answer: when set, `body` goes first, then each chunk next() gives, as they come, until it
    // gives nullopt (the end). An empty chunk means "nothing yet"; next() waits a little before it says so.
    std::function<std::optional<std::string>()> next = {};
    // A streamed answer written as `push` gives it (after `body`), with no thread held while it waits.
    std::shared_ptr<PushStream> push = {};
};

} // namespace zarnexd
