/*
 * Turns named method calls into HTTP requests and the replies into result codes. invoke() finds
 * the handler by name and checks the argument count; the handler unpacks its arguments, refuses
 * what it can judge locally, and sends through exchange(), or through the client directly for the
 * job list. codeOf() then maps the reply to a code. The calls share client_ and token_, which
 * openSession() sets and closeSession() drops, and lastError_, which fail() fills and a success
 * clears. A login has to come first: while token_ is empty the other handlers answer that there is
 * no connection.
 */
#include "component/RemoteControl.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

#include "component/ComponentSettings.h"
#include "component/JobListText.h"
#include "protocol/Client.h"
#include "protocol/Protocol.h"
#include "remote/Errors.h"

namespace component {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
namespace field = protocol::field;
namespace path = protocol::path;

// Compared exactly, case included, so "winsock" is refused as unknown.
constexpr std::string_view kTransportPlain = "Winsock";
constexpr std::string_view kTransportTls = "Winsock-TLS";

// Writes a time-out for an error text: whole seconds without a fraction, the rest with one
// decimal, so 5000 ms gives "5 s" and 1500 ms gives "1.5 s".
std::string seconds(milliseconds ms)
{
    char buf[32];
    if (ms.count() % 1000 == 0)
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(ms.count() / 1000));
    else
        std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

// Cuts blanks, but not TABs, off both ends. The result is a view into the caller's text and must
// not outlive it; a text of blanks alone gives an empty view.
std::string_view trimBlanks(std::string_view text)
{
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos)
        return {};
    std::size_t end = text.find_last_not_of(' ');
    // The end index is that of the last kept character, hence the + 1: in "  80 " begin is 2 and
    // end is 3, which makes a length of 2.
    return text.substr(begin, end - begin + 1);
}

// Runs before any handler does, because the handlers index args without looking at its size.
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

// Defined here, where protocol::Client is a complete type: the header only declares it, and
// unique_ptr needs the whole type to delete it. The destructor itself sends no logout.
RemoteControl::~RemoteControl() = default;

// Compares the name exactly, case included. Handlers write their out arguments into `args` itself,
// so the caller reads them back from the object it passed.
remote::Value RemoteControl::invoke(std::string_view method, remote::Args& args)
{
    struct Entry {
        std::string_view name;
        std::size_t count;
        std::int32_t (RemoteControl::*handler)(remote::Args&);
    };
    // Each count is what its handler relies on: openSession() reads up to args[6] and so needs 7
    // here. Change both together.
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
    // These four do not fit the handler signature of the table: CloseSession takes no arguments,
    // and the others need a verb and an action besides args.
    if (method == "CloseSession") {
        checkCount(args, 0, method);
        return closeSession();
    }
    // The empty action makes jobAction() address the job itself instead of something below it.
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

// Reading LastError does not clear it, so it can be read several times after one call.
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
    // These are references into args, which this method leaves unchanged. All seven arguments are
    // read before anything else happens, so one of the wrong kind is raised while the old session
    // is still untouched.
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
    // Refused even when the settings would turn TLS on for "Winsock", because in that case the
    // settings name the CA file themselves.
    if (!tls && !caFile.empty())
        return fail(protocol::kInvalidArgument,
                    "A certificate file is only used with the \"" + std::string(kTransportTls) + "\" transport");

    std::string_view digits = trimBlanks(portText);
    int port = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars takes a minus sign and stops quietly at the first character that is no digit, so
    // the text is checked as well. "80x" and "-1" fail on the digits, 99999999999 fails through
    // ec, and 70000 fails on the range.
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
        // For this transport the caller's CA file is empty, as checked above, so taking the
        // settings' path loses nothing.
        tls = settings.tls;
        if (tls)
            caPath = settings.caFile;
    }

    // A new session replaces the old one; the old one is logged out first, whatever that gives.
    if (!token_.empty()) {
        // exchange() needs somewhere to put the answer. An error text left by a failed logout does
        // not last: the login below either clears it or writes its own.
        json ignored;
        exchange(Verb::Delete, std::string(path::kCurrentSession), nullptr, ignored, options_.readTimeout);
    }
    // From here until the login succeeds there is no session, so a failed login leaves the
    // component disconnected and not on the old session.
    token_.clear();
    dropConnection();

    client_ = std::make_unique<protocol::Client>(protocol::Endpoint{host, port, tls, caPath}, options_.connectTimeout);

    json request = {{field::kUser, user}, {field::kPassword, password}};
    json answer;
    // There is no token yet, so exchange() is told to send none, and the same flag reaches
    // outcomeOf() when the reply is judged.
    std::int32_t code =
        exchange(Verb::Post, std::string(path::kSessions), &request, answer, options_.readTimeout, false);
    if (code != protocol::kSuccess) {
        dropConnection();
        return code;
    }
    // An empty token_ means "not connected" to the other methods. Storing one would report success
    // here and then refuse every call that follows.
    auto token = answer.find(field::kToken);
    if (token == answer.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
        dropConnection();
        return unreadableAnswer();
    }
    token_ = token->get<std::string>();
    lastError_.clear();
    return protocol::kSuccess;
}

// Ends the session on this side whatever the server answers; a failed logout still returns its
// code and text. A second call then gives kNotConnected.
std::int32_t RemoteControl::closeSession()
{
    if (token_.empty())
        return notConnected();
    json answer;
    std::int32_t code =
        exchange(Verb::Delete, std::string(path::kCurrentSession), nullptr, answer, options_.readTimeout);
    // This has to follow exchange(), which sends token_ and needs client_ both for the request and
    // for the server name in a failure text.
    token_.clear();
    dropConnection();
    if (code == protocol::kSuccess)
        lastError_.clear();
    return code;
}

// Sends one request and reads its bytes in up to two ways: the quick reader first, then the full
// parse of the same reply when the quick one gives nothing.
std::int32_t RemoteControl::getJobListEx(remote::Args& args)
{
    (void)remote::asText(args[0]);
    (void)remote::asBool(args[1]);
    // Copied, so that writing to args on the next line cannot touch it.
    const std::string columns = remote::asText(args[2]);
    // Emptied before the first failure can return, so no early exit leaves the caller's old text
    // in the out argument.
    args[0] = std::string();
    if (token_.empty())
        return notConnected();

    // The number of columns is one more than the number of commas: "A,B,C" gives 3, "A" gives 1
    // and an empty text gives 0. An empty part counts too, so "A,,B" gives 3.
    std::size_t columnCount = 0;
    if (!columns.empty()) {
        columnCount = 1;
        for (char c : columns)
            columnCount += c == ',';
    }
    // exchange() makes this check for the other requests; this one calls the client itself and has
    // to repeat it.
    if (!client_)
        return notConnected();
    protocol::Reply reply = client_->send(Verb::Get, protocol::jobListPath(columns), nullptr, options_.readTimeout,
                                          token_, protocol::Parse::Later);
    // A list of many jobs is read in one pass over its bytes; any other answer, failures included, goes
    // the usual way, which also finds what is wrong with it.
    if (reply.failure == protocol::Failure::None && reply.httpOk()) {
        if (std::optional<std::string> text = readJobListAnswer(reply.raw, columnCount)) {
            args[0] = std::move(*text);
            lastError_.clear();
            return protocol::kSuccess;
        }
    }
    // Must come before codeOf() and buildJobListText(), which work on the parsed answer that
    // Parse::Later put off.
    protocol::readAnswer(reply);
    if (std::int32_t code = codeOf(reply, true, options_.readTimeout); code != protocol::kSuccess)
        return code;
    // A valid answer whose job fields come in another order ends up here and still gives its text;
    // only a wrong shape is reported as unreadable.
    std::optional<std::string> text = buildJobListText(reply.body, columnCount);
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
    // Stays -1 unless a usable id is found, since no valid id is negative.
    std::int32_t value = -1;
    if (id != answer.end() && id->is_string()) {
        const std::string& text = id->get_ref<const std::string&>();
        // The whole text must be digits that fit: "12" gives 12, while "12a", "" and "2147483648"
        // go back to -1. The reset matters because from_chars has already stored 12 for "12a". The
        // test for a minus sign is there for "-0", which would otherwise pass as job 0.
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || text[0] == '-' || ec != std::errc() || ptr != text.data() + text.size())
            value = -1;
    } else if (id != answer.end() && id->is_number_integer()) {
        // Read as 64 bits first, so that 2147483648 is seen as too large and not cut down to some
        // other number.
        auto number = id->get<std::int64_t>();
        if (number >= 0 && number <= std::numeric_limits<std::int32_t>::max())
            value = static_cast<std::int32_t>(number);
    }
    // By now the server has reported success, so the text says that a job was created and shows
    // the id as it arrived.
    if (value < 0)
        return fail(protocol::kTransportFailure, "The server created a job but its id " +
                                                     (id == answer.end() ? std::string("(none)") : id->dump()) +
                                                     " is not a whole number from 0 to 2147483647");
    lastError_.clear();
    return value;
}

std::int32_t RemoteControl::getJobProperty(remote::Args& args)
{
    // Both are copied because args is written to before they are used.
    const std::string id = remote::asText(args[0]);
    const std::string name = remote::asText(args[1]);
    (void)remote::asText(args[2]);
    args[2] = std::string();
    if (token_.empty())
        return notConnected();
    if (id.empty())
        return missingId();
    json answer;
    std::int32_t code = exchange(Verb::Get, protocol::propertyPath(id, name), nullptr, answer, options_.readTimeout);
    if (code != protocol::kSuccess)
        return code;
    // Only a JSON string is accepted as the value; a number or null counts as an unreadable
    // answer.
    auto value = answer.find(field::kValue);
    if (value == answer.end() || !value->is_string())
        return unreadableAnswer();
    args[2] = value->get<std::string>();
    lastError_.clear();
    return protocol::kSuccess;
}

std::int32_t RemoteControl::setJobProperty(remote::Args& args)
{
    // No out argument is written here, so references into args hold for the whole call.
    const std::string& id = remote::asText(args[0]);
    const std::string& name = remote::asText(args[1]);
    const std::string& value = remote::asText(args[2]);
    if (token_.empty())
        return notConnected();
    if (id.empty())
        return missingId();
    json request = {{field::kValue, value}};
    json answer;
    std::int32_t code = exchange(Verb::Put, protocol::propertyPath(id, name), &request, answer, options_.readTimeout);
    if (code == protocol::kSuccess)
        lastError_.clear();
    return code;
}

// The common body of DeleteJob, DisableJob and EnableJob. A POST carries an empty JSON object, a
// DELETE no body at all.
std::int32_t RemoteControl::jobAction(remote::Args& args, Verb verb, std::string_view action)
{
    const std::string& id = remote::asText(args[0]);
    if (token_.empty())
        return notConnected();
    if (id.empty())
        return missingId();
    std::string target = action.empty() ? protocol::jobPath(id) : protocol::jobPath(id, action);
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
    // Waiting holds the reply back until the job ends, which calls for the long time-out (10
    // minutes by default); otherwise the ordinary 30 seconds apply.
    std::int32_t code = exchange(Verb::Post, protocol::jobPath(id, path::kRun), &request, answer,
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
    // With the default options a time-out of 60 s gives 60 + 5 = 65 s. One of 10 s gives 15 s,
    // which is below the ordinary 30 s, so 30 s stays. The milliseconds are worked out in chrono's
    // wider type, not in 32 bits.
    if (!async && timeout > 0)
        readTimeout = std::max(readTimeout, milliseconds(std::chrono::seconds(timeout)) + options_.commandMargin);
    json answer;
    std::int32_t code = exchange(Verb::Post, std::string(path::kCommands), &request, answer, readTimeout);
    if (code == protocol::kSuccess)
        lastError_.clear();
    return code;
}

// There is no flag for waiting here, so the long time-out applies to each script.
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
    // The out argument is args[1], between the two inputs, so the id is copied before args is
    // written to.
    const std::string id = remote::asText(args[0]);
    (void)remote::asText(args[1]);
    bool html = remote::asBool(args[2]);
    args[1] = std::string();
    if (token_.empty())
        return notConnected();
    if (id.empty())
        return missingId();
    json answer;
    std::int32_t code = exchange(Verb::Get, protocol::jobLogPath(id, html), nullptr, answer, options_.readTimeout);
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
    // Guards the dereference below. The callers test token_, which is a separate member from
    // client_.
    if (!client_)
        return notConnected();
    protocol::Reply reply = client_->send(verb, target, body, readTimeout, withToken ? token_ : std::string());
    // The reply is judged before its body is moved away. `answer` is filled on failure too, so
    // callers have to test the code before they trust its fields.
    std::int32_t code = codeOf(reply, withToken, readTimeout);
    answer = std::move(reply.body);
    return code;
}

// Sets lastError_ on failure but does not clear it on success; that is left to the calling method,
// which may still reject the answer's content.
std::int32_t RemoteControl::codeOf(const protocol::Reply& reply, bool withToken, milliseconds readTimeout)
{
    switch (protocol::outcomeOf(reply, withToken)) {
    case protocol::Outcome::Success:
        return protocol::kSuccess;
    case protocol::Outcome::Unreached:
        return transportFailure(reply, readTimeout);
    case protocol::Outcome::SessionEnded:
        // Only the token goes. The client stays, and later calls stop at their own token_ check
        // until OpenSession is called again.
        token_.clear();
        return fail(protocol::kNotConnected,
                    reply.error.empty() ? "The session has ended: open a session again" : reply.error);
    // The server's own code is handed on unchanged, with its text when it sent one.
    case protocol::Outcome::Refused:
        return fail(reply.code, reply.error.empty()
                                    ? "The server refused the request (code " + std::to_string(reply.code) + ")"
                                    : reply.error);
    case protocol::Outcome::HttpStatus:
        return fail(protocol::kTransportFailure,
                    "The server at " + endpoint() + " answered with HTTP status " + std::to_string(reply.httpStatus));
    case protocol::Outcome::Unreadable:
        break;
    }
    return unreadableAnswer();
}

// Needs a live client_, because the texts name its endpoint. Drop the connection only after this
// has run.
std::int32_t RemoteControl::transportFailure(const protocol::Reply& reply, milliseconds readTimeout)
{
    using protocol::Failure;
    switch (reply.failure) {
    case Failure::Refused:
        return fail(protocol::kTransportFailure, "Cannot connect to " + endpoint() + ": connection refused");
    case Failure::UnknownHost:
        // Names the host without the port, since the lookup failed before a port mattered.
        return fail(protocol::kTransportFailure, "Cannot connect to " + client_->endpoint().host + ": unknown host");
    case Failure::ConnectionTimeout:
        return fail(protocol::kTimedOut,
                    "No answer from " + endpoint() + " within " + seconds(options_.connectTimeout));
    // The limit comes from the caller because it differs from call to call, while the connect
    // time-out is the same for the whole object.
    case Failure::ReadTimeout:
        return fail(protocol::kTimedOut, "No answer from " + endpoint() + " within " + seconds(readTimeout));
    case Failure::Lost:
        return fail(protocol::kTransportFailure,
                    "The connection to " + endpoint() + " was closed before the server answered");
    case Failure::TlsConnection:
        return fail(protocol::kTransportFailure, "Cannot set up a secure (TLS) connection to " + endpoint());
    case Failure::TlsCertificates:
        return fail(protocol::kTransportFailure,
                    "Cannot check the certificate of " + endpoint() + ": the CA certificates could not be loaded");
    case Failure::TlsVerification:
        return fail(protocol::kTransportFailure, "The certificate of " + endpoint() + " could not be verified");
    case Failure::None:
    case Failure::Other:
        break;
    }
    // Reached for the two cases without a text of their own, which are told apart by the failure's
    // name.
    return fail(protocol::kTransportFailure, "The request to " + endpoint() + " failed (" + reply.failureName + ")");
}

// The one place that stores a failure text. It gives the code back so that callers can write
// `return fail(...)`.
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

// client_ must not be null here.
std::string RemoteControl::endpoint() const
{
    return client_->endpointText();
}

std::int32_t RemoteControl::missingId()
{
    return fail(protocol::kInvalidArgument, "No job id given");
}

// Leaves token_ alone; both session methods clear it themselves before they get here or have yet
// to set it.
void RemoteControl::dropConnection()
{
    client_.reset();
}

} // namespace component
