#include "server/Api.h"

#include <charconv>
#include <climits>
#include <iostream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/Protocol.h"
#include "server/Definition.h"
#include "server/JobLog.h"
#include "server/Properties.h"

namespace zarnexd {
namespace {
using json = nlohmann::json;
using namespace protocol;
namespace f = protocol::field;

constexpr std::size_t kMaxQuoted = 80;

std::string inQuotes(std::string_view s)
{
    std::string out = "\"";
    out += s.size() > kMaxQuoted ? std::string(s.substr(0, kMaxQuoted)) + "..." : std::string(s);
    return out + "\"";
}

std::string k(std::string_view s)
{
    return std::string(s);
}

// Server-side texts may hold any bytes (command output); invalid UTF-8 is replaced, never a throw.
HttpResponse answer(int status, json j)
{
    return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

HttpResponse ok(json j = json::object())
{
    j[k(f::kCode)] = kSuccess;
    return answer(200, std::move(j));
}

int statusFor(std::int32_t code)
{
    switch (code) {
    case kNotConnected:
        return 401;
    case kAccessDenied:
        return 403;
    case kBadRequest:
        return 400;
    case kServerBusy:
        return 503;
    case kInternalError:
        return 500;
    default:
        return 200;
    }
}

HttpResponse failure(std::int32_t code, const std::string& error, json j = json::object())
{
    j[k(f::kCode)] = code;
    j[k(f::kError)] = error;
    return answer(statusFor(code), std::move(j));
}

HttpResponse badRequest(const std::string& error)
{
    return failure(kBadRequest, error);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size())
                return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            break;
        start = at + 1;
    }
    return parts;
}

std::optional<JobId> parseId(std::string_view s)
{
    if (s.empty() || s.size() > 18)
        return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9')
            return std::nullopt;
    JobId v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (v <= 0)
        return std::nullopt;
    return v;
}

// Reads the request body as a JSON object; an empty body is an empty object where `emptyOk`.
std::optional<json> bodyObject(const HttpRequest& req, bool emptyOk, std::string& error)
{
    if (req.body.empty() && emptyOk)
        return json::object();
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded()) {
        error = "the request body is not valid JSON";
        return std::nullopt;
    }
    if (!j.is_object()) {
        error = "the request body must be a JSON object";
        return std::nullopt;
    }
    return j;
}

// A field of the body: absent gives the fallback; a wrong type is an error.
bool getString(const json& j, std::string_view name, std::string& out, bool required, std::string& error)
{
    auto it = j.find(k(name));
    if (it == j.end() || (it->is_null() && !required)) {
        if (required)
            error = "the field " + inQuotes(name) + " is missing";
        return !required;
    }
    if (!it->is_string()) {
        error = "the field " + inQuotes(name) + " must be a text";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool getBool(const json& j, std::string_view name, bool& out, std::string& error)
{
    auto it = j.find(k(name));
    if (it == j.end() || it->is_null())
        return true;
    if (!it->is_boolean()) {
        error = "the field " + inQuotes(name) + " must be true or false";
        return false;
    }
    out = it->get<bool>();
    return true;
}

bool getInt(const json& j, std::string_view name, int& out, std::string& error)
{
    auto it = j.find(k(name));
    if (it == j.end() || it->is_null())
        return true;
    if (it->is_number_integer()) {
        auto v = it->get<long long>();
        if (v >= INT_MIN && v <= INT_MAX) {
            out = static_cast<int>(v);
            return true;
        }
    }
    error = "the field " + inQuotes(name) + " must be a whole number (32-bit)";
    return false;
}
} // namespace

struct Api::Context {
    std::string path;
    std::map<std::string, std::string> query;
    std::vector<std::string> segs; // after /api/v1
};

Api::Api(Store& store, Users& users, Sessions& sessions, LoginThrottle& throttle, Runner& runner)
    : store_(store), users_(users), sessions_(sessions), throttle_(throttle), runner_(runner)
{
}

std::string Api::checkValue(const std::string& name, const std::string& value)
{
    if (name == "TIMEOUT" && !value.empty()) {
        long long v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec != std::errc() || p != value.data() + value.size() || v < 0 || v > 31LL * 24 * 3600 * 12)
            return "TIMEOUT must be empty or a whole number of seconds, not " + inQuotes(value);
    }
    return {};
}

HttpResponse Api::handle(const HttpRequest& req)
{
    try {
        return route(req);
    } catch (const std::exception& e) {
        std::cerr << "zarnexd: " << req.method << " request failed: " << e.what() << std::endl;
        return failure(kInternalError, std::string("internal error: ") + e.what());
    }
}

HttpResponse Api::login(const HttpRequest& req)
{
    std::string error, user, password;
    auto body = bodyObject(req, false, error);
    if (!body)
        return badRequest(error);
    if (!getString(*body, f::kUser, user, true, error) || !getString(*body, f::kPassword, password, true, error))
        return badRequest(error);
    // No valid name is longer than 64, so a longer one need not be kept whole in the throttle's table.
    if (user.size() > 65)
        user.resize(65);
    if (long long left = throttle_.lockedFor(user, req.remoteAddr))
        return failure(kLoginRefused, "too many failed logins; try again in " + std::to_string(left) + " s");
    std::optional<Role> role;
    {
        hashing_.acquire();
        struct Release {
            std::counting_semaphore<64>& s;
            ~Release() { s.release(); }
        } release{hashing_};
        role = users_.verify(user, password);
    }
    if (!role) {
        throttle_.failed(user, req.remoteAddr);
        return failure(kLoginRefused, "wrong user name or password");
    }
    throttle_.succeeded(user, req.remoteAddr);
    json j;
    j[k(f::kToken)] = sessions_.open(user, *role);
    j[k(f::kRole)] = toString(*role);
    return ok(std::move(j));
}

HttpResponse Api::route(const HttpRequest& req)
{
    Context c;
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) {
        for (auto part : split(target.substr(q + 1), '&')) {
            if (part.empty())
                continue;
            auto eq = part.find('=');
            auto name = percentDecode(part.substr(0, eq), true);
            auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
            if (!name || !value)
                return badRequest("the query holds a broken percent escape");
            c.query[*name] = *value;
        }
    }
    auto notFound = [&] {
        return answer(404, json{{k(f::kCode), kBadRequest}, {k(f::kError), "unknown path " + inQuotes(rawPath)}});
    };
    constexpr std::string_view prefix = path::kPrefix;
    if (rawPath.substr(0, prefix.size()) != prefix || (rawPath.size() > prefix.size() && rawPath[prefix.size()] != '/'))
        return notFound();
    std::string_view rest = rawPath.substr(prefix.size());
    if (!rest.empty())
        rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (!rest.empty()) {
        for (auto seg : split(rest, '/')) {
            auto d = percentDecode(seg, false);
            if (!d)
                return badRequest("the path holds a broken percent escape");
            c.segs.push_back(*d);
        }
    }
    const auto& s = c.segs;
    const std::string& m = req.method;
    auto notAllowed = [&] {
        return answer(405, json{{k(f::kCode), kBadRequest},
                                {k(f::kError), "method " + inQuotes(m) + " is not allowed on " + inQuotes(rawPath)}});
    };

    // Paths and methods known, before any session check, so an unknown path is a 404 for everyone.
    enum class Op {
        Health,
        Login,
        Logout,
        List,
        Create,
        GetJob,
        Delete,
        Disable,
        Enable,
        Run,
        Log,
        GetProp,
        SetProp,
        Command,
        Script
    };
    std::optional<Op> op;
    bool pathKnown = true;
    if (s.size() == 1 && s[0] == "health") {
        if (m == "GET")
            op = Op::Health;
    } else if (s.size() == 1 && s[0] == "sessions") {
        if (m == "POST")
            op = Op::Login;
    } else if (s.size() == 2 && s[0] == "sessions" && s[1] == "current") {
        if (m == "DELETE")
            op = Op::Logout;
    } else if (s.size() == 1 && s[0] == "jobs") {
        if (m == "GET")
            op = Op::List;
        if (m == "POST")
            op = Op::Create;
    } else if (s.size() == 2 && s[0] == "jobs") {
        if (m == "GET")
            op = Op::GetJob;
        if (m == "DELETE")
            op = Op::Delete;
    } else if (s.size() == 3 && s[0] == "jobs" &&
               (s[2] == path::kDisable || s[2] == path::kEnable || s[2] == path::kRun)) {
        if (m == "POST")
            op = s[2] == path::kDisable ? Op::Disable : s[2] == path::kEnable ? Op::Enable : Op::Run;
    } else if (s.size() == 3 && s[0] == "jobs" && s[2] == path::kLog) {
        if (m == "GET")
            op = Op::Log;
    } else if (s.size() == 4 && s[0] == "jobs" && s[2] == path::kProperties) {
        if (m == "GET")
            op = Op::GetProp;
        if (m == "PUT")
            op = Op::SetProp;
    } else if (s.size() == 1 && s[0] == "commands") {
        if (m == "POST")
            op = Op::Command;
    } else if (s.size() == 1 && s[0] == "scripts") {
        if (m == "POST")
            op = Op::Script;
    } else {
        pathKnown = false;
    }
    if (!pathKnown)
        return notFound();
    if (!op)
        return notAllowed();

    if (*op == Op::Health)
        return ok();
    if (*op == Op::Login)
        return login(req);

    // Every other call needs a session.
    constexpr std::string_view bearer = "Bearer ";
    if (req.authorization.empty())
        return failure(kNotConnected, "no session: log in first (Authorization: Bearer TOKEN)");
    if (req.authorization.compare(0, bearer.size(), bearer) != 0)
        return failure(kNotConnected, "the Authorization header must be \"Bearer TOKEN\"");
    std::string token = req.authorization.substr(bearer.size());
    auto session = sessions_.use(token);
    if (!session)
        return failure(kNotConnected, "the session has expired or was closed; log in again");

    bool readOnly = *op == Op::Logout || *op == Op::List || *op == Op::GetJob || *op == Op::Log || *op == Op::GetProp;
    if (!readOnly && session->role != Role::Operator)
        return failure(kAccessDenied, "user " + inQuotes(session->user) +
                                          " is a viewer and may only list jobs, read "
                                          "their properties and view their logs");

    if (*op == Op::Logout) {
        sessions_.close(token);
        return ok();
    }

    // Passwords are write-only: nobody reads them back, an operator neither; a set one reads as a mask,
    // an unset one stays empty, so Describe Job still tells the two apart.
    auto shown = [&](const std::string& name, std::string value) {
        return isSecretProperty(name) && !value.empty() ? std::string(kMaskedSecret) : value;
    };

    std::string error;
    if (*op == Op::List) {
        std::vector<std::string> columns;
        auto it = c.query.find(k(f::kColumnsQuery));
        if (it != c.query.end() && !it->second.empty()) {
            for (auto col : split(it->second, ',')) {
                if (!isKnownProperty(col))
                    return failure(kUnknownProperty, "unknown property " + inQuotes(col) + " in columns");
                columns.emplace_back(col);
            }
        }
        auto jobs = store_.list(columns);
        std::size_t nextCol = columns.size();
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i] == "NEXT_RUN_TIME")
                nextCol = i;
        json list = json::array();
        for (auto& job : jobs) {
            if (nextCol < columns.size() && hooks.nextRunTime)
                job.values[nextCol] = hooks.nextRunTime(job.id);
            for (std::size_t i = 0; i < columns.size(); ++i)
                job.values[i] = shown(columns[i], std::move(job.values[i]));
            list.push_back(json{{k(f::kId), std::to_string(job.id)},
                                {k(f::kName), std::move(job.name)},
                                {k(f::kValues), std::move(job.values)}});
        }
        json j;
        j[k(f::kJobs)] = std::move(list);
        return ok(std::move(j));
    }

    if (*op == Op::Create) {
        auto body = bodyObject(req, false, error);
        std::string text;
        if (!body || !getString(*body, f::kDefinition, text, true, error))
            return badRequest(error);
        Definition d = parseDefinition(text);
        if (!d.ok)
            return failure(kInvalidDefinition, d.error);
        for (const auto& [name, value] : d.properties) {
            std::string bad = checkValue(name, value);
            if (!bad.empty())
                return failure(kInvalidDefinition, "line " + std::to_string(d.lines[name]) + ": " + bad);
        }
        if (!d.properties.count("NAME"))
            d.properties["NAME"] = std::string(kDefaultJobName);
        if (hooks.validate) {
            std::string bad = hooks.validate(d.properties, {});
            if (!bad.empty())
                return failure(kInvalidDefinition, bad);
        }
        JobId id = store_.createJob(d.properties);
        if (id > INT32_MAX) {
            store_.deleteJob(id);
            return failure(kInternalError, "job ids are used up (the id must fit in 32 bits)");
        }
        if (hooks.changed)
            hooks.changed(id);
        json j;
        j[k(f::kId)] = std::to_string(id);
        return ok(std::move(j));
    }

    if (*op == Op::Command) {
        auto body = bodyObject(req, false, error);
        std::string command, startDir;
        bool async = false;
        int timeout = 0;
        if (!body || !getString(*body, f::kCommand, command, true, error) ||
            !getString(*body, f::kStartDir, startDir, false, error) || !getBool(*body, f::kAsync, async, error) ||
            !getInt(*body, f::kTimeout, timeout, error))
            return badRequest(error);
        RunAnswer a = runner_.runCommand(command, startDir, async, timeout);
        json j;
        if (!async) {
            if (a.exitCode)
                j[k(f::kExitCode)] = *a.exitCode;
            j[k(f::kOutput)] = a.output;
        }
        if (a.code != kSuccess)
            return failure(a.code, a.error, std::move(j));
        return ok(std::move(j));
    }
    if (*op == Op::Script) {
        auto body = bodyObject(req, false, error);
        std::string script;
        if (!body || !getString(*body, f::kScript, script, true, error))
            return badRequest(error);
        RunAnswer a = runner_.runScript(script);
        json j;
        j[k(f::kOutput)] = a.output;
        if (a.code != kSuccess)
            return failure(a.code, a.error, std::move(j));
        return ok(std::move(j));
    }
    // Everything below names a job.
    auto id = parseId(s[1]);
    auto noJob = [&] { return failure(kNoSuchJob, "no job with id " + inQuotes(s[1])); };
    if (!id)
        return noJob();

    switch (*op) {
    case Op::GetJob: {
        auto props = store_.properties(*id);
        if (!props)
            return noJob();
        if (hooks.nextRunTime)
            (*props)["NEXT_RUN_TIME"] = hooks.nextRunTime(*id);
        for (auto& [name, value] : *props)
            value = shown(name, std::move(value));
        json j;
        j[k(f::kId)] = std::to_string(*id);
        j[k(path::kProperties)] = *props;
        return ok(std::move(j));
    }
    case Op::Delete:
        if (!store_.deleteJob(*id))
            return noJob();
        if (hooks.removed)
            hooks.removed(*id);
        return ok();
    case Op::Disable:
    case Op::Enable: {
        auto props = store_.properties(*id);
        if (!props)
            return noJob();
        std::string v = *op == Op::Disable ? "Y" : "N";
        if (hooks.validate) {
            (*props)["DISABLED"] = v;
            std::string bad = hooks.validate(*props, "DISABLED");
            if (!bad.empty())
                return failure(kInvalidValue, bad);
        }
        if (!store_.setProperty(*id, "DISABLED", v))
            return noJob();
        if (hooks.changed)
            hooks.changed(*id);
        return ok();
    }
    case Op::Run: {
        auto body = bodyObject(req, true, error);
        bool wait = false;
        if (!body || !getBool(*body, f::kWait, wait, error))
            return badRequest(error);
        RunAnswer a = runner_.runJob(*id, wait);
        json j;
        if (wait && a.exitCode)
            j[k(f::kExitCode)] = *a.exitCode;
        if (wait)
            j[k(f::kOutput)] = a.output;
        if (a.code != kSuccess)
            return failure(a.code, a.error, std::move(j));
        return ok(std::move(j));
    }
    case Op::Log: {
        bool html = true;
        if (auto it = c.query.find(k(f::kHtmlQuery)); it != c.query.end()) {
            if (it->second == "true" || it->second == "1")
                html = true;
            else if (it->second == "false" || it->second == "0")
                html = false;
            else
                return badRequest("the query html must be true or false");
        }
        auto name = store_.property(*id, "NAME");
        if (!name)
            return noJob();
        auto runs = store_.runs(*id, kLogRuns);
        json j;
        j[k(f::kLog)] = html ? logPage(*id, *name, runs) : logText(*id, *name, runs);
        return ok(std::move(j));
    }
    case Op::GetProp: {
        const std::string& name = s[3];
        if (!isKnownProperty(name))
            return failure(kUnknownProperty, "unknown property " + inQuotes(name));
        std::optional<std::string> v;
        if (name == "NEXT_RUN_TIME") {
            if (!store_.exists(*id))
                return noJob();
            v = hooks.nextRunTime ? hooks.nextRunTime(*id) : std::string();
        } else {
            v = store_.property(*id, name);
        }
        if (!v)
            return noJob();
        json j;
        j[k(f::kValue)] = shown(name, *v);
        return ok(std::move(j));
    }
    case Op::SetProp: {
        const std::string& name = s[3];
        if (isReadOnlyProperty(name))
            return failure(kInvalidValue, "property " + inQuotes(name) + " is read-only: the server sets it");
        if (!isJobProperty(name))
            return failure(kUnknownProperty, "unknown property " + inQuotes(name));
        auto body = bodyObject(req, false, error);
        std::string value;
        if (!body || !getString(*body, f::kValue, value, true, error))
            return badRequest(error);
        std::string bad = checkValue(name, value);
        if (!bad.empty())
            return failure(kInvalidValue, bad);
        if (hooks.validate) {
            auto props = store_.properties(*id);
            if (!props)
                return noJob();
            (*props)[name] = value;
            bad = hooks.validate(*props, name);
            if (!bad.empty())
                return failure(kInvalidValue, bad);
        }
        if (!store_.setProperty(*id, name, value))
            return noJob();
        if (hooks.changed)
            hooks.changed(*id);
        return ok();
    }
    default:
        break;
    }

    return notFound();
}

} // namespace zarnexd
