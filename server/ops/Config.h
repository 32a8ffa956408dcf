#pragma once
// zarnexd's settings and command line.
//
// Settings come from three places, the first that has one winning: the command line, the configuration file
// (/etc/zarnex/zarnexd.conf when present, or --config FILE), then the defaults. The file holds
// `key = value` lines, the keys named as the long options without their dashes (`listen = 0.0.0.0:1096`,
// `allow-root-jobs = true`); blank lines and lines starting with # are skipped.
//
// The commands (serve, the default; user add|passwd|del|list; init; backup; restore) each take their own
// arguments; every setting may stand anywhere on the line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/Log.h"
#include "server/core/Result.h"
#include "server/ops/Notifier.h"
#include "server/ops/WebhookSettings.h"

namespace zarnexd {

inline constexpr const char* kDefaultConfigFile = "/etc/zarnex/zarnexd.conf";

// A duration: whole seconds, alone or with a unit: "90", "90s", "5min", "2h".
Result<std::chrono::seconds> parseDuration(std::string_view text);
// A TCP port: a decimal 0 to 65535.
Result<int> parsePort(std::string_view text);

struct Endpoint {
    std::string host;
    int port = 0;
};
// HOST:PORT, an IPv6 address in brackets ("[::1]:1096").
Result<Endpoint> parseEndpoint(std::string_view text);
// The form that pastes into a URL: "127.0.0.1:1096", "[::1]:1096".
std::string formatEndpoint(const std::string& host, int port);

// Peer addresses, each an IPv4 or IPv6 address with an optional prefix length ("10.0.0.0/8", "::1").
class AddressList {
public:
    // A comma-separated list; empty text is the empty list.
    static Result<AddressList> parse(std::string_view text);
    // IPv4-mapped IPv6 peers (::ffff:a.b.c.d) count as their IPv4 address.
    bool allows(const std::string& address) const;
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        int family = 0; // AF_INET or AF_INET6
        unsigned char bytes[16] = {};
        int prefix = 0;
    };
    std::vector<Entry> entries_;
};

// The data folder when none is given: $ZARNEXD_DATA, else $XDG_DATA_HOME/zarnexd, else
// ~/.local/share/zarnexd.
std::string defaultDataDir();

struct Settings {
    std::string data; // filled by parseCommandLine: given, else defaultDataDir()
    // The job store: a postgresql:// URL that several servers share, or an SQLite file; empty: jobs.db in
    // the data folder.
    std::string store;
    std::string host = "127.0.0.1";
    int port = 1096;
    std::string tlsCert, tlsKey;
    std::chrono::seconds sessionIdle{30 * 60};
    std::string runAs;
    bool allowRootJobs = false;
    std::string supervise;
    log::Format logFormat = log::Format::Text;
    log::Level logLevel = log::Level::Info;
    std::string metricsAllowText = "127.0.0.1, ::1";
    AddressList metricsAllow;
    SmtpSettings smtp;       // the mail relay for the jobs' MSG_* properties; no host: no mail
    WebhookSettings webhooks; // the web hooks: signing secret, server-wide hooks, retries, links
    bool jobMetrics = true;   // the per-job series of /metrics
    std::string slurmOutput; // the folder of the Slurm jobs' output files; empty: DATA/slurm-output
    std::string slurmConf;   // SLURM_CONF for the Slurm commands; empty: theirs
    // The accounts a root server may run jobs as (ACCOUNT), besides run-as; "a, b" or repeated.
    std::vector<std::string> jobAccounts;
    std::string sshKey;             // the private key jobs with HOST log in with
    std::string sshKnownHosts;      // the hosts' keys (OpenSSH's known_hosts format) they are checked against
    bool sshAcceptNewHosts = false; // a host not in ssh-known-hosts is taken on first use (its key added)
    std::string configFile;         // the file read, empty when none
    std::string secretKey;          // the key file the job passwords are sealed with; empty: DATA/secrets.key
};

// What one command was asked for, beside the settings.
struct Invocation {
    // "serve", "user add", "user passwd", "user del", "user list", "token add", "token list", "token revoke",
    // "init", "backup", "restore", "seal", "grant add", "grant list", "grant remove"
    std::string command;
    Settings settings;
    std::string userName;     // user add|passwd|del
    std::string role;         // user add: operator or viewer
    std::string initUser;     // init
    std::string passwordFile; // init: empty: print it with the report; "-": print it alone
    std::string initZone;     // init: the jobs' default time zone, kept in the store; empty: none set
    std::string tokenName;    // token add|revoke
    std::string tokenRole;    // token add: operator or viewer
    std::string tokenExpires; // token add: a duration, empty for never
    std::string backupTo;     // backup
    std::string restoreFrom;  // restore
    std::string grantWho;     // grant add|remove: a user, or @GROUP
    std::string grantPattern; // grant add|remove: Finance, Finance/* or *
    std::string grantRole;    // grant add: viewer or operator
};

// What to do with the command line: run the invocation, or print `text` and exit with `exitCode` (help and
// the version: 0 on standard output; a bad command line: 2 on standard error).
struct Parsed {
    std::optional<Invocation> run;
    int exitCode = 0;
    std::string text;
};

// What the settings leave readable by every user of the machine: the TLS key, and a configuration file that
// sets smtp-password. One text for each, for the log's warnings; empty when none.
std::vector<std::string> exposedSecrets(const Settings& settings);

Parsed parseCommandLine(const std::vector<std::string>& args, const std::string& defaultConfig = kDefaultConfigFile);

} // namespace zarnexd
