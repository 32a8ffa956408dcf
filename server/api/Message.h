#pragma once
// An HTTP request and its answer as the API sees them, free of any HTTP library: what the transport hands
// to Api::handle and writes back, and what the API's support code builds its answers as.
#include <functional>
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

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // More header lines, each "Name: value\r\n", written as they stand (the API's own, never a caller's text).
    std::string extraHeaders = {};
    // A streamed answer: when set, `body` goes first, then each chunk next() gives, as they come, until it
    // gives nullopt (the end). An empty chunk means "nothing yet"; next() waits a little before it says so.
    std::function<std::optional<std::string>()> next = {};
};

} // namespace zarnexd
