/*
 * Runs throw-away sshd processes for tests and makes the keys they need. A key set is made first;
 * its authorized_keys path goes to each server, which adds a host key and a configuration in its
 * own folder, then forks sshd and polls the port until it answers. The process id ties the steps
 * together: it is positive while there is a child to stop and -1 otherwise, so stopping twice does
 * no harm. The port is kept across stop and restart, so an address handed out earlier stays good.
 */
#include "SshdFixture.h"

#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "server/core/Tool.h"

namespace zarnexd::test {
namespace {
using namespace std::chrono_literals;

Error failure(std::string text)
{
    return fail(protocol::kInternalError, std::move(text));
}

// A file that can't be opened reads as an empty string; childrenOf() relies on that for processes
// that end while it looks.
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Any old pair is removed first, because ssh-keygen asks before it overwrites a key file and
// nobody is there to answer.
Status keygen(const std::string& path)
{
    ::unlink(path.c_str());
    ::unlink((path + ".pub").c_str());
    auto keygen = findProgram("ssh-keygen");
    if (!keygen)
        return keygen.error();
    auto r = runTool(
        {{*keygen, "-q", "-t", "ed25519", "-N", "", "-C", "zarnexd-test", "-f", path}, currentEnvironment(), 30s});
    if (!r || r->exitCode != 0)
        return failure("ssh-keygen failed: " + (r ? r->err : r.error().message));
    return {};
}

// A port free on loopback now: the kernel's pick for port 0.
int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // bind to port 0 makes the kernel choose, and getsockname reads the choice back; 0 is returned
    // if either fails. The port is free again once the socket closes, so another process may take
    // it before sshd does, which is why start() tries several ports.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool accepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The processes whose parent is `parent`: sshd's children, one per connection.
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> out;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            std::string stat = readAll(std::string("/proc/") + e->d_name + "/stat");
            // The name in parentheses may itself hold spaces or ')', so the fields are counted
            // from the last one: "812 (a) b) S 640 ..." leaves "S 640 ...", giving state S and
            // parent 640. A process already gone gives an empty text and is skipped.
            auto rp = stat.rfind(')');
            if (rp == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(rp + 2));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent)
                out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
        }
        ::closedir(d);
    }
    return out;
}
} // namespace

// Goes by the effective user id; a user without a passwd entry gives an empty name.
std::string currentUser()
{
    if (const passwd* pw = ::getpwuid(::geteuid()))
        return pw->pw_name;
    return {};
}

Result<std::unique_ptr<SshKeys>> SshKeys::make()
{
    auto k = std::make_unique<SshKeys>();
    if (k->dir_.path().empty())
        return failure("cannot make a temporary folder");
    k->userKey_ = k->dir_.file("user_key");
    if (auto s = keygen(k->userKey_); !s)
        return s.error();
    k->authorized_ = k->dir_.file("authorized_keys");
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // sshd reads it.
    std::ofstream(k->authorized_) << readAll(k->userKey_ + ".pub");
    return k;
}

std::string SshKeys::knownHosts(const std::string& name, const std::string& lines) const
{
    std::string path = dir_.file(name);
    std::ofstream(path, std::ios::trunc) << lines;
    return path;
}

Result<std::unique_ptr<Sshd>> Sshd::start(const SshKeys& keys)
{
    std::unique_ptr<Sshd> d(new Sshd());
    if (d->dir_.path().empty())
        return failure("cannot make a temporary folder");
    d->authorized_ = keys.authorizedKeys();
    if (auto s = d->makeHostKey(); !s)
        return s.error();
    // sshd as root wants its privilege separation folder, which a fresh machine may lack.
    if (::geteuid() == 0)
        ::mkdir("/run/sshd", 0755);
    // Up to five ports are tried with the same host key; the error of the fifth try is the one
    // returned.
    for (int attempt = 0; attempt < 5; ++attempt) {
        d->port_ = freePort();
        if (auto s = d->launch(); s)
            return d;
        else if (attempt == 4)
            return s.error();
    }
    return failure("sshd did not start");
}

Status Sshd::makeHostKey()
{
    return keygen(dir_.file("host_key"));
}

// Needs port_ set, the host key made and no child running. The configuration is written anew from
// port_ each time, so start() and restart() can share it.
Status Sshd::launch()
{
    const std::string conf = dir_.file("sshd_config");
    std::ofstream(conf, std::ios::trunc) << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
                                         << "HostKey " << dir_.file("host_key") << "\n"
                                         << "PidFile " << dir_.file("sshd.pid") << "\n"
                                         << "AuthorizedKeysFile " << authorized_ << "\n"
                                         << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                         << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                         << "PermitRootLogin prohibit-password\nUseDNS no\nPrintMotd no\n"
                                         << "MaxStartups 200\nMaxSessions 50\nLogLevel ERROR\n"
                                         // bash as a login shell under sshd reads ~/.bashrc (root's may load a
                                         // lot) unless it is not the first shell: the tests and the bench
                                         // measure the commands, not that file.
                                         << "SetEnv SHLVL=1\n";
    const std::string log = dir_.file("sshd.log");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // -D keeps sshd in the foreground. Without it sshd would detach, and the pid from fork
        // would be that of a process that has ended. The death signal set just before follows the
        // thread that forked, so a server must be started from a thread that outlives its use.
        const char* argv[] = {"/usr/sbin/sshd", "-D", "-f", conf.c_str(), "-E", log.c_str(), nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    if (pid < 0)
        return failure(std::string("fork: ") + std::strerror(errno));
    pid_ = pid;
    // 200 tries 25 ms apart, about 5 seconds in all. An sshd that exits early, or an exec that
    // failed with 127, is caught by waitpid at once instead of using up the wait.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so its number may be given to another process; stop()
            // must not signal it.
            pid_ = -1;
            return failure("sshd ended at its start: " + this->log());
        }
        if (accepts(port_))
            return {};
        std::this_thread::sleep_for(25ms);
    }
    stop();
    return failure("sshd does not accept connections on port " + std::to_string(port_) + ": " + this->log());
}

Sshd::~Sshd()
{
    stop();
}

void Sshd::stop()
{
    if (pid_ <= 0)
        return;
    // The children are looked up while sshd still lives: once it is dead they get another parent
    // and can't be found this way.
    for (pid_t c : childrenOf(pid_))
        ::kill(c, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Keeps the port but, with a new host key, not the identity: known-hosts lines taken earlier no
// longer match. If making the key fails, the server stays stopped.
Status Sshd::restart(bool newHostKey)
{
    stop();
    if (newHostKey)
        if (auto s = makeHostKey(); !s)
            return s;
    for (int i = 0; i < 100; ++i) {
        if (auto s = launch(); s)
            return s;
        std::this_thread::sleep_for(50ms); // the port may be held a moment longer
    }
    return failure("sshd did not start again on port " + std::to_string(port_));
}

std::string Sshd::knownHostsLine() const
{
    std::string pub = readAll(dir_.file("host_key.pub"));
    std::istringstream in(pub);
    std::string type, key;
    in >> type >> key;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key + "\n";
}

std::string Sshd::log() const
{
    return readAll(dir_.file("sshd.log"));
}

} // namespace zarnexd::test
