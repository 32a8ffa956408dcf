#pragma once
// A client of a zarnexd's HTTP API for the tests: logs in, then sends JSON requests with the session's token
// and answers the JSON that came back.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace testsupport {

class ApiClient {
public:
    // Connects to 127.0.0.1:port and opens a session; loggedIn() tells whether it did.
    ApiClient(int port, const std::string& user, const std::string& password);

    bool loggedIn() const { return !token_.empty(); }
    // The session's token; empty when the login failed.
    const std::string& token() const { return token_; }
    // Sends `secret` (a session's or an API token's) with every later request.
    void useToken(const std::string& secret);

    // The answer's JSON; {"code": 0} when there was no answer or it was no JSON.
    nlohmann::json get(const std::string& path);
    nlohmann::json post(const std::string& path, const nlohmann::json& body);
    nlohmann::json put(const std::string& path, const nlohmann::json& body);
    nlohmann::json del(const std::string& path);

    // For requests of other kinds; headers() carries the session.
    httplib::Client& http() { return http_; }
    const httplib::Headers& headers() const { return headers_; }

    static nlohmann::json answer(const httplib::Result& r);

private:
    httplib::Client http_;
    httplib::Headers headers_;
    std::string token_;
};

} // namespace testsupport
