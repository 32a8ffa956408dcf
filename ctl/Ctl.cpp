#include "ctl/Ctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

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
// unreachable() prints this in whole seconds, so 2500 would show as 2 s.
constexpr milliseconds kConnectTimeout{5000};
constexpr milliseconds kReadTimeout{30000};
// Runs waited for and followed may take as long as the job does.
constexpr milliseconds kLongTimeout{std::chrono::hours(24 * 7)};

// Ends a command with an exit code and a message for standard error.
struct Stop {
    // The process exit code, one of the kExit values.
    int exit;
    std::string message;
};

// Stop is not derived from std::exception, so a handler for that type does not catch it; runCtl()
// has a handler of its own for it.
[[noreturn]] void stop(int exit, std::string message)
{
    throw Stop{exit, std::move(message)};
}

// Takes everything from the current position to the end, line ends included.
std::string readAll(std::istream& in)
{
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// No name and "-" both mean the given stream. A file is opened as binary, so its line ends reach
// the server unchanged.
std::string readFileOrStdin(const std::string& name, std::istream& in)
{
    if (name.empty() || name == "-")
        return readAll(in);
    std::ifstream f(name, std::ios::binary);
    if (!f)
        stop(kExitFailed, "cannot read " + name);
    return readAll(f);
}

// Without a line end find() gives npos and the whole text is taken. CR and blanks at the end go,
// those at the start stay: "abc \r\nxyz" gives "abc".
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
    std::string context;
    std::string caFile;
    std::string tokenFile;
    std::string format = "text";
    bool json = false;
};

std::string absolutePath(const std::string& file)
{
    if (file.empty())
        return file;
    std::error_code ec;
    fs::path p = fs::absolute(file, ec);
    return ec ? file : p.lexically_normal().string();
}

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
        std::string contextName = g.context;
        if (contextName.empty())
            if (const char* env = std::getenv("ZARNEX_CONTEXT"))
                contextName = env;
        std::string url = g.server;
        if (url.empty())
            if (const char* env = std::getenv("ZARNEX_SERVER"))
                url = env;
        const Context* context = nullptr;
        if (!contextName.empty()) {
            // A context that does not exist yet is one a login with --server makes.
            context = stored_.find(contextName);
            if (context && url.empty())
                url = context->server;
            if (!context && url.empty())
                stop(kExitUsage, "no context \"" + contextName + "\" (zarnexctl context list shows them)");
        }
        if (url.empty())
            if (const Context* current = stored_.find(stored_.current)) {
                url = current->server;
                context = current;
                contextName = stored_.current;
            }
        if (url.empty())
            url = "http://" + std::string(protocol::kDefaultHost) + ":" + std::to_string(protocol::kDefaultPort);
        auto endpoint = protocol::parseServerUrl(url, error);
        if (!endpoint)
            stop(kExitUsage, error);
        url_ = canonicalUrl(*endpoint);
        // The context of this server: the one named when it is this server's, else any that is.
        if (context && context->server != url_)
            context = nullptr;
        if (!context)
            if (const std::string* name = stored_.nameOf(url_)) {
                context = stored_.find(*name);
                if (contextName.empty())
                    contextName = *name;
            }
        contextName_ = !contextName.empty() ? contextName : endpoint->host + ":" + std::to_string(endpoint->port);
        if (context)
            context_ = *context;
        endpoint->caFile = !g.caFile.empty() ? absolutePath(g.caFile) : context ? context->caFile : std::string();
        if (!endpoint->caFile.empty() && !endpoint->tls)
            stop(kExitUsage, "a CA file is only used with an https:// server");
        if (!g.tokenFile.empty()) {
            std::ifstream f(g.tokenFile);
            if (!f)
                stop(kExitUsage, "cannot read the token file " + g.tokenFile);
            token_ = firstLine(readAll(f));
        } else if (const char* env = std::getenv("ZARNEX_TOKEN"); env && *env) {
            token_ = env;
        } else if (context) {
            token_ = context->token;
        }
        client_ = std::make_unique<protocol::Client>(*endpoint, kConnectTimeout);
        if (needToken && token_.empty()) {
            // A server that cannot be reached is that, whether or not a login is stored for it.
            send(Verb::Get, std::string(path::kHealth), nullptr, kConnectTimeout, "-");
            stop(kExitFailed, "not logged in to " + url_ +
                                  ": run zarnexctl login, or give a token (--token-file, "
                                  "ZARNEX_TOKEN)");
        }
    }

    const std::string& contextName() const { return contextName_; }
    const Context& context() const { return context_; }
    const std::string& url() const { return url_; }
    const std::string& token() const { return token_; }
    Stored& stored() { return stored_; }
    const protocol::Endpoint& endpoint() const { return client_->endpoint(); }

    // The answer as it came; a request that reached no server stops the command (exit 3).
    // `token`: the one to send instead of the chosen one ("-" for none).
    protocol::Reply send(Verb verb, const std::string& target, const json* body = nullptr,
                         milliseconds timeout = kReadTimeout, const std::string& token = {})
    {
        // An empty argument already means "the chosen token", so "-" is needed to say "none". The
        // reply is not checked for a refusal here, which lets callers print its output first.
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
        // send() has already stopped for a server that was not reached and refused() stops for the
        // rest, so a body that is returned belongs to a successful reply.
        protocol::Reply r = send(verb, target, body, timeout);
        refused(r);
        return std::move(r.body);
    }
    // Writes the answer to `out` piece by piece as it arrives, without collecting it, for up to
    // kLongTimeout.
    void stream(const std::string& target, std::ostream& out)
    {
        protocol::Reply r = client_->stream(
            target, token_,
            [&](std::string_view chunk) {
                // Flushed per piece so that followed output shows at once. The result turns false
                // when `out` can no longer be written, for example after its pipe was closed.
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                out.flush();
                return static_cast<bool>(out);
            },
            kLongTimeout);
        // The stream does not pass through send(), so both checks are made here, in the same order
        // as in call().
        unreachable(r);
        refused(r);
    }

    // `tokenSent` false: a login, whose 401 means a refused password, not an ended session.
    void refused(const protocol::Reply& r, bool tokenSent = true) const
    {
        switch (protocol::outcomeOf(r, tokenSent)) {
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
    // Separates "no answer" from "the answer was no": each failure here ends with
    // kExitUnreachable, so scripts can tell the two apart.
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
    Context context_;
    std::string contextName_;
    // Kept as it was given, both for messages and because login stores it as the text that later
    // commands compare with.
    std::string url_;
    std::string token_;
    // A pointer because the client can be made only after the endpoint has been worked out in the
    // constructor's body.
    std::unique_ptr<protocol::Client> client_;
};

// Reads a field for display. A missing field and null both give an empty text, and a value that is
// no string gives its JSON form, so the number 3 becomes "3".
std::string text(const json& j, std::string_view name)
{
    auto it = j.find(name);
    if (it == j.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Gives an empty text for anything but a whole number, such as null.
std::string seconds(const json& ms)
{
    if (!ms.is_number_integer())
        return {};
    auto v = ms.get<long long>();
    std::ostringstream s;
    // Cut, not rounded: 1290 gives "1.2 s" and 59999 gives "59.9 s". From one minute on tenths are
    // dropped, so 60000 gives "1 min 0 s" and 3725000 gives "62 min 5 s".
    if (v < 60000)
        s << v / 1000 << "." << (v % 1000) / 100 << " s";
    else
        s << v / 60000 << " min " << (v % 60000) / 1000 << " s";
    return s.str();
}

// Splits at commas and drops empty parts, so "A,,B," gives A and B. Blanks around a name stay.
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
    // Looks at the process's own standard input, so a piped password is read without a prompt and
    // without touching terminal settings.
    const bool tty = !fromStdin && ::isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        err << "Password: " << std::flush;
        ::tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        // Only the echo is switched off; line editing and the Enter key work as before. The
        // settings saved in `old` are put back after the line is read.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(in, line);
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // The Enter that ended the password was not shown, so the line is ended here.
        err << "\n";
    }
    // Drops one CR from a file with CR LF line ends. Blanks stay, because they may belong to the
    // password.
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
        // Split at the first '=', so the value may contain more of them. Lines without one are
        // skipped.
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        // A key of blanks alone ends up empty: find_first_not_of gives npos, which erases the
        // whole text, and the next line then works on nothing.
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value = line.substr(eq + 1);
        // Only blanks and TABs in front are cut, so " NAME = Backup " gives the key NAME and the
        // value "Backup " with its last blank.
        value.erase(0, value.find_first_not_of(" \t"));
        // Compared with case. When a key comes twice, the later line wins.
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
    // "a/b" becomes "a_b". The names "", "." and ".." get an underscore in front, so a name cannot
    // lead to another folder. Two different names can give the same result; exportJobs() deals
    // with that.
    for (char& c : s)
        if (c == '/' || c == '\\' || c == '\0')
            c = '_';
    if (s.empty() || s == "." || s == "..")
        s = "_" + s;
    return s;
}

struct Options {
    Globals globals;
    std::string id, user, folder, columns, file, dir, prop, value, command, startDir, role, expires, outputFile;
    std::string shell;
    std::vector<std::string> ids, paths;
    bool wait = false, follow = false, update = false, dryRun = false, async = false, passwordStdin = false;
    bool commands = false;
    bool continueFlow = false, job = false, dot = false; // run --continue-flow, flow --job / --dot
    int timeout = 0;
    int limit = 20;
    // calendar, time-zone, next
    std::string from, to;
    bool replace = false;
    int count = 10;
    std::string state; // hooks deliveries: pending, sent or failed
    std::string grantWho, grantPattern, grantRole; // grant add|remove
};

// What Ctrl+C says while a run is followed or waited for: the run goes on on the server.
char interruptNote[512];
std::size_t interruptNoteSize = 0;

extern "C" void onInterrupt(int)
{
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, interruptNote, interruptNoteSize);
    ::_exit(kExitInterrupted);
}

// Holds SIGINT's handler for one followed run and puts the old one back.
class InterruptNote {
public:
    explicit InterruptNote(const std::string& runId)
    {
        const std::string note = "\nzarnexctl: stopped following; run " + runId +
                                 " goes on on the server (zarnexctl output " + runId +
                                 " --follow to follow it again, zarnexctl cancel " + runId + " to end it)\n";
        interruptNoteSize = std::min(note.size(), sizeof interruptNote);
        std::copy_n(note.data(), interruptNoteSize, interruptNote);
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &old_);
    }
    ~InterruptNote() { ::sigaction(SIGINT, &old_, nullptr); }
    InterruptNote(const InterruptNote&) = delete;
    InterruptNote& operator=(const InterruptNote&) = delete;

private:
    struct sigaction old_ {};
};

// A file only its owner may read, written whole (a secret: a token).
void writePrivate(const std::string& file, const std::string& text)
{
    const std::string temp = file + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        stop(kExitFailed, "cannot write " + file + ": " + why);
    }
}

class Commands {
public:
    Commands(Options& o, std::istream& in, std::ostream& out, std::ostream& err) : o_(o), in_(in), out_(out), err_(err)
    {
    }

    bool asJson() const { return o_.globals.json || o_.globals.format == "json"; }
    void print(const json& j) { out_ << j.dump(2) << "\n"; }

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
        // An empty line is no password anyone has: nothing is sent, and no failed login is counted.
        if (password.empty())
            stop(kExitUsage, "no password given (standard input was empty); nothing was sent");
        json body{{field::kUser, user}, {field::kPassword, password}};
        protocol::Reply r = c.send(Verb::Post, std::string(path::kSessions), &body, kReadTimeout, "-");
        c.refused(r, false);
        Stored& s = c.stored();
        Context& ctx = s.contexts[c.contextName()];
        ctx.server = c.url();
        ctx.caFile = c.endpoint().caFile;
        ctx.token = text(r.body, field::kToken);
        ctx.user = user;
        s.current = c.contextName();
        std::string error;
        if (!saveStored(s, error))
            stop(kExitFailed, error);
        if (asJson())
            print({{"context", c.contextName()},
                   {"server", c.url()},
                   {"user", user},
                   {"role", text(r.body, field::kRole)}});
        err_ << "logged in to " << c.url() << " as " << user << " (" << text(r.body, field::kRole) << "), context "
             << c.contextName() << "\n";
        return kExitOk;
    }

    int logout()
    {
        Connection c(o_.globals, false);
        Stored& s = c.stored();
        auto it = s.contexts.find(c.contextName());
        if (it == s.contexts.end() || it->second.token.empty() || it->second.server != c.url()) {
            if (asJson())
                print({{"server", c.url()}, {"logged_out", false}});
            err_ << "not logged in to " << c.url() << "\n";
            return kExitOk;
        }
        // The stored login's session ends on the server too; a token given otherwise is left alone (an API
        // token ends with `token revoke`).
        const std::string token = it->second.token;
        if (token.rfind("zxt_", 0) != 0) {
            try {
                c.send(Verb::Delete, std::string(path::kCurrentSession), nullptr, kReadTimeout, token);
            } catch (const Stop&) {
                err_ << "zarnexctl: the server did not answer; the session is forgotten here all the same\n";
            }
        }
        it->second.token.clear();
        std::string error;
        if (!saveStored(s, error))
            stop(kExitFailed, error);
        if (asJson())
            print({{"server", c.url()}, {"logged_out", true}});
        err_ << "logged out of " << c.url() << "\n";
        return kExitOk;
    }

    int contextList()
    {
        std::string error;
        auto s = loadStored(error);
        if (!s)
            stop(kExitFailed, error);
        if (asJson()) {
            json list = json::array();
            for (const auto& [name, c] : s->contexts)
                list.push_back({{"name", name},
                                {"server", c.server},
                                {"user", c.user},
                                {"ca_file", c.caFile},
                                {"logged_in", !c.token.empty()},
                                {"current", name == s->current}});
            print(list);
            return kExitOk;
        }
        std::vector<Row> rows;
        for (const auto& [name, c] : s->contexts)
            rows.push_back({name == s->current ? "*" : "", name, c.server, c.user, c.token.empty() ? "no" : "yes"});
        printTable(out_, {"CURRENT", "NAME", "SERVER", "USER", "LOGGED IN"}, rows, terminalWidth());
        return kExitOk;
    }

    int contextUse()
    {
        std::string error;
        auto s = loadStored(error);
        if (!s)
            stop(kExitFailed, error);
        if (!s->find(o_.value))
            stop(kExitFailed, "no context \"" + o_.value + "\" (zarnexctl context list shows them)");
        s->current = o_.value;
        if (!saveStored(*s, error))
            stop(kExitFailed, error);
        if (asJson())
            print({{"current", o_.value}, {"server", s->find(o_.value)->server}});
        err_ << "now using context " << o_.value << " (" << s->find(o_.value)->server << ")\n";
        return kExitOk;
    }

    int contextDelete()
    {
        std::string error;
        auto s = loadStored(error);
        if (!s)
            stop(kExitFailed, error);
        if (!s->contexts.erase(o_.value))
            stop(kExitFailed, "no context \"" + o_.value + "\" (zarnexctl context list shows them)");
        if (s->current == o_.value)
            s->current.clear();
        if (!saveStored(*s, error))
            stop(kExitFailed, error);
        if (asJson())
            print({{"deleted", o_.value}});
        err_ << "context " << o_.value << " deleted (its session is forgotten here, not ended)\n";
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
        if (asJson()) {
            print(list);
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
        if (asJson()) {
            print({{"id", text(a, field::kId)}, {"properties", props}});
            return kExitOk;
        }
        std::vector<Row> rows;
        for (auto it = props.begin(); it != props.end(); ++it)
            if (!it->get<std::string>().empty())
                rows.push_back({it.key(), it->get<std::string>()});
        printTable(out_, {"PROPERTY", "VALUE"}, rows, terminalWidth());
        return kExitOk;
    }

    // The desktop client shows jobs by folder and has no place for one without.
    void warnWithoutFolder(const std::string& definition, const std::string& what)
    {
        if (nameAndFolder(definition).second.empty())
            err_ << "zarnexctl: warning: " << what
                 << " has no FOLDER_NAME, so the desktop client does not show it (zarnexctl set ID FOLDER_NAME "
                    "NAME gives it one)\n";
    }

    // The properties the server answered it keeps without effect, one line each on standard error.
    void warnKept(const json& answer, const std::string& what)
    {
        for (const auto& w : answer.value(field::kWarnings, json::array()))
            if (w.is_string())
                err_ << "zarnexctl: warning: " << what << ": " << w.get<std::string>() << "\n";
    }

    int create()
    {
        Connection c(o_.globals, true);
        const std::string def = readFileOrStdin(o_.file, in_);
        json body{{field::kDefinition, def}};
        json a = c.call(Verb::Post, std::string(path::kJobs), &body);
        warnWithoutFolder(def, "job " + text(a, field::kId));
        warnKept(a, "job " + text(a, field::kId));
        if (asJson())
            print({{"id", text(a, field::kId)}});
        else
            out_ << text(a, field::kId) << "\n";
        return kExitOk;
    }

    // Fetches a job's definition for both forms of export. The warnings go to `err_`, so the text
    // on standard output can be imported as it is. Either list may be absent, which counts as
    // empty.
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
            json d = definition(c, o_.id);
            if (asJson())
                print({{"id", o_.id},
                       {"definition", text(d, field::kDefinition)},
                       {"omitted", d.value(field::kOmitted, json::array())},
                       {"withheld", d.value(field::kWithheld, json::array())}});
            else
                out_ << text(d, field::kDefinition);
            return kExitOk;
        }
        if (!o_.id.empty())
            stop(kExitUsage, "export takes a job ID or --all DIR, not both");
        json a = c.call(Verb::Get, protocol::jobListPath("FOLDER_NAME"));
        std::set<fs::path> taken;
        json files = json::array();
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
            files.push_back({{"id", id}, {"file", file.string()}});
        }
        if (asJson())
            print(files);
        err_ << files.size() << " job(s) written under " << o_.dir << "\n";
        return kExitOk;
    }

    // One definition file of an import, read and placed before anything is sent.
    struct ImportFile {
        fs::path file;
        std::string definition, name, folder;
        std::string id;     // the existing job of its folder and name, when there is one
        std::string action; // "create", "update" or "exists"
        std::string oldDefinition;
    };

    int importJobs()
    {
        Connection c(o_.globals, true);
        std::vector<fs::path> files;
        for (const auto& p : o_.paths) {
            std::error_code ec;
            if (fs::is_directory(p, ec)) {
                for (const auto& e : fs::recursive_directory_iterator(p, ec))
                    if (e.is_regular_file() && e.path().extension() == ".job")
                        files.push_back(e.path());
            } else {
                files.emplace_back(p);
            }
        }
        std::sort(files.begin(), files.end());
        // Every file is read and checked first: one that cannot be read, has no NAME or names the same job
        // as another file stops the import before any job is made.
        std::vector<ImportFile> todo;
        std::vector<std::string> problems;
        std::map<std::pair<std::string, std::string>, fs::path> inImport;
        for (const auto& file : files) {
            std::ifstream f(file, std::ios::binary);
            if (!f) {
                problems.push_back(file.string() + ": cannot read it");
                continue;
            }
            ImportFile i{file, readAll(f), {}, {}, {}, {}, {}};
            std::tie(i.name, i.folder) = nameAndFolder(i.definition);
            if (i.name.empty()) {
                problems.push_back(file.string() + ": no NAME line, so it cannot be matched on a later import");
                continue;
            }
            auto [seen, fresh] = inImport.emplace(std::pair(i.folder, i.name), file);
            if (!fresh) {
                problems.push_back(file.string() + ": the same folder and name as " + seen->second.string());
                continue;
            }
            todo.push_back(std::move(i));
        }
        if (files.empty())
            problems.push_back("no *.job files in " + [&] {
                std::string all;
                for (const auto& p : o_.paths)
                    all += (all.empty() ? "" : ", ") + p;
                return all;
            }());
        std::multimap<std::pair<std::string, std::string>, std::string> existing; // (folder, name) -> id
        json a = c.call(Verb::Get, protocol::jobListPath("FOLDER_NAME"));
        for (const auto& j : a[field::kJobs])
            existing.emplace(std::pair(j[field::kValues][0].get<std::string>(), text(j, field::kName)),
                             text(j, field::kId));
        for (auto& i : todo) {
            auto [first, last] = existing.equal_range({i.folder, i.name});
            const auto count = std::distance(first, last);
            if (count == 0) {
                i.action = "create";
            } else if (count > 1 && o_.update) {
                std::string ids;
                for (auto it = first; it != last; ++it)
                    ids += (ids.empty() ? "" : ", ") + it->second;
                problems.push_back(i.file.string() + ": jobs " + ids + " all have folder \"" + i.folder +
                                   "\" and name \"" + i.name + "\", so --update cannot tell which to change");
            } else {
                i.id = first->second;
                i.action = o_.update ? "update" : "exists";
            }
        }
        for (auto& i : todo)
            if (i.action == "create")
                warnWithoutFolder(i.definition, i.file.string());
        if (!problems.empty()) {
            for (const auto& p : problems)
                err_ << "zarnexctl: " << p << "\n";
            stop(kExitFailed, "nothing was imported: mend the file(s) above and run the import again");
        }

        json report = json::array();
        auto tell = [&](const ImportFile& i, const std::string& what) {
            if (asJson())
                report.push_back({{"file", i.file.string()}, {"id", i.id}, {"action", what}});
            else
                out_ << what << " " << (i.id.empty() ? "-" : i.id) << " " << i.file.string() << "\n";
        };
        if (o_.dryRun) {
            for (const auto& i : todo)
                tell(i, i.action == "create" ? "would create" : i.action == "update" ? "would update" : "exists");
            if (asJson())
                print(report);
            return kExitOk;
        }
        // The server checks each definition as it comes: when one is refused, what this import did so far is
        // undone (jobs made are deleted, jobs changed get their old definition back).
        std::vector<ImportFile*> done;
        for (auto& i : todo) {
            try {
                if (i.action == "update") {
                    i.oldDefinition = text(c.call(Verb::Get, jobPath(i.id, path::kDefinitionOf)), field::kDefinition);
                    warnKept(update(c, i.id, i.definition), i.file.string());
                } else if (i.action == "create") {
                    json body{{field::kDefinition, i.definition}};
                    json a = c.call(Verb::Post, std::string(path::kJobs), &body);
                    i.id = text(a, field::kId);
                    warnKept(a, i.file.string());
                }
            } catch (const Stop& s) {
                if (s.exit != kExitFailed)
                    throw;
                err_ << "zarnexctl: " << i.file.string() << ": " << s.message << "\n";
                for (auto it = done.rbegin(); it != done.rend(); ++it) {
                    ImportFile& d = **it;
                    if (d.action == "create")
                        c.send(Verb::Delete, jobPath(d.id));
                    else if (d.action == "update") {
                        json body{{field::kDefinition, d.oldDefinition}};
                        c.send(Verb::Put, jobPath(d.id), &body);
                    }
                }
                stop(kExitFailed, "nothing was imported: the server refused " + i.file.string());
            }
            done.push_back(&i);
        }
        for (const auto& i : todo)
            tell(i, i.action == "create" ? "created" : i.action == "update" ? "updated" : "exists");
        if (asJson())
            print(report);
        return kExitOk;
    }

    // Makes an existing job what the definition says, in one checked write on the server.
    json update(Connection& c, const std::string& id, const std::string& def)
    {
        json body{{field::kDefinition, def}};
        return c.call(Verb::Put, jobPath(id), &body);
    }

    int get()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, protocol::propertyPath(o_.id, o_.prop));
        if (asJson())
            print({{"id", o_.id}, {"property", o_.prop}, {"value", text(a, field::kValue)}});
        else
            out_ << text(a, field::kValue) << "\n";
        return kExitOk;
    }

    int set()
    {
        Connection c(o_.globals, true);
        json body{{field::kValue, o_.value}};
        warnKept(c.call(Verb::Put, protocol::propertyPath(o_.id, o_.prop), &body), "job " + o_.id);
        if (asJson())
            print({{"id", o_.id}, {"property", o_.prop}, {"value", o_.value}});
        return kExitOk;
    }

    int each(Verb verb, std::string_view action)
    {
        Connection c(o_.globals, true);
        json done = json::array(), failed = json::array();
        json empty = json::object();
        for (const auto& id : o_.ids) {
            std::string target = jobPath(id);
            if (!action.empty())
                target += "/" + std::string(action);
            protocol::Reply r = c.send(verb, target, verb == Verb::Post ? &empty : nullptr);
            try {
                c.refused(r);
                done.push_back(id);
            } catch (const Stop& s) {
                err_ << "zarnexctl: job " << id << ": " << s.message << "\n";
                failed.push_back({{"id", id}, {"error", s.message}});
            }
        }
        if (asJson())
            print({{"done", done}, {"failed", failed}});
        return failed.empty() ? kExitOk : kExitFailed;
    }

    // The exit code of an ended run, and what is said of it on standard error.
    int exitOf(const json& run, const std::string& runId)
    {
        const std::string status = text(run, field::kStatus);
        if (status == "succeeded")
            return kExitOk;
        auto code = run.find(field::kExitCode);
        const bool exited = code != run.end() && code->is_number_integer() && *code != 0;
        if (status == "timed out" || status == "timed_out") {
            err_ << "zarnexctl: run " << runId << " timed out (the job's TIMEOUT) and was stopped\n";
            return kExitRunTimedOut;
        }
        if (status == "cancelled") {
            err_ << "zarnexctl: run " << runId << " was cancelled\n";
            return kExitRunCancelled;
        }
        if (status == "failed" && exited) {
            err_ << "zarnexctl: run " << runId << " failed: the job exited with code " << code->get<int>() << "\n";
            return std::clamp(code->get<int>(), 1, 255);
        }
        err_ << "zarnexctl: run " << runId << " ended " << (status.empty() ? "without a status" : status)
             << (status == "interrupted" ? " (the server stopped while it ran)" : "") << " and gave no exit code\n";
        return kExitRunFailed;
    }

    int run()
    {
        Connection c(o_.globals, true);
        if (o_.wait && o_.follow)
            stop(kExitUsage, "run takes --wait or --follow, not both");
        json body{{field::kWait, false}};
        if (o_.continueFlow)
            body["continue_flow"] = true;
        json started = c.call(Verb::Post, jobPath(o_.id, path::kRun), &body);
        const std::string runId = text(started, field::kRunId);
        if (!o_.follow && !o_.wait) {
            if (asJson())
                print({{"run_id", runId}});
            else
                out_ << runId << "\n";
            return kExitOk;
        }
        err_ << "run " << runId << " of job " << o_.id << " started\n" << std::flush;
        // --follow shows the output as it comes; --wait shows it once, at the end; --json gives it in the run's
        // record.
        std::ostringstream kept;
        {
            InterruptNote note(runId);
            c.stream(runPath(runId) + "/" + std::string(path::kOutputOf) + "?" + std::string(field::kFollowQuery) +
                         "=true",
                     o_.follow && !asJson() ? out_ : kept);
        }
        json run = c.call(Verb::Get, runPath(runId))[field::kRun];
        // The output ends a moment before the run's record says how.
        for (int i = 0; i < 50 && text(run, field::kStatus) == "running"; ++i) {
            std::this_thread::sleep_for(milliseconds(100));
            run = c.call(Verb::Get, runPath(runId))[field::kRun];
        }
        if (asJson())
            print({{"run", run}, {"output", kept.str()}});
        else if (o_.wait)
            out_ << kept.str() << std::flush;
        return exitOf(run, runId);
    }

    std::vector<Row> runRows(const json& runs)
    {
        std::vector<Row> rows;
        for (const auto& r : runs)
            rows.push_back(
                {text(r, field::kId), r.contains(field::kJob) ? text(r, field::kJob) : text(r, field::kCommand),
                 text(r, field::kTrigger), text(r, field::kStatus), text(r, field::kExitCode), text(r, field::kStarted),
                 seconds(r[field::kDurationMs]), text(r, field::kOutputSize), text(r, field::kRunHost)});
        return rows;
    }

    int runs()
    {
        Connection c(o_.globals, true);
        std::string target = o_.id.empty() ? std::string(path::kRuns) + "?kind=" + (o_.commands ? "command" : "job")
                                           : jobPath(o_.id, path::kRunsOf);
        target += std::string(target.find('?') == std::string::npos ? "?" : "&") + "limit=" + std::to_string(o_.limit);
        json a = c.call(Verb::Get, target);
        if (asJson()) {
            print(a[field::kRuns]);
            return kExitOk;
        }
        printTable(out_,
                   {"RUN", o_.commands ? "COMMAND" : "JOB", "TRIGGER", "STATUS", "EXIT", "STARTED", "DURATION",
                    "OUTPUT", "HOST"},
                   runRows(a[field::kRuns]), terminalWidth());
        return kExitOk;
    }

    int output()
    {
        Connection c(o_.globals, true);
        const std::string target = runPath(o_.id) + "/" + std::string(path::kOutputOf);
        if (o_.follow && !asJson()) {
            c.stream(target + "?" + std::string(field::kFollowQuery) + "=true", out_);
            return kExitOk;
        }
        if (o_.follow) {
            std::ostringstream kept;
            c.stream(target + "?" + std::string(field::kFollowQuery) + "=true", kept);
            print({{"id", o_.id}, {"output", kept.str()}});
            return kExitOk;
        }
        json a = c.call(Verb::Get, target);
        if (asJson()) {
            print({{"id", o_.id},
                   {"output", text(a, field::kOutput)},
                   {"dropped", a.value(field::kDropped, 0LL)},
                   {"status", text(a, field::kStatus)}});
            return kExitOk;
        }
        if (auto dropped = a.value(field::kDropped, 0LL))
            out_ << "[" << dropped << " bytes of earlier output dropped]\n";
        out_ << text(a, field::kOutput) << std::flush;
        return kExitOk;
    }

    // The flow a run belongs to (upstream and downstream runs), or with --job (--dot) a job's place in the graph.
    int flow()
    {
        Connection c(o_.globals, true);
        if (o_.job || o_.dot)
            return jobFlow(c.call(Verb::Get, jobPath(o_.id) + "/flow"));
        json a = c.call(Verb::Get, runPath(o_.id) + "/flow");
        if (asJson()) {
            print(a);
            return kExitOk;
        }
        std::vector<Row> rows;
        for (const auto& r : a["runs"]) {
            std::string by;
            for (const auto& id : r["released_by"])
                by += (by.empty() ? "" : ",") + id.get<std::string>();
            rows.push_back({text(r, "id"), text(r, "job"), text(r, "name"), text(r, "place"), text(r, "trigger"),
                            text(r, "status"), by.empty() ? "-" : by, text(r, "started")});
        }
        printTable(out_, {"RUN", "JOB", "NAME", "PLACE", "TRIGGER", "STATUS", "RELEASED BY", "STARTED"}, rows,
                   terminalWidth());
        for (const auto& r : a["releases"])
            if (r["run"].is_null()) {
                std::string from;
                for (const auto& id : r["from"])
                    from += (from.empty() ? "" : ",") + id.get<std::string>();
                out_ << "job " << text(r, "job") << " released by runs " << from << " started no run: "
                     << text(r, "reason") << "\n";
            }
        return kExitOk;
    }

    int jobFlow(const json& a)
    {
        if (o_.dot) {
            out_ << text(a, "dot") << std::flush;
            return kExitOk;
        }
        if (asJson()) {
            print(a);
            return kExitOk;
        }
        auto links = [](const json& list) {
            std::string out;
            for (const auto& l : list)
                out += std::string(out.empty() ? "" : ", ") + l["job"].get<std::string>() + " (" +
                       (l.value("deleted", false) ? std::string("deleted") : l["name"].get<std::string>()) + ") " +
                       l["end"].get<std::string>();
            return out.empty() ? std::string("none") : out;
        };
        out_ << "follows: " << links(a["after"]) << "\nfollowed by: " << links(a["followers"]) << "\n";
        std::vector<Row> rows;
        for (const auto& r : a["releases"]) {
            std::string from;
            for (const auto& id : r["from"])
                from += (from.empty() ? "" : ",") + id.get<std::string>();
            rows.push_back({text(r, "released"), from, r["run"].is_null() ? "-" : text(r, "run"),
                            r["reason"].get<std::string>().empty() ? "started" : text(r, "reason")});
        }
        if (!rows.empty())
            printTable(out_, {"RELEASED", "BY RUNS", "RUN", "OUTCOME"}, rows, terminalWidth());
        return kExitOk;
    }

    int cancel()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Post, runPath(o_.id) + "/" + std::string(path::kCancel), nullptr);
        if (asJson())
            print(a[field::kRun]);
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
        if (asJson() && r.readable) {
            json j = {{"code", r.code}};
            for (auto name : {field::kRunId, field::kExitCode, field::kOutput, field::kError})
                if (r.body.contains(name))
                    j[std::string(name)] = r.body[name];
            print(j);
        } else if (r.readable && r.body.contains(field::kOutput)) {
            out_ << text(r.body, field::kOutput) << std::flush;
        }
        c.refused(r);
        if (o_.async && !asJson())
            out_ << text(r.body, field::kRunId) << "\n";
        return kExitOk;
    }

    int script()
    {
        Connection c(o_.globals, true);
        json body{{field::kScript, readFileOrStdin(o_.file, in_)}};
        protocol::Reply r = c.send(Verb::Post, std::string(path::kScripts), &body, kLongTimeout);
        if (asJson() && r.readable)
            print({{"code", r.code}, {"output", text(r.body, field::kOutput)}, {"error", r.error}});
        else if (r.readable && r.body.contains(field::kOutput))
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
        const std::string secret = text(a, field::kToken);
        const std::string expires = text(a, field::kExpires);
        if (!o_.outputFile.empty()) {
            writePrivate(o_.outputFile, secret + "\n");
        } else {
            // A secret sent into a file by the shell (`> ci.token`) gets the shell's 0644: keep it to its owner.
            struct stat st {};
            if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) &&
                ::fchmod(STDOUT_FILENO, st.st_mode & 0700) == 0)
                err_ << "zarnexctl: the file standard output goes to is now readable by its owner only (mode "
                        "0600); --output FILE writes the token that way from the start\n";
            if (asJson())
                print({{"name", o_.value}, {"token", secret}, {"role", text(a, field::kRole)}, {"expires", expires}});
            else
                out_ << secret << "\n";
        }
        err_ << "token " << o_.value << " (" << text(a, field::kRole) << ", "
             << (expires.empty() ? "never expires" : "expires " + expires) << "): it is shown only this once"
             << (o_.outputFile.empty() ? "" : ", written to " + o_.outputFile + " (mode 0600)") << "\n";
        return kExitOk;
    }

    int tokenList()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, std::string(path::kTokens));
        if (asJson()) {
            print(a[field::kTokens]);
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

    int hookAdd()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Post, "/api/v1/jobs/" + protocol::encode(o_.id) + "/hook", nullptr);
        const std::string url = c.url() + text(a, "path");
        if (asJson()) {
            print({{"job", text(a, "job")}, {"secret", text(a, "secret")}, {"url", url}});
            return kExitOk;
        }
        out_ << url << "\n";
        err_ << "a POST to this URL starts job " << o_.id
             << " (its JSON body as ZARNEX_HOOK_BODY); it is shown only this once, zarnexctl hook revoke " << o_.id
             << " ends it\n";
        return kExitOk;
    }

    int hookRevoke()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Delete, "/api/v1/jobs/" + protocol::encode(o_.id) + "/hook");
        if (asJson()) {
            print(a);
            return kExitOk;
        }
        err_ << "job " << o_.id << ": " << text(a, "revoked") << " web hook trigger(s) revoked\n";
        return kExitOk;
    }

    int hookDeliveries()
    {
        Connection c(o_.globals, true);
        std::string target = "/api/v1/hooks/deliveries?limit=" + std::to_string(o_.limit);
        if (!o_.state.empty())
            target += "&state=" + o_.state;
        json a = c.call(Verb::Get, target);
        if (asJson()) {
            print(a["deliveries"]);
            return kExitOk;
        }
        std::vector<Row> rows;
        for (const auto& d : a["deliveries"]) {
            std::string when = text(d, "state") == "pending" ? "" : text(d, "done");
            std::string answer = d.value("http_status", 0) ? text(d, "http_status") : "";
            rows.push_back({text(d, "id"), text(d, "job"), text(d, "event"), text(d, "state"), text(d, "attempts"),
                            text(d, "created"), when, answer, text(d, "hook"), text(d, "error")});
        }
        printTable(out_, {"ID", "JOB", "EVENT", "STATE", "TRIES", "CREATED", "DONE", "HTTP", "HOOK", "ERROR"}, rows,
                   terminalWidth());
        return kExitOk;
    }

    int tokenRevoke()
    {
        Connection c(o_.globals, true);
        c.call(Verb::Delete, std::string(path::kTokens) + "/" + protocol::encode(o_.value));
        if (asJson())
            print({{"name", o_.value}, {"revoked", true}});
        err_ << "token " << o_.value << " revoked\n";
        return kExitOk;
    }

    // --- Holiday calendars, the jobs' default time zone, a job's next due times -------------------------
    static std::string calendarPath(const std::string& name, std::string_view part = {})
    {
        std::string p = "/api/v1/calendars/" + protocol::encode(name);
        if (!part.empty())
            p += "/" + std::string(part);
        return p;
    }

    int calendarList()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, "/api/v1/calendars");
        if (asJson()) {
            print(a["calendars"]);
            return kExitOk;
        }
        std::vector<Row> rows;
        for (const auto& cal : a["calendars"])
            rows.push_back({text(cal, "name"), std::to_string(cal.value("days", 0)), text(cal, "first"),
                            text(cal, "last")});
        printTable(out_, {"NAME", "DAYS", "FIRST", "LAST"}, rows, terminalWidth());
        return kExitOk;
    }

    int calendarShow()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, calendarPath(o_.value));
        if (asJson()) {
            print({{"name", o_.value}, {"days", a["days"]}});
            return kExitOk;
        }
        for (const auto& d : a["days"])
            out_ << d.get<std::string>() << "\n";
        return kExitOk;
    }

    int calendarCreate()
    {
        Connection c(o_.globals, true);
        json body{{"name", o_.value}};
        c.call(Verb::Post, "/api/v1/calendars", &body);
        if (asJson())
            print({{"name", o_.value}, {"created", true}});
        err_ << "calendar " << o_.value << " made\n";
        return kExitOk;
    }

    int calendarDelete()
    {
        Connection c(o_.globals, true);
        c.call(Verb::Delete, calendarPath(o_.value));
        if (asJson())
            print({{"name", o_.value}, {"deleted", true}});
        err_ << "calendar " << o_.value << " deleted\n";
        return kExitOk;
    }

    int calendarDays(bool add)
    {
        Connection c(o_.globals, true);
        std::string days;
        for (const auto& d : o_.paths)
            days += (days.empty() ? "" : " ") + d;
        json body{{add ? "add" : "remove", days}};
        json a = c.call(Verb::Post, calendarPath(o_.value, "days"), &body);
        if (asJson())
            print({{"name", o_.value}, {add ? "added" : "removed", o_.paths}});
        err_ << "calendar " << o_.value << ": " << o_.paths.size() << (o_.paths.size() == 1 ? " day " : " days ")
             << (add ? "added" : "removed") << "\n";
        return kExitOk;
    }

    int calendarImport()
    {
        Connection c(o_.globals, true);
        json body{{"ics", readFileOrStdin(o_.file, in_)}, {"replace", o_.replace}, {"from", o_.from}, {"to", o_.to}};
        json a = c.call(Verb::Post, calendarPath(o_.value, "import"), &body, kLongTimeout);
        const auto n = a.value("imported", 0);
        if (asJson())
            print({{"name", o_.value}, {"imported", n}, {"from", text(a, "from")}, {"to", text(a, "to")}});
        err_ << "calendar " << o_.value << ": " << n << " holidays imported, " << text(a, "from") << " to "
             << text(a, "to") << (o_.replace ? " (the days it had before are gone)" : "") << "\n";
        return kExitOk;
    }

    int timeZone()
    {
        Connection c(o_.globals, true);
        if (o_.value.empty()) {
            json a = c.call(Verb::Get, "/api/v1/settings/time-zone");
            if (asJson())
                print(a);
            else
                out_ << (text(a, "value").empty() ? std::string("(not set: each server's own zone)") : text(a, "value"))
                     << "\n";
            return kExitOk;
        }
        json body{{"value", o_.value == "-" ? std::string() : o_.value}};
        c.call(Verb::Put, "/api/v1/settings/time-zone", &body);
        if (asJson())
            print(body);
        err_ << "jobs without TIME_ZONE now run on the clock of "
             << (o_.value == "-" ? std::string("each server's own zone") : o_.value) << "\n";
        return kExitOk;
    }

    int next()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, jobPath(o_.id, "next") + "?count=" + std::to_string(o_.count));
        if (asJson()) {
            print(a);
            return kExitOk;
        }
        std::vector<Row> rows;
        for (const auto& line : a["due"]) {
            const std::string at = text(line, "at");
            rows.push_back({at.empty() ? "-" : at, text(line, "reason"), text(line, "note")});
        }
        out_ << "job " << o_.id << ", time zone " << text(a, "time_zone");
        if (!text(a, "calendar").empty())
            out_ << ", calendar " << text(a, "calendar");
        out_ << (a.value("disabled", false) ? " (disabled: no due times)" : "") << "\n";
        printTable(out_, {"DUE", "REASON", "NOTE"}, rows, terminalWidth());
        return kExitOk;
    }

    int why()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, jobPath(o_.id, "due") + "?limit=" + std::to_string(o_.count));
        if (asJson()) {
            print(a);
            return kExitOk;
        }
        std::vector<Row> rows;
        for (const auto& line : a["due"])
            rows.push_back({text(line, "due"), text(line, "fate"), text(line, "run_id"), text(line, "detail")});
        if (rows.empty()) {
            out_ << "job " << o_.id << ": no due time reached yet\n";
            return kExitOk;
        }
        out_ << "job " << o_.id << ", time zone " << text(a, "time_zone") << ", newest first\n";
        printTable(out_, {"DUE", "FATE", "RUN", "DETAIL"}, rows, terminalWidth());
        return kExitOk;
    }

    // Grants on folders, and who one is.
    int grantAdd()
    {
        Connection c(o_.globals, true);
        json body{{"who", o_.grantWho}, {"pattern", o_.grantPattern}, {field::kRole, o_.grantRole}};
        json a = c.call(Verb::Post, std::string(path::kPrefix) + "/grants", &body);
        if (asJson())
            print({{"who", o_.grantWho}, {"pattern", o_.grantPattern}, {"role", o_.grantRole}, {"added", a["added"]}});
        err_ << (a.value("added", false) ? "granted: " : "changed: ") << o_.grantWho << " is " << o_.grantRole << " on "
             << o_.grantPattern << "\n";
        return kExitOk;
    }

    void printGrants(const json& grants)
    {
        std::vector<Row> rows;
        for (const auto& g : grants)
            rows.push_back({text(g, "who"), text(g, "pattern"), text(g, field::kRole)});
        printTable(out_, {"WHO", "PATTERN", "ROLE"}, rows, terminalWidth());
    }

    int grantList()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, std::string(path::kPrefix) + "/grants");
        if (asJson())
            print(a["grants"]);
        else
            printGrants(a["grants"]);
        return kExitOk;
    }

    int grantRemove()
    {
        Connection c(o_.globals, true);
        c.call(Verb::Delete, std::string(path::kPrefix) + "/grants?who=" + protocol::encode(o_.grantWho) +
                                 "&pattern=" + protocol::encode(o_.grantPattern));
        if (asJson())
            print({{"who", o_.grantWho}, {"pattern", o_.grantPattern}, {"removed", true}});
        err_ << "grant to " << o_.grantWho << " on " << o_.grantPattern << " removed\n";
        return kExitOk;
    }

    int whoami()
    {
        Connection c(o_.globals, true);
        json a = c.call(Verb::Get, std::string(path::kPrefix) + "/sessions/current");
        if (asJson()) {
            print({{"user", text(a, field::kUser)}, {"role", text(a, field::kRole)}, {"grants", a["grants"]}});
            return kExitOk;
        }
        out_ << text(a, field::kUser) << " (" << text(a, field::kRole) << ")\n";
        if (!a["grants"].empty())
            printGrants(a["grants"]);
        return kExitOk;
    }

private:
    // References to what runCtl() holds; a Commands object must not outlive them.
    Options& o_;
    std::istream& in_;
    std::ostream& out_;
    std::ostream& err_;
};

// The names a shell may complete after each command path ("" for the top, "token add" for a sub-command).
void completionWords(CLI::App* app, const std::string& path, std::map<std::string, std::string>& words)
{
    std::string& list = words[path];
    for (CLI::App* sub : app->get_subcommands({})) {
        list += (list.empty() ? "" : " ") + sub->get_name();
        completionWords(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), words);
    }
    for (const CLI::Option* opt : app->get_options({}))
        for (const auto& name : opt->get_lnames())
            list += (list.empty() ? "--" : " --") + name;
}

std::string bashCompletion(CLI::App& app)
{
    std::map<std::string, std::string> words;
    completionWords(&app, "", words);
    std::ostringstream s;
    s << "# zarnexctl completion for bash: source <(zarnexctl completion bash)\n"
         "_zarnexctl() {\n"
         "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" path=\"\" w i\n"
         "    case \"$prev\" in\n"
         "        --context) COMPREPLY=($(compgen -W \"$(zarnexctl context list -o json 2>/dev/null | sed -n "
         "'s/^ *\\\"name\\\": \\\"\\(.*\\)\\\",$/\\1/p')\" -- \"$cur\")); return ;;\n"
         "        -o|--output) [ \"${COMP_WORDS[1]}\" = token ] || { COMPREPLY=($(compgen -W \"text json\" -- "
         "\"$cur\")); return; } ;;\n"
         "    esac\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        w=\"${COMP_WORDS[i]}\"\n"
         "        case \"$path:$w\" in\n";
    for (const auto& [path, list] : words) {
        std::stringstream in(list);
        for (std::string w; in >> w;)
            if (w.rfind("--", 0) != 0)
                s << "            \"" << path << ":" << w << "\") path=\"" << (path.empty() ? "" : path + " ") << w
                  << "\" ;;\n";
    }
    s << "        esac\n"
         "    done\n"
         "    local words\n"
         "    case \"$path\" in\n";
    for (const auto& [path, list] : words)
        s << "        \"" << path << "\") words=\"" << list << "\" ;;\n";
    s << "    esac\n"
         "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F _zarnexctl zarnexctl\n";
    return s.str();
}
} // namespace

int runCtl(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err)
{
    Options o;
    CLI::App app{"zarnexctl: drive a zarnexd job scheduler from the command line.\n"
                 "Exit codes: 0 done, 1 the server refused or the work failed, 2 bad usage, 3 the server cannot be "
                 "reached, 130 interrupted (Ctrl+C).\n"
                 "run --wait and run --follow: the job's own exit code when it failed with one, 123 a run that "
                 "failed without one (killed, interrupted), 124 timed out, 125 cancelled."};
    app.set_version_flag("--version", kVersion);
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--server", o.globals.server,
                   "Server URL, http://HOST[:PORT] or https://HOST[:PORT] ($ZARNEX_SERVER)");
    app.add_option("--context", o.globals.context, "The stored context (server and login) to use ($ZARNEX_CONTEXT)");
    app.add_option("--ca-file", o.globals.caFile, "PEM file of the CA that signed an https server's certificate");
    app.add_option("--token-file", o.globals.tokenFile, "File whose first line is the token to use ($ZARNEX_TOKEN)");
    app.add_flag("--json", o.globals.json, "Print JSON for programs (the same as -o json)");
    app.add_option("-o,--output", o.globals.format, "Output format: text (default) or json")
        ->check(CLI::IsMember({"text", "json"}));

    std::map<CLI::App*, std::function<int(Commands&)>> run;
    auto command = [&](CLI::App* parent, const std::string& name, const std::string& help,
                       std::function<int(Commands&)> body) {
        CLI::App* sub = parent->add_subcommand(name, help);
        run[sub] = std::move(body);
        return sub;
    };

    auto* login = command(&app, "login",
                          "Log in and keep the server, CA file and session as a context (named by --context, else "
                          "HOST:PORT), which becomes the current one",
                          &Commands::login);
    login->add_option("--user", o.user, "User name (default: $USER)");
    login->add_flag("--password-stdin", o.passwordStdin, "Read the password from standard input, not the terminal");
    command(&app, "logout", "End the stored session", &Commands::logout);

    CLI::App* context = app.add_subcommand("context", "Stored contexts: one server and its login each");
    context->require_subcommand(1);
    command(context, "list", "List the contexts; * marks the current one", &Commands::contextList);
    auto* use = command(context, "use", "Make a context the current one", &Commands::contextUse);
    use->add_option("NAME", o.value, "Context name")->required();
    auto* forget = command(context, "delete", "Forget a context and its session", &Commands::contextDelete);
    forget->add_option("NAME", o.value, "Context name")->required();

    auto* jobs = command(&app, "jobs", "List the jobs", &Commands::jobs);
    jobs->add_option("--folder", o.folder, "Only the jobs of this folder");
    jobs->add_option("--columns", o.columns, "Properties to show, A,B,...");
    auto* show = command(&app, "show", "Show a job's properties", &Commands::show);
    show->add_option("ID", o.id, "Job id")->required();
    auto* create = command(&app, "create", "Create a job from definition text; prints its id", &Commands::create);
    create->add_option("FILE", o.file, "Definition file, or - for standard input (the default)");
    auto* exp =
        command(&app, "export", "Print a job's definition, or write every job's under a folder", &Commands::exportJobs);
    exp->add_option("ID", o.id, "Job id");
    exp->add_option("--all", o.dir, "Write every job to DIR, one file per job, folders as directories");
    auto* imp = command(&app, "import",
                        "Create jobs from definition files (*.job under folders); every file is checked first, and "
                        "a job of the same folder and name is left as it is (or changed with --update)",
                        &Commands::importJobs);
    imp->add_option("PATH", o.paths, "Files or folders")->required();
    imp->add_flag("--update", o.update, "Change the job of the same folder and name to what its file says");
    imp->add_flag("--dry-run", o.dryRun, "Check every file and say what would be done; change nothing");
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
    auto* wait = runJob->add_flag("--wait", o.wait,
                                  "Wait for the end, then print the output and exit with the run's code (run id on "
                                  "standard error)");
    runJob
        ->add_flag("--follow", o.follow,
                   "Print the output as it comes, exit with the run's code (run id on standard error)")
        ->excludes(wait);
    runJob->add_flag("--continue-flow", o.continueFlow,
                     "The run's end releases the jobs that follow the job (RUN_AFTER), as a manual run's does not");
    auto* flow = command(&app, "flow",
                         "Show the flow a run belongs to (the runs before and after it), or a job's place in the "
                         "flows with --job or --dot",
                         &Commands::flow);
    flow->add_option("ID", o.id, "Run id (job id with --job or --dot)")->required();
    flow->add_flag("--job", o.job, "ID is a job: what it follows, what follows it, its last releases");
    flow->add_flag("--dot", o.dot, "ID is a job: print its flow's graph in Graphviz's dot language");
    auto* runs = command(&app, "runs", "List runs, newest first: a job's, every job's, or commands'", &Commands::runs);
    runs->add_option("ID", o.id, "Job id");
    runs->add_flag("--commands", o.commands, "The runs of asynchronous shell commands");
    runs->add_option("--limit", o.limit, "How many (1 to 500)")->check(CLI::Range(1, 500));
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
    tokenAdd->add_option("--output", o.outputFile, "Write the secret to FILE (mode 0600) instead of standard output");
    command(token, "list", "List the tokens (never their secrets)", &Commands::tokenList);
    auto* tokenRevoke = command(token, "revoke", "End a token at once", &Commands::tokenRevoke);
    tokenRevoke->add_option("NAME", o.value, "Token name")->required();

    CLI::App* calendar = app.add_subcommand("calendar", "Holiday calendars, shared by every server on the store");
    calendar->require_subcommand(1);
    command(calendar, "list", "List the calendars", &Commands::calendarList);
    auto* calShow = command(calendar, "show", "Print a calendar's days, one a line", &Commands::calendarShow);
    calShow->add_option("NAME", o.value, "Calendar name")->required();
    auto* calCreate = command(calendar, "create", "Make an empty calendar", &Commands::calendarCreate);
    calCreate->add_option("NAME", o.value, "Calendar name: letters, digits, '-', '_', '.'")->required();
    auto* calDelete = command(calendar, "delete", "Delete a calendar no job names", &Commands::calendarDelete);
    calDelete->add_option("NAME", o.value, "Calendar name")->required();
    for (bool add : {true, false}) {
        auto* sub = command(calendar, add ? "add" : "remove", add ? "Add holidays" : "Remove holidays",
                            [add](Commands& c) { return c.calendarDays(add); });
        sub->add_option("NAME", o.value, "Calendar name")->required();
        sub->add_option("DAY", o.paths, "Days, YYYY-MM-DD")->required();
    }
    auto* calImport = command(calendar, "import",
                              "Add the holidays of an iCalendar (.ics) feed: its events' days and recurrences",
                              &Commands::calendarImport);
    calImport->add_option("NAME", o.value, "Calendar name")->required();
    calImport->add_option("FILE", o.file, "The .ics file, or - for standard input (the default)");
    calImport->add_flag("--replace", o.replace, "Drop the calendar's days first, so it holds the feed's alone");
    calImport->add_option("--from", o.from, "First day of recurrences, YYYY-MM-DD (default: January 1 of last year)");
    calImport->add_option("--to", o.to, "Last day of recurrences, YYYY-MM-DD (default: ten years ahead)");
    auto* zone = command(&app, "time-zone",
                         "Print the zone of jobs without TIME_ZONE, the same on every server of the store; or set it",
                         &Commands::timeZone);
    zone->add_option("ZONE", o.value, "An IANA zone name (Europe/Berlin) to set, or - for each server's own zone");
    auto* nextCmd = command(&app, "next", "List a job's next due times, with why each one moved or was passed over",
                            &Commands::next);
    nextCmd->add_option("JOB", o.id, "Job id")->required();
    nextCmd->add_option("-n,--count", o.count, "How many due times (1 to 1000, default 10)")->check(CLI::Range(1, 1000));
    auto* whyCmd = command(&app, "why",
                           "List what became of a job's due times, newest first: started, late, caught up, missed or "
                           "skipped, and why",
                           &Commands::why);
    whyCmd->add_option("JOB", o.id, "Job id")->required();
    whyCmd->add_option("-n,--count", o.count, "How many (1 to 1000, default 10)")->check(CLI::Range(1, 1000));
    CLI::App* hook = app.add_subcommand("hook", "Web hook triggers: URLs that start one job each");
    hook->require_subcommand(1);
    auto* hookAdd = command(hook, "add", "Make a trigger URL for a job; prints it, once", &Commands::hookAdd);
    hookAdd->add_option("JOB", o.id, "Job id")->required();
    auto* hookRevoke = command(hook, "revoke", "End every trigger of a job at once", &Commands::hookRevoke);
    hookRevoke->add_option("JOB", o.id, "Job id")->required();
    CLI::App* hooks = app.add_subcommand("hooks", "Web hooks: what was posted to them, what waits and what failed");
    hooks->require_subcommand(1);
    auto* deliveries = command(hooks, "deliveries",
                               "List the web hook deliveries, newest first: sent, pending (to be tried again) and "
                               "failed (given up), with the last answer or error",
                               &Commands::hookDeliveries);
    deliveries->add_option("--state", o.state, "Only pending, sent or failed ones")
        ->check(CLI::IsMember({"pending", "sent", "failed"}));
    deliveries->add_option("--limit", o.limit, "How many (1 to 500)")->check(CLI::Range(1, 500));
    CLI::App* grant = app.add_subcommand("grant", "Roles on folders for users and @GROUPs (operators only)");
    grant->require_subcommand(1);
    auto* grantAdd =
        command(grant, "add", "Give WHO a role on the jobs of the folders PATTERN names", &Commands::grantAdd);
    grantAdd->add_option("WHO", o.grantWho, "A user's name, or @GROUP")->required();
    grantAdd->add_option("PATTERN", o.grantPattern, "A folder (Finance), the folders below one (Finance/*) or *")
        ->required();
    grantAdd->add_option("ROLE", o.grantRole, "viewer or operator")
        ->required()
        ->check(CLI::IsMember({"viewer", "operator"}));
    command(grant, "list", "List the grants", &Commands::grantList);
    auto* grantRemove = command(grant, "remove", "Take a grant back", &Commands::grantRemove);
    grantRemove->add_option("WHO", o.grantWho, "A user's name, or @GROUP")->required();
    grantRemove->add_option("PATTERN", o.grantPattern, "The pattern as the grant names it")->required();
    command(&app, "whoami", "Show who one is logged in as: the user, their role and their grants on folders",
            &Commands::whoami);

    CLI::App* completion = app.add_subcommand(
        "completion", "Print the shell completion script: source <(zarnexctl completion bash), or for zsh "
                      "source <(zarnexctl completion zsh)");
    completion->add_option("SHELL", o.shell, "bash or zsh")->required()->check(CLI::IsMember({"bash", "zsh"}));

    // The first word that is no option (nor an option's value) names the command; say so when it names none,
    // rather than that a command is missing.
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--server" || a == "--ca-file" || a == "--token-file" || a == "--context" || a == "-o" ||
            a == "--output") {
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
    if (completion->parsed()) {
        if (o.shell == "zsh")
            out << "#compdef zarnexctl\n# zarnexctl completion for zsh: source <(zarnexctl completion zsh)\n"
                   "autoload -U +X compinit && { (( $+functions[compdef] )) || compinit -u; }\n"
                   "autoload -U +X bashcompinit && bashcompinit\n";
        out << bashCompletion(app);
        return kExitOk;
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
