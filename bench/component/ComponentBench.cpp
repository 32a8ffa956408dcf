// component_bench [calls] [--zarnexd PATH]: every figure beside its baseline from the same run, and the ratio.
//  1. GetJobProperty through the component, against a bare loopback TCP ping-pong of exactly the bytes the
//     component sent and received (the floor: the kernel's round trip): to a minimal raw responder (the
//     component's own cost), to an in-process httplib server and, when zarnexd is at hand, to a real zarnexd.
//  2. The job list text of 32,767 jobs from their JSON answer, the full way (parse, then build) and in one
//     pass over the bytes, against a memchr scan of the same bytes.
//  3. When zarnexd is at hand (built beside this bench, or --zarnexd PATH): Retrieve Jobs of 32,767 jobs from
//     a real zarnexd on a loopback port (component call and job tree) against the job tree alone, with the
//     split into the server's answer, the component's reading and the tree. Its data folder is removed after.
// The variants of each figure are measured in turns, several rounds, and the medians compared.
// Latencies: median and 99th percentile; a maximum near 40 ms would mean a Nagle/delayed-ACK stall.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "component/JobListText.h"
#include "component/RemoteControl.h"
#include "protocol/Protocol.h"

#ifdef ZARNEX_BENCH_TREE
#include <QApplication>
#include <QWidget>

#include "jobs/ImageList.h"
#include "jobs/JobTree.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One answer serves the login and the property read.
const std::string kAnswerBody = R"({"code":1,"token":"bench-token","value":"Nightly backup of the build server"})";

// Latency figures in microseconds. Each is one of the measured samples, not an interpolated value.
struct Stats {
    double median, p99, max;
};

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured.
// Needs at least one sample. With 3,000 samples the median is the sorted entry 1500 and the 99th
// percentile the entry 2970; an even count gives the upper of the two middle values.
Stats summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.back()};
}

// Leaves the port at zero in the address, so the kernel picks a free one, and reads that number
// back into `port` with getsockname. The caller owns the returned descriptor. A failure ends the
// program, as no figure can be taken without a peer.
int listenLoopback(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Turns Nagle's algorithm off, so a small segment goes out at once instead of waiting for the
// acknowledgement of the one before it; otherwise the wait would be measured in place of the round
// trip.
void noDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A minimal HTTP/1.1 responder: reads each request (headers and Content-Length body) and writes one fixed
// keep-alive answer. It records the last request's bytes, so the raw ping-pong can replay them.
class RawResponder {
public:
    // The socket listens and the answer is complete before the thread starts. So port() is valid
    // once the constructor returns, a client that connects early waits in the backlog, and answer_
    // needs no lock because it no longer changes.
    RawResponder()
    {
        listenFd_ = listenLoopback(port_);
        answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nKeep-Alive: timeout=60, max=100000\r\n"
                  "Connection: Keep-Alive\r\nContent-Length: " +
                  std::to_string(kAnswerBody.size()) + "\r\n\r\n" + kAnswerBody;
        thread_ = std::thread([this] { run(); });
    }
    ~RawResponder()
    {
        // run() looks at the flag after a poll of at most 50 ms, so the join is short. The join
        // must come before the listening socket is closed, as the thread polls and accepts on it
        // until then.
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }
    int port() const { return port_; }
    const std::string& answer() const { return answer_; }
    // Gives a copy made under the lock, because run() may replace the string from its own thread
    // at any moment.
    std::string lastRequest() const
    {
        std::lock_guard lock(mutex_);
        return lastRequest_;
    }

private:
    // One thread serves all connections. fds[0] is the listener, and pending[i] holds the bytes
    // received but not yet answered on fds[i], so the two vectors must grow and shrink together;
    // entry 0 of pending is a mere placeholder.
    void run()
    {
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        std::vector<std::string> pending{""};
        char buf[65536];
        while (!stop_) {
            // The timeout bounds how long a stop request goes unseen. A timeout and a failed poll
            // are treated alike: go round again and look at the flag.
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            // An accept inside this loop lengthens fds. The new entry is reached in the same pass,
            // but its revents is zero, so it is skipped until the next poll. Entries are reached
            // by index, since push_back may move the vector's storage.
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                if (i == 0) {
                    int c = ::accept(listenFd_, nullptr, nullptr);
                    if (c >= 0) {
                        noDelay(c);
                        fds.push_back({c, POLLIN, 0});
                        pending.emplace_back();
                    }
                    continue;
                }
                // A hang-up or socket error also leads here: recv then gives zero or a negative
                // value once nothing is left to read, and the connection is closed in one place.
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    // Marks the entry instead of erasing it, so the indexes stay right for the
                    // rest of the pass. The sweep below removes it.
                    fds[i].fd = -1;
                    continue;
                }
                pending[i].append(buf, static_cast<std::size_t>(n));
                // TCP keeps no message borders: one recv may bring part of a request or several.
                // The loop answers each complete request and leaves an unfinished one in pending
                // for the next recv.
                for (;;) {
                    std::size_t end = pending[i].find("\r\n\r\n");
                    if (end == std::string::npos)
                        break;
                    std::size_t bodyLength = 0;
                    // The match counts only before the blank line, so the same words inside a body
                    // are not taken for a header. Without the header, as in a plain GET, the body
                    // length stays zero. The 16 added to the position is the length of
                    // "Content-Length: ".
                    std::size_t cl = pending[i].find("Content-Length: ");
                    if (cl != std::string::npos && cl < end)
                        bodyLength = std::strtoul(pending[i].c_str() + cl + 16, nullptr, 10);
                    // The 4 is the blank line's "\r\n\r\n". Headers that end at offset 120 with a
                    // body of 30 bytes make a request of 154 bytes.
                    std::size_t total = end + 4 + bodyLength;
                    if (pending[i].size() < total)
                        break;
                    {
                        std::lock_guard lock(mutex_);
                        lastRequest_ = pending[i].substr(0, total);
                    }
                    // Removes just the answered request; bytes of a following one that came with
                    // it stay for the next turn of the loop.
                    pending[i].erase(0, total);
                    (void)::send(fds[i].fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                }
            }
            // Runs from the back, so an erase does not shift entries still to be looked at, and
            // ends at index 1, so the listener stays at index 0.
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (fds[i].fd < 0) {
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            ::close(fds[i].fd);
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::string answer_;
    // Set by the destructor's thread and read by run(), hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards lastRequest_ alone; mutable so that the const getter can lock it.
    mutable std::mutex mutex_;
    std::string lastRequest_;
};

// Sends `request` and reads one whole HTTP answer (headers, then Content-Length bytes), `rounds` times on
// one connection.
std::vector<double> rawPingPong(int port, const std::string& request, int rounds)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    noDelay(fd);
    std::vector<double> us;
    std::string in;
    char buf[65536];
    // The first 100 exchanges warm up the connection and are not recorded, so exactly `rounds`
    // samples come back.
    for (int i = 0; i < rounds + 100; ++i) {
        auto t0 = Clock::now();
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        in.clear();
        // npos stands for "length not known yet". Once the headers are in, total becomes the size
        // of the whole answer, and reading goes on until that many bytes have arrived.
        std::size_t total = std::string::npos;
        while (total == std::string::npos || in.size() < total) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                std::fprintf(stderr, "raw ping-pong: connection lost\n");
                std::exit(1);
            }
            in.append(buf, static_cast<std::size_t>(n));
            std::size_t end = in.find("\r\n\r\n");
            if (total == std::string::npos && end != std::string::npos) {
                std::size_t cl = in.find("Content-Length: ");
                // A missing Content-Length gives npos, which is greater than any real offset, so
                // the comparison fails and the body counts as empty.
                total = end + 4 + (cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0);
            }
        }
        auto t1 = Clock::now();
        if (i >= 100)
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    ::close(fd);
    return us;
}

// Makes the answer in the shape the list readers are given here: each job has an id, a name and
// two column values, which matches the column count of 2 passed to them. Job 250 gets id 1250, "N"
// (250 % 7 is 5) and "Folder 2".
std::string jobListAnswer(int jobs)
{
    json list = json::array();
    for (int i = 0; i < jobs; ++i) {
        list.push_back({{"id", std::to_string(1000 + i)},
                        {"name", "Nightly export of the warehouse table " + std::to_string(i)},
                        {"values", {i % 7 == 0 ? "Y" : "N", "Folder " + std::to_string(i / 100)}}});
    }
    return json{{"code", 1}, {"jobs", list}}.dump();
}

// The empty assembly takes the pointer as an input and claims to touch memory, so the compiler
// must really compute the value. Without it the memchr, whose result is not used otherwise, could
// be dropped and the baseline would measure nothing.
void benchmarkKeep(const void* p)
{
    asm volatile("" : : "g"(p) : "memory");
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a copy, and needs at least one value. Nine rounds give the sorted entry 4, fifteen give
// entry 7.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Prints value / baseline, so 12 ms against 4 ms shows as 3.00x. A goal of zero means there is
// none, and that part of the line is left out.
void printRatio(const char* what, double value, double baseline, const char* unit, double goal)
{
    std::printf("  %-44s %9.2f %s   baseline %9.2f %s   %5.2fx", what, value, unit, baseline, unit, value / baseline);
    if (goal > 0)
        std::printf("   (goal <= %.0fx)", goal);
    std::printf("\n");
}

// Sets median against median and 99th percentile against 99th percentile. The maximum gets no
// ratio, as one stray sample decides it.
void printLatency(const char* what, const Stats& s, const Stats& floor, bool goal)
{
    std::printf("  %-44s median %7.1f us (%5.2fx)   p99 %7.1f us (%5.2fx)   max %7.1f us%s\n", what, s.median,
                s.median / floor.median, s.p99, s.p99 / floor.p99, s.max, goal ? "   (goal <= 3x)" : "");
}

// Several rounds of each of `runs`, in turns; every run appends its samples to its own list.
void inTurns(int rounds, std::vector<std::function<void(std::vector<double>&)>> runs,
             std::vector<std::vector<double>>& samples)
{
    // Drops earlier contents and gives each run its own list at the run's index; callers rely on
    // that index when they read the samples back.
    samples.assign(runs.size(), {});
    // One round of every variant before the next round, so a slow drift of the machine falls on
    // all of them alike. The order within a round is fixed, and retrieveJobs depends on it.
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < runs.size(); ++i)
            runs[i](samples[i]);
}

// Times the invoke and the conversion of its result; the arguments are built anew before the clock
// starts. A failed call ends the program, since the time of an error path would distort the
// figure.
void appendCalls(component::RemoteControl& rc, int calls, const std::string& id, std::vector<double>& us)
{
    for (int i = 0; i < calls; ++i) {
        remote::Args args{id, std::string("DESCRIPTION"), std::string()};
        auto t0 = Clock::now();
        auto code = remote::toInt32(rc.invoke("GetJobProperty", args));
        auto t1 = Clock::now();
        if (code != protocol::kSuccess) {
            std::fprintf(stderr, "GetJobProperty failed: %s\n", remote::asText(rc.property("LastError")).c_str());
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
}

void openSession(component::RemoteControl& rc, int port, const std::string& password)
{
    remote::Args open{
        std::string("bench"), password, std::string("Winsock"), std::string("127.0.0.1"), std::to_string(port),
        std::string(),        false};
    // Up to 100 tries, 100 ms apart, so roughly ten seconds besides the calls themselves: a
    // zarnexd that was spawned a moment ago may not be listening yet.
    for (int i = 0; i < 100; ++i) {
        if (remote::toInt32(rc.invoke("OpenSession", open)) == protocol::kSuccess)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "OpenSession failed: %s\n", remote::asText(rc.property("LastError")).c_str());
    std::exit(1);
}

// Lets the kernel choose a port, then closes the listener so that zarnexd can bind the number
// itself. It is used because zarnexd is given its port on the command line.
int freePort()
{
    int port = 0;
    int fd = listenLoopback(port);
    ::close(fd);
    return port;
}

// The pointer array borrows the strings of `argv` and ends with the null that execv needs. If
// execv fails, the child leaves through _exit with 127, which skips the exit handlers and stdio
// buffers it inherited; waitFor then reports 127.
pid_t spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> raw;
    for (const auto& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    return pid;
}

// Also reaps the child. Gives -1 when it was ended by a signal and so has no exit code.
int waitFor(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A real zarnexd in a data folder of its own, with a session open; the folder goes with it.
class RealServer {
public:
    // The steps build on each other: init sets up the data folder and leaves the password in its
    // file, the password is read, serve is started on a free port, and the session is opened. If
    // init fails, ok_ stays false and pid_ stays -1, and the destructor then just removes the
    // folder.
    explicit RealServer(const std::string& zarnexd)
    {
        char pattern[] = "/tmp/zarnex-bench-XXXXXX";
        // mkdtemp replaces the X's in the array itself, so the pattern must be a writable array
        // and not a string literal.
        dir_ = ::mkdtemp(pattern);
        const std::string data = (dir_ / "data").string(), passwordFile = (dir_ / "password").string();
        if (waitFor(spawn({zarnexd, "init", "--data", data, "--user", "bench", "--password-file", passwordFile})) !=
            0) {
            std::fprintf(stderr, "zarnexd init failed\n");
            return;
        }
        std::getline(std::ifstream(passwordFile), password_);
        port_ = freePort();
        pid_ = spawn(
            {zarnexd, "serve", "--data", data, "--listen", "127.0.0.1:" + std::to_string(port_), "--allow-root-jobs"});
        openSession(rc_, port_, password_);
        ok_ = true;
    }
    ~RealServer()
    {
        // The order matters: the session is closed while the server still runs, then the server is
        // told to stop, and the folder goes after waitFor has seen it end, so that no process is
        // still writing there.
        if (ok_) {
            remote::Args none;
            rc_.invoke("CloseSession", none);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitFor(pid_);
        }
        std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    const std::string& password() const { return password_; }
    component::RemoteControl& rc() { return rc_; }

    // Fills the server with `count` jobs in folders of 100; gives the first job's id.
    std::string fill(int count)
    {
        std::string first;
        remote::Args list{std::string(), false, std::string("DISABLED,FOLDER_NAME")};
        rc_.invoke("GetJobListEx", list);
        // Each record of the list ends with one line feed, so counting them gives the jobs already
        // there, and the loop below creates those missing from `count`.
        std::size_t have = 0;
        for (char c : remote::asText(list[0]))
            have += c == '\n';
        auto t0 = Clock::now();
        for (std::size_t i = have; i < static_cast<std::size_t>(count); ++i) {
            // Job 250, for example, is named "Bench job 250" and goes to "Folder 2".
            remote::Args create{"[Variables]\r\nNAME = Bench job " + std::to_string(i) + "\r\nFOLDER_NAME = Folder " +
                                std::to_string(i / 100) + "\r\nCOMMAND = true\r\n"};
            const std::int32_t id = remote::toInt32(rc_.invoke("CreateJob", create));
            // CreateJob gives the new job's id, or a negative number on failure. A list that is
            // too short would falsify the later figures, so the program ends.
            if (id < 0) {
                std::fprintf(stderr, "zarnexd: CreateJob failed after %zu jobs: %s\n", i,
                             remote::asText(rc_.property("LastError")).c_str());
                std::exit(1);
            }
            if (first.empty())
                first = std::to_string(id);
        }
        std::printf("(zarnexd on 127.0.0.1:%d: created %zu jobs in %.1f s)\n", port_, count - have,
                    std::chrono::duration<double>(Clock::now() - t0).count());
        return first;
    }

private:
    std::filesystem::path dir_;
    std::string password_;
    int port_ = 0;
    // Stays -1 until serve has been spawned; the destructor signals and waits for positive values
    // only.
    pid_t pid_ = -1;
    bool ok_ = false;
    component::RemoteControl rc_;
};

#ifdef ZARNEX_BENCH_TREE
// Built once, on the first call, and kept to the program's end, because the trees are handed a
// pointer to it. Picture 5 is made by overlaying pictures 3 and 4.
const jobs::ImageList& images()
{
    static const std::unique_ptr<jobs::ImageList> list = [] {
        auto l = std::make_unique<jobs::ImageList>();
        l->add(5, l->overlay(3, 4));
        return l;
    }();
    return *list;
}

// Builds a fresh, shown job tree from the list text; gives the milliseconds of the build alone.
double treeMs(const std::string& text)
{
    jobs::JobTree tree;
    tree.setImageList(&images());
    // Shown before the clock starts, so making and showing the widget is not counted, while the
    // build still works on a visible tree.
    tree.widget()->show();
    auto t0 = Clock::now();
    tree.applyJobList(text);
    const double ms = msSince(t0);
    if (tree.nodeCount() == 0)
        std::exit(1);
    return ms;
}

// Retrieve Jobs end to end: the component call and the tree, against the tree alone and split in parts; and
// the same just after a job of the list (`changed`) was changed, the first list the server reads anew.
void retrieveJobs(RealServer& server, const std::string& changed)
{
    constexpr int kRounds = 9;
    const std::string columns = "DISABLED,FOLDER_NAME";
    // The server's own answer, fetched as the component fetches it but not read.
    httplib::Client raw("127.0.0.1", server.port());
    raw.set_tcp_nodelay(true);
    raw.set_keep_alive(true);
    raw.set_read_timeout(60, 0);
    // A login apart from the component's, since the raw client needs a token of its own. If the
    // login fails the token is empty.
    const std::string token = [&] {
        auto res = raw.Post("/api/v1/sessions", json{{"user", "bench"}, {"password", server.password()}}.dump(),
                            "application/json");
        return res ? json::parse(res->body).value("token", std::string()) : std::string();
    }();
    const httplib::Headers headers{{"Authorization", "Bearer " + token}};
    std::string text;
    std::vector<std::vector<double>> samples;
    int changes = 0;
    // Times the component call and the tree build together; the tree is made and shown beforehand.
    // The call puts the list into args[0], and a copy is kept in `text` after the clock has
    // stopped, for the tree-alone run and the record count.
    auto retrieve = [&](std::vector<double>& ms) {
        jobs::JobTree tree;
        tree.setImageList(&images());
        tree.widget()->show();
        remote::Args args{std::string(), false, columns};
        auto t0 = Clock::now();
        if (remote::toInt32(server.rc().invoke("GetJobListEx", args)) != protocol::kSuccess)
            std::exit(1);
        tree.applyJobList(remote::asText(args[0]));
        ms.push_back(msSince(t0));
        text = remote::asText(args[0]);
    };
    // The order of the runs counts: retrieve comes first, so the tree-alone run beside it builds
    // from the list fetched in the same round. The short literal stands in just in case that list
    // is empty.
    inTurns(
        kRounds,
        {retrieve,
         [&](std::vector<double>& ms) { ms.push_back(treeMs(text.empty() ? std::string("1\tA\tN\tF\r\n") : text)); },
         [&](std::vector<double>& ms) {
             auto t0 = Clock::now();
             auto res = raw.Get("/api/v1/jobs?columns=DISABLED%2CFOLDER_NAME", headers);
             ms.push_back(msSince(t0));
             if (!res || res->status != 200)
                 std::exit(1);
             // Copied between the two timed spans, so the copy counts neither for the server nor
             // for the reading.
             std::string body = res->body;
             auto t1 = Clock::now();
             if (!component::readJobListAnswer(body, 2))
                 std::exit(1);
             ms.push_back(msSince(t1));
         },
         [&](std::vector<double>& ms) {
             // The counter makes the description different each time, so the job really changes in
             // every round. The change is made before retrieve starts its clock and is not part of
             // the figure.
             remote::Args set{changed, std::string("DESCRIPTION"), "changed " + std::to_string(++changes)};
             if (remote::toInt32(server.rc().invoke("SetJobProperty", set)) != protocol::kSuccess)
                 std::exit(1);
             retrieve(ms);
         }},
        samples);
    // The third run gave two figures per round, in turns.
    std::vector<double> serverMs, readMs;
    // Even entries are the server's answer, odd ones the reading: nine rounds leave 18 entries,
    // nine for each. Another push in that run would break this split.
    for (std::size_t i = 0; i < samples[2].size(); ++i)
        (i % 2 ? readMs : serverMs).push_back(samples[2][i]);
    std::size_t records = 0;
    for (char c : text)
        records += c == '\n';
    std::printf("\nRetrieve Jobs end to end from a real zarnexd: %zu records, list text %zu bytes, %d rounds\n",
                records, text.size(), kRounds);
    const double tree = median(samples[1]);
    printRatio("component call and job tree", median(samples[0]), tree, "ms", 3);
    std::printf("  split: server's answer over loopback %.2f ms, component's reading %.2f ms, tree %.2f ms\n",
                median(serverMs), median(readMs), tree);
    printRatio("the same, just after a job was changed", median(samples[3]), tree, "ms", 0);
}
#endif

} // namespace

int main(int argc, char** argv)
{
#ifdef ZARNEX_BENCH_TREE
    // Must come before the QApplication is made, as that is when Qt picks its platform plugin. A
    // display or plugin chosen by the user is respected.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#endif
    int calls = 3000;
    std::string zarnexd;
#ifdef ZARNEXD_PATH
    zarnexd = ZARNEXD_PATH;
#endif
    // Runs after the built-in path was set, so --zarnexd overrides it. Any other argument is read
    // as the call count; text that is no number gives 0, which is raised to 1.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--zarnexd" && i + 1 < argc)
            zarnexd = argv[++i];
        else
            calls = std::max(1, std::atoi(argv[i]));
    }
    std::unique_ptr<RealServer> real;
    std::string realId;
    if (!zarnexd.empty() && std::filesystem::exists(zarnexd)) {
        real = std::make_unique<RealServer>(zarnexd);
        // Dropping the object runs its destructor, which removes the folder; from here on a null
        // `real` means that the parts with a real server are left out.
        if (!real->ok())
            real.reset();
        else
            realId = real->fill(32767);
    }

    // 1. One component call, to each peer, against the raw ping-pong of the same bytes.
    httplib::Server server;
    server.set_tcp_nodelay(true);
    // httplib closes a keep-alive connection after 5 requests by default; zarnexd raises that too.
    server.set_keep_alive_max_count(1000000);
    auto handler = [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kAnswerBody, "application/json");
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Delete(".*", handler);
    // Bound before the thread starts, so the port is known here; the wait below makes sure the
    // server is running before a session is opened.
    int httpPort = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RawResponder responder;
    component::RemoteControl toRaw, toHttplib;
    openSession(toRaw, responder.port(), "bench");
    openSession(toHttplib, httpPort, "bench");
    {
        // These samples are thrown away. The calls bring connections and caches into a steady
        // state, and they leave a GetJobProperty request as the last one the responder recorded.
        std::vector<double> warm;
        appendCalls(toRaw, 200, "12", warm);
        appendCalls(toHttplib, 200, "12", warm);
        if (real)
            appendCalls(real->rc(), 200, realId, warm);
    }
    // Has to be read after the warm-up: right after openSession it would be the login request, and
    // the baseline would replay the wrong bytes.
    const std::string request = responder.lastRequest();
    constexpr int kRounds = 6;
    // 3,000 calls make 500 per round; 20 make 3 per round, 18 in all, which is why the report
    // prints perRound * kRounds. Fewer than 6 calls still give one per round.
    const int perRound = std::max(1, calls / kRounds);
    // The positions are used again for the report: samples[0] is the baseline, 1 the raw
    // responder, 2 the httplib server, and 3 zarnexd if it is there. A new run must go after
    // these.
    std::vector<std::function<void(std::vector<double>&)>> runs = {
        [&](std::vector<double>& us) {
            const auto pongs = rawPingPong(responder.port(), request, perRound);
            us.insert(us.end(), pongs.begin(), pongs.end());
        },
        [&](std::vector<double>& us) { appendCalls(toRaw, perRound, "12", us); },
        [&](std::vector<double>& us) { appendCalls(toHttplib, perRound, "12", us); },
    };
    if (real)
        runs.push_back([&](std::vector<double>& us) { appendCalls(real->rc(), perRound, realId, us); });
    std::vector<std::vector<double>> samples;
    inTurns(kRounds, runs, samples);
    // stop() makes listen_after_bind return; without it the join would wait for ever.
    server.stop();
    serving.join();

    const Stats floor = summarise(samples[0]);
    std::printf("One component call (GetJobProperty) over loopback, %d calls each (request %zu bytes), in %d rounds\n",
                perRound * kRounds, request.size(), kRounds);
    std::printf("  %-44s median %7.1f us           p99 %7.1f us           max %7.1f us\n",
                "baseline: raw TCP ping-pong, same bytes", floor.median, floor.p99, floor.max);
    printLatency("component -> raw responder (the client)", summarise(samples[1]), floor, false);
    printLatency("component -> in-process httplib server", summarise(samples[2]), floor, false);
    if (real)
        printLatency("component -> real zarnexd", summarise(samples[3]), floor, true);
    else
        std::printf("  (no zarnexd at hand: the real server's figure is left out; give --zarnexd PATH)\n");

    // 2. The job list text of 32,767 jobs.
    constexpr int kJobs = 32767;
    const std::string answerText = jobListAnswer(kJobs);
    std::size_t textSize = 0;
    inTurns(15,
            {[&](std::vector<double>& ms) {
                 // The JSON writer escapes control characters, so byte 1 does not occur in the
                 // text and memchr has to go through all of it.
                 auto t0 = Clock::now();
                 benchmarkKeep(std::memchr(answerText.data(), '\x01', answerText.size()));
                 ms.push_back(msSince(t0));
             },
             [&](std::vector<double>& ms) {
                 auto t0 = Clock::now();
                 auto text = component::buildJobListText(json::parse(answerText), 2);
                 ms.push_back(msSince(t0));
                 if (!text)
                     std::exit(1);
             },
             [&](std::vector<double>& ms) {
                 // Each round reads a fresh copy, made before the clock starts, so answerText
                 // stays the same for all rounds and the copying is not measured.
                 std::string body = answerText;
                 auto t0 = Clock::now();
                 auto text = component::readJobListAnswer(body, 2);
                 ms.push_back(msSince(t0));
                 if (!text)
                     std::exit(1);
                 textSize = text->size();
             }},
            samples);
    std::printf("\nJob list text of %d jobs from their JSON answer (%zu bytes, text %zu bytes), 15 rounds\n", kJobs,
                answerText.size(), textSize);
    std::printf("  %-44s %9.2f ms\n", "baseline: memchr scan of the answer", median(samples[0]));
    printRatio("full way: parse the document, then build", median(samples[1]), median(samples[0]), "ms", 0);
    printRatio("one pass over the bytes", median(samples[2]), median(samples[0]), "ms", 0);

#ifdef ZARNEX_BENCH_TREE
    if (real)
        retrieveJobs(*real, realId);
#endif
    if (!real)
        std::printf("\n(no zarnexd at hand: Retrieve Jobs from a real server is left out; give --zarnexd PATH)\n");
    return 0;
}
