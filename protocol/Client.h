#pragma once
// The HTTP+JSON client both the component and zarnexctl talk to zarnexd through: one HTTP/1.1 connection on
// Boost.Beast (kept alive, TCP_NODELAY, one write per request, redirects never followed), TLS on Boost.Asio SSL
// with the server's certificate and host name verified against the system's CA store or a given PEM file, the
// bearer token in the Authorization header, and the answer's protocol code and error text read out. What a
// failure means to its caller (result code, message, exit code) each caller says itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace protocol {

struct Endpoint {
    std::string host;
    int port = 0;
    bool tls = false;
    std::string caFile; // empty: the system's CA store
};

// "http://HOST[:PORT]", "https://HOST[:PORT]" or "HOST[:PORT]" (plain HTTP); the port defaults to 1096.
// nullopt with `error` set for anything else.
std::optional<Endpoint> parseServerUrl(std::string_view url, std::string& error);

// Percent-encodes a path segment or query value: only letters, digits, '-', '_' and '~' stay as they are;
// '.' is encoded too, so that an id like ".." cannot become a dot segment.
std::string encode(std::string_view text);

// Request targets below /api/v1, their ids, names and query values encoded.
std::string jobPath(std::string_view id);                             // /api/v1/jobs/{id}
std::string jobPath(std::string_view id, std::string_view part);      // /api/v1/jobs/{id}/{part}
std::string propertyPath(std::string_view id, std::string_view name); // /api/v1/jobs/{id}/properties/{name}
std::string jobListPath(std::string_view columns);                    // /api/v1/jobs?columns=A,B
std::string jobLogPath(std::string_view id, bool html);               // /api/v1/jobs/{id}/log?html=true|false
std::string runPath(std::string_view id);                             // /api/v1/runs/{id}

enum class Verb { Get, Post, Put, Delete };

// How a request failed before any answer was read. The connection is dropped after each of them; the next
// request opens a new one.
enum class Failure {
    None,
    Refused,           // nothing accepts connections there
    UnknownHost,       // the host name does not resolve
    ConnectionTimeout, // no connection within the connect time-out
    ReadTimeout,       // no answer within the read time-out
    Lost,              // the connection closed before the whole answer came
    TlsConnection,
    TlsCertificates, // the CA certificates could not be loaded
    TlsVerification, // the server's certificate was refused
    Other,           // failureName says what
};

// Whether the answer is to be read as JSON at once, or kept as bytes in `raw` for the caller to read its
// own way first (readAnswer parses it later).
enum class Parse { Now, Later };

struct Reply {
    Failure failure = Failure::None;
    std::string failureName; // what went wrong, in a few words
    std::chrono::steady_clock::duration elapsed{};
    int httpStatus = 0;
    std::string raw;       // the answer's bytes
    nlohmann::json body;   // the answer parsed; discarded when it is no JSON
    bool readable = false; // a JSON object whose "code" is 1 or a negative 32-bit number
    std::int32_t code = 0;
    std::string error; // the answer's "error" text, when readable

    bool httpOk() const { return httpStatus >= 200 && httpStatus < 300; }
};

// Parses `r.raw` into body, readable, code and error.
void readAnswer(Reply& r);

// What a reply comes to, in the order a caller reports it.
enum class Outcome {
    Success,      // 2xx, readable, code 1
    Unreached,    // no answer: see failure
    SessionEnded, // 401 to a request that carried a token: the token is of no further use
    Refused,      // readable, with a failure code (and, usually, its error text)
    HttpStatus,   // neither 2xx nor a readable refusal
    Unreadable,   // 2xx, but no readable answer
};
Outcome outcomeOf(const Reply& r, bool tokenSent);

class Client {
public:
    Client(Endpoint endpoint, std::chrono::milliseconds connectTimeout);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One request; `token` empty sends no Authorization header.
    Reply send(Verb verb, const std::string& target, const nlohmann::json* body, std::chrono::milliseconds readTimeout,
               const std::string& token, Parse parse = Parse::Now);
    // A GET whose answer is streamed: `chunk` gets a successful answer's body piece by piece as it arrives
    // (it answers false to stop early). A JSON answer (a refusal) is read whole into the reply instead.
    Reply stream(const std::string& target, const std::string& token,
                 const std::function<bool(std::string_view)>& chunk, std::chrono::milliseconds readTimeout);
    // Drops the connection; the next request opens a new one.
    void stop();

    const Endpoint& endpoint() const { return endpoint_; }
    std::string endpointText() const { return endpoint_.host + ":" + std::to_string(endpoint_.port); }

private:
    class Wire;

    Endpoint endpoint_;
    std::chrono::milliseconds connectTimeout_;
    std::unique_ptr<Wire> wire_;
};

} // namespace protocol
