// zarnexd: the Zarnex scheduler server.
//   zarnexd [serve] [--data DIR] [--listen HOST:PORT] [--port N] [--tls-cert FILE --tls-key FILE]
//           [--session-idle SECONDS] [--run-as USER] [--allow-root-jobs] [--supervise PATH]
//   zarnexd user add NAME [--role operator|viewer] [--data DIR]   (password on standard input)
//   zarnexd user passwd NAME [--data DIR] | user del NAME [--data DIR] | user list [--data DIR]
//   zarnexd init [--data DIR] [--user NAME] [--password-file FILE]
// Exit codes: 0 done, 1 failure, 2 bad command line, 3 the data folder is in use by another server.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Protocol.h"
#include "server/Api.h"
#include "server/DataDir.h"
#include "server/HttpServer.h"
#include "server/Process.h"
#include "server/Server.h"

using namespace zarnexd;

namespace {
constexpr int kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitBusy = 3;

const char* kUsage =
    "usage:\n"
    "  zarnexd [serve] [--data DIR] [--listen HOST:PORT] [--port N] [--tls-cert FILE --tls-key FILE]\n"
    "          [--session-idle SECONDS] [--run-as USER] [--allow-root-jobs] [--supervise PATH]\n"
    "  zarnexd user add NAME [--role operator|viewer] [--data DIR]   (reads the password from standard input)\n"
    "  zarnexd user passwd NAME [--data DIR]                          (reads the password from standard input)\n"
    "  zarnexd user del NAME [--data DIR]\n"
    "  zarnexd user list [--data DIR]\n"
    "  zarnexd init [--data DIR] [--user NAME] [--password-file FILE]\n"
    "The data folder defaults to $ZARNEXD_DATA, else ~/.local/share/zarnexd.\n";

struct Args {
    std::vector<std::string> words;
    std::map<std::string, std::string> opts;
};

int usage(const std::string& why)
{
    std::cerr << "zarnexd: " << why << "\n" << kUsage;
    return kExitUsage;
}

std::optional<Args> parseArgs(int argc, char** argv, std::string& error)
{
    static const std::vector<std::string> withValue = {"--data",          "--listen",       "--port",     "--tls-cert",
                                                       "--tls-key",       "--session-idle", "--role",     "--user",
                                                       "--password-file", "--run-as",       "--supervise"};
    static const std::vector<std::string> flags = {"--help", "--allow-root-jobs"};
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0) {
            std::string name = s, value;
            if (auto eq = s.find('='); eq != std::string::npos) {
                name = s.substr(0, eq);
                value = s.substr(eq + 1);
            } else if (std::find(withValue.begin(), withValue.end(), name) != withValue.end()) {
                if (i + 1 >= argc) {
                    error = name + " needs a value";
                    return std::nullopt;
                }
                value = argv[++i];
            }
            if (std::find(flags.begin(), flags.end(), name) == flags.end() &&
                std::find(withValue.begin(), withValue.end(), name) == withValue.end()) {
                error = "unknown option " + name;
                return std::nullopt;
            }
            a.opts[name] = value;
        } else {
            a.words.push_back(s);
        }
    }
    return a;
}

DataDir dataDir(const Args& a)
{
    if (auto it = a.opts.find("--data"); it != a.opts.end())
        return {it->second};
    if (const char* e = std::getenv("ZARNEXD_DATA"); e && *e)
        return {e};
    const char* home = std::getenv("HOME");
    return {std::string(home && *home ? home : ".") + "/.local/share/zarnexd"};
}

std::string readPassword()
{
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

int userCommand(const Args& a)
{
    if (a.words.size() < 2)
        return usage("user needs a sub-command");
    const std::string& sub = a.words[1];
    DataDir dir = dataDir(a);
    if (Status s = ensureDataDir(dir); !s) {
        std::cerr << "zarnexd: " << s.error().message << "\n";
        return kExitFailure;
    }
    Users users(dir.users());
    if (sub == "list") {
        for (const auto& [name, role] : users.list())
            std::cout << name << "\t" << toString(role) << "\n";
        return kExitOk;
    }
    if (a.words.size() != 3)
        return usage("user " + sub + " needs exactly one NAME");
    const std::string& name = a.words[2];
    Status done;
    if (sub == "add") {
        Role role = Role::Operator;
        if (auto it = a.opts.find("--role"); it != a.opts.end()) {
            auto r = roleFrom(it->second);
            if (!r)
                return usage("--role must be operator or viewer");
            role = *r;
        }
        done = users.add(name, role, readPassword());
        if (done)
            std::cout << "user " << name << " added (" << toString(role) << ")\n";
    } else if (sub == "passwd") {
        done = users.setPassword(name, readPassword());
        if (done)
            std::cout << "password of " << name << " changed\n";
    } else if (sub == "del") {
        done = users.remove(name);
        if (done)
            std::cout << "user " << name << " removed\n";
    } else {
        return usage("unknown user sub-command " + sub);
    }
    if (!done) {
        std::cerr << "zarnexd: " << done.error().message << "\n";
        return kExitFailure;
    }
    return kExitOk;
}

// Creates the data folder when it is missing and takes its lock; the exit code when either fails.
std::optional<int> openDataDir(const DataDir& dir, DataLock& lock)
{
    if (Status s = ensureDataDir(dir); !s) {
        std::cerr << "zarnexd: " << s.error().message << "\n";
        return kExitFailure;
    }
    if (Status s = lock.acquire(dir); !s) {
        std::cerr << "zarnexd: " << s.error().message << "\n";
        return s.error().code == protocol::kServerBusy ? kExitBusy : kExitFailure;
    }
    return std::nullopt;
}

int initCommand(const Args& a)
{
    DataDir dir = dataDir(a);
    std::string user = a.opts.count("--user") ? a.opts.at("--user") : "admin";
    if (!Users::validName(user))
        return usage("invalid user name " + user);
    DataLock lock;
    if (auto failed = openDataDir(dir, lock))
        return *failed;
    struct stat st {};
    if (::stat(dir.users().c_str(), &st) == 0 || ::stat(dir.database().c_str(), &st) == 0) {
        std::cout << "data folder " << dir.root << " is already initialised; nothing changed\n";
        return kExitOk;
    }
    unsigned char raw[12];
    randombytes_buf(raw, sizeof raw);
    char hex[25];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    std::string password = hex;
    if (auto it = a.opts.find("--password-file"); it != a.opts.end()) {
        int fd = ::open(it->second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string text = password + "\n";
        if (fd < 0 || ::fchmod(fd, 0600) != 0 ||
            ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::cerr << "zarnexd: cannot write the password file " << it->second << ": " << std::strerror(errno)
                      << "\n";
            if (fd >= 0)
                ::close(fd);
            return kExitFailure;
        }
        ::close(fd);
    }
    Users users(dir.users());
    if (Status s = users.add(user, Role::Operator, password); !s) {
        std::cerr << "zarnexd: " << s.error().message << "\n";
        return kExitFailure;
    }
    openStore(dir.database())
        ->createJobs({{{"NAME", "Disk usage report"},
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
    std::cout << "data folder " << dir.root << " initialised with user " << user << " and 3 example jobs\n";
    if (a.opts.count("--password-file"))
        std::cout << "password written to " << a.opts.at("--password-file") << "\n";
    else
        std::cout << "password: " << password << "\n";
    return kExitOk;
}

int serveCommand(const Args& a)
{
    ServerOptions opt;
    if (auto it = a.opts.find("--listen"); it != a.opts.end()) {
        auto colon = it->second.rfind(':');
        if (colon == std::string::npos)
            return usage("--listen needs HOST:PORT");
        opt.host = it->second.substr(0, colon);
        if (opt.host.size() > 2 && opt.host.front() == '[' && opt.host.back() == ']')
            opt.host = opt.host.substr(1, opt.host.size() - 2);
        try {
            opt.port = std::stoi(it->second.substr(colon + 1));
        } catch (...) {
            return usage("bad port in --listen");
        }
    }
    if (auto it = a.opts.find("--port"); it != a.opts.end()) {
        try {
            opt.port = std::stoi(it->second);
        } catch (...) {
            return usage("bad --port");
        }
    }
    if (opt.port < 0 || opt.port > 65535)
        return usage("the port must be 0 to 65535");
    if (a.opts.count("--tls-cert") != a.opts.count("--tls-key"))
        return usage("--tls-cert and --tls-key go together");
    if (a.opts.count("--tls-cert")) {
        opt.tlsCert = a.opts.at("--tls-cert");
        opt.tlsKey = a.opts.at("--tls-key");
    }
    long idle = 30 * 60;
    if (auto it = a.opts.find("--session-idle"); it != a.opts.end()) {
        try {
            idle = std::stol(it->second);
        } catch (...) {
            idle = 0;
        }
        if (idle <= 0)
            return usage("--session-idle must be a positive number of seconds");
    }

    RunnerLimits runner;
    if (auto it = a.opts.find("--run-as"); it != a.opts.end())
        runner.runAs = it->second;
    runner.allowRootJobs = a.opts.count("--allow-root-jobs") > 0;
    if (auto it = a.opts.find("--supervise"); it != a.opts.end())
        setSupervisorPath(it->second);
    if (::access(supervisorPath().c_str(), X_OK) != 0) {
        std::cerr << "zarnexd: the run supervisor " << supervisorPath()
                  << " cannot be run; install it beside zarnexd or give --supervise PATH\n";
        return kExitFailure;
    }
    // The user that runs commands and jobs without an ACCOUNT must exist before anything runs.
    if (auto user = resolveRunAs({}, runner.runAs, runner.allowRootJobs); !user)
        return usage(user.error().message +
                     (::geteuid() == 0 && runner.runAs.empty() ? " (give --run-as USER, or --allow-root-jobs)" : ""));

    DataDir dir = dataDir(a);
    DataLock lock;
    if (auto failed = openDataDir(dir, lock))
        return *failed;

    // Signals are taken by one thread with sigwait; every other thread, and so every worker, blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    ServerConfig config;
    config.store = dir.database();
    config.usersFile = dir.users();
    config.sessionIdle = std::chrono::seconds(idle);
    config.runner = runner;
    Server zarnexd(config);
    if (int n = zarnexd.recovered().processesEnded)
        std::cerr << "zarnexd: ended " << n << " process(es) left by a previous server\n";
    if (int n = zarnexd.recovered().runsInterrupted)
        std::cerr << "zarnexd: " << n << " run(s) left running by a previous server marked interrupted\n";
    if (zarnexd.users().list().empty())
        std::cerr << "zarnexd: warning: no users yet; add one with: zarnexd user add NAME --data " << dir.root << "\n";
    HttpServer http(zarnexd.api(), opt);
    if (Status s = http.bind(); !s) {
        std::cerr << "zarnexd: " << s.error().message << "\n";
        return kExitFailure;
    }
    std::cout << "listening on " << opt.host << ":" << http.port() << std::endl;
    zarnexd.startScheduler();

    std::thread signals([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        std::cerr << "zarnexd: "
                  << (sig == SIGINT   ? "SIGINT"
                      : sig == SIGHUP ? "SIGHUP"
                                      : "SIGTERM")
                  << " received, stopping\n";
        // Waiting commands hold HTTP workers; end them first so the transport can drain.
        zarnexd.interrupt();
        http.stop();
    });
    http.run();
    // A failed listen ends run() without a signal; wake the signal thread so it can be joined.
    ::kill(::getpid(), SIGTERM);
    signals.join();
    zarnexd.stop();
    std::cerr << "zarnexd: stopped\n";
    return kExitOk;
}
} // namespace

int main(int argc, char** argv)
{
    ::umask(077); // the database, the user file and the lock file are the server's alone
    if (sodium_init() < 0) {
        std::cerr << "zarnexd: libsodium failed to initialise\n";
        return kExitFailure;
    }
    std::string error;
    auto args = parseArgs(argc, argv, error);
    if (!args)
        return usage(error);
    if (args->opts.count("--help")) {
        std::cout << kUsage;
        return kExitOk;
    }
    try {
        std::string cmd = args->words.empty() ? "serve" : args->words[0];
        if (cmd == "serve") {
            if (args->words.size() > 1)
                return usage("serve takes no arguments");
            return serveCommand(*args);
        }
        if (cmd == "user")
            return userCommand(*args);
        if (cmd == "init")
            return initCommand(*args);
        return usage("unknown command " + cmd);
    } catch (const std::exception& e) {
        std::cerr << "zarnexd: " << e.what() << "\n";
        return kExitFailure;
    }
}
