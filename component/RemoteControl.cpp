#include "component/RemoteControl.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

#include <httplib.h>

#include "component/ComponentSettings.h"
#include "component/JobListText.h"
#include "protocol/Protocol.h"
#include "remote/Errors.h"

namespace component {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
namespace field = protocol::field;
namespace path = protocol::path;

constexpr std::string_view kTransportPlain = "Winsock";
constexpr std::string_view kTransportTls = "Winsock-TLS";

// Percent-encodes a path segment or query value. Only the unreserved letters, digits, '-', '_' and '~'
// stay as they are; '.' is encoded too, so that an id like ".." cannot become a dot segment.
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

std::string seconds(milliseconds ms)
{
    char buf[32];
    if (ms.count() % 1000 == 0)
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(ms.count() / 1000));
    else
        std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

std::string_view trimBlanks(std::string_view text)
{
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos)
        return {};
    std::size_t end = text.find_last_not_of(' ');
    return text.substr(begin, end - begin + 1);
}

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
bool ranOut(std::chrono::steady_clock::duration elapsed, milliseconds limit)
{
    return elapsed >= limit * 9 / 10;
}

void checkCount(const remote::Args& args, std::size_t count, std::string_view method)
{
    if (args.size() != count)
        throw remote::Raised(remote::kBadParamCount, std::string(method) + " takes " + std::to_string(count) +
                                                         " argument" + (count == 1 ? "" : "s") + ", not " +
                                                         std::to_string(args.size()));
}

} // namespace

RemoteControl::RemoteControl() : RemoteControl(Options{}) {}

RemoteControl::RemoteControl(Options options) : options_(options) {}

RemoteControl::~RemoteControl() = default;

remote::Value RemoteControl::invoke(std::string_view method, remote::Args& args)
{
    struct Entry {
        std::string_view name;
        std::size_t count;
        std::int32_t (RemoteControl::*handler)(remote::Args&);
    };
    static constexpr Entry kMethods[] = {
        {"OpenSession", 7, &RemoteControl::openSession},
        {"GetJobListEx", 3, &RemoteControl::getJobListEx},
        {"CreateJob", 1, &RemoteControl::createJob},
        {"GetJobProperty", 3, &RemoteControl::getJobProperty},
        {"SetJobProperty", 3, &RemoteControl::setJobProperty},
        {"RunJob", 2, &RemoteControl::runJob},
        {"RunShellCommand", 4, &RemoteControl::runShellCommand},
        {"RunScript", 1, &RemoteControl::runScript},
        {"GetJobLog", 3, &RemoteControl::getJobLog},
    };
    for (const Entry& e : kMethods) {
        if (e.name == method) {
            checkCount(args, e.count, method);
            return (this->*e.handler)(args);
        }
    }
    if (method == "CloseSession") {
        checkCount(args, 0, method);
        return closeSession();
    }
    if (method == "DeleteJob") {
        checkCount(args, 1, method);
        return jobAction(args, Verb::Delete, {});
    }
    if (method == "DisableJob") {
        checkCount(args, 1, method);
        return jobAction(args, Verb::Post, path::kDisable);
    }
    if (method == "EnableJob") {
        checkCount(args, 1, method);
        return jobAction(args, Verb::Post, path::kEnable);
    }
    throw remote::Raised(remote::kMemberNotFound,
                         "The Zarnex Remote Control has no method \"" + std::string(method) + "\"");
}

remote::Value RemoteControl::property(std::string_view name)
{
    if (name == "LastError")
        return lastError_;
    throw remote::Raised(remote::kMemberNotFound,
                         "The Zarnex Remote Control has no property \"" + std::string(name) + "\"");
}

// ---- Methods -------------------------------------------------------------------------------------------

std::int32_t RemoteControl::openSession(remote::Args& args)
{
    const std::string& user = remote::asText(args[0]);
    const std::string& password = remote::asText(args[1]);
    const std::string& transport = remote::asText(args[2]);
    const std::string& host = remote::asText(args[3]);
    const std::string& portText = remote::asText(args[4]);
    const std::string& caFile = remote::asText(args[5]);
    (void)remote::asBool(args[6]);

    bool tls = false;
    if (transport == kTransportTls)
        tls = true;
    else if (transport != kTransportPlain)
        return fail(protocol::kInvalidArgument, "Unknown transport \"" + transport + "\": use \"" +
                                                    std::string(kTransportPlain) + "\" or \"" +
                                                    std::string(kTransportTls) + "\"");
    if (!tls && !caFile.empty())
        return fail(protocol::kInvalidArgument,
                    "A certificate file is only used with the \"" + std::string(kTransportTls) + "\" transport");

    std::string_view digits = trimBlanks(portText);
    int port = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!allDigits || ec != std::errc() || ptr != digits.data() + digits.size() || port < 1 || port > 65535)
        return fail(protocol::kInvalidArgument,
                    "Invalid port \"" + portText + "\": the port must be a number from 1 to 65535");
    if (trimBlanks(host).empty())
        return fail(protocol::kInvalidArgument, "No server host name given");

    // The client only ever asks for "Winsock"; the component's own settings decide whether that is TLS.
    // Read afresh each time, before anything is sent, so that an edit counts at the next login.
    std::string caPath = caFile;
    if (transport == kTransportPlain) {
        ComponentSettings settings;
        std::string error;
        if (!ComponentSettings::load(settings, error))
            return fail(protocol::kInvalidArgument, std::move(error));
        tls = settings.tls;
        if (tls)
            caPath = settings.caFile;
    }

    // A new session replaces the old one; the old one is logged out first, whatever that gives.
    if (!token_.empty()) {
        json ignored;
        exchange(Verb::Delete, std::string(path::kCurrentSession), nullptr, ignored, options_.readTimeout);
    }
    token_.clear();
    dropConnection();

    host_ = host;
    port_ = port;
    if (tls) {
        auto client = std::make_unique<httplib::SSLClient>(host_, port_);
        if (!caPath.empty())
            client->set_ca_cert_path(caPath);
        client->enable_server_certificate_verification(true);
        http_ = std::move(client);
    } else {
        http_ = std::make_unique<httplib::ClientImpl>(host_, port_);
    }
    http_->set_tcp_nodelay(true);
    http_->set_keep_alive(true);
    auto connect = std::chrono::duration_cast<std::chrono::microseconds>(options_.connectTimeout).count();
    http_->set_connection_timeout(connect / 1000000, connect % 1000000);
    http_->set_write_timeout(connect / 1000000, connect % 1000000);
    // Redirects would carry the password elsewhere; zarnexd never sends any.
    http_->set_follow_location(false);

    json request = {{field::kUser, user}, {field::kPassword, password}};
    json answer;
    std::int32_t code =
        exchange(Verb::Post, std::string(path::kSessions), &request, answer, options_.readTimeout, false);
    if (code != protocol::kSuccess) {
        dropConnection();
        return code;
    }
    auto token = answer.find(field::kToken);
    if (token == answer.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
        dropConnection();
        return unreadableAnswer();
    }
    token_ = token->get<std::string>();
    lastError_.clear();
    return protocol::kSuccess;
}

std::int32_t RemoteControl::closeSession()
{
    if (token_.empty())
        return notConnected();
    json answer;
    std::int32_t code =
        exchange(Verb::Delete, std::string(path::kCurrentSession), nullptr, answer, options_.readTimeout);
    token_.clear();
    dropConnection();
    if (code == protocol::kSuccess)
        lastError_.clear();
    return code;
}

std::int32_t RemoteControl::getJobListEx(remote::Args& args)
{
    (void)remote::asText(args[0]);
    (void)remote::asBool(args[1]);
    const std::string columns = remote::asText(args[2]);
    args[0] = std::string();
    if (token_.empty())
        return notConnected();

    std::size_t columnCount = 0;
    if (!columns.empty()) {
        columnCount = 1;
        for (char c : columns)
            columnCount += c == ',';
    }
    std::string target = std::string(path::kJobs) + "?" + std::string(field::kColumnsQuery) + "=" + encode(columns);
    httplib::Result result{nullptr, httplib::Error::Unknown};
    std::int32_t code = send(Verb::Get, target, nullptr, result, options_.readTimeout, true);
    if (code != protocol::kSuccess)
        return code;
    // A list of many jobs is read in one pass over its bytes; any other answer, failures included, goes
    // the usual way, which also finds what is wrong with it.
    if (result->status >= 200 && result->status < 300) {
        if (std::optional<std::string> text = readJobListAnswer(result->body, columnCount)) {
            args[0] = std::move(*text);
            lastError_.clear();
            return protocol::kSuccess;
        }
    }
    json answer;
    code = readAnswer(*result, answer, true);
    if (code != protocol::kSuccess)
        return code;
    std::optional<std::string> text = buildJobListText(answer, columnCount);
    if (!text)
        return unreadableAnswer();
    args[0] = std::move(*text);
    lastError_.clear();
    return protocol::kSuccess;
}

std::int32_t RemoteControl::createJob(remote::Args& args)
{
    const std::string& definition = remote::asText(args[0]);
    if (token_.empty())
        return notConnected();
    json request = {{field::kDefinition, definition}};
    json answer;
    std::int32_t code = exchange(Verb::Post, std::string(path::kJobs), &request, answer, options_.readTimeout);
    if (code != protocol::kSuccess)
        return code;

    // The caller takes any result that is not negative as the new job's id, so only an id that is a
    // whole number from 0 to 2^31-1 can be handed on.
    auto id = answer.find(field::kId);
    std::int32_t value = -1;
    if (id != answer.end() && id->is_string()) {
        const std::string& text = id->get_ref<const std::string&>();
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || text[0] == '-' || ec != std::errc() || ptr != text.data() + text.size())
            value = -1;
    } else if (id != answer.end() && id->is_number_integer()) {
        auto number = id->get<std::int64_t>();
        if (number >= 0 && number <= std::numeric_limits<std::int32_t>::max())
            value = static_cast<std::int32_t>(number);
    }
    if (value < 0)
        return fail(protocol::kTransportFailure, "The server created a job but its id " +
                                                     (id == answer.end() ? std::string("(none)") : id->dump()) +
                                                     " is not a whole number from 0 to 2147483647");
    lastError_.clear();
    return value;
}

std::int32_t RemoteControl::getJobProperty(remote::Args& args)
{
    const std::string id = remote::asText(args[0]);
    const std::string name = remote::asText(args[1]);
    (void)remote::asText(args[2]);
    args[2] = std::string();
    if (token_.empty())
        return notConnected();
    if (id.empty())
        return missingId();
    json answer;
    std::int32_t code = exchange(Verb::Get, jobPath(id) + "/" + std::string(path::kProperties) + "/" + encode(name),
                                 nullptr, answer, options_.readTimeout);
    if (code != protocol::kSuccess)
        return code;
    auto value = answer.find(field::kValue);
    if (value == answer.end() || !value->is_string())
        return unreadableAnswer();
    args[2] = value->get<std::string>();
    lastError_.clear();
    return protocol::kSuccess;
}

std::int32_t RemoteControl::setJobProperty(remote::Args& args)
{
    const std::string& id = remote::asText(args[0]);
    const std::string& name = remote::asText(args[1]);
    const std::string& value = remote::asText(args[2]);
    if (token_.empty())
        return notConnected();
    if (id.empty())
        return missingId();
    json request = {{field::kValue, value}};
    json answer;
    std::int32_t code = exchange(Verb::Put, jobPath(id) + "/" + std::string(path::kProperties) + "/" + encode(name),
                                 &request, answer, options_.readTimeout);
    if (code == protocol::kSuccess)
        lastError_.clear();
    return code;
}

std::int32_t RemoteControl::jobAction(remote::Args& args, Verb verb, std::string_view action)
{
    const std::string& id = remote::asText(args[0]);
    if (token_.empty())
        return notConnected();
    if (id.empty())
        return missingId();
    std::string target = jobPath(id);
    if (!action.empty()) {
        target.push_back('/');
        target.append(action);
    }
    json answer;
    json empty = json::object();
    std::int32_t code = exchange(verb, target, verb == Verb::Post ? &empty : nullptr, answer, options_.readTimeout);
    if (code == protocol::kSuccess)
        lastError_.clear();
    return code;
}

std::int32_t RemoteControl::runJob(remote::Args& args)
{
    const std::string& id = remote::asText(args[0]);
    bool wait = remote::asBool(args[1]);
    if (token_.empty())
        return notConnected();
    if (id.empty())
        return missingId();
    json request = {{field::kWait, wait}};
    json answer;
    std::int32_t code = exchange(Verb::Post, jobPath(id) + "/" + std::string(path::kRun), &request, answer,
                                 wait ? options_.longReadTimeout : options_.readTimeout);
    if (code == protocol::kSuccess)
        lastError_.clear();
    return code;
}

std::int32_t RemoteControl::runShellCommand(remote::Args& args)
{
    const std::string& command = remote::asText(args[0]);
    const std::string& startDir = remote::asText(args[1]);
    bool async = remote::asBool(args[2]);
    std::int32_t timeout = remote::asInt(args[3]);
    if (token_.empty())
        return notConnected();
    json request = {
        {field::kCommand, command}, {field::kStartDir, startDir}, {field::kAsync, async}, {field::kTimeout, timeout}};
    // A waited-for command may take its whole time-out; the answer comes after that.
    milliseconds readTimeout = options_.readTimeout;
    if (!async && timeout > 0)
        readTimeout = std::max(readTimeout, milliseconds(std::chrono::seconds(timeout)) + options_.commandMargin);
    json answer;
    std::int32_t code = exchange(Verb::Post, std::string(path::kCommands), &request, answer, readTimeout);
    if (code == protocol::kSuccess)
        lastError_.clear();
    return code;
}

std::int32_t RemoteControl::runScript(remote::Args& args)
{
    const std::string& script = remote::asText(args[0]);
    if (token_.empty())
        return notConnected();
    json request = {{field::kScript, script}};
    json answer;
    std::int32_t code = exchange(Verb::Post, std::string(path::kScripts), &request, answer, options_.longReadTimeout);
    if (code == protocol::kSuccess)
        lastError_.clear();
    return code;
}

std::int32_t RemoteControl::getJobLog(remote::Args& args)
{
    const std::string id = remote::asText(args[0]);
    (void)remote::asText(args[1]);
    bool html = remote::asBool(args[2]);
    args[1] = std::string();
    if (token_.empty())
        return notConnected();
    if (id.empty())
        return missingId();
    json answer;
    std::int32_t code = exchange(Verb::Get,
                                 jobPath(id) + "/" + std::string(path::kLog) + "?" + std::string(field::kHtmlQuery) +
                                     (html ? "=true" : "=false"),
                                 nullptr, answer, options_.readTimeout);
    if (code != protocol::kSuccess)
        return code;
    auto log = answer.find(field::kLog);
    if (log == answer.end() || !log->is_string())
        return unreadableAnswer();
    args[1] = log->get<std::string>();
    lastError_.clear();
    return protocol::kSuccess;
}

// ---- The wire ------------------------------------------------------------------------------------------

std::int32_t RemoteControl::exchange(Verb verb, const std::string& target, const json* body, json& answer,
                                     milliseconds readTimeout, bool withToken)
{
    httplib::Result result{nullptr, httplib::Error::Unknown};
    if (std::int32_t code = send(verb, target, body, result, readTimeout, withToken); code != protocol::kSuccess)
        return code;
    return readAnswer(*result, answer, withToken);
}

std::int32_t RemoteControl::send(Verb verb, const std::string& target, const json* body, httplib::Result& result,
                                 milliseconds readTimeout, bool withToken)
{
    if (!http_)
        return notConnected();
    auto read = std::chrono::duration_cast<std::chrono::microseconds>(readTimeout).count();
    http_->set_read_timeout(read / 1000000, read % 1000000);

    httplib::Headers headers;
    if (withToken)
        headers.emplace("Authorization", "Bearer " + token_);
    std::string payload = body ? body->dump() : std::string();
    constexpr const char* kJson = "application/json";

    auto started = std::chrono::steady_clock::now();
    result = [&] {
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
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (!result)
        return transportFailure(static_cast<int>(result.error()), elapsed, readTimeout);
    return protocol::kSuccess;
}

std::int32_t RemoteControl::readAnswer(const httplib::Response& response, json& answer, bool withToken)
{
    bool httpOk = response.status >= 200 && response.status < 300;
    answer = json::parse(response.body, nullptr, false);
    std::int32_t code = 0;
    bool readable = answer.is_object() && answer.contains(field::kCode) && answer[field::kCode].is_number_integer();
    if (readable) {
        auto number = answer[field::kCode].get<std::int64_t>();
        // Only 1 and negative codes exist; anything else would read as success or as a job id.
        readable = number == protocol::kSuccess || (number < 0 && number >= std::numeric_limits<std::int32_t>::min());
        code = static_cast<std::int32_t>(number);
    }
    std::string serverText;
    if (readable) {
        auto error = answer.find(field::kError);
        if (error != answer.end() && error->is_string())
            serverText = error->get<std::string>();
    }

    // An expired or unknown session: the token is of no further use.
    if (withToken && response.status == 401) {
        token_.clear();
        return fail(protocol::kNotConnected,
                    serverText.empty() ? "The session has ended: open a session again" : serverText);
    }
    if (readable && code != protocol::kSuccess)
        return fail(code, serverText.empty() ? "The server refused the request (code " + std::to_string(code) + ")"
                                             : serverText);
    if (!httpOk)
        return fail(protocol::kTransportFailure,
                    "The server at " + endpoint() + " answered with HTTP status " + std::to_string(response.status));
    if (!readable)
        return unreadableAnswer();
    return protocol::kSuccess;
}

std::int32_t RemoteControl::transportFailure(int error, std::chrono::steady_clock::duration elapsed,
                                             milliseconds readTimeout)
{
    // The connection is no good after any of these; the next call opens a new one.
    if (http_)
        http_->stop();
    switch (static_cast<httplib::Error>(error)) {
    case httplib::Error::Connection:
        if (ranOut(elapsed, options_.connectTimeout))
            return fail(protocol::kTimedOut,
                        "No answer from " + endpoint() + " within " + seconds(options_.connectTimeout));
        if (!hostResolves(host_))
            return fail(protocol::kTransportFailure, "Cannot connect to " + host_ + ": unknown host");
        return fail(protocol::kTransportFailure, "Cannot connect to " + endpoint() + ": connection refused");
    case httplib::Error::ConnectionTimeout:
        return fail(protocol::kTimedOut,
                    "No answer from " + endpoint() + " within " + seconds(options_.connectTimeout));
    case httplib::Error::Read:
    case httplib::Error::Write:
        if (ranOut(elapsed, readTimeout))
            return fail(protocol::kTimedOut, "No answer from " + endpoint() + " within " + seconds(readTimeout));
        return fail(protocol::kTransportFailure,
                    "The connection to " + endpoint() + " was closed before the server answered");
    case httplib::Error::SSLConnection:
        return fail(protocol::kTransportFailure, "Cannot set up a secure (TLS) connection to " + endpoint());
    case httplib::Error::SSLLoadingCerts:
        return fail(protocol::kTransportFailure,
                    "Cannot check the certificate of " + endpoint() + ": the CA certificates could not be loaded");
    case httplib::Error::SSLServerVerification:
        return fail(protocol::kTransportFailure, "The certificate of " + endpoint() + " could not be verified");
    default:
        return fail(protocol::kTransportFailure, "The request to " + endpoint() + " failed (" +
                                                     httplib::to_string(static_cast<httplib::Error>(error)) + ")");
    }
}

std::int32_t RemoteControl::fail(std::int32_t code, std::string text)
{
    lastError_ = std::move(text);
    return code;
}

std::int32_t RemoteControl::notConnected()
{
    return fail(protocol::kNotConnected, "Not connected: open a session first");
}

std::int32_t RemoteControl::unreadableAnswer()
{
    return fail(protocol::kTransportFailure, "The server's answer could not be read");
}

std::string RemoteControl::endpoint() const
{
    return host_ + ":" + std::to_string(port_);
}

std::int32_t RemoteControl::missingId()
{
    return fail(protocol::kInvalidArgument, "No job id given");
}

std::string RemoteControl::jobPath(const std::string& id) const
{
    return std::string(path::kJobs) + "/" + encode(id);
}

void RemoteControl::dropConnection()
{
    if (http_)
        http_->stop();
    http_.reset();
}

} // namespace component
