// zarnexd: the Zarnex scheduler server. `zarnexd --help` (and --help after any command) tells the commands
// and settings; Config.h reads them, this file carries each command out, one function per command.
// Exit codes: 0 done, 1 failure, 2 bad command line, 3 the data folder is in use by another server.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "protocol/Protocol.h"
#include "server/Server.h"
#include "server/auth/GrantCommands.h"
#include "server/auth/TokenCommands.h"
#include "server/core/Log.h"
#include "server/core/Text.h"
#include "server/http/HttpServer.h"
#include "server/ops/Config.h"
#include "server/ops/DataDir.h"
#include "server/run/local/Process.h"
#include "server/schedule/Zone.h"
#include "server/store/Open.h"
#include "server/store/SecretBox.h"
#include "server/store/sqlite/SqliteStore.h"

using namespace zarnexd;

namespace {
constexpr int kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitBusy = 3;

int usage(const std::string& why)
{
    std::cerr << "zarnexd: " << why << "\nRun with --help for more information.\n";
    return kExitUsage;
}

int failed(const Error& e)
{
    std::cerr << "zarnexd: " << e.message << "\n";
    return e.code == protocol::kServerBusy ? kExitBusy : kExitFailure;
}

std::string readLine()
{
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// One line typed on the terminal without echo, after `prompt` on standard error. The echo goes off before
// the prompt shows (what was typed before it is dropped, as getpass does), so an answer typed the moment
// the prompt appears is neither echoed nor lost; the echo comes back without dropping anything.
std::string readHidden(const std::string& prompt)
{
    termios before{};
    const bool quiet = ::tcgetattr(0, &before) == 0;
    if (quiet) {
        termios hidden = before;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden.c_lflag |= ECHONL;
        ::tcsetattr(0, TCSAFLUSH, &hidden);
    }
    std::cerr << prompt << std::flush;
    std::string line = readLine();
    if (quiet)
        ::tcsetattr(0, TCSANOW, &before);
    return line;
}

// The password of a user command: the first line of standard input; on a terminal, asked for twice
// without echo.
Result<std::string> readPassword(const std::string& user)
{
    if (!::isatty(0))
        return readLine();
    std::string first = readHidden("password of " + user + ": ");
    if (first.empty())
        return fail(protocol::kBadRequest, "the password must not be empty");
    if (readHidden("the same again: ") != first)
        return fail(protocol::kBadRequest, "the two passwords differ; nothing changed");
    return first;
}

// Creates the data folder when it is missing and takes its lock; the exit code when either fails.
std::optional<int> openDataDir(const DataDir& dir, DataLock& lock)
{
    if (Status s = ensureDataDir(dir); !s)
        return failed(s.error());
    if (Status s = lock.acquire(dir); !s)
        return failed(s.error());
    return std::nullopt;
}

// The folder of `path` as the file system resolves it; empty when it does not exist.
std::string realFolder(const std::string& path)
{
    auto slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char buf[PATH_MAX];
    return ::realpath(folder.c_str(), buf) ? std::string(buf) : std::string();
}

// The job store of the invocation: --store, else the SQLite file in the data folder.
std::string storeOf(const Invocation& inv, const DataDir& dir)
{
    return inv.settings.store.empty() ? dir.database() : inv.settings.store;
}

// The key file the job passwords are sealed with: --secret-key, else secrets.key in the data folder.
std::string secretKeyOf(const Invocation& inv, const DataDir& dir)
{
    return inv.settings.secretKey.empty() ? dir.secretKey() : inv.settings.secretKey;
}

// The setting `zarnexd seal` seals a value for.
constexpr std::string_view kSmtpPassword = "smtp-password";

// Prints the configuration line of the relay's password sealed with the data folder's key, which must exist
// (made by init or the server's first start, as the server's user's own).
int sealCommand(const Invocation& inv)
{
    DataDir dir{inv.settings.data};
    auto box = SecretBox::load(secretKeyOf(inv, dir), false);
    if (!box)
        return failed(fail(box.error().code, box.error().message + " (zarnexd init, or the server's first start, "
                                                                   "makes it)"));
    auto password = ::isatty(0) ? readPassword("the mail relay") : Result<std::string>(readLine());
    if (!password)
        return failed(password.error());
    if (password->empty())
        return failed(fail(protocol::kBadRequest, "the password must not be empty"));
    std::cout << kSmtpPassword << " = " << (*box)->seal(kSmtpPassword, *password) << "\n";
    return kExitOk;
}

// The job passwords' key for `config` (made when missing), and the relay's password opened when the
// configuration holds it sealed.
Status useSecretKey(const Invocation& inv, const DataDir& dir, ServerConfig& config)
{
    auto box = SecretBox::load(secretKeyOf(inv, dir), true);
    if (!box)
        return box.error();
    config.secretBox = *box;
    const std::string& given = inv.settings.smtp.password;
    if (SecretBox::isSealed(given)) {
        config.smtp.password = (*box)->open(kSmtpPassword, given);
        if (config.smtp.password == given)
            return fail(protocol::kBadRequest,
                        "smtp-password is sealed with another key than " + secretKeyOf(inv, dir));
    }
    return {};
}

// Servers sharing a database each tag their child processes with a tag of their own, kept across restarts:
// a server starting ends what its own predecessor left, never the runs of the others on the same machine.
std::string sharedRunTag(const std::string& store, const DataDir& dir)
{
    char buf[PATH_MAX];
    std::string where = storeName(store) + "\n" + (::realpath(dir.root.c_str(), buf) ? buf : dir.root);
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(where.data()), where.size(), nullptr,
                       0);
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

// Root writing an SQLite store for a service's data folder (sudo zarnexd user ...) gives the files it made
// the folder's owner, so the server, running as that owner, can still open them.
void keepFolderOwner(const DataDir& dir, const std::string& store)
{
    struct stat st {};
    if (::geteuid() != 0 || isSharedStore(store) || ::stat(dir.root.c_str(), &st) != 0 || st.st_uid == 0)
        return;
    for (const char* end : {"", "-wal", "-shm"}) {
        struct stat f {};
        const std::string file = store + end;
        if (::stat(file.c_str(), &f) == 0 && f.st_uid == 0 && ::chown(file.c_str(), st.st_uid, st.st_gid) != 0)
            log::warning("cannot give the job store's file to the data folder's owner", {{"file", file}});
    }
}

// Users live in the job store: the data folder's own SQLite file, or the PostgreSQL database every server
// on it shares. A user file left by an earlier version moves into the store first.
int userCommand(const Invocation& inv)
{
    DataDir dir{inv.settings.data};
    if (Status s = ensureDataDir(dir); !s)
        return failed(s.error());
    if (inv.command != "user list")
        if (Status s = checkWriter(dir); !s)
            return failed(s.error());
    const std::string location = storeOf(inv, dir);
    // A database host that does not answer is refused within this (libpq's own default waits for as long
    // as the system's TCP connect does); an operator's PGCONNECT_TIMEOUT or connect_timeout stands.
    ::setenv("PGCONNECT_TIMEOUT", "10", 0);
    std::unique_ptr<Store> store;
    try {
        store = openStore(location);
        Users::moveFile(dir.users(), store->userTable());
    } catch (const std::exception& e) {
        return failed(fail(protocol::kInternalError, std::string("the users are kept in the job store: ") + e.what()));
    }
    struct Owner {
        const DataDir& dir;
        const std::string& location;
        std::unique_ptr<Store>& store;
        ~Owner()
        {
            store.reset();
            keepFolderOwner(dir, location);
        }
    } owner{dir, location, store};
    Users users(store->userTable());
    const std::string& name = inv.userName;
    const std::string where = storeName(location);
    Status done;
    if (inv.command == "user list") {
        for (const auto& [user, role] : users.list())
            std::cout << user << "\t" << toString(role) << "\n";
        return kExitOk;
    }
    if (inv.command == "user add") {
        Role role = *roleFrom(inv.role);
        auto password = readPassword(name);
        if (!password)
            return failed(password.error());
        done = users.add(name, role, *password);
        if (done)
            std::cout << "user " << name << " added (" << toString(role) << ") to " << where << "\n";
    } else if (inv.command == "user passwd") {
        auto password = readPassword(name);
        if (!password)
            return failed(password.error());
        done = users.setPassword(name, *password);
        if (done)
            std::cout << "password of " << name << " changed in " << where << "; their sessions and tokens end\n";
    } else {
        done = users.remove(name);
        if (done)
            std::cout << "user " << name << " removed from " << where << "; their sessions and tokens end\n";
    }
    return done ? kExitOk : failed(done.error());
}

Status writePasswordFile(const std::string& path, const std::string& password)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string text = password + "\n";
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int e = errno;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        return fail(protocol::kInternalError, "cannot write the password file " + path + ": " + std::strerror(e));
    return {};
}

// True when standard output is the journal's stream (systemd names it in JOURNAL_STREAM, "device:inode"):
// there a person reads it, not a program, and a bare secret would be a line nobody could find.
bool stdoutIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat st {};
    return stream && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && ::fstat(1, &st) == 0 &&
           static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

int initCommand(const Invocation& inv)
{
    DataDir dir{inv.settings.data};
    DataLock lock;
    if (auto failedWith = openDataDir(dir, lock))
        return *failedWith;
    const std::string& file = inv.passwordFile;
    bool alone = file == "-";
    // A password left in the data folder would go with every copy and backup of it.
    if (!file.empty() && !alone) {
        std::string folder = realFolder(file), data = realFolder(dir.root + "/x");
        if (!folder.empty() && (folder == data || folder.rfind(data + "/", 0) == 0))
            return usage("the password file must not be in the data folder " + dir.root);
    }
    // With the password alone on standard output, the report goes to standard error.
    std::ostream& report = alone ? std::cerr : std::cout;
    struct stat st {};
    if (::stat(dir.users().c_str(), &st) == 0 || ::stat(dir.database().c_str(), &st) == 0) {
        report << "data folder " << dir.root << " is already initialised; nothing changed\n";
        return kExitOk;
    }
    if (!inv.initZone.empty()) {
        schedule::Zone zone = schedule::Zone::local();
        if (auto bad = schedule::Zone::find(inv.initZone, zone))
            return usage("--time-zone " + *bad);
    }
    // A shared store another data folder initialised already has its users and example jobs.
    auto store = openStore(storeOf(inv, dir));
    if (!store->userTable().users().empty()) {
        report << "the job store " << storeName(storeOf(inv, dir)) << " has users already; nothing changed\n";
        return kExitOk;
    }
    unsigned char raw[12];
    randombytes_buf(raw, sizeof raw);
    char hex[25];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    std::string password = hex;
    if (!file.empty() && !alone)
        if (Status s = writePasswordFile(file, password); !s)
            return failed(s.error());
    Users users(store->userTable());
    if (Status s = users.add(inv.initUser, Role::Operator, password); !s)
        return failed(s.error());
    // The key of the job passwords is made with the folder (the example jobs have none to seal).
    if (auto box = SecretBox::load(secretKeyOf(inv, dir), true); !box)
        return failed(box.error());
    if (!inv.initZone.empty())
        store->setSetting(Store::kZoneSetting, inv.initZone);
    store->createJobs({{{"NAME", "Disk usage report"},
                        {"FOLDER_NAME", "Reports"},
                        {"JOB_TYPE", "P"},
                        {"COMMAND", "df -h"},
                        {"TIMEOUT", "60"},
                        {"DISABLED", "N"},
                        {"DESCRIPTION", "Shows how full the server's file systems are."}},
                       {{"NAME", "Print the date"},
                        {"FOLDER_NAME", "Examples"},
                        {"JOB_TYPE", "P"},
                        {"COMMAND", "date"},
                        {"DISABLED", "N"},
                        {"DESCRIPTION", "Prints the server's date and time."}},
                       {{"NAME", "Clean old temporary files"},
                        {"FOLDER_NAME", "Maintenance"},
                        {"JOB_TYPE", "P"},
                        {"COMMAND", "find /tmp -maxdepth 1 -type f -mtime +30 -print"},
                        {"DISABLED", "Y"},
                        {"DESCRIPTION", "Lists temporary files older than 30 days (disabled example)."}}});
    report << "data folder " << dir.root << " initialised with user " << inv.initUser << " and 3 example jobs\n";
    if (!inv.initZone.empty())
        report << "jobs without TIME_ZONE run on the clock of " << inv.initZone << "\n";
    if (alone && stdoutIsJournal())
        std::cout << "password of " << inv.initUser << ": " << password << std::endl;
    else if (alone)
        std::cout << password << std::endl;
    else if (!file.empty())
        report << "password written to " << file << "\n";
    else
        report << "password: " << password << "\n";
    return kExitOk;
}

// Needs no lock: the server may be running; the copy is read through a read-only connection.
int tokenCommand(const Invocation& inv)
{
    DataDir dir{inv.settings.data};
    if (Status s = ensureDataDir(dir); !s)
        return failed(s.error());
    auto store = openStore(storeOf(inv, dir));
    if (inv.command == "token add")
        return tokenAdd(*store, inv.tokenName, inv.tokenRole, inv.tokenExpires, std::cout, std::cerr);
    if (inv.command == "token list")
        return tokenList(*store, std::cout);
    return tokenRevoke(*store, inv.tokenName, std::cout, std::cerr);
}

// Needs no lock: the server may be running.
int grantCommand(const Invocation& inv)
{
    DataDir dir{inv.settings.data};
    if (Status s = ensureDataDir(dir); !s)
        return failed(s.error());
    auto store = openStore(storeOf(inv, dir));
    if (inv.command == "grant add")
        return grantAdd(*store, inv.grantWho, inv.grantPattern, inv.grantRole, std::cout, std::cerr);
    if (inv.command == "grant list")
        return grantList(*store, std::cout);
    return grantRemove(*store, inv.grantWho, inv.grantPattern, std::cout, std::cerr);
}

// A PostgreSQL store is copied with the database's own tools.
std::optional<int> refuseShared(const Invocation& inv)
{
    if (!isSharedStore(inv.settings.store))
        return std::nullopt;
    std::cerr << "zarnexd: the job store " << storeName(inv.settings.store)
              << " is a PostgreSQL database; copy it with pg_dump and pg_restore\n";
    return kExitFailure;
}

int backupCommand(const Invocation& inv)
{
    if (auto refused = refuseShared(inv))
        return *refused;
    DataDir dir{inv.settings.data};
    if (Status s = backupDatabase(dir.database(), inv.backupTo); !s)
        return failed(s.error());
    std::cout << "job store " << dir.database() << " copied to " << inv.backupTo << "\n";
    return kExitOk;
}

// A backup is opened as the server would open it, on a copy beside the store (the backup itself is left as
// it is): one of a newer schema, which this server could not start on, is refused before it replaces anything.
Status checkOpens(const std::string& backup, const std::string& database)
{
    const std::string trial = database + ".restore-check";
    auto drop = [&] {
        for (const char* end : {"", "-wal", "-shm"})
            ::unlink((trial + end).c_str());
    };
    drop();
    std::error_code ec;
    if (!std::filesystem::copy_file(backup, trial, ec))
        return {}; // restoreDatabase says what is wrong with the file itself
    Status opened;
    try {
        SqliteStore store(trial);
    } catch (const std::exception& e) {
        opened = fail(protocol::kInternalError, "cannot restore from " + backup + ": " + e.what());
    }
    drop();
    return opened;
}

// Holds the data folder's lock throughout, so no server starts on a half-restored store.
int restoreCommand(const Invocation& inv)
{
    if (auto refused = refuseShared(inv))
        return *refused;
    DataDir dir{inv.settings.data};
    DataLock lock;
    if (auto failedWith = openDataDir(dir, lock))
        return *failedWith;
    struct stat st {};
    bool hadOne = ::stat(dir.database().c_str(), &st) == 0;
    if (Status s = checkOpens(inv.restoreFrom, dir.database()); !s)
        return failed(s.error());
    if (Status s = restoreDatabase(inv.restoreFrom, dir.database()); !s)
        return failed(s.error());
    std::cout << "job store " << dir.database() << " restored from " << inv.restoreFrom;
    if (hadOne)
        std::cout << "; the one it replaced is " << dir.database() << ".before-restore";
    std::cout << "\n";
    return kExitOk;
}

// Who runs what, as the settings say.
RunnerLimits runnerLimits(const Settings& set)
{
    RunnerLimits runner;
    runner.runAs = set.runAs;
    runner.allowRootJobs = set.allowRootJobs;
    for (const std::string& account : set.jobAccounts)
        if (std::string a = text::trimmed(account); !a.empty())
            runner.jobAccounts.push_back(a);
    return runner;
}

// The server's parts' settings, from the command line and the configuration file.
ServerConfig serverConfig(const Invocation& inv, const DataDir& dir, const RunnerLimits& runner)
{
    const Settings& set = inv.settings;
    ServerConfig config;
    config.store = storeOf(inv, dir);
    if (isSharedStore(config.store))
        config.runTag = sharedRunTag(config.store, dir);
    config.usersFile = dir.users();
    config.sessionIdle = set.sessionIdle;
    config.runner = runner;
    config.slurm.outputFolder = set.slurmOutput.empty() ? dir.root + "/slurm-output" : set.slurmOutput;
    config.slurm.slurmConf = set.slurmConf;
    config.ssh.keyFile = set.sshKey;
    config.ssh.knownHostsFile = set.sshKnownHosts;
    config.ssh.acceptNewHostKeys = set.sshAcceptNewHosts;
    config.metricsAllow = set.metricsAllow;
    config.smtp = set.smtp;
    config.webhooks = set.webhooks;
    config.jobMetrics = set.jobMetrics;
    return config;
}

// What the server found left by the one before it, and a store without users.
void reportRecovery(Server& zarnexd, const DataDir& dir)
{
    if (int n = zarnexd.recovered().processesEnded)
        log::warning("ended processes left by a previous server", {{"processes", n}});
    if (int n = zarnexd.recovered().runsInterrupted)
        log::warning("runs left running by a previous server marked interrupted", {{"runs", n}});
    if (int n = zarnexd.recovered().runsResumed)
        log::info("runs a previous server left to Slurm are followed again", {{"runs", n}});
    if (zarnexd.users().list().empty())
        log::warning("no users yet; add one with: zarnexd user add NAME --data " + dir.root);
}

int serveCommand(const Invocation& inv)
{
    const Settings& set = inv.settings;
    ServerOptions opt;
    opt.host = set.host;
    opt.port = set.port;
    opt.tlsCert = set.tlsCert;
    opt.tlsKey = set.tlsKey;

    for (const std::string& exposed : exposedSecrets(set))
        log::warning(exposed);

    RunnerLimits runner = runnerLimits(set);
    if (!set.supervise.empty())
        setSupervisorPath(set.supervise);
    if (::access(supervisorPath().c_str(), X_OK) != 0) {
        log::error("the run supervisor cannot be run; install it beside zarnexd or give --supervise PATH",
                   {{"path", supervisorPath()}});
        return kExitFailure;
    }
    // The user that runs commands and jobs without an ACCOUNT must exist before anything runs.
    if (auto user = resolveRunAs({}, runner.runAs, runner.allowRootJobs); !user)
        return usage(user.error().message +
                     (::geteuid() == 0 && runner.runAs.empty() ? " (give --run-as USER, or --allow-root-jobs)" : ""));

    DataDir dir{set.data};
    DataLock lock;
    if (auto failedWith = openDataDir(dir, lock))
        return *failedWith;

    // Signals are taken by one thread with sigwait; every other thread, and so every worker, blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    ServerConfig config = serverConfig(inv, dir, runner);
    if (Status s = useSecretKey(inv, dir, config); !s)
        return failed(s.error());
    Server zarnexd(config);
    reportRecovery(zarnexd, dir);
    HttpServer http(zarnexd.api(), opt);
    if (Status s = http.bind(); !s) {
        log::error(s.error().message);
        return kExitFailure;
    }
    std::string where = formatEndpoint(opt.host, http.port());
    std::cout << "listening on " << where << std::endl;
    log::info("listening", {{"address", where},
                            {"data", dir.root},
                            {"store", storeName(config.store)},
                            {"tls", opt.tlsCert.empty() ? "off" : "on"},
                            {"config", set.configFile.empty() ? "none" : set.configFile}});
    zarnexd.startScheduler();

    std::thread signals([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        log::info("stopping", {{"signal", sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM"}});
        // Waiting commands hold HTTP workers; end them first so the transport can drain.
        zarnexd.interrupt();
        http.stop();
    });
    http.run();
    // A failed listen ends run() without a signal; wake the signal thread so it can be joined.
    ::kill(::getpid(), SIGTERM);
    signals.join();
    zarnexd.stop();
    log::info("stopped");
    return kExitOk;
}

// Where each command is carried out (Invocation::command names them).
const std::map<std::string, std::function<int(const Invocation&)>>& commands()
{
    static const std::map<std::string, std::function<int(const Invocation&)>> table = {
        {"serve", serveCommand},      {"user add", userCommand},      {"user passwd", userCommand},
        {"user del", userCommand},    {"user list", userCommand},     {"init", initCommand},
        {"backup", backupCommand},    {"restore", restoreCommand},    {"token add", tokenCommand},
        {"token list", tokenCommand}, {"token revoke", tokenCommand}, {"seal", sealCommand},
        {"grant add", grantCommand}, {"grant list", grantCommand}, {"grant remove", grantCommand},
    };
    return table;
}
} // namespace

int main(int argc, char** argv)
{
    ::umask(077); // the database, the user file and the lock file are the server's alone
    // The process holds passwords, session tokens and the store's secrets: no core dump writes them out,
    // and its /proc files (environment, memory) are root's, so a job running as the server's own user
    // cannot read them. A program it starts is dumpable again.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    Parsed parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.run) {
        (parsed.exitCode == kExitOk ? std::cout : std::cerr) << parsed.text;
        return parsed.exitCode;
    }
    const Invocation& inv = *parsed.run;
    log::configure(inv.settings.logFormat, inv.settings.logLevel);
    struct FlushLog {
        ~FlushLog() { log::flush(); }
    } flushLog; // every line gathered is written before the process ends
    if (sodium_init() < 0) {
        std::cerr << "zarnexd: libsodium failed to initialise\n";
        return kExitFailure;
    }
    auto it = commands().find(inv.command);
    if (it == commands().end())
        return usage("unknown command " + inv.command);
    try {
        return it->second(inv);
    } catch (const std::exception& e) {
        std::cerr << "zarnexd: " << e.what() << "\n";
        return kExitFailure;
    }
}
