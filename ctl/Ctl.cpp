#include "ctl/Ctl.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "ctl/Settings.h"
#include "ctl/Table.h"
#include "protocol/Client.h"
#include "protocol/Duration.h"
#include "protocol/JobPropertyList.h"
#include "protocol/Protocol.h"

namespace ctl {
namespace {
using nlohmann::json;
using protocol::Verb;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
namespace field = protocol::field;
namespace path = protocol::path;
using protocol::jobPath;
using protocol::runPath;

constexpr const char* kVersion = "zarnexctl 0.1";
constexpr milliseconds kConnectTimeout{5000};
constexpr milliseconds kReadTimeout{30000};
// Runs waited for and followed may take as long as the job does.
constexpr milliseconds kLongTimeout{std::chrono::hours(24 * 7)};

// Ends a command with an exit code and a message for standard error.
struct Stop {
    int exit;
    std::string message;
};

[[noreturn]] void stop(int exit, std::string message)
{
    throw Stop{exit, std::move(message)};
}

std::string readAll(std::istream& in)
{
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string readFileOrStdin(const std::string& name, std::istream& in)
{
    if (name.empty() || name == "-")
        return readAll(in);
    std::ifstream f(name, std::ios::binary);
    if (!f)
        stop(kExitFailed, "cannot read " + name);
    return readAll(f);
}

std::string firstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// The options every command shares, and what they resolve to.
struct Globals {
    std::string server;
    std::string caFile;
    std::string tokenFile;
};

class Connection {
public:
    // `needToken`: the command needs a login or an API token.
    Connection(const Globals& g, bool needToken)
    {
        std::string error;
        auto stored = loadStored(error);
        if (!stored)
            stop(kExitFailed, error.empty() ? "cannot read " + settingsPath() : error);
        stored_ = *stored;
        std::string url = g.server;
        if (url.empty())
            if (const char* env = std::getenv("ZARNEX_SERVER"))
                url = env;
        if (url.empty())
            url = stored_.server;
        if (url.empty())
            url = "http://" + std::string(protocol::kDefaultHost) + ":" + std::to_string(protocol::kDefaultPort);
        auto endpoint = protocol::parseServerUrl(url, error);
        if (!endpoint)
            stop(kExitUsage, error);
        endpoint->caFile = !g.caFile.empty() ? g.caFile : url == stored_.server ? stored_.caFile : std::string();
        if (!endpoint->caFile.empty() && !endpoint->tls)
            stop(kExitUsage, "a CA file is only used with an https:// server");
        url_ = url;
        if (!g.tokenFile.empty()) {
            std::ifstream f(g.tokenFile);
            if (!f)
                stop(kExitUsage, "cannot read the token file " + g.tokenFile);
            token_ = firstLine(readAll(f));
        } else if (const char* env = std::getenv("ZARNEX_TOKEN"); env && *env) {
            token_ = env;
        } else if (url == stored_.server) {
            token_ = stored_.token;
        }
        if (needToken && token_.empty())
            stop(kExitFailed, "not logged in to " + url +
                                  ": run zarnexctl login, or give a token (--token-file, "
                                  "ZARNEX_TOKEN)");
        client_ = std::make_unique<protocol::Client>(*endpoint, kConnectTimeout);
    }

    const std::string& url() const { return url_; }
    const std::string& token() const { return token_; }
    const Stored& stored() const { return stored_; }
    const protocol::Endpoint& endpoint() const { return client_->endpoint(); }

    // The answer as it came; a request that reached no server stops the command (exit 3).
    // `token`: the one to send instead of the chosen one ("-" for none).
    protocol::Reply send(Verb verb, const std::string& target, const json* body = nullptr,
                         milliseconds timeout = kReadTimeout, const std::string& token = {})
    {
        protocol::Reply r = client_->send(verb, target, body, timeout,
                                          token.empty()  ? token_
                                          : token == "-" ? std::string()
                                                         : token);
        unreachable(r);
        return r;
    }
    // The answer of a request that must succeed; a refusal stops the command (exit 1).
    json call(Verb verb, const std::string& target, const json* body = nullptr, milliseconds timeout = kReadTimeout)
    {
        protocol::Reply r = send(verb, target, body, timeout);
        refused(r);
        return std::move(r.body);
    }
    void stream(const std::string& target, std::ostream& out)
    {
        protocol::Reply r = client_->stream(
            target, token_,
            [&](std::string_view chunk) {
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                out.flush();
                return static_cast<bool>(out);
            },
            kLongTimeout);
        unreachable(r);
        refused(r);
    }

    void refused(const protocol::Reply& r) const
    {
        switch (protocol::outcomeOf(r, true)) {
        case protocol::Outcome::Success:
        case protocol::Outcome::Unreached:
            return;
        case protocol::Outcome::SessionEnded:
            stop(kExitFailed, (r.error.empty() ? std::string("not logged in") : r.error) +
                                  " (zarnexctl login, or a valid API token)");
        case protocol::Outcome::Refused:
            stop(kExitFailed, r.error.empty() ? "the server refused (code " + std::to_string(r.code) + ")" : r.error);
        case protocol::Outcome::HttpStatus:
        case protocol::Outcome::Unreadable:
            break;
        }
        stop(kExitFailed, "the server at " + url_ + " answered with HTTP status " + std::to_string(r.httpStatus) +
                              " and no readable answer");
    }

private:
    void unreachable(const protocol::Reply& r) const
    {
        using F = protocol::Failure;
        switch (r.failure) {
        case F::None:
            return;
        case F::Refused:
        case F::UnknownHost:
            stop(kExitUnreachable, "cannot connect to " + url_ + " (refused, or no such host)");
        case F::ConnectionTimeout:
            stop(kExitUnreachable,
                 "no connection to " + url_ + " within " + std::to_string(kConnectTimeout.count() / 1000) + " s");
        case F::ReadTimeout:
        case F::Lost:
            stop(kExitUnreachable, "the connection to " + url_ + " was lost or timed out before the answer");
        case F::TlsConnection:
            stop(kExitUnreachable, "cannot set up a secure (TLS) connection to " + url_);
        case F::TlsCertificates:
            stop(kExitUnreachable, "the CA certificates could not be loaded (--ca-file)");
        case F::TlsVerification:
            stop(kExitUnreachable, "the certificate of " + url_ + " could not be verified");
        case F::Other:
            break;
        }
        stop(kExitUnreachable, "the request to " + url_ + " failed (" + r.failureName + ")");
    }

    Stored stored_;
    std::string url_;
    std::string token_;
    std::unique_ptr<protocol::Client> client_;
};

std::string text(const json& j, std::string_view name)
{
    auto it = j.find(name);
    if (it == j.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string seconds(const json& ms)
{
    if (!ms.is_number_integer())
        return {};
    auto v = ms.get<long long>();
    std::ostringstream s;
    if (v < 60000)
        s << v / 1000 << "." << (v % 1000) / 100 << " s";
    else
        s << v / 60000 << " min " << (v % 60000) / 1000 << " s";
    return s.str();
}

std::vector<std::string> splitList(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty())
            out.push_back(part);
    return out;
}

// The password from the terminal without echo, or the first line of standard input.
std::string readPassword(std::istream& in, std::ostream& err, bool fromStdin)
{
    const bool tty = !fromStdin && ::isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        err << "Password: " << std::flush;
        ::tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(in, line);
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        err << "\n";
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// NAME and FOLDER_NAME of a definition text, read as the server reads them.
std::pair<std::string, std::string> nameAndFolder(const std::string& definition)
{
    std::string name, folder;
    std::stringstream in(definition);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value = line.substr(eq + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (key == "NAME")
            name = value;
        else if (key == "FOLDER_NAME")
            folder = value;
    }
    return {name, folder};
}

// A file or folder name made from a job's name or folder: no separators, no dot names, nothing empty.
std::string safeName(std::string s)
{
    for (char& c : s)
        if (c == '/' || c == '\\' || c == '\0')
            c = '_';
    if (s.empty() || s == "." || s == "..")
        s = "_" + s;
    return s;
}

struct Options {
    Globals globals;
    bool json = false;
    std::string id, user, folder, columns, file, dir, prop, value, command, startDir, role, expires;
    std::vector<std::string> ids, paths;
    bool wait = false, follow = false, update = false, async = false, passwordStdin = false;
    bool commands = false;
    int timeout = 0;
    int limit = 20;
};

class Commands {
public:
    Commands(Options& o, std::istream& in, std::ostream& out, std::ostream& err) : o_(o), in_(in), out_(out), err_(err)
    {
    }

    int login()
    {
        Connection c(o_.globals, false);
        std::string user = o_.user;
        if (user.empty())
            if (const char* u = std::getenv("USER"))
                user = u;
        if (user.empty())
            stop(kExitUsage, "no user name: give --user");
        const std::string password = readPassword(in_, err_, o_.passwordStdin);
        json body{{field::kUser, user}, {field::kPassword, password}};
        protocol::Reply r = c.send(Verb::Post, std::string(path::kSessions), &body, kReadTimeout, "-");
        c.refused(r);
        Stored s;
        s.server = c.url();
        s.caFile = c.endpoint().caFile;
        s.token = text(r.body, field::kToken);
        std::string error;
        if (!saveStored(s, error))
            stop(kExitFailed, error);
        err_ << "logged in to " << c.url() << " as " << user << " (" << text(r.body, field::kRole) << ")\n";
        return kExitOk;
    }

    int logout()
    {
        Connection c(o_.globals, false);
        Stored s = c.stored();
        if (s.token.empty() || s.server != c.url()) {
            err_ << "not logged in to " << c.url() << "\n";
            return kExitOk;
        }
        // The stored login's session ends on the server too; a token given otherwise is left alone (an API
        // token ends with `token revoke`).
        if (s.token.rfind("zxt_", 0) != 0)
            c.send(Verb::Delete, std::string(path::kCurrentSession), nullptr, kReadTimeout, s.token);
        s.token.clear();
        std::string error;
        if (!saveStored(s, error))
            stop(kExitFailed, error);
        err_ << "logged out of " << c.url() << "\n";
        return kExitOk;
    }

    int jobs()
    {
        Connection c(o_.globals, true);
        std::vector<std::string> cols = {"FOLDER_NAME"};
        for (const auto& col : splitList(o_.columns))
            cols.push_back(col);
        std::string q;
        for (const auto& col : cols)
            q += (q.empty() ? "" : ",") + col;
        json a = c.call(Verb::Get, protocol::jobListPath(q));
        json list = json::array();
        std::vector<Row> rows;
        for (const auto& j : a[field::kJobs]) {
            const auto& values = j[field::kValues];
            std::string folder = values.size() > 0 ? values[0].get<std::string>() : "";
            if (!o_.folder.empty() && folder != o_.folder)
                continue;
            Row row = {text(j, field::kId), text(j, field::kName), folder};
            json item{{"id", text(j, field::kId)}, {"name", text(j, field::kName)}, {"FOLDER_NAME", folder}};
            for (std::size_t i = 1; i < cols.size(); ++i) {
                std::string v = i < values.size() ? values[i].get<std::string>() : "";
                row.push_back(v);
                item[cols[i]] = v;
            }
            rows.push_back(std::move(row));
            list.push_back(std::move(item));
        }
        if (o_.json) {
            out_ << list.dump(2) << "\n";
            return kExitOk;
        }
        Row header = {"ID", "NAME", "FOLDER"};
        for (std::size_t i = 1; i < cols.size(); ++i)
            header.push_back(cols[i]);
        printTable(out_, header, rows, terminalWidth());
        return kExitOk;
    }

    int show()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, jobPath(o_.id));
        const json& props = a[path::kProperties];
        if (o_.json) {
            out_ << json{{"id", text(a, field::kId)}, {"properties", props}}.dump(2) << "\n";
            return kExitOk;
        }
        std::vector<Row> rows;
        for (auto it = props.begin(); it != props.end(); ++it)
            if (!it->get<std::string>().empty())
                rows.push_back({it.key(), it->get<std::string>()});
        printTable(out_, {"PROPERTY", "VALUE"}, rows, terminalWidth());
        return kExitOk;
    }

    int create()
    {
        Connection c(o_.globals, true);
        json body{{field::kDefinition, readFileOrStdin(o_.file, in_)}};
        json a = c.call(Verb::Post, std::string(path::kJobs), &body);
        out_ << text(a, field::kId) << "\n";
        return kExitOk;
    }

    json definition(Connection& c, const std::string& id)
    {
        json a = c.call(Verb::Get, jobPath(id, path::kDefinitionOf));
        for (const auto& name : a.value(field::kOmitted, json::array()))
            err_ << "zarnexctl: job " << id << ": " << name.get<std::string>()
                 << " is left out: its value does not fit on one line\n";
        for (const auto& name : a.value(field::kWithheld, json::array()))
            err_ << "zarnexctl: job " << id << ": " << name.get<std::string>()
                 << " is set but passwords never leave the server; set it again after an import\n";
        return a;
    }

    int exportJobs()
    {
        Connection c(o_.globals, true);
        if (o_.dir.empty()) {
            if (o_.id.empty())
                stop(kExitUsage, "export takes a job ID, or --all DIR");
            out_ << text(definition(c, o_.id), field::kDefinition);
            return kExitOk;
        }
        if (!o_.id.empty())
            stop(kExitUsage, "export takes a job ID or --all DIR, not both");
        json a = c.call(Verb::Get, protocol::jobListPath("FOLDER_NAME"));
        std::set<fs::path> taken;
        int written = 0;
        for (const auto& j : a[field::kJobs]) {
            const std::string id = text(j, field::kId);
            fs::path folder = o_.dir;
            std::stringstream parts(j[field::kValues][0].get<std::string>());
            for (std::string part; std::getline(parts, part, '/');)
                if (!part.empty())
                    folder /= safeName(part);
            fs::path file = folder / (safeName(text(j, field::kName)) + ".job");
            if (taken.count(file))
                file = folder / (safeName(text(j, field::kName)) + "-" + id + ".job");
            taken.insert(file);
            std::error_code ec;
            fs::create_directories(folder, ec);
            std::ofstream f(file, std::ios::binary | std::ios::trunc);
            f << text(definition(c, id), field::kDefinition);
            if (!f)
                stop(kExitFailed, "cannot write " + file.string());
            ++written;
        }
        err_ << written << " job(s) written under " << o_.dir << "\n";
        return kExitOk;
    }

    int importJobs()
    {
        Connection c(o_.globals, true);
        std::vector<fs::path> files;
        for (const auto& p : o_.paths) {
            std::error_code ec;
            if (fs::is_directory(p, ec)) {
                for (const auto& e : fs::recursive_directory_iterator(p))
                    if (e.is_regular_file() && e.path().extension() == ".job")
                        files.push_back(e.path());
            } else {
                files.emplace_back(p);
            }
        }
        std::sort(files.begin(), files.end());
        std::map<std::pair<std::string, std::string>, std::string> existing; // (folder, name) -> id
        if (o_.update) {
            json a =
                c.call(Verb::Get, std::string(path::kJobs) + "?" + std::string(field::kColumnsQuery) + "=FOLDER_NAME");
            for (const auto& j : a[field::kJobs])
                existing.emplace(std::pair(j[field::kValues][0].get<std::string>(), text(j, field::kName)),
                                 text(j, field::kId));
        }
        int failed = 0;
        for (const auto& file : files) {
            std::ifstream f(file, std::ios::binary);
            if (!f) {
                err_ << "zarnexctl: cannot read " << file.string() << "\n";
                ++failed;
                continue;
            }
            const std::string def = readAll(f);
            auto [name, folder] = nameAndFolder(def);
            auto match = existing.find({folder, name.empty() ? "New job" : name});
            try {
                if (match != existing.end()) {
                    update(c, match->second, def);
                    out_ << "updated " << match->second << " " << file.string() << "\n";
                } else {
                    json body{{field::kDefinition, def}};
                    json a = c.call(Verb::Post, std::string(path::kJobs), &body);
                    out_ << "created " << text(a, field::kId) << " " << file.string() << "\n";
                }
            } catch (const Stop& s) {
                if (s.exit != kExitFailed)
                    throw;
                err_ << "zarnexctl: " << file.string() << ": " << s.message << "\n";
                ++failed;
            }
        }
        return failed ? kExitFailed : kExitOk;
    }

    // Makes an existing job what the definition says, in one checked write on the server.
    void update(Connection& c, const std::string& id, const std::string& def)
    {
        json body{{field::kDefinition, def}};
        c.call(Verb::Put, jobPath(id), &body);
    }

    int get()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, protocol::propertyPath(o_.id, o_.prop));
        out_ << text(a, field::kValue) << "\n";
        return kExitOk;
    }

    int set()
    {
        Connection c(o_.globals, true);
        json body{{field::kValue, o_.value}};
        c.call(Verb::Put, protocol::propertyPath(o_.id, o_.prop), &body);
        return kExitOk;
    }

    int each(Verb verb, std::string_view action)
    {
        Connection c(o_.globals, true);
        int failed = 0;
        json empty = json::object();
        for (const auto& id : o_.ids) {
            std::string target = jobPath(id);
            if (!action.empty())
                target += "/" + std::string(action);
            protocol::Reply r = c.send(verb, target, verb == Verb::Post ? &empty : nullptr);
            try {
                c.refused(r);
            } catch (const Stop& s) {
                err_ << "zarnexctl: job " << id << ": " << s.message << "\n";
                ++failed;
            }
        }
        return failed ? kExitFailed : kExitOk;
    }

    // The exit code of an ended run: its own when it exited, 1 when it did not (killed, timed out, cancelled).
    static int exitOf(const json& run)
    {
        if (text(run, field::kStatus) == "succeeded")
            return kExitOk;
        auto code = run.find(field::kExitCode);
        if (code != run.end() && code->is_number_integer() && *code != 0)
            return std::clamp(code->get<int>(), 1, 255);
        return kExitFailed;
    }

    int run()
    {
        Connection c(o_.globals, true);
        if (o_.wait && o_.follow)
            stop(kExitUsage, "run takes --wait or --follow, not both");
        json body{{field::kWait, o_.wait}};
        protocol::Reply r =
            c.send(Verb::Post, jobPath(o_.id, path::kRun), &body, o_.wait ? kLongTimeout : kReadTimeout);
        if (o_.wait && r.readable && r.body.contains(field::kOutput)) {
            out_ << text(r.body, field::kOutput) << std::flush;
            if (r.code == protocol::kSuccess)
                return kExitOk;
            err_ << "zarnexctl: " << r.error << "\n";
            auto code = r.body.find(field::kExitCode);
            return code != r.body.end() && code->is_number_integer() && *code != 0
                       ? std::clamp(code->get<int>(), 1, 255)
                       : kExitFailed;
        }
        c.refused(r);
        const std::string runId = text(r.body, field::kRunId);
        if (!o_.follow) {
            out_ << runId << "\n";
            return kExitOk;
        }
        c.stream(runPath(runId) + "/" + std::string(path::kOutputOf) + "?" + std::string(field::kFollowQuery) + "=true",
                 out_);
        return exitOf(c.call(Verb::Get, runPath(runId))[field::kRun]);
    }

    std::vector<Row> runRows(const json& runs)
    {
        std::vector<Row> rows;
        for (const auto& r : runs)
            rows.push_back({text(r, field::kId),
                            r.contains(field::kJob) ? text(r, field::kJob) : text(r, field::kCommand),
                            text(r, field::kTrigger), text(r, field::kStatus), text(r, field::kExitCode),
                            text(r, field::kStarted), seconds(r[field::kDurationMs]), text(r, field::kOutputSize)});
        return rows;
    }

    int runs()
    {
        Connection c(o_.globals, true);
        std::string target = o_.id.empty() ? std::string(path::kRuns) + "?kind=" + (o_.commands ? "command" : "job")
                                           : jobPath(o_.id, path::kRunsOf);
        target += std::string(target.find('?') == std::string::npos ? "?" : "&") + "limit=" + std::to_string(o_.limit);
        json a = c.call(Verb::Get, target);
        if (o_.json) {
            out_ << a[field::kRuns].dump(2) << "\n";
            return kExitOk;
        }
        printTable(
            out_,
            {"RUN", o_.commands ? "COMMAND" : "JOB", "TRIGGER", "STATUS", "EXIT", "STARTED", "DURATION", "OUTPUT"},
            runRows(a[field::kRuns]), terminalWidth());
        return kExitOk;
    }

    int output()
    {
        Connection c(o_.globals, true);
        const std::string target = runPath(o_.id) + "/" + std::string(path::kOutputOf);
        if (o_.follow) {
            c.stream(target + "?" + std::string(field::kFollowQuery) + "=true", out_);
            return kExitOk;
        }
        json a = c.call(Verb::Get, target);
        if (auto dropped = a.value(field::kDropped, 0LL))
            out_ << "[" << dropped << " bytes of earlier output dropped]\n";
        out_ << text(a, field::kOutput) << std::flush;
        return kExitOk;
    }

    int cancel()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Post, runPath(o_.id) + "/" + std::string(path::kCancel), nullptr);
        err_ << "run " << o_.id << " " << text(a[field::kRun], field::kStatus) << "\n";
        return kExitOk;
    }

    int exec()
    {
        Connection c(o_.globals, true);
        json body{{field::kCommand, o_.command},
                  {field::kStartDir, o_.startDir},
                  {field::kAsync, o_.async},
                  {field::kTimeout, o_.timeout}};
        milliseconds wait = o_.timeout > 0 ? milliseconds(o_.timeout * 1000LL) + kReadTimeout : kLongTimeout;
        protocol::Reply r = c.send(Verb::Post, std::string(path::kCommands), &body, o_.async ? kReadTimeout : wait);
        if (r.readable && r.body.contains(field::kOutput))
            out_ << text(r.body, field::kOutput) << std::flush;
        c.refused(r);
        if (o_.async)
            out_ << text(r.body, field::kRunId) << "\n";
        return kExitOk;
    }

    int script()
    {
        Connection c(o_.globals, true);
        json body{{field::kScript, readFileOrStdin(o_.file, in_)}};
        protocol::Reply r = c.send(Verb::Post, std::string(path::kScripts), &body, kLongTimeout);
        if (r.readable && r.body.contains(field::kOutput))
            out_ << text(r.body, field::kOutput) << std::flush;
        c.refused(r);
        return kExitOk;
    }

    int tokenAdd()
    {
        Connection c(o_.globals, true);
        json body{{field::kName, o_.value}, {field::kRole, o_.role}};
        if (!o_.expires.empty()) {
            auto s = protocol::parseDuration(o_.expires);
            if (!s || *s > INT32_MAX)
                stop(kExitUsage, "--expires takes a duration such as 90d, 12h or 30m, not \"" + o_.expires + "\"");
            body[field::kExpiresIn] = *s;
        }
        json a = c.call(Verb::Post, std::string(path::kTokens), &body);
        out_ << text(a, field::kToken) << "\n";
        err_ << "token " << o_.value << " (" << text(a, field::kRole) << ", "
             << (text(a, field::kExpires).empty() ? "never expires" : "expires " + text(a, field::kExpires))
             << "): it is shown only this once\n";
        return kExitOk;
    }

    int tokenList()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, std::string(path::kTokens));
        if (o_.json) {
            out_ << a[field::kTokens].dump(2) << "\n";
            return kExitOk;
        }
        std::vector<Row> rows;
        auto orNever = [](std::string s) { return s.empty() ? std::string("never") : s; };
        for (const auto& t : a[field::kTokens])
            rows.push_back({text(t, field::kName), text(t, field::kRole), text(t, field::kCreatedBy),
                            text(t, field::kCreated), orNever(text(t, field::kLastUsed)),
                            orNever(text(t, field::kExpires))});
        printTable(out_, {"NAME", "ROLE", "CREATED BY", "CREATED", "LAST USED", "EXPIRES"}, rows, terminalWidth());
        return kExitOk;
    }

    int tokenRevoke()
    {
        Connection c(o_.globals, true);
        c.call(Verb::Delete, std::string(path::kTokens) + "/" + protocol::encode(o_.value));
        err_ << "token " << o_.value << " revoked\n";
        return kExitOk;
    }

private:
    Options& o_;
    std::istream& in_;
    std::ostream& out_;
    std::ostream& err_;
};
} // namespace

int runCtl(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err)
{
    Options o;
    CLI::App app{"zarnexctl: drive a zarnexd job scheduler from the command line.\n"
                 "Exit codes: 0 done, 1 the server refused or the work failed, 2 bad usage, 3 the server cannot be "
                 "reached; run --wait and run --follow exit with the job's own code."};
    app.set_version_flag("--version", kVersion);
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--server", o.globals.server,
                   "Server URL, http://HOST[:PORT] or https://HOST[:PORT] ($ZARNEX_SERVER)");
    app.add_option("--ca-file", o.globals.caFile, "PEM file of the CA that signed an https server's certificate");
    app.add_option("--token-file", o.globals.tokenFile, "File whose first line is the token to use ($ZARNEX_TOKEN)");

    std::map<CLI::App*, std::function<int(Commands&)>> run;
    auto command = [&](CLI::App* parent, const std::string& name, const std::string& help,
                       std::function<int(Commands&)> body) {
        CLI::App* sub = parent->add_subcommand(name, help);
        run[sub] = std::move(body);
        return sub;
    };
    auto withJson = [&](CLI::App* sub) { sub->add_flag("--json", o.json, "Print JSON for programs"); };

    auto* login = command(&app, "login", "Log in and keep the server, CA file and session in the settings file",
                          &Commands::login);
    login->add_option("--user", o.user, "User name (default: $USER)");
    login->add_flag("--password-stdin", o.passwordStdin, "Read the password from standard input, not the terminal");
    command(&app, "logout", "End the stored session", &Commands::logout);

    auto* jobs = command(&app, "jobs", "List the jobs", &Commands::jobs);
    jobs->add_option("--folder", o.folder, "Only the jobs of this folder");
    jobs->add_option("--columns", o.columns, "Properties to show, A,B,...");
    withJson(jobs);
    auto* show = command(&app, "show", "Show a job's properties", &Commands::show);
    show->add_option("ID", o.id, "Job id")->required();
    withJson(show);
    auto* create = command(&app, "create", "Create a job from definition text; prints its id", &Commands::create);
    create->add_option("FILE", o.file, "Definition file, or - for standard input (the default)");
    auto* exp =
        command(&app, "export", "Print a job's definition, or write every job's under a folder", &Commands::exportJobs);
    exp->add_option("ID", o.id, "Job id");
    exp->add_option("--all", o.dir, "Write every job to DIR, one file per job, folders as directories");
    auto* imp =
        command(&app, "import", "Create jobs from definition files (*.job under folders)", &Commands::importJobs);
    imp->add_option("PATH", o.paths, "Files or folders")->required();
    imp->add_flag("--update", o.update, "Update the job of the same folder and name instead of adding one");
    auto* get = command(&app, "get", "Print one property of a job", &Commands::get);
    get->add_option("ID", o.id, "Job id")->required();
    get->add_option("PROP", o.prop, "Property name")->required();
    auto* set = command(&app, "set", "Set one property of a job", &Commands::set);
    set->add_option("ID", o.id, "Job id")->required();
    set->add_option("PROP", o.prop, "Property name")->required();
    set->add_option("VALUE", o.value, "New value")->required();
    for (auto [name, help, verb, action] : {std::tuple{"disable", "Disable jobs", Verb::Post, path::kDisable},
                                            std::tuple{"enable", "Enable jobs", Verb::Post, path::kEnable},
                                            std::tuple{"delete", "Delete jobs", Verb::Delete, std::string_view()}}) {
        // Captured by copy under names of their own: clang 14 does not capture structured bindings.
        auto* sub =
            command(&app, name, help, [verb = verb, action = action](Commands& c) { return c.each(verb, action); });
        sub->add_option("ID", o.ids, "Job ids")->required();
    }
    auto* runJob = command(&app, "run", "Run a job now; prints the run id", &Commands::run);
    runJob->add_option("ID", o.id, "Job id")->required();
    auto* wait = runJob->add_flag("--wait", o.wait, "Wait for the end, print the output, exit with the job's code");
    runJob->add_flag("--follow", o.follow, "Print the output as it comes, exit with the job's code")->excludes(wait);
    auto* runs = command(&app, "runs", "List runs, newest first: a job's, every job's, or commands'", &Commands::runs);
    runs->add_option("ID", o.id, "Job id");
    runs->add_flag("--commands", o.commands, "The runs of asynchronous shell commands");
    runs->add_option("--limit", o.limit, "How many (1 to 500)")->check(CLI::Range(1, 500));
    withJson(runs);
    auto* output = command(&app, "output", "Print a run's output", &Commands::output);
    output->add_option("RUN", o.id, "Run id")->required();
    output->add_flag("--follow", o.follow, "Keep printing until the run ends");
    auto* cancel = command(&app, "cancel", "End a run and every process it started", &Commands::cancel);
    cancel->add_option("RUN", o.id, "Run id")->required();
    auto* exec = command(&app, "exec", "Run a shell command on the server", &Commands::exec);
    exec->add_option("COMMAND", o.command, "The command")->required();
    exec->add_option("--timeout", o.timeout, "Seconds before it is stopped (0: none)")->check(CLI::NonNegativeNumber);
    exec->add_option("--dir", o.startDir, "Folder to start in");
    exec->add_flag("--async", o.async, "Do not wait; print the run id");
    auto* script = command(&app, "script", "Run a Quor script on the server", &Commands::script);
    script->add_option("FILE", o.file, "Script file, or - for standard input (the default)");

    CLI::App* token = app.add_subcommand("token", "API tokens: long-lived, revocable logins for scripts");
    token->require_subcommand(1);
    auto* tokenAdd = command(token, "add", "Make a token; prints its secret, once", &Commands::tokenAdd);
    tokenAdd->add_option("NAME", o.value, "Token name")->required();
    o.role = "viewer";
    tokenAdd->add_option("--role", o.role, "operator or viewer (default viewer)")
        ->check(CLI::IsMember({"operator", "viewer"}));
    tokenAdd->add_option("--expires", o.expires, "Lifetime such as 90d, 12h or 30m (default: never)");
    auto* tokenList = command(token, "list", "List the tokens (never their secrets)", &Commands::tokenList);
    withJson(tokenList);
    auto* tokenRevoke = command(token, "revoke", "End a token at once", &Commands::tokenRevoke);
    tokenRevoke->add_option("NAME", o.value, "Token name")->required();

    // The first word that is no option (nor an option's value) names the command; say so when it names none,
    // rather than that a command is missing.
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--server" || a == "--ca-file" || a == "--token-file") {
            ++i;
            continue;
        }
        if (a.rfind("-", 0) == 0)
            continue;
        auto named = app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == a; });
        if (named.empty()) {
            err << "zarnexctl: unknown command \"" << a << "\"\n(zarnexctl --help lists the commands)\n";
            return kExitUsage;
        }
        break;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e, out, err);
        err << "zarnexctl: " << e.what() << "\n(zarnexctl --help, or zarnexctl COMMAND --help)\n";
        return kExitUsage;
    }
    for (auto& [sub, body] : run) {
        if (!sub->parsed())
            continue;
        Commands commands(o, in, out, err);
        try {
            return body(commands);
        } catch (const Stop& s) {
            err << "zarnexctl: " << s.message << "\n";
            return s.exit;
        } catch (const std::exception& e) {
            err << "zarnexctl: " << e.what() << "\n";
            return kExitFailed;
        }
    }
    return kExitUsage;
}

} // namespace ctl
