/*
 * Brings up a throwaway Slurm cluster in its own folder. A start makes the folders, a random munge
 * key and a configuration with two free ports and this machine's hardware, then launches munged,
 * slurmctld and slurmd in that order and polls sinfo until the node is idle. The pid of each
 * launched daemon goes into daemons_, which the idle wait uses to notice an early death and the
 * stop uses to end them. conf_ must be set first, since the SLURM_CONF entry made from it both
 * steers the commands and marks the processes to kill.
 */
#include "SlurmCluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "server/core/Tool.h"
#include "server/run/local/Process.h"

extern char** environ;

namespace zarnexd::test {
namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

Error failure(std::string text)
{
    return fail(protocol::kInternalError, std::move(text));
}

// Daemons live in sbin, which a test's PATH may lack.
Result<std::string> daemonProgram(const std::string& name)
{
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/local/sbin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0)
            return std::string(dir) + name;
    return findProgram(name);
}

std::string readFile(const std::string& path)
{
    return zarnexd::readProcFile(path);
}

Status writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    // The umask cuts the mode given here, and an existing file keeps its old one, which is why
    // fchmod() sets it again below. A mode of 0400 still allows this write, as it binds only later
    // opens.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return failure("cannot write " + path);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, mode);
    ::close(fd);
    if (!ok)
        return failure("cannot write " + path);
    return {};
}

// Two distinct ports free on every address (slurmctld and slurmd listen on all of them), taken at random
// below the ephemeral range, where outgoing connections (and bind to port 0) take theirs.
Result<std::pair<int, int>> freePorts()
{
    // 32768 stands if the kernel's range cannot be read. The floor of 12000 keeps the choice at
    // least 2000 ports wide: if the range starts at 1024, low becomes 12000 and ports come from
    // 10000 to 11999.
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    low = std::max(low, 12000);
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(10000, low - 1);
    int ports[2] = {0, 0};
    for (int i = 0, tries = 0; i < 2 && tries < 1000; ++tries) {
        int port = pick(random);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // Binding is the test for free: it fails while another socket holds the port. The socket
        // is closed again before the daemon binds, so the port is not reserved, and start()
        // retries if it is lost.
        bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0)
            ::close(fd);
        // ports[0] is 0 until the first hit and no pick is 0, so this only keeps the second port
        // from repeating the first.
        if (free && port != ports[0])
            ports[i++] = port;
    }
    if (!ports[1])
        return failure("cannot find a free port");
    return std::pair<int, int>{ports[0], ports[1]};
}

// What `slurmd -C` reports of this machine: "CPUs=15 ... RealMemory=24102".
Result<std::string> nodeHardware(const std::string& slurmd, const std::vector<std::string>& env)
{
    auto r = runTool({{slurmd, "-C"}, env, 20s});
    if (!r)
        return r.error();
    if (r->exitCode != 0)
        return failure("slurmd -C failed: " + r->err);
    std::string out;
    // Only the first line is searched. From "NodeName=a CPUs=15 Boards=1 RealMemory=24102" this
    // makes " CPUs=15 RealMemory=24102"; the leading space lets it follow NodeAddr directly in the
    // configuration.
    std::istringstream words(r->out.substr(0, r->out.find('\n')));
    for (std::string w; words >> w;)
        if (w.rfind("CPUs=", 0) == 0 || w.rfind("RealMemory=", 0) == 0)
            out += " " + w;
    if (out.empty())
        return failure("slurmd -C said nothing of the machine: " + r->out);
    return out;
}

// Pids of live processes whose environment holds `entry` exactly.
std::vector<pid_t> processesWith(const std::string& entry)
{
    std::vector<pid_t> pids;
    // Entries in a process's environ file are separated by null bytes. With that byte included, a
    // longer entry, such as the same path with "2" appended, does not match.
    std::string marker = entry;
    marker.push_back('\0');
    DIR* d = ::opendir("/proc");
    if (!d)
        return pids;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid == ::getpid())
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string stat = readFile(base + "/stat");
        // The command name sits in parentheses and may hold some itself, so the state letter is
        // found from the last one: in "12 (a) b) S 1" it is the 'S' two places on. Zombies are
        // skipped, being dead already and waiting only for their parent.
        auto rp = stat.rfind(')');
        if (rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] == 'Z')
            continue;
        std::string env = readFile(base + "/environ");
        env.push_back('\0');
        if (env.rfind(marker, 0) == 0 || env.find('\0' + marker) != std::string::npos)
            pids.push_back(pid);
    }
    ::closedir(d);
    return pids;
}

// Looks every 20 ms and reaps the child when it has ended. ECHILD means that it was reaped before,
// for instance by waitIdle(), and counts as gone. A pid that is not a child gives ECHILD too, so
// this cannot watch the jobs' processes.
bool waitGone(pid_t pid, std::chrono::milliseconds bound)
{
    auto until = SteadyClock::now() + bound;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (SteadyClock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string lastLines(const std::string& path, int n)
{
    std::string text = readFile(path);
    std::size_t pos = text.size();
    // The first step finds the newline that ends the text, which is why there are n + 1 steps.
    // With n = 1 and "a\nb\n", pos goes 4, 3, 1 and "b\n" is returned. When the newlines run out,
    // npos stands for the whole text.
    for (int i = 0; i <= n && pos != std::string::npos && pos > 0; ++i)
        pos = text.rfind('\n', pos - 1);
    return pos == std::string::npos ? text : text.substr(pos + 1);
}
} // namespace

Result<std::unique_ptr<SlurmCluster>> SlurmCluster::start(std::chrono::seconds bound)
{
    // A port found free can be taken by another program before the daemon binds it; the daemon then
    // ends at once, and the cluster is started again on other ports.
    Result<std::unique_ptr<SlurmCluster>> r = startOnce(bound);
    // The text matched here is what waitIdle() gives for a dead daemon, so the two must stay in
    // step. There are three attempts in all, each with new ports and the full bound; other
    // failures, such as missing root, are returned at once.
    for (int attempt = 1; attempt < 3 && !r && r.error().message.find("ended while") != std::string::npos; ++attempt)
        r = startOnce(bound);
    return r;
}

Result<std::unique_ptr<SlurmCluster>> SlurmCluster::startOnce(std::chrono::seconds bound)
{
    if (::geteuid() != 0)
        return failure("the Slurm test cluster needs root (slurmd starts jobs as their users)");
    std::unique_ptr<SlurmCluster> c(new SlurmCluster);
    const std::string& d = c->dir_.path();
    if (d.empty())
        return failure("cannot make a temporary folder");
    // Job users reach the munge socket and their output files; the key stays root's.
    ::chmod(d.c_str(), 0755);
    for (const char* sub : {"key", "run", "state", "spool", "log", "output"})
        if (::mkdir((d + "/" + sub).c_str(), 0755) != 0)
            return failure("cannot make " + d + "/" + sub);
    ::chmod((d + "/key").c_str(), 0700);
    ::chmod((d + "/state").c_str(), 0700);
    ::chmod((d + "/spool").c_str(), 0700);

    std::string key;
    {
        std::ifstream random("/dev/urandom", std::ios::binary);
        key.resize(1024);
        if (!random.read(key.data(), static_cast<std::streamsize>(key.size())))
            return failure("cannot read /dev/urandom");
    }
    if (auto s = writeFile(d + "/key/munge.key", key, 0400); !s)
        return s.error();

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    c->node_ = host;
    // slurmd looks itself up among the NodeName entries by the short host name, so "box.lan"
    // becomes "box". A name without a dot stays whole, as find() then gives npos.
    c->node_ = c->node_.substr(0, c->node_.find('.'));
    c->conf_ = d + "/slurm.conf";

    auto munged = daemonProgram("munged");
    auto slurmctld = daemonProgram("slurmctld");
    auto slurmd = daemonProgram("slurmd");
    for (auto* p : {&munged, &slurmctld, &slurmd})
        if (!*p)
            return failure(p->error().message + " (Debian: munge, slurmctld, slurmd)");
    auto ports = freePorts();
    if (!ports)
        return ports.error();
    auto hardware = nodeHardware(*slurmd, c->environment());
    if (!hardware)
        return hardware.error();

    const std::string socket = d + "/run/munge.socket";
    std::ostringstream conf;
    conf << "ClusterName=zarnextest\n"
         << "SlurmctldHost=" << c->node_ << "(127.0.0.1)\n"
         << "SlurmctldPort=" << ports->first << "\n"
         << "SlurmdPort=" << ports->second << "\n"
         << "SlurmUser=root\nSlurmdUser=root\n"
         << "AuthType=auth/munge\nCredType=cred/munge\n"
         << "AuthInfo=socket=" << socket << "\n"
         << "StateSaveLocation=" << d << "/state\n"
         << "SlurmdSpoolDir=" << d << "/spool\n"
         << "SlurmctldPidFile=" << d << "/run/slurmctld.pid\n"
         << "SlurmdPidFile=" << d << "/run/slurmd.pid\n"
         << "SlurmctldLogFile=" << d << "/log/slurmctld.log\n"
         << "SlurmdLogFile=" << d << "/log/slurmd.log\n"
         << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
         << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
         << "AccountingStorageType=accounting_storage/none\nJobAcctGatherType=jobacct_gather/none\n"
         << "JobCompType=jobcomp/none\nMpiDefault=none\n"
         << "ReturnToService=2\n"
         // Finished jobs stay known to the controller for an hour, so their end can be polled.
         << "MinJobAge=3600\n"
         // A job past its limit is sent SIGTERM, and SIGKILL this many seconds later.
         << "KillWait=5\n"
         << "NodeName=" << c->node_ << " NodeAddr=127.0.0.1" << *hardware << " State=UNKNOWN\n"
         << "PartitionName=" << c->partition() << " Nodes=" << c->node_ << " Default=YES MaxTime=INFINITE State=UP\n";
    if (auto s = writeFile(c->conf_, conf.str(), 0644); !s)
        return s.error();

    Status s = c->launch("munged", {*munged, "--foreground", "--key-file=" + d + "/key/munge.key", "--socket=" + socket,
                                    "--pid-file=" + d + "/run/munged.pid", "--log-file=" + d + "/log/munged.log",
                                    "--seed-file=" + d + "/key/munged.seed"});
    // slurmctld and slurmd find munge's socket at once; munged makes it a moment after it starts.
    for (auto until = SteadyClock::now() + 10s; s && ::access(socket.c_str(), F_OK) != 0;) {
        if (SteadyClock::now() >= until)
            s = failure("munged made no socket within 10 s");
        std::this_thread::sleep_for(20ms);
    }
    if (s)
        s = c->launch("slurmctld", {*slurmctld, "-D"});
    if (s)
        s = c->launch("slurmd", {*slurmd, "-D"});
    if (s)
        s = c->waitIdle(bound);
    // The logs must be read here: c goes when this returns, and its destructor stops the daemons.
    if (!s)
        return failure(s.error().message + "\n" + c->logs());
    return c;
}

SlurmCluster::~SlurmCluster()
{
    stop();
}

std::vector<std::string> SlurmCluster::environment() const
{
    auto env = currentEnvironment({"SLURM_"});
    // stop() looks for exactly this entry to find what the jobs left, so both places must build
    // the same string.
    env.push_back("SLURM_CONF=" + conf_);
    return env;
}

Status SlurmCluster::launch(const std::string& name, std::vector<std::string> argv)
{
    // setpriv makes the daemon die with this program, however it ends.
    auto setpriv = findProgram("setpriv");
    if (!setpriv)
        return setpriv.error();
    // setpriv replaces itself with the daemon, so the pid from posix_spawn() becomes the daemon's
    // own. A daemon that then cannot be executed is no error here; it shows as an early end in
    // waitIdle().
    argv.insert(argv.begin(), {*setpriv, "--pdeathsig", "KILL"});
    const std::string log = dir_.path() + "/log/" + name + ".out";
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // The child runs these actions in order: stderr becomes a copy of stdout only after stdout is
    // the log, and closing everything from 3 up comes last, so the daemon keeps none of the test's
    // files.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // A process group of its own keeps a Ctrl-C at the terminal from reaching the daemon, so
    // stop() decides the order of ending.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    auto env = environment();
    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return failure("cannot start " + name + ": " + std::strerror(rc));
    daemons_.push_back({name, pid});
    return {};
}

Status SlurmCluster::waitIdle(std::chrono::seconds bound)
{
    auto sinfo = findProgram("sinfo");
    if (!sinfo)
        return sinfo.error();
    std::string last;
    for (auto until = SteadyClock::now() + bound; SteadyClock::now() < until;) {
        for (const auto& dm : daemons_) {
            int st = 0;
            if (::waitpid(dm.pid, &st, WNOHANG) == dm.pid)
                return failure(dm.name + " ended while the cluster was starting");
        }
        // Asks for this node's short state without a header, so the output begins with the state
        // word. A failed call is kept in last and tried again, since slurmctld may not be
        // listening yet.
        auto r = runTool({{*sinfo, "-h", "-N", "-n", node_, "-o", "%t"}, environment(), 10s});
        if (r && r->exitCode == 0 && r->out.rfind("idle", 0) == 0)
            return {};
        last = r ? r->out + r->err : r.error().message;
        std::this_thread::sleep_for(200ms);
    }
    return failure("the node did not become idle within " + std::to_string(bound.count()) + " s; sinfo said: " + last);
}

void SlurmCluster::stop()
{
    // The daemons first (slurmd, then slurmctld), then whatever the jobs left: slurmstepd and the jobs'
    // processes carry this cluster's SLURM_CONF, and nothing else does. munged last.
    auto end = [](pid_t pid) {
        ::kill(pid, SIGTERM);
        if (!waitGone(pid, 5s)) {
            ::kill(pid, SIGKILL);
            waitGone(pid, 5s);
        }
    };
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it)
        if (it->name != "munged")
            end(it->pid);
    // Without a conf_ the start failed before any launch, and the entry searched for would be a
    // bare "SLURM_CONF=".
    if (!conf_.empty())
        for (auto until = SteadyClock::now() + 5s; SteadyClock::now() < until;) {
            bool any = false;
            // The jobs' processes are not children of this one, so /proc is read again until a
            // pass finds none or 5 s are over. Repeating also catches a process forked during the
            // scan.
            for (pid_t p : processesWith("SLURM_CONF=" + conf_)) {
                bool daemon = false;
                for (const auto& dm : daemons_)
                    daemon = daemon || dm.pid == p;
                // munged still runs and was launched with the same SLURM_CONF; only its pid tells
                // it apart from a job's process.
                if (!daemon) {
                    ::kill(p, SIGKILL);
                    any = true;
                }
            }
            if (!any)
                break;
            std::this_thread::sleep_for(50ms);
        }
    for (const auto& dm : daemons_)
        if (dm.name == "munged")
            end(dm.pid);
    daemons_.clear();
}

std::string SlurmCluster::logs() const
{
    std::string out;
    for (const char* name :
         {"munged.log", "munged.out", "slurmctld.log", "slurmctld.out", "slurmd.log", "slurmd.out"}) {
        std::string path = dir_.path() + "/log/" + name;
        if (::access(path.c_str(), F_OK) == 0)
            out += "--- " + std::string(name) + "\n" + lastLines(path, 15);
    }
    return out;
}

} // namespace zarnexd::test
