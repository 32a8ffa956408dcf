#pragma once
// What the server benchmarks share: a scratch folder, a server over it, and one way to print a figure
// beside its baseline from the same run.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/run/local/Process.h"
#include "server/Server.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// "figure  value unit | baseline  value unit | ratio"; `higherIsBetter` says which way the ratio reads.
inline void print(const char* figure, double value, const char* baselineName, double baseline, const char* unit)
{
    std::printf("%-44s %12.2f %-6s | %-40s %12.2f %-6s | ratio %.3f\n", figure, value, unit, baselineName, baseline,
                unit, baseline != 0 ? value / baseline : 0.0);
    std::fflush(stdout);
}

// `prefix` followed by `n`, built without a temporary concatenation (GCC 12's -Wrestrict misfires on those).
inline std::string numbered(const char* prefix, long n)
{
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

class Scratch {
public:
    Scratch()
    {
        std::string t = (std::filesystem::temp_directory_path() / "zarnexd-bench-XXXXXX").string();
        path_ = ::mkdtemp(t.data());
    }
    ~Scratch() { std::filesystem::remove_all(path_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline zarnexd::ServerConfig config(const Scratch& dir, const schedule::TimeSource* clock = nullptr)
{
    zarnexd::setSupervisorPath(ZARNEXD_SUPERVISE);
    zarnexd::ServerConfig c;
    c.store = dir.file("jobs.db");
    c.usersFile = dir.file("users");
    c.sessionIdle = std::chrono::seconds(3600);
    c.runTag = "bench-" + std::to_string(::getpid());
    c.runner.allowRootJobs = true;
    c.runner.maxWaitingCommands = 64;
    c.clock = clock;
    return c;
}

// CPU seconds of this process, every thread.
inline double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace bench
