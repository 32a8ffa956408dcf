/*
 * Starts child programs with posix_spawn and descriptors arranged by file actions. One path feeds
 * the child its input through a pipe, collects its merged standard output and error through a
 * second pipe, then waits for it and turns its wait status into an exit code. The other path
 * points the child at a descriptor of the caller and returns the pid at once, so the caller has to
 * wait for that child.
 */
#include "tests/support/Program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace testsupport {
namespace {

// Pointers into `strings`, ended by a null one, as exec wants them.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    // The pointers stay valid only while `strings` lives and isn't changed.
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Spawns with the given file actions; the pid or -1.
pid_t spawnWith(const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions,
                const std::optional<std::vector<std::string>>& environment)
{
    // Copies, because posix_spawn takes pointers to non-const characters.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment.value_or(std::vector<std::string>{});
    std::vector<char*> a = pointers(args);
    std::vector<char*> e = pointers(env);
    pid_t pid = -1;
    // a[0] is used as a path, with no search in PATH. A set but empty `environment` gives the
    // child no variables at all, while an unset one passes on `environ`.
    if (args.empty() || posix_spawn(&pid, a[0], &actions, nullptr, a.data(), environment ? e.data() : environ) != 0)
        return -1;
    return pid;
}

int exitStatusOf(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; an end by SIGKILL gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::optional<std::vector<std::string>>& environment)
{
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return {-1, "no pipe"};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {-1, "no pipe"};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // Comes after the dup2 actions, which still need the pipe ends as their sources.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const pid_t pid = spawnWith(argv, actions, environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return {-1, "cannot start " + (argv.empty() ? std::string("nothing") : argv[0])};
    }
    // The input is small (a password, a definition): it fits the pipe, so writing it first cannot block.
    for (std::size_t done = 0; done < input.size();) {
        const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    ProgramResult result;
    char buffer[4096];
    // A read of 0 means that no process holds the write end any more. This works only because the
    // parent closed its own copy of out[1] above.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Waits only after the output was drained: a child blocked on a full pipe would never end.
    result.exitCode = exitStatusOf(pid);
    return result;
}

pid_t spawnProgram(const std::vector<std::string>& argv, int outputFd,
                   const std::optional<std::vector<std::string>>& environment)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const pid_t pid = spawnWith(argv, actions, environment);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace testsupport
