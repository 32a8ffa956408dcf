// zarnexd_startup_bench [jobs...]: time from exec to "listening" and peak memory of the real zarnexd over a
// store of 100,000 and 1,000,000 unscheduled jobs, against the same binary over an empty store; then the
// same numbers of scheduled (daily) jobs: time to listening, the CPU of the first tick, and the memory
// once it is done, beside the unscheduled store of the same size.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "server/store/sqlite/SqliteStore.h"

// Fills a data folder through the store class, then starts the server binary over it and times it
// up to its first line of output. measure prepares the folder once and calls startServer on it
// three times; main measures zero jobs first, so every size is printed beside the same empty
// baseline. The store object is closed before the first start, and each server is killed and
// reaped before the next, so the database has one user at a time.
extern char** environ;

namespace {
// The server to start: ZARNEXD_UNDER_TEST when set (another build, for runs in turns), else the one built here.
const char* binary()
{
    const char* other = std::getenv("ZARNEXD_UNDER_TEST");
    return other && *other ? other : ZARNEXD_BINARY;
}

struct Start {
    double seconds = 0;
    double peakMb = 0;
    double tickCpu = 0;   // CPU seconds from the listening line until the server is idle (its first tick)
    double settledMb = 0; // resident memory once idle
};

// Runs args[0] with input on its standard input and waits for it to end. The exit code is -1 if
// the pipe fails or the program does not exit normally; the string is empty in every case.
std::pair<int, std::string> runTool(std::vector<std::string> args, const std::string& input)
{
    int in[2];
    if (::pipe(in) != 0)
        return {-1, {}};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
    ::close(in[1]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, {}};
}

double statusMb(pid_t pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(std::string(key).size())) / 1024.0;
    return 0;
}

double peakMb(pid_t pid)
{
    return statusMb(pid, "VmHWM:");
}

// CPU seconds of a process so far, every thread.
double cpuOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits until the process has used no CPU for a second (at most a minute); its CPU from `since` on.
double settle(pid_t pid, double since)
{
    double last = cpuOf(pid);
    for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const double now = cpuOf(pid);
        if (now - last < 0.02)
            return now - since;
        last = now;
    }
    return last - since;
}

Start startServer(const std::string& data)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{binary(), "--data", data, "--port", "0", "--allow-root-jobs"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    auto t0 = bench::Clock::now();
    posix_spawn(&pid, binary(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    while (text.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            break;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    Start s;
    s.seconds = bench::secondsSince(t0);
    const double atListening = cpuOf(pid);
    s.tickCpu = settle(pid, atListening);
    s.settledMb = statusMb(pid, "VmRSS:");
    s.peakMb = peakMb(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    if (text.rfind("listening", 0) != 0)
        std::printf("the server did not start: %s\n", text.c_str());
    return s;
}

// A daily start time of job `i`: every minute of the day but the hour from now on, so none is due while the
// bench runs.
std::string startTime(int i)
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    const int minute = (tm.tm_hour * 60 + tm.tm_min + 60 + i % (24 * 60 - 60)) % (24 * 60);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", minute / 60, minute % 60);
    return buf;
}

// A data folder with a user and `jobs` jobs (daily ones when `scheduled`); the median of three starts, and
// the spread of their times in `spread`.
Start measure(int jobs, bool scheduled = false, double* spread = nullptr)
{
    bench::Scratch dir;
    runTool({binary(), "user", "add", "bench", "--data", dir.path()}, "bench-password\n");
    {
        zarnexd::SqliteStore store(dir.file("jobs.db"));
        std::vector<zarnexd::Properties> batch;
        for (int i = 0; i < jobs; ++i) {
            batch.push_back({{"NAME", bench::numbered("job ", i)},
                             {"COMMAND", bench::numbered("echo ", i)},
                             {"FOLDER_NAME", bench::numbered("folder ", i % 100)}});
            if (scheduled) {
                batch.back()["SCHEDULE_TYPE"] = "D";
                batch.back()["START_TIME"] = startTime(i);
            }
            if (batch.size() == 50000 || i + 1 == jobs) {
                store.createJobs(batch);
                batch.clear();
            }
        }
    }
    std::vector<Start> all;
    for (int i = 0; i < 3; ++i)
        all.push_back(startServer(dir.path()));
    std::sort(all.begin(), all.end(), [](const Start& a, const Start& b) { return a.seconds < b.seconds; });
    if (spread)
        *spread = all.back().seconds - all.front().seconds;
    return all[1];
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {100000, 1000000};
    Start empty = measure(0);
    std::printf("start-up of zarnexd to its listening line, none scheduled (goals: 100,000 jobs <= 0.3 s and "
                "<= 60 MB; 1,000,000 jobs <= 2 s)\n");
    for (int n : sizes) {
        Start s = measure(n);
        std::string what = std::to_string(n) + " jobs: start-up";
        bench::print((what + " (s)").c_str(), s.seconds, "empty store", empty.seconds, "s");
        bench::print((what + " peak RSS (MB)").c_str(), s.peakMb, "empty store", empty.peakMb, "MB");
    }
    std::printf("\nstart-up with every job scheduled (daily), the median of three starts and the spread of their "
                "times, beside as many unscheduled jobs (goals: 100,000 <= 0.3 s and <= 60 MB; 1,000,000 <= 2 s "
                "and <= 300 MB, first tick <= 1 s of CPU)\n");
    for (int n : sizes) {
        double spread = 0, plainSpread = 0;
        Start plain = measure(n, false, &plainSpread);
        Start s = measure(n, true, &spread);
        std::string what = std::to_string(n) + " scheduled:";
        std::string base = std::to_string(n) + " unscheduled";
        bench::print((what + " start-up (s)").c_str(), s.seconds, base.c_str(), plain.seconds, "s");
        std::printf("    spread of the three starts: %.3f s (unscheduled %.3f s)\n", spread, plainSpread);
        bench::print((what + " first tick CPU (s)").c_str(), s.tickCpu, base.c_str(), plain.tickCpu, "s");
        bench::print((what + " RSS after it (MB)").c_str(), s.settledMb, base.c_str(), plain.settledMb, "MB");
        bench::print((what + " peak RSS (MB)").c_str(), s.peakMb, base.c_str(), plain.peakMb, "MB");
    }
    return 0;
}
