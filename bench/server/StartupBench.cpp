// zarnexd_startup_bench [jobs...]: time from exec to "listening" and peak memory of the real zarnexd over a
// store of 100,000 and 1,000,000 unscheduled jobs, against the same binary over an empty store.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "server/store/sqlite/SqliteStore.h"

extern char** environ;

namespace {
struct Start {
    double seconds = 0;
    double peakMb = 0;
};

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

double peakMb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

Start startServer(const std::string& data)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{ZARNEXD_BINARY, "--data", data, "--port", "0", "--allow-root-jobs"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    auto t0 = bench::Clock::now();
    posix_spawn(&pid, ZARNEXD_BINARY, &fa, nullptr, argv.data(), environ);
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
    s.peakMb = peakMb(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    if (text.rfind("listening", 0) != 0)
        std::printf("the server did not start: %s\n", text.c_str());
    return s;
}

// A data folder with a user and `jobs` unscheduled jobs; the best of three starts.
Start measure(int jobs)
{
    bench::Scratch dir;
    runTool({ZARNEXD_BINARY, "user", "add", "bench", "--data", dir.path()}, "bench-password\n");
    {
        zarnexd::SqliteStore store(dir.file("jobs.db"));
        std::vector<zarnexd::Properties> batch;
        for (int i = 0; i < jobs; ++i) {
            batch.push_back({{"NAME", bench::numbered("job ", i)},
                             {"COMMAND", bench::numbered("echo ", i)},
                             {"FOLDER_NAME", bench::numbered("folder ", i % 100)}});
            if (batch.size() == 50000 || i + 1 == jobs) {
                store.createJobs(batch);
                batch.clear();
            }
        }
    }
    Start best{1e9, 0};
    for (int i = 0; i < 3; ++i) {
        Start s = startServer(dir.path());
        if (s.seconds < best.seconds)
            best = s;
    }
    return best;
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
    return 0;
}
