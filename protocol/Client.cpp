#include "protocol/Client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <charconv>
#include <limits>

#include <httplib.h>

#include "protocol/Protocol.h"

namespace protocol {
namespace {
using nlohmann::json;

bool hostResolves(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (result)
        freeaddrinfo(result);
    return rc == 0;
}

// An elapsed time this close to a time-out means the time-out ended the wait.
bool ranOut(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds limit)
{
    return elapsed >= limit * 9 / 10;
}

std::chrono::microseconds micros(std::chrono::milliseconds t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t);
}
} // namespace

void readAnswer(Reply& r)
{
    r.body = json::parse(r.raw, nullptr, false);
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

Outcome outcomeOf(const Reply& r, bool tokenSent)
{
    if (r.failure != Failure::None)
        return Outcome::Unreached;
    if (tokenSent && r.httpStatus == 401)
        return Outcome::SessionEnded;
    if (r.readable && r.code != kSuccess)
        return Outcome::Refused;
    if (!r.httpOk())
        return Outcome::HttpStatus;
    if (!r.readable)
        return Outcome::Unreadable;
    return Outcome::Success;
}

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

std::string jobPath(std::string_view id)
{
    std::string out(path::kJobs);
    out.push_back('/');
    out += encode(id);
    return out;
}

std::string jobPath(std::string_view id, std::string_view part)
{
    std::string out = jobPath(id);
    out.push_back('/');
    out.append(part);
    return out;
}

std::string propertyPath(std::string_view id, std::string_view name)
{
    std::string out = jobPath(id, path::kProperties);
    out.push_back('/');
    out += encode(name);
    return out;
}

std::string jobListPath(std::string_view columns)
{
    return std::string(path::kJobs) + "?" + std::string(field::kColumnsQuery) + "=" + encode(columns);
}

std::string jobLogPath(std::string_view id, bool html)
{
    return jobPath(id, path::kLog) + "?" + std::string(field::kHtmlQuery) + (html ? "=true" : "=false");
}

std::string runPath(std::string_view id)
{
    return std::string(path::kRuns) + "/" + encode(id);
}

Client::Client(Endpoint endpoint, std::chrono::milliseconds connectTimeout)
    : endpoint_(std::move(endpoint)), connectTimeout_(connectTimeout)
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

void Client::failed(Reply& r, int error, std::chrono::milliseconds readTimeout)
{
    // The connection is no good after any of these.
    http_->stop();
    auto e = static_cast<httplib::Error>(error);
    r.failureName = httplib::to_string(e);
    switch (e) {
    case httplib::Error::Connection:
        r.failure = ranOut(r.elapsed, connectTimeout_) ? Failure::ConnectionTimeout
                    : hostResolves(endpoint_.host)     ? Failure::Refused
                                                       : Failure::UnknownHost;
        return;
    case httplib::Error::ConnectionTimeout:
        r.failure = Failure::ConnectionTimeout;
        return;
    case httplib::Error::Read:
    case httplib::Error::Write:
        r.failure = ranOut(r.elapsed, readTimeout) ? Failure::ReadTimeout : Failure::Lost;
        return;
    case httplib::Error::SSLConnection:
        r.failure = Failure::TlsConnection;
        return;
    case httplib::Error::SSLLoadingCerts:
        r.failure = Failure::TlsCertificates;
        return;
    case httplib::Error::SSLServerVerification:
        r.failure = Failure::TlsVerification;
        return;
    default:
        r.failure = Failure::Other;
        return;
    }
}

void Client::stop()
{
    http_->stop();
}

Reply Client::send(Verb verb, const std::string& target, const json* body, std::chrono::milliseconds readTimeout,
                   const std::string& token, Parse parse)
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
        failed(r, static_cast<int>(result.error()), readTimeout);
        return r;
    }
    r.httpStatus = result->status;
    r.raw = std::move(result->body);
    if (parse == Parse::Now)
        readAnswer(r);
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
        failed(r, static_cast<int>(result.error()), readTimeout);
        return r;
    }
    if (result)
        r.httpStatus = result->status;
    if (isJson) {
        r.raw = std::move(whole);
        readAnswer(r);
    } else {
        r.readable = true;
        r.code = kSuccess;
    }
    return r;
}

} // namespace protocol
