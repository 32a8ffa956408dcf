/*
 * Turns HTTP calls into JSON values for a test. The constructor logs in and hands the token to
 * useToken, which builds the Authorization header that get, post, put and del then send. They and
 * the login all pass their result through answer, so a lost connection or a non-JSON body comes
 * back as a value, not an exception.
 */
#include "tests/support/ApiClient.h"

namespace testsupport {

using json = nlohmann::json;

ApiClient::ApiClient(int port, const std::string& user, const std::string& password) : http_("127.0.0.1", port)
{
    http_.set_tcp_nodelay(true);
    http_.set_connection_timeout(5, 0);
    http_.set_read_timeout(30, 0);
    const json login =
        answer(http_.Post("/api/v1/sessions", json{{"user", user}, {"password", password}}.dump(), "application/json"));
    // After a failed login token_ stays empty, which is what loggedIn() reads.
    if (login.contains("token") && login["token"].is_string())
        useToken(login["token"].get<std::string>());
}

void ApiClient::useToken(const std::string& secret)
{
    token_ = secret;
    headers_ = {{"Authorization", "Bearer " + secret}};
}

json ApiClient::answer(const httplib::Result& r)
{
    if (!r)
        return json{{"code", 0}};
    // The false turns off parse exceptions; a malformed body yields a discarded value instead.
    json j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? json{{"code", 0}} : j;
}

json ApiClient::get(const std::string& path)
{
    return answer(http_.Get(path, headers_));
}

json ApiClient::post(const std::string& path, const json& body)
{
    return answer(http_.Post(path, headers_, body.dump(), "application/json"));
}

json ApiClient::put(const std::string& path, const json& body)
{
    return answer(http_.Put(path, headers_, body.dump(), "application/json"));
}

json ApiClient::del(const std::string& path)
{
    return answer(http_.Delete(path, headers_));
}

} // namespace testsupport
