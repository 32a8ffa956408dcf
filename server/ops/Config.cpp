/*
 * Turns the command line, the configuration file and the environment into an Invocation, or into a
 * text and an exit code. parseWith() declares the options on a CLI11 app; the command line is
 * parsed first, then ConfigFile feeds the file's keys in as if they were long options, noting in
 * Raw::fromFile the ones that took effect. Options whose source matters stay in Raw until
 * resolve() settles which one wins. The small parsers serve twice, as checks during the parse and
 * to get the value, so the later dereferences depend on the checks. exposedSecrets() works on the
 * finished settings.
 */
#include "server/ops/Config.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <CLI/CLI.hpp>

#include "server/auth/Users.h"
#include "server/core/Text.h"

namespace zarnexd {
namespace {
using protocol::kBadRequest;

// Blanks around a value of the file or the command line; a line's end is taken off by getline.
constexpr std::string_view kBlanks = " \t\r";

// Digits only, no sign, no blanks; at most `maxDigits` of them.
std::optional<std::int64_t> decimal(std::string_view s, std::size_t maxDigits)
{
    // The limit on digits also rules out an overflow: the callers ask for at most 9, and 18 digits
    // would still fit. Because of both tests here, the result of from_chars need not be looked at.
    if (s.empty() || s.size() > maxDigits)
        return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// A CLI11 check from one of our parsers: the parser's message when it refuses.
template <class F> CLI::Validator checkedBy(F parse, std::string description)
{
    // CLI11 takes an empty string as "valid" and other text as the error to show. It runs the
    // checks before an option's callback, which is why the callbacks below may dereference a parse
    // result without a test.
    return CLI::Validator(
        [parse](std::string& v) -> std::string {
            auto r = parse(v);
            return r ? std::string() : r.error().message;
        },
        std::move(description));
}

// The configuration file: `key = value` lines, each key a long option of the command line. Keys the
// command line already set are left to it (CLI11 skips options that have results).
class ConfigFile : public CLI::Config {
public:
    ConfigFile(CLI::App& app, std::set<std::string>& fromFile) : app_(app), fromFile_(fromFile) {}

    // Writing a configuration out is not offered; the override is there because the base class
    // demands one.
    std::string to_config(const CLI::App*, bool, bool, std::string) const override { return {}; }

    // Errors are thrown as CLI::ConfigError, a kind of ParseError, so parseWith() turns them into
    // a usage error like a bad argument. Reading ends at the first bad line.
    std::vector<CLI::ConfigItem> from_config(std::istream& in) const override
    {
        std::vector<CLI::ConfigItem> items;
        std::map<std::string, int> seen;
        std::string raw;
        int lineNo = 0;
        while (std::getline(in, raw)) {
            ++lineNo;
            std::string_view line = text::trim(raw, kBlanks);
            // A # starts a comment at the start of a line and nowhere else: "key = a # b" gives
            // the value "a # b".
            if (line.empty() || line.front() == '#')
                continue;
            auto where = "the configuration file, line " + std::to_string(lineNo) + ": ";
            // The first = splits the line, so a value may hold more of them, as passwords and URLs
            // do.
            auto eq = line.find('=');
            if (eq == std::string_view::npos)
                throw CLI::ConfigError(where + "expected key = value, found " + text::quoted(line));
            std::string key(text::trim(line.substr(0, eq), kBlanks));
            std::string_view value = text::trim(line.substr(eq + 1), kBlanks);
            // One pair of quotes is taken off, after the trimming, so "  x " in quotes keeps its
            // blanks. There are no escapes inside. The size test keeps a lone quote from counting
            // as both ends.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // Looked up among the main app's options, so a subcommand's option such as --role is
            // not a setting of the file. The file can neither name another file nor ask for help
            // or the version.
            CLI::Option* opt = key.empty() ? nullptr : app_.get_option_no_throw("--" + key);
            if (!opt || key == "config" || key == "help" || key == "version")
                throw CLI::ConfigError(where + "unknown setting " + text::quoted(key));
            if (auto [it, fresh] = seen.emplace(key, lineNo); !fresh)
                throw CLI::ConfigError(where + key + " is set already on line " + std::to_string(it->second));
            // Noted only when the command line left the option empty, so fromFile names the
            // settings whose value really comes from the file. resolve() builds its order of
            // precedence on this.
            if (opt->empty())
                fromFile_.insert(key);
            CLI::ConfigItem item;
            item.name = key;
            item.inputs = {std::string(value)};
            items.push_back(std::move(item));
        }
        return items;
    }

private:
    CLI::App& app_;
    std::set<std::string>& fromFile_;
};

const char* kSettingsFooter = "Every setting (--data, --config, --listen, ...) may be given with any command; see "
                              "zarnexd --help. Exit codes: 0 done, 1 failure, 2 bad command line, 3 the data "
                              "folder is in use by another zarnexd.\n";
} // namespace

// "5min" splits into 5 and "min" and gives 300 s; "90" has the empty unit and counts as seconds. A
// blank between number and unit is refused, as is "m", which is not in the table. Nine digits of
// days come to about 8.6e13 seconds, far inside 64 bits.
Result<std::chrono::seconds> parseDuration(std::string_view input)
{
    std::string_view t = text::trim(input, kBlanks);
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9')
        ++digits;
    std::string_view unit = t.substr(digits);
    static const std::pair<std::string_view, std::int64_t> units[] = {{"", 1},     {"s", 1},    {"sec", 1},
                                                                      {"min", 60}, {"h", 3600}, {"d", 86400}};
    auto n = decimal(t.substr(0, digits), 9);
    for (const auto& [name, factor] : units)
        if (n && unit == name)
            return std::chrono::seconds(*n * factor);
    return fail(kBadRequest,
                text::quoted(input) + " is not a duration (seconds, or a number with s, min, h or d: 90s, 5min)");
}

// Blanks and signs are refused, since decimal() takes digits alone. 0 passes: it asks for any free
// port. 65536 has five digits too, so the range needs its own test.
Result<int> parsePort(std::string_view input)
{
    auto n = decimal(input, 5);
    if (!n || *n > 65535)
        return fail(kBadRequest, text::quoted(input) + " is not a port (a whole number 0 to 65535)");
    return static_cast<int>(*n);
}

Result<Endpoint> parseEndpoint(std::string_view input)
{
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:1096"
    // splits into "[::1]" and "1096". A colon at the very front would mean an empty host.
    auto colon = input.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return fail(kBadRequest, text::quoted(input) + " is not HOST:PORT");
    std::string_view host = input.substr(0, colon);
    if (host.front() == '[') {
        // At least one character has to stand between the brackets, so "[]" is refused. The
        // brackets come off here, and formatEndpoint() puts them back.
        if (host.size() < 3 || host.back() != ']')
            return fail(kBadRequest, text::quoted(input) + " is not HOST:PORT ([ without its ])");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        // Without brackets the last group of an IPv6 address could not be told from a port.
        return fail(kBadRequest, text::quoted(input) + ": an IPv6 address goes in brackets, as in [::1]:1096");
    }
    auto port = parsePort(input.substr(colon + 1));
    // The port's own error is passed on, so the message quotes the port and not the whole input.
    if (!port)
        return port.error();
    return Endpoint{std::string(host), *port};
}

// The reverse of parseEndpoint(): a host with a colon is taken for IPv6 and gets its brackets,
// "::1" and 1096 giving "[::1]:1096".
std::string formatEndpoint(const std::string& host, int port)
{
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Takes comma-separated addresses, each with or without a prefix length. The first bad part
// refuses the whole list, so no shortened list is ever used.
Result<AddressList> AddressList::parse(std::string_view input)
{
    AddressList list;
    std::size_t pos = 0;
    while (pos <= input.size()) {
        // The last part has no comma, so the end of the input stands in for one; pos then passes
        // the size and ends the loop. An empty input is one blank part, which is skipped, and
        // gives a list that allows nobody.
        std::size_t comma = std::min(input.find(',', pos), input.size());
        std::string_view part = text::trim(input.substr(pos, comma - pos), kBlanks);
        pos = comma + 1;
        if (part.empty())
            continue;
        Entry e;
        // When there is no slash, find() gives npos and substr() takes the whole part.
        std::string addr(part.substr(0, part.find('/')));
        if (::inet_pton(AF_INET, addr.c_str(), e.bytes) == 1)
            e.family = AF_INET;
        else if (::inet_pton(AF_INET6, addr.c_str(), e.bytes) == 1)
            e.family = AF_INET6;
        else
            return fail(kBadRequest, text::quoted(part) + " is not an IP address (or address/prefix)");
        int maxPrefix = e.family == AF_INET ? 32 : 128;
        // Without a prefix length all bits count, so the entry matches a single address.
        e.prefix = maxPrefix;
        if (auto slash = part.find('/'); slash != std::string_view::npos) {
            // A slash with nothing after it is refused too, because decimal() does not take an
            // empty text.
            auto p = decimal(part.substr(slash + 1), 3);
            if (!p || *p > maxPrefix)
                return fail(kBadRequest,
                            text::quoted(part) + ": the prefix length must be 0 to " + std::to_string(maxPrefix));
            e.prefix = static_cast<int>(*p);
        }
        list.entries_.push_back(e);
    }
    return list;
}

// Tells whether a peer's address, given as text, falls under an entry. Text that is not an IP
// address is allowed nothing, and an empty list allows nobody.
bool AddressList::allows(const std::string& address) const
{
    Entry peer;
    if (::inet_pton(AF_INET, address.c_str(), peer.bytes) == 1) {
        peer.family = AF_INET;
    } else if (::inet_pton(AF_INET6, address.c_str(), peer.bytes) == 1) {
        peer.family = AF_INET6;
        // A socket that serves both families reports an IPv4 peer as ::ffff:a.b.c.d. Its last four
        // bytes are moved to the front and the family changed, so that the list's IPv4 entries
        // match it.
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(peer.bytes, mapped, 12) == 0) {
            std::memmove(peer.bytes, peer.bytes + 12, 4);
            peer.family = AF_INET;
        }
    } else {
        return false;
    }
    for (const Entry& e : entries_) {
        if (e.family != peer.family)
            continue;
        // Whole bytes are compared first, then the bits left over: a prefix of 20 gives 2 bytes
        // and 4 bits, with the mask 0xF0 for the third byte. A prefix of 0 compares nothing and so
        // matches every address of its family.
        int full = e.prefix / 8, rest = e.prefix % 8;
        if (std::memcmp(e.bytes, peer.bytes, static_cast<std::size_t>(full)) != 0)
            continue;
        // When the prefix ends on a whole byte there is nothing left to compare. The test matters
        // for a full-length prefix, where bytes[full] would lie behind the address.
        if (rest) {
            auto mask = static_cast<unsigned char>(0xff << (8 - rest));
            if ((e.bytes[full] & mask) != (peer.bytes[full] & mask))
                continue;
        }
        return true;
    }
    return false;
}

// A variable that is set but empty counts as not set. Without a HOME the path is relative to the
// current directory.
std::string defaultDataDir()
{
    if (const char* e = std::getenv("ZARNEXD_DATA"); e && *e)
        return e;
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
        return std::string(x) + "/zarnexd";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/zarnexd";
}

namespace {
// What the options take as text, resolved into the settings once every source has been read.
struct Raw {
    std::set<std::string> fromFile; // the settings the configuration file gave
    // Kept apart from each other and empty when not given, because resolve() has to know whether a
    // port came from --port or with --listen.
    std::optional<Endpoint> listen;
    std::optional<int> port;
    // The two log defaults are written out here since resolve() parses them in any case, given or
    // not.
    std::string data, sessionIdle, logFormat = "text", logLevel = "info";
    // Takes the argument of --config when the file is not to be read.
    std::string ignoredConfig;
};

// --config: read as the configuration file, or (readConfig false) taken and not read.
void declareConfig(CLI::App& app, Raw& raw, const std::string& defaultConfig, bool readConfig)
{
    std::string configHelp = "read settings from FILE (default " + defaultConfig + " when present; '' reads none)";
    if (readConfig) {
        // The formatter holds references to app and raw; both live in parseWith() until the parse
        // is over.
        app.config_formatter(std::make_shared<ConfigFile>(app, raw.fromFile));
        app.set_config("--config", defaultConfig, configHelp)->type_name("FILE");
    } else {
        // Still declared, so that a line with --config parses and does not fail as an unknown
        // option.
        app.add_option("--config", raw.ignoredConfig, configHelp)->type_name("FILE");
    }
}

// Where the server keeps and serves: data, store, address, TLS, sessions, run-as, the log and metrics.
void declareServing(CLI::App& app, Settings& s, Raw& raw)
{
    // Goes to Raw and not straight to the settings, because its rank against $ZARNEXD_DATA depends
    // on where it came from.
    app.add_option("--data", raw.data,
                   "the data folder (default $ZARNEXD_DATA, else $XDG_DATA_HOME/zarnexd, else "
                   "~/.local/share/zarnexd)")
        ->type_name("DIR");
    app.add_option("--store", s.store,
                   "the job store: postgresql://USER@HOST:PORT/DB, shared by several servers, or an SQLite "
                   "file (default jobs.db in the data folder)")
        ->type_name("URL");
    // The dereference in the callback counts on the check attached below, which has refused a bad
    // value before the callback runs. The same pattern serves --port, --smtp-port and
    // --webhook-retry-for.
    app.add_option_function<std::string>(
           "--listen", [&raw](const std::string& v) { raw.listen = *parseEndpoint(v); },
           "the address to listen on (default 127.0.0.1:1096; IPv6 as [::1]:1096)")
        ->type_name("HOST:PORT")
        ->check(checkedBy(parseEndpoint, ""));
    app.add_option_function<std::string>(
           "--port", [&raw](const std::string& v) { raw.port = *parsePort(v); },
           "the port, over that of --listen (0: any free one)")
        ->type_name("N")
        ->check(checkedBy(parsePort, ""));
    app.add_option("--tls-cert", s.tlsCert, "serve HTTPS with this PEM certificate (with --tls-key)")
        ->type_name("FILE");
    app.add_option("--tls-key", s.tlsKey, "the PEM key of --tls-cert")->type_name("FILE");
    // Stays text until resolve(), which also refuses a length of 0.
    app.add_option("--session-idle", raw.sessionIdle, "a session unused this long ends (default 30min; 90s, 5min, 2h)")
        ->type_name("DURATION")
        ->check(checkedBy(parseDuration, ""));
    app.add_option("--run-as", s.runAs, "a server running as root runs jobs without an ACCOUNT and commands as USER")
        ->type_name("USER");
    app.add_flag("--allow-root-jobs", s.allowRootJobs, "a server running as root may run jobs as root");
    app.add_option("--job-accounts", s.jobAccounts,
                   "the accounts a server running as root may run jobs as (their ACCOUNT), besides --run-as")
        ->type_name("USERS")
        ->delimiter(',');
    app.add_option("--supervise", s.supervise, "the run supervisor (default zarnexd-supervise beside zarnexd)")
        ->type_name("PATH");
    app.add_option("--secret-key", s.secretKey,
                   "the key file the job passwords are sealed with in the store (default DATA/secrets.key, made "
                   "when missing; servers sharing a store need the same one)")
        ->type_name("FILE");
    // The check covers what the user gives; the value is parsed again in resolve(), which needs
    // the enum and not the text.
    app.add_option("--log-format", raw.logFormat, "text (default) or json")
        ->type_name("FORMAT")
        ->check(checkedBy(log::formatFrom, ""));
    app.add_option("--log-level", raw.logLevel, "debug, info (default), warning or error")
        ->type_name("LEVEL")
        ->check(checkedBy(log::levelFrom, ""));
    // Kept as text so that resolve() can parse it the same way whether it was given or is the
    // default, which no check sees.
    app.add_option("--metrics-allow", s.metricsAllowText,
                   "addresses that may read /metrics without a session (default \"127.0.0.1, ::1\"; '' for none)")
        ->type_name("ADDRESSES")
        ->check(checkedBy(AddressList::parse, ""));
}

// The jobs' mail relay and the Slurm cluster.
void declareOutside(CLI::App& app, Settings& s)
{
    app.add_option("--smtp-host", s.smtp.host, "the mail relay for the jobs' MSG_* properties (none: no mail)")
        ->type_name("HOST");
    app.add_option_function<std::string>(
           "--smtp-port", [&s](const std::string& v) { s.smtp.port = *parsePort(v); }, "the relay's port (default 25)")
        ->type_name("N")
        ->check(checkedBy(parsePort, ""));
    app.add_flag("--smtp-starttls", s.smtp.starttls, "insist on STARTTLS before the login and the message");
    app.add_option("--smtp-ca-file", s.smtp.caFile, "the CAs the relay's certificate is checked against")
        ->type_name("FILE");
    app.add_option("--smtp-user", s.smtp.user, "the relay's login name")->type_name("NAME");
    app.add_option("--smtp-password", s.smtp.password, "the relay's password (best kept in the configuration file)")
        ->type_name("TEXT");
    app.add_option("--smtp-from", s.smtp.from, "the sender of every mail (default zarnexd@localhost)")
        ->type_name("ADDRESS");

    app.add_option("--webhook-secret", s.webhooks.secret,
                   "the key each web hook delivery is signed with (X-Zarnex-Signature; none: unsigned)")
        ->type_name("TEXT");
    app.add_option("--webhooks", s.webhooks.urls,
                   "server-wide web hooks: URLs, blank or comma separated, each may begin slack: for chat")
        ->type_name("URLS");
    app.add_option("--webhook-events", s.webhooks.events,
                   "the events the server-wide hooks hear (default failed,timed_out,cancelled,interrupted,late,"
                   "overran,missed; all for every one)")
        ->type_name("EVENTS");
    // The period runs from a delivery's creation, so waits between attempts count towards it.
    app.add_option_function<std::string>(
           "--webhook-retry-for", [&s](const std::string& v) { s.webhooks.retryFor = *parseDuration(v); },
           "how long a delivery is tried before it is given up (default 6h)")
        ->type_name("DURATION")
        ->check(checkedBy(parseDuration, ""));
    app.add_option("--job-metrics", s.jobMetrics,
                   "the per-job series of /metrics: true (default) or false, for very many jobs")
        ->type_name("true|false");
    app.add_option("--public-url", s.webhooks.publicUrl,
                   "the server as the hooks' readers reach it, for the links in the events (https://HOST:PORT)")
        ->type_name("URL");

    app.add_option("--slurm-output", s.slurmOutput,
                   "where the output files of jobs with AGENT slurm go, on a file system the cluster's nodes share "
                   "(default DATA/slurm-output)")
        ->type_name("DIR");
    app.add_option("--slurm-conf", s.slurmConf, "the SLURM_CONF of the Slurm commands (default: theirs)")
        ->type_name("FILE");

    app.add_option("--ssh-key", s.sshKey, "the private key jobs with HOST log in to their host with")
        ->type_name("FILE");
    app.add_option("--ssh-known-hosts", s.sshKnownHosts,
                   "the hosts' keys, in OpenSSH's known_hosts format; a host not there, or with another key, is "
                   "refused")
        ->type_name("FILE");
    app.add_flag("--ssh-accept-new-hosts", s.sshAcceptNewHosts,
                 "a host not in --ssh-known-hosts is taken on its first connect and its key added (a changed key "
                 "is refused all the same)");
}

// serve, user and init.
void declareServeUserInit(CLI::App& app, Invocation& inv)
{
    // Has no options of its own: a line without a command gives the same command name in
    // commandOf().
    auto* serve = app.add_subcommand("serve", "serve the API (the default command)");
    serve->footer(kSettingsFooter);

    auto* user = app.add_subcommand("user", "add, change, remove or list users (works while the server runs)");
    // Exactly one of the subcommands below is needed; "zarnexd user" alone is a usage error.
    user->require_subcommand(1);
    // Defaults are set on the Invocation itself; CLI11 writes to the member just when the option
    // is given. The help text repeats the default and has to be changed along with it.
    inv.role = "operator";
    auto* add = user->add_subcommand(
        "add", "add a user; the password is the first line of standard input (on a terminal, asked for twice "
               "without echo)");
    // add, passwd and del write to the same userName. They cannot clash, because one line names
    // one of them.
    add->add_option("NAME", inv.userName, "the user name")->required();
    add->add_option("--role", inv.role, "operator (default), viewer, or none (only what grants on folders give)")
        ->check(CLI::IsMember({"operator", "viewer", "none"}));
    auto* passwd = user->add_subcommand(
        "passwd", "change a password; the new one is the first line of standard input (on a terminal, asked for "
                  "twice without echo)");
    passwd->add_option("NAME", inv.userName, "the user name")->required();
    auto* del = user->add_subcommand("del", "remove a user");
    del->add_option("NAME", inv.userName, "the user name")->required();
    auto* list = user->add_subcommand("list", "list the users and their roles");
    for (auto* sub : {user, add, passwd, del, list})
        sub->footer(kSettingsFooter);

    auto* init = app.add_subcommand("init", "first start: a data folder with an operator and example jobs");
    inv.initUser = "admin";
    // The name's form is not checked here but in resolve(), once the command is known to be init.
    init->add_option("--user", inv.initUser, "the operator's name (default admin)")->type_name("NAME");
    init->add_option("--password-file", inv.passwordFile,
                     "write the generated password to FILE (mode 0600, outside the data folder); - prints it alone")
        ->type_name("FILE");
    init->add_option("--time-zone", inv.initZone,
                     "the zone of jobs without TIME_ZONE, kept in the store for every server on it (Europe/Berlin); "
                     "default: each server's own")
        ->type_name("ZONE");
    init->footer(kSettingsFooter);
}

// token, backup and restore.
void declareTokenBackup(CLI::App& app, Invocation& inv)
{
    auto* token = app.add_subcommand("token", "add, list or revoke API tokens (works while the server runs)");
    token->require_subcommand(1);
    auto* tokenAdd = token->add_subcommand("add", "make an API token; its secret is printed this once");
    tokenAdd->add_option("NAME", inv.tokenName, "the token's name")->required();
    // A token starts from the lesser role, unlike a user, whose default above is operator.
    inv.tokenRole = "viewer";
    tokenAdd->add_option("--role", inv.tokenRole, "viewer (default) or operator")
        ->check(CLI::IsMember({"operator", "viewer"}));
    tokenAdd->add_option("--expires", inv.tokenExpires, "a lifetime such as 90d or 12h; none: never")
        ->type_name("DURATION");
    auto* tokenList = token->add_subcommand("list", "the tokens: name, role, created, last used, expiry");
    auto* tokenRevoke = token->add_subcommand("revoke", "end a token at once");
    // Shares tokenName with "add", as one line holds one of the two.
    tokenRevoke->add_option("NAME", inv.tokenName, "the token's name")->required();
    for (auto* sub : {token, tokenAdd, tokenList, tokenRevoke})
        sub->footer(kSettingsFooter);

    auto* backup = app.add_subcommand("backup", "copy the job store to FILE; works while the server runs");
    // Required, so a backup without a target is refused while the line is parsed, before any work
    // starts; the same goes for the source of a restore.
    backup->add_option("--to", inv.backupTo, "the copy to write")->type_name("FILE")->required();
    backup->footer(kSettingsFooter);
    auto* restore = app.add_subcommand("restore", "put a backup in place of the job store (the server stopped)");
    restore->add_option("--from", inv.restoreFrom, "the backup to restore")->type_name("FILE")->required();
    restore->footer(kSettingsFooter);

    // Takes no argument for the password, which comes on standard input and so does not show in a
    // process list or a shell's history.
    auto* seal = app.add_subcommand("seal", "seal the mail relay's password (standard input) with the data folder's "
                                            "key; prints the smtp-password line for the configuration file");
    seal->footer(kSettingsFooter);
}

// grant: roles on folders.
void declareGrant(CLI::App& app, Invocation& inv)
{
    auto* grant = app.add_subcommand("grant", "add, list or remove roles on folders (works while the server runs)");
    grant->require_subcommand(1);
    auto* add = grant->add_subcommand("add", "give a user or @GROUP a role on a folder pattern (Finance, Finance/*)");
    // "add" and "remove" fill the same two members; the role belongs to "add" alone, as a grant is
    // taken back by who and pattern.
    add->add_option("WHO", inv.grantWho, "a user's name, or @GROUP")->required();
    add->add_option("PATTERN", inv.grantPattern, "a folder (Finance), the folders below one (Finance/*) or *")
        ->required();
    add->add_option("ROLE", inv.grantRole, "viewer or operator")
        ->required()
        ->check(CLI::IsMember({"viewer", "operator"}));
    auto* list = grant->add_subcommand("list", "the grants: who, pattern, role");
    auto* remove = grant->add_subcommand("remove", "take a grant back");
    remove->add_option("WHO", inv.grantWho, "a user's name, or @GROUP")->required();
    remove->add_option("PATTERN", inv.grantPattern, "the pattern as the grant names it")->required();
    for (auto* sub : {grant, add, list, remove})
        sub->footer(kSettingsFooter);
}

// No invocation to run, exit code 2 and the text to show, in the shape parseWith() returns for
// every refusal.
Parsed usageError(const std::string& what)
{
    return Parsed{std::nullopt, 2, "zarnexd: " + what + "\nRun with --help for more information.\n"};
}

// The settings from what the options took, each source in its order; a refusal is a usage error's text.
Status resolve(const CLI::App& app, const Raw& raw, const std::string& defaultConfig, Invocation& inv)
{
    Settings& s = inv.settings;
    // The path is kept for exposedSecrets(), which looks at the file's mode. The default path is
    // recorded when settings came from it or when a file is there.
    if (auto* c = app.get_config_ptr(); c && c->count() > 0)
        s.configFile = c->as<std::string>();
    else if (!raw.fromFile.empty() || CLI::detail::check_path(defaultConfig.c_str()) == CLI::detail::path_type::file)
        s.configFile = defaultConfig;

    // The command line first; $ZARNEXD_DATA comes before the file, as an explicit choice of this shell.
    const char* env = std::getenv("ZARNEXD_DATA");
    // With data = A in the file and $ZARNEXD_DATA set to B, B is used; --data C on the command
    // line beats both. The file's A counts when the variable is unset or empty, and
    // defaultDataDir() is what fetches B.
    if (!raw.data.empty() && (!raw.fromFile.count("data") || !env || !*env))
        s.data = raw.data;
    else
        s.data = defaultDataDir();
    // Sets host and port together; without --listen the defaults of Settings stay. With --listen
    // [::1]:2000 on the command line and port = 3000 in the file, 2000 stands. With both in the
    // file, the port below makes it 3000.
    if (raw.listen) {
        s.host = raw.listen->host;
        s.port = raw.listen->port;
    }
    // --port stands over --listen, unless --listen came on the command line and --port only from the file.
    if (raw.port && !(raw.fromFile.count("port") && raw.listen && !raw.fromFile.count("listen")))
        s.port = *raw.port;
    if (!raw.sessionIdle.empty()) {
        s.sessionIdle = *parseDuration(raw.sessionIdle);
        // "0s" is a proper duration for parseDuration(), so the lower bound has to be tested here;
        // such sessions would end at once.
        if (s.sessionIdle.count() <= 0)
            return fail(kBadRequest, "--session-idle must be longer than 0 s");
    }
    // Having one without the other is the error; both empty means that no HTTPS was asked for.
    if (s.tlsCert.empty() != s.tlsKey.empty())
        return fail(kBadRequest, "--tls-cert and --tls-key go together");
    // These dereferences rest on the options' checks for given values, and on the defaults being
    // values the parsers accept.
    s.logFormat = *log::formatFrom(raw.logFormat);
    s.logLevel = *log::levelFrom(raw.logLevel);
    s.metricsAllow = *AddressList::parse(s.metricsAllowText);
    // Needs inv.command, which parseWith() therefore sets before it calls this.
    if (inv.command == "init" && !Users::validName(inv.initUser))
        return fail(kBadRequest, "invalid user name " + text::quoted(inv.initUser));
    return {};
}

// The command named on the line: "user add", "backup", ...; "serve" when none.
std::string commandOf(CLI::App& app)
{
    std::string command;
    // Walks down the subcommands that were found on the line: "user", then "add", gives "user
    // add". Taking the first at each level is enough, because no level accepts more than one.
    for (CLI::App* sub = &app; !sub->get_subcommands().empty();) {
        sub = sub->get_subcommands().front();
        command += (command.empty() ? "" : " ") + sub->get_name();
    }
    return command.empty() ? "serve" : command;
}

// With readConfig false, --config is taken and not read: help and the version then show even when the
// configuration file is broken.
Parsed parseWith(const std::vector<std::string>& args, const std::string& defaultConfig, bool readConfig)
{
    // inv and raw stand before app, whose options and callbacks write into them, so they are
    // destroyed after it.
    Invocation inv;
    Raw raw;
    CLI::App app("zarnexd: the Zarnex scheduler server. Without a command it serves (zarnexd serve).", "zarnexd");
    // Lets a setting follow a command, as in "zarnexd backup --data DIR --to FILE": what the
    // command does not know is tried on the main app. Subcommands inherit this when they are
    // added, so it has to come before the declare calls.
    app.fallthrough();
    app.require_subcommand(0, 1);
    app.footer(kSettingsFooter);
    app.set_version_flag("--version", std::string("zarnexd ") + ZARNEX_VERSION);
    declareConfig(app, raw, defaultConfig, readConfig);
    declareServing(app, inv.settings, raw);
    declareOutside(app, inv.settings);
    declareServeUserInit(app, inv);
    declareTokenBackup(app, inv);
    declareGrant(app, inv);

    Parsed out;
    try {
        // CLI11 takes a vector of arguments from its end, so it wants them in reverse order.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Gives the help of the command named on the line, if there was one, and leaves out.run
        // empty.
        out.text = app.help();
        return out;
    } catch (const CLI::CallForAllHelp&) {
        out.text = app.help("", CLI::AppFormatMode::All);
        return out;
    } catch (const CLI::CallForVersion& e) {
        out.text = std::string(e.what()) + "\n";
        // This handler and the two before it have to stay ahead of the one for ParseError, which
        // is a base of all three exceptions and would turn help into a failure.
        return out;
    } catch (const CLI::ParseError& e) {
        // The parse may have failed on the configuration file although the user asked for help, so
        // the arguments themselves are searched for the flags.
        bool helpOrVersion = std::any_of(args.begin(), args.end(), [](const std::string& a) {
            return a == "-h" || a == "--help" || a == "--help-all" || a == "--version";
        });
        // Tries once more without the file. The second call has readConfig false, so it cannot
        // come back here and reports its own error if the line is bad as well.
        if (readConfig && helpOrVersion)
            return parseWith(args, defaultConfig, false);
        return usageError(e.what());
    }
    inv.command = commandOf(app);
    if (auto resolved = resolve(app, raw, defaultConfig, inv); !resolved)
        return usageError(resolved.error().message);
    out.run = std::move(inv);
    return out;
}
} // namespace

namespace {
// Looks at the permission bit for others, so a file that its group may read is not reported. An
// empty path or a file that cannot be looked at gives false.
bool readableByOthers(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH);
}

bool setsSmtpPassword(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = text::trim(line, kBlanks);
        // The name has 13 characters, and an = has to follow, after blanks or none. So
        // "smtp-password = x" counts, while a longer key that begins the same way does not. The
        // first test also makes sure that substr(13) stays within the line.
        if (l.substr(0, 13) == "smtp-password" && text::trim(l.substr(13), kBlanks).substr(0, 1) == "=")
            return true;
    }
    return false;
}
} // namespace

// Returns one warning per finding and changes nothing. The configuration file is named only when
// it is readable by others and also sets the password.
std::vector<std::string> exposedSecrets(const Settings& settings)
{
    std::vector<std::string> out;
    if (readableByOthers(settings.tlsKey))
        out.push_back("the TLS key " + settings.tlsKey +
                      " is readable by every user of this machine; make it 0600 (or 0640 for a group)");
    if (readableByOthers(settings.configFile) && setsSmtpPassword(settings.configFile))
        out.push_back("the configuration file " + settings.configFile +
                      " sets smtp-password and is readable by every user of this machine; make it 0600 (or 0640 "
                      "for the server's group)");
    return out;
}

// Starts with the file being read; parseWith() itself falls back to leaving it out.
Parsed parseCommandLine(const std::vector<std::string>& args, const std::string& defaultConfig)
{
    return parseWith(args, defaultConfig, true);
}

} // namespace zarnexd
