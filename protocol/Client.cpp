#include "protocol/Client.h"

#include <charconv>
#include <limits>

#include <httplib.h>

#include "protocol/Protocol.h"

namespace protocol {
namespace {
using nlohmann::json;

Failure failureOf(httplib::Error e)
{
    switch (e) {
    case httplib::Error::Success:
        return Failure::None;
    case httplib::Error::Connection:
        return Failure::Connection;
    case httplib::Error::ConnectionTimeout:
        return Failure::ConnectionTimeout;
    case httplib::Error::Read:
        return Failure::Read;
    case httplib::Error::Write:
        return Failure::Write;
    case httplib::Error::SSLConnection:
        return Failure::TlsConnection;
    case httplib::Error::SSLLoadingCerts:
        return Failure::TlsCertificates;
    case httplib::Error::SSLServerVerification:
        return Failure::TlsVerification;
    default:
        return Failure::Other;
    }
}

void readAnswer(Reply& r, const std::string& text)
{
    r.body = json::parse(text, nullptr, false);
    r.readable = r.body.is_object() && r.body.contains(field::kCode) && r.body[field::kCode].is_number_integer();
    if (r.readable) {
        auto number = r.body[field::kCode].get<std::int64_t>();
        // Only 1 and negative codes exist; anything else would read as success or as a job id.
        r.readable = number == kSuccess || (number < 0 && number >= std::numeric_limits<std::int32_t>::min());
        r.code = static_cast<std::int32_t>(number);
    }
    if (r.readable) {
        auto error = r.body.find(field::kError);
        if (error != r.body.end() && error->is_string())
            r.error = error->get<std::string>();
    }
}

std::chrono::microseconds micros(std::chrono::milliseconds t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t);
}
} // namespace

std::optional<Endpoint> parseServerUrl(std::string_view url, std::string& error)
{
    Endpoint e;
    std::string_view rest = url;
    if (rest.rfind("https://", 0) == 0) {
        e.tls = true;
        rest.remove_prefix(8);
    } else if (rest.rfind("http://", 0) == 0) {
        rest.remove_prefix(7);
    } else if (rest.find("://") != std::string_view::npos) {
        error = "the server address must start with http:// or https://";
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    e.port = kDefaultPort;
    std::size_t colon = rest.rfind(':');
    bool bracketed = !rest.empty() && rest.front() == '[';
    if (colon != std::string_view::npos && (!bracketed || rest[colon - 1] == ']')) {
        std::string_view digits = rest.substr(colon + 1);
        int port = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || port < 1 || port > 65535) {
            error = "the port in \"" + std::string(url) + "\" must be a number from 1 to 65535";
            return std::nullopt;
        }
        e.port = port;
        rest = rest.substr(0, colon);
    }
    if (bracketed && rest.size() >= 2 && rest.back() == ']')
        rest = rest.substr(1, rest.size() - 2);
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
        error = "\"" + std::string(url) + "\" is not a server address such as https://host:1096";
        return std::nullopt;
    }
    e.host = std::string(rest);
    return e;
}

std::string encode(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

Client::Client(Endpoint endpoint, std::chrono::milliseconds connectTimeout) : endpoint_(std::move(endpoint))
{
    if (endpoint_.tls) {
        auto client = std::make_unique<httplib::SSLClient>(endpoint_.host, endpoint_.port);
        if (!endpoint_.caFile.empty())
            client->set_ca_cert_path(endpoint_.caFile.c_str());
        client->enable_server_certificate_verification(true);
        http_ = std::move(client);
    } else {
        http_ = std::make_unique<httplib::ClientImpl>(endpoint_.host, endpoint_.port);
    }
    // Without it every request waits for the delayed ACK (about 40 ms).
    http_->set_tcp_nodelay(true);
    http_->set_keep_alive(true);
    auto connect = micros(connectTimeout).count();
    http_->set_connection_timeout(connect / 1000000, connect % 1000000);
    http_->set_write_timeout(connect / 1000000, connect % 1000000);
    // Redirects would carry the password or token elsewhere; zarnexd never sends any.
    http_->set_follow_location(false);
}

Client::~Client() = default;

void Client::setReadTimeout(std::chrono::milliseconds t)
{
    auto read = micros(t).count();
    http_->set_read_timeout(read / 1000000, read % 1000000);
}

void Client::stop()
{
    http_->stop();
}

Reply Client::send(Verb verb, const std::string& target, const json* body, std::chrono::milliseconds readTimeout,
                   const std::string& token)
{
    setReadTimeout(readTimeout);
    httplib::Headers headers;
    if (!token.empty())
        headers.emplace("Authorization", "Bearer " + token);
    std::string payload = body ? body->dump() : std::string();
    constexpr const char* kJson = "application/json";
    auto started = std::chrono::steady_clock::now();
    httplib::Result result = [&] {
        switch (verb) {
        case Verb::Get:
            return http_->Get(target, headers);
        case Verb::Post:
            return http_->Post(target, headers, payload, kJson);
        case Verb::Put:
            return http_->Put(target, headers, payload, kJson);
        case Verb::Delete:
            break;
        }
        return body ? http_->Delete(target, headers, payload, kJson) : http_->Delete(target, headers);
    }();
    Reply r;
    r.elapsed = std::chrono::steady_clock::now() - started;
    if (!result) {
        r.failure = failureOf(result.error());
        r.failureName = httplib::to_string(result.error());
        return r;
    }
    r.httpStatus = result->status;
    readAnswer(r, result->body);
    return r;
}

Reply Client::stream(const std::string& target, const std::string& token,
                     const std::function<bool(std::string_view)>& chunk, std::chrono::milliseconds readTimeout)
{
    setReadTimeout(readTimeout);
    httplib::Headers headers;
    if (!token.empty())
        headers.emplace("Authorization", "Bearer " + token);
    bool isJson = false;
    std::string whole;
    auto started = std::chrono::steady_clock::now();
    httplib::Result result = http_->Get(
        target, headers,
        [&](const httplib::Response& response) {
            isJson = response.get_header_value("Content-Type").rfind("application/json", 0) == 0;
            return true;
        },
        [&](const char* data, std::size_t size) {
            if (isJson) {
                whole.append(data, size);
                return true;
            }
            return chunk(std::string_view(data, size));
        });
    Reply r;
    r.elapsed = std::chrono::steady_clock::now() - started;
    if (!result && result.error() != httplib::Error::Canceled) {
        r.failure = failureOf(result.error());
        r.failureName = httplib::to_string(result.error());
        return r;
    }
    if (result)
        r.httpStatus = result->status;
    if (isJson) {
        readAnswer(r, whole);
    } else {
        r.readable = true;
        r.code = kSuccess;
    }
    return r;
}

} // namespace protocol
