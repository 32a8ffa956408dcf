#include "tests/e2e/ServerProcess.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace e2e {
namespace {

// Spawns argv with the given pipe ends as stdin/stdout; returns the pid or -1.
pid_t spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

ServerProcess::ServerProcess(std::string binary) : binary_(std::move(binary)) {}

ServerProcess::~ServerProcess()
{
    stop(); // before its data folder goes
}

bool ServerProcess::addUser(const std::string& name, const std::string& password, const std::string& role)
{
    int in[2];
    if (pipe(in) != 0)
        return false;
    pid_t pid = spawn({binary_, "user", "add", name, "--role", role, "--data", data_.path()}, in[0], -1);
    close(in[0]);
    if (pid < 0) {
        close(in[1]);
        return false;
    }
    const std::string line = password + "\n";
    [[maybe_unused]] ssize_t n = write(in[1], line.data(), line.size());
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ServerProcess::start()
{
    int out[2];
    if (pipe(out) != 0)
        return false;
    pid_ = spawn({binary_, "--data", data_.path(), "--listen", "127.0.0.1:0", "--allow-root-jobs"}, -1, out[1]);
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return false;
    }
    // Read stdout until the line "listening on 127.0.0.1:PORT" (at most 20 s).
    std::string seen;
    const std::string marker = "listening on 127.0.0.1:";
    for (int waited = 0; waited < 200 && port_ == 0; ++waited) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, std::size_t(n));
        if (auto at = seen.find(marker); at != std::string::npos && seen.find('\n', at) != std::string::npos)
            port_ = std::atoi(seen.c_str() + at + marker.size());
    }
    close(out[0]);
    return port_ > 0;
}

void ServerProcess::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            port_ = 0;
            return;
        }
        usleep(100 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    port_ = 0;
}

} // namespace e2e
