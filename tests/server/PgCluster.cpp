/*
 * Sets up a private PostgreSQL cluster for tests and makes sure it goes away again. The
 * constructor makes a folder, starts the guard process and only then runs initdb and pg_ctl, so
 * whatever fails after that point is cleaned up by the guard. Closing guardFd_ is the one signal
 * for that cleanup, whether the destructor, the constructor's error path or the death of the
 * program does it. Programs are started through Spawn, and runOrThrow turns a failed one into an
 * exception with its output. Administration goes over the unix socket without a password, while
 * the URLs given to tests use TCP and a password.
 */
#include "PgCluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <pqxx/pqxx>

extern char** environ;

namespace zarnexd::test {
namespace fs = std::filesystem;
namespace {

// The newest installed server's programs (Debian: /usr/lib/postgresql/<major>/bin).
std::string findBinaries()
{
    std::string best;
    int bestMajor = -1;
    std::error_code ec;
    // With the error code a missing folder gives an empty loop instead of an exception, and the
    // clearer message below is thrown.
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // Versions are compared as numbers, since as text "9" would come after "15". A version
        // folder without initdb, as client programs alone can leave, is passed over for an older
        // complete one.
        if (int major = std::stoi(name); major > bestMajor && fs::exists(e.path() / "bin" / "initdb")) {
            bestMajor = major;
            best = (e.path() / "bin").string();
        }
    }
    if (best.empty())
        throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql (install the postgresql package)");
    return best;
}

// Binds to port 0, reads back the port the kernel chose and closes the socket so that the
// postmaster can bind it. The kernel never hands out port 0, so 0 can stand for failure.
int freePort()
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        ::close(s);
    if (port == 0)
        throw std::runtime_error("no free loopback port for the test cluster");
    return port;
}

// Gives two digits for each byte. sodium_bin2hex also writes a closing NUL, so 12 bytes need a
// buffer of 25, and the NUL is then popped to leave 24 characters. sodium_init must have run
// before.
std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    hex.pop_back();
    return hex;
}

// The environment without the PG* variables, so nothing the tests start reaches another cluster.
std::vector<std::string> cleanEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 2) != "PG")
            env.emplace_back(*e);
    env.emplace_back("LC_ALL=C");
    return env;
}

// Owns the file actions and attributes of one child. Callers add their redirections first and then
// call start() once; the child carries the actions out in the order they were added. Copying is
// ruled out because both copies would destroy the same underlying state.
struct Spawn {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    Spawn()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~Spawn()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    // argv must not be empty, and its first entry must be a full path, as posix_spawn does not
    // search PATH. The closing of descriptors is added here, last, because the callers' dup2
    // actions still need their source descriptors open in the child.
    pid_t start(const std::vector<std::string>& argv)
    {
        // Only the three standard descriptors reach the child: no socket or pipe of the tests leaks in.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        auto envStrings = cleanEnvironment();
        std::vector<char*> env;
        for (auto& e : envStrings)
            env.push_back(e.data());
        env.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns the error number itself rather than setting errno.
        if (int err = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data()); err != 0)
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
        return pid;
    }
};

// A file that cannot be opened reads as empty. logTail relies on this when initdb fails and no
// server log exists yet.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
} // namespace

// The static is built on the first call, and concurrent first calls wait for it. If the
// constructor throws, the next call tries again.
PgCluster& PgCluster::shared()
{
    static PgCluster cluster;
    return cluster;
}

// findBinaries runs before the body, so a machine without a server fails before a folder is made.
// A constructor that throws never gets its destructor run, which is why the steps below clean up
// in their own catch blocks.
PgCluster::PgCluster(bool durable) : bin_(findBinaries())
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
    // mkdtemp replaces the X's in place and makes a folder that only its owner may enter.
    std::string pattern = (fs::temp_directory_path() / "zarnex-pg-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make the test cluster's folder");
    dir_ = pattern;

    // The guard: a shell in its own session that waits for its pipe to close (this object going, or the
    // test program dying however it dies), then stops the cluster and removes the folder.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make the test cluster's guard pipe");
    // The write end is close-on-exec, so no child started later holds a copy. With a copy open
    // elsewhere the guard would not see the pipe close.
    guardFd_ = pipeFds[1];
    {
        Spawn s;
        // The guard reads the pipe as its standard input. Nothing is ever written to it, so `read`
        // in the script returns only at end of file.
        posix_spawn_file_actions_adddup2(&s.actions, pipeFds[0], 0);
        posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
        // In a session of its own the guard is out of reach of a Ctrl-C typed at the tests'
        // terminal, and so lives on to clean up.
        posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addchdir_np(&s.actions, "/");
        // Should pg_ctl fail, the postmaster is sent the immediate-shutdown signal itself.
        const char* script = "d=$1; shift; read -r _; "
                             "if ! \"$@\" && [ -f \"$d/data/postmaster.pid\" ]; then "
                             "p=$(head -n 1 \"$d/data/postmaster.pid\"); kill -QUIT \"$p\"; "
                             "n=0; while kill -0 \"$p\" && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done; fi; "
                             "rm -rf -- \"$d\"";
        // After the script, sh takes the next word as $0 and dir_ as $1. The script shifts that
        // away, so "$@" is exactly the pg_ctl command appended below.
        std::vector<std::string> argv = {"/bin/sh", "-c", script, "zarnex-pg-guard", dir_};
        for (auto& a : asOwner({bin_ + "/pg_ctl", "stop", "-D", dir_ + "/data", "-m", "immediate", "-w", "-t", "60"}))
            argv.push_back(std::move(a));
        try {
            guard_ = s.start(argv);
        } catch (...) {
            ::close(pipeFds[0]);
            ::close(guardFd_);
            // Without a guard nobody else would remove the folder, so it is done here.
            fs::remove_all(dir_);
            throw;
        }
    }
    ::close(pipeFds[0]);

    // From here on the guard cleans up. The catch block closes its pipe and waits for it to
    // finish, so the folder is gone before the exception leaves. runOrThrow has copied the logs
    // into the message by then.
    try {
        if (::geteuid() == 0) {
            // PostgreSQL refuses to run as root; its data folder must belong to the user it runs as.
            const passwd* pw = ::getpwnam("postgres");
            if (!pw)
                pw = ::getpwnam("nobody");
            if (!pw)
                throw std::runtime_error("neither a postgres nor a nobody user to run the test cluster as");
            // Once this is set, asOwner wraps each command in runuser.
            owner_ = pw->pw_name;
            if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("cannot hand the test cluster's folder to " + owner_);
        }
        // Trust on the local socket lets admin() in without a password; the folder's permissions
        // limit who reaches that socket. TCP asks for SCRAM, so the password in a test's URL is
        // really checked. -N skips syncing the new files to disk.
        runOrThrow(asOwner({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "zarnex_admin", "--auth-local=trust",
                            "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "-N"}),
                   "initdb");
        {
            // Appended, because the last setting of a name wins in postgresql.conf. The block
            // closes the file, and so flushes it, before the server reads it.
            std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
            conf << "listen_addresses = '127.0.0.1'\n"
                 << "unix_socket_directories = '" << dir_ << "'\n"
                 << (durable ? "" : "fsync = off\nfull_page_writes = off\nshared_buffers = 16MB\n")
                 << "max_connections = 200\n"
                 << "dynamic_shared_memory_type = mmap\nlogging_collector = off\n";
        }
        // A port found free may be taken before the postmaster binds it: try a few.
        for (int attempt = 0;; ++attempt) {
            port_ = freePort();
            try {
                runOrThrow(asOwner({bin_ + "/pg_ctl", "start", "-D", dir_ + "/data", "-w", "-t", "60", "-l",
                                    dir_ + "/server.log", "-o", "-p " + std::to_string(port_)}),
                           "pg_ctl start");
                break;
            } catch (const std::runtime_error&) {
                // Attempts count from 0, so the fifth failure is the one that is passed on.
                if (attempt == 4)
                    throw;
            }
        }
        admin("SELECT 1");
    } catch (...) {
        ::close(guardFd_);
        ::waitpid(guard_, nullptr, 0);
        throw;
    }
}

PgCluster::~PgCluster()
{
    ::close(guardFd_);
    ::waitpid(guard_, nullptr, 0);
}

// For owner_ "postgres", {"initdb", "-D"} becomes runuser, "-u", "postgres", "--", "initdb", "-D".
// The "--" keeps runuser from reading the command's options as its own.
std::vector<std::string> PgCluster::asOwner(std::vector<std::string> argv) const
{
    if (owner_.empty())
        return argv;
    std::vector<std::string> wrapped = {fs::exists("/usr/sbin/runuser") ? "/usr/sbin/runuser" : "/sbin/runuser", "-u",
                                        owner_, "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Waits for the program and throws unless it exits with 0; death by a signal counts as failure
// too. The output file is named after the first word of `what`, so "pg_ctl start" and "pg_ctl
// stop" both write pg_ctl.out, each run replacing the one before.
void PgCluster::runOrThrow(const std::vector<std::string>& argv, const std::string& what)
{
    const std::string log = dir_ + "/" + what.substr(0, what.find(' ')) + ".out";
    Spawn s;
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
    // The owner may not enter the folder the tests run in.
    posix_spawn_file_actions_addchdir_np(&s.actions, "/");
    pid_t pid = s.start(argv);
    int status = 0;
    // A signal to the test program can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the test cluster's " + what + " failed:\n" + readFile(log) + logTail());
}

// An immediate stop skips the final checkpoint, so the next start() goes through crash recovery.
// The guard and the folder stay as they are.
void PgCluster::stop()
{
    runOrThrow(asOwner({bin_ + "/pg_ctl", "stop", "-D", dir_ + "/data", "-m", "immediate", "-w", "-t", "60"}),
               "pg_ctl stop");
}

// Keeps port_ and does not try another, since the URLs already handed out name it.
void PgCluster::start()
{
    runOrThrow(asOwner({bin_ + "/pg_ctl", "start", "-D", dir_ + "/data", "-w", "-t", "60", "-l", dir_ + "/server.log",
                        "-o", "-p " + std::to_string(port_)}),
               "pg_ctl start");
}

std::string PgCluster::logTail() const
{
    std::string log = readFile(dir_ + "/server.log");
    // Keeps the last 4,000 bytes: of a log of 10,000, the first 6,000 go.
    if (log.size() > 4000)
        log.erase(0, log.size() - 4000);
    return log.empty() ? std::string() : "\nserver log:\n" + log;
}

// libpq takes a host that begins with a slash as the folder of a unix socket. The port is still
// needed, because it is part of the socket file's name.
std::string PgCluster::adminConninfo(const std::string& db) const
{
    return "host=" + dir_ + " port=" + std::to_string(port_) + " user=zarnex_admin dbname=" + db;
}

std::string PgCluster::admin(const std::string& sql, const std::string& db)
{
    pqxx::connection c(adminConninfo(db));
    pqxx::nontransaction w(c);
    pqxx::result r = w.exec(sql);
    // No rows, no columns and a NULL all give an empty string, so a caller cannot tell them apart.
    // The tests run left to right, and the first field is touched only once it is known to exist.
    return r.empty() || r.columns() == 0 || r[0][0].is_null() ? std::string() : r[0][0].as<std::string>();
}

// Names count up from zarnex_t1, so databases of one cluster do not meet. The role is made first
// because the database names it as owner.
std::string PgCluster::createDatabase()
{
    const std::string name = "zarnex_t" + std::to_string(++databases_);
    const std::string password = randomHex(12);
    pqxx::connection c(adminConninfo("postgres"));
    // PostgreSQL refuses CREATE DATABASE inside a transaction block, so each statement is sent on
    // its own.
    pqxx::nontransaction w(c);
    w.exec("CREATE ROLE " + c.quote_name(name) + " LOGIN PASSWORD " + c.quote(password));
    // A linguistic collation, as an operator's database usually has: the store must not lean on byte order.
    w.exec("CREATE DATABASE " + c.quote_name(name) + " OWNER " + c.quote_name(name) +
           " TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C' LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
    // Name and password consist of letters, digits and an underscore, so they need no escaping in
    // the URL.
    return "postgresql://" + name + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

} // namespace zarnexd::test
