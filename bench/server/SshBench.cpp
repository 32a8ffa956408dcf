// Run starts over SSH to one host, with the engine's kept connections, from 16 clients at once, printed beside
// OpenSSH's own client running `ssh host true` in a loop (a connection per run) in the same run. The host is
// a real sshd on loopback, started as the tests start theirs (goal: >= 100 runs a second).
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "BenchSupport.h"
#include "server/run/ssh/SshEngine.h"
#include "tests/server/SshdFixture.h"

namespace {
using namespace std::chrono_literals;
constexpr int kClients = 16;

// Runs of `true` through the engine, by `clients` threads for `span`.
double engineRate(zarnexd::SshEngine& engine, const std::string& host, int clients, std::chrono::seconds span,
                  std::atomic<int>& failed)
{
    std::atomic<long> runs{0};
    const auto t0 = bench::Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            zarnexd::SshOrder o;
            o.run.command = "true";
            o.host = host;
            o.account = zarnexd::test::currentUser();
            while (bench::Clock::now() - t0 < span) {
                auto h = engine.startOrder(o);
                if (!h || (*h)->follow({}).status != zarnexd::RunStatus::Succeeded) {
                    if (failed++ == 0 && !h)
                        std::printf("first failure: %s\n", h.error().message.c_str());
                    continue;
                }
                ++runs;
            }
        });
    for (auto& t : threads)
        t.join();
    return static_cast<double>(runs) / bench::secondsSince(t0);
}

// `ssh host true`, each a process of OpenSSH's client making its own connection, by `clients` loops.
double clientRate(const std::vector<std::string>& argv, int clients, std::chrono::seconds span)
{
    std::atomic<long> runs{0};
    const auto t0 = bench::Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            while (bench::Clock::now() - t0 < span) {
                pid_t pid = ::fork();
                if (pid == 0) {
                    ::execv(args[0], args.data());
                    ::_exit(127);
                }
                int status = 0;
                ::waitpid(pid, &status, 0);
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    ++runs;
            }
        });
    for (auto& t : threads)
        t.join();
    return static_cast<double>(runs) / bench::secondsSince(t0);
}
} // namespace

int main()
{
    auto keys = zarnexd::test::SshKeys::make();
    if (!keys) {
        std::printf("cannot make keys: %s\n", keys.error().message.c_str());
        return 1;
    }
    auto sshd = zarnexd::test::Sshd::start(**keys);
    if (!sshd) {
        std::printf("cannot start sshd: %s\n", sshd.error().message.c_str());
        return 1;
    }
    const std::string known = (*keys)->knownHosts("known_hosts", (*sshd)->knownHostsLine());
    zarnexd::SshSettings s;
    s.keyFile = (*keys)->userKey();
    s.knownHostsFile = known;
    s.maxConnectionsPerHost = kClients;
    zarnexd::SshEngine engine(s);
    const std::string host = (*sshd)->address();
    std::atomic<int> failed{0};
    engineRate(engine, host, kClients, 1s, failed); // the connections are made and kept
    const std::vector<std::string> ssh = {"/usr/bin/ssh",
                                          "-q",
                                          "-i",
                                          (*keys)->userKey(),
                                          "-o",
                                          "BatchMode=yes",
                                          "-o",
                                          "IdentitiesOnly=yes",
                                          "-o",
                                          "UserKnownHostsFile=" + known,
                                          "-o",
                                          "StrictHostKeyChecking=yes",
                                          "-F",
                                          "/dev/null",
                                          "-p",
                                          std::to_string((*sshd)->port()),
                                          zarnexd::test::currentUser() + "@127.0.0.1",
                                          "true"};
    std::printf("run starts over SSH to one host (sshd on loopback), %d clients (goal: >= 100 /s)\n", kClients);
    for (int round = 0; round < 3; ++round) {
        double ours = engineRate(engine, host, kClients, 3s, failed);
        double loop1 = clientRate(ssh, 1, 3s);
        double loop16 = clientRate(ssh, kClients, 3s);
        bench::print("engine, kept connections, 16 clients", ours, "`ssh host true` loop, 1 client", loop1, "runs/s");
        bench::print("engine, kept connections, 16 clients", ours, "`ssh host true` loops, 16 clients", loop16,
                     "runs/s");
    }
    if (failed)
        std::printf("%d runs failed\n", failed.load());
    return failed ? 1 : 0;
}
