/*
 * Runs one zarnexd server at a time as a child process and follows it through its log file. A
 * start spawns the binary with port 0 and polls the log until the line naming the chosen port
 * appears, the process ends or the time limit passes. The pid and the port are the state the
 * methods share: a positive pid means a child not yet reaped, and the port is nonzero only between
 * a successful start and the next stop or kill. Restarts reuse the data folder and append to the
 * same log.
 */
#include "tests/support/ZarnexdProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListening = "listening on 127.0.0.1:";
// The log printed for a failed test: its end, where the cause usually is.
constexpr std::size_t kPrintedLog = 16 * 1024;

// Gives the text from `offset` to the end, or an empty string when the file can't be opened.
std::string readFrom(const std::string& path, std::size_t offset)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t sizeOf(const std::string& path)
{
    // Opened at its end, so the read position is the size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

// The port of a whole "listening on 127.0.0.1:PORT" line in `text`; 0 while there is none.
int listeningPort(const std::string& text)
{
    const auto at = text.find(kListening);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos)
        return 0;
    return std::atoi(text.c_str() + at + std::char_traits<char>::length(kListening));
}

// The status waitpid reports for `pid` once it ended, or nothing while it runs.
std::optional<int> endedStatus(pid_t pid, bool block)
{
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    // An error other than EINTR also counts as ended, with status 0, so that no caller keeps
    // polling a pid it can't wait for. Once this returns a status the child is reaped, and callers
    // reset pid_ so that the number isn't signalled again.
    if (r == pid || r < 0)
        return status;
    return std::nullopt;
}

} // namespace

const char* zarnexdBinary()
{
    return ZARNEXD_BINARY;
}

ProgramResult runZarnexd(const std::vector<std::string>& args, const std::string& input,
                         const std::optional<std::vector<std::string>>& environment)
{
    std::vector<std::string> argv{zarnexdBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, input, environment);
}

ZarnexdProcess::ZarnexdProcess(ZarnexdOptions options) : options_(std::move(options)), data_(options_.data)
{
    // With no folder given, the temporary one lives in ownData_ and so lasts as long as this
    // object, across restarts.
    if (data_.empty())
        data_ = ownData_.emplace("zarnexd-data").path();
    logFile_ = logFolder_.file("zarnexd.log");
}

ZarnexdProcess::~ZarnexdProcess()
{
    // The server is stopped first, so the printed log includes what it wrote while shutting down;
    // logFolder_ still exists here because members go after this body.
    stop(5s);
    printLogWhenTheTestFailed();
}

bool ZarnexdProcess::addUser(const std::string& name, const std::string& password, const std::string& role)
{
    std::vector<std::string> argv{options_.binary, "user", "add", name, "--role", role, "--data", data_};
    argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end()); // the server's store
    // The newline ends the password on standard input, which keeps it out of the argument list.
    ProgramResult r = runProgram(argv, password + "\n", options_.environment);
    if (r.exitCode != 0)
        error_ = "zarnexd user add " + name + " exited with " + std::to_string(r.exitCode) + ": " + r.output;
    return r.exitCode == 0;
}

bool ZarnexdProcess::start()
{
    if (running()) {
        error_ = "zarnexd is running already";
        return false;
    }
    // Appending keeps the output of earlier starts in the file.
    const int logFd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) {
        error_ = "cannot open " + logFile_;
        return false;
    }
    // Taken before the spawn, so that the listening line of an earlier start isn't found again. If
    // the log holds 900 bytes, this start is searched from byte 900 on.
    const std::size_t logFrom = sizeOf(logFile_);
    // Port 0 lets the system pick a free port, which is why the real one has to be read from the
    // log.
    std::vector<std::string> argv{options_.binary, "--data", data_, "--listen", "127.0.0.1:0", "--allow-root-jobs"};
    argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
    pid_ = spawnProgram(argv, logFd, options_.environment);
    ::close(logFd);
    if (pid_ < 0) {
        error_ = "cannot start " + options_.binary;
        return false;
    }
    return waitUntilListening(logFrom);
}

// Reads the log until this start's listening line; the server's end or the limit first is a failure.
bool ZarnexdProcess::waitUntilListening(std::size_t logFrom)
{
    // The log is looked at before the process status and the clock, so a listening line already
    // written wins over a limit that has just passed.
    for (auto until = std::chrono::steady_clock::now() + options_.startLimit;;) {
        const std::string text = readFrom(logFile_, logFrom);
        if (const int port = listeningPort(text)) {
            port_ = port;
            return true;
        }
        if (auto status = endedStatus(pid_, false)) {
            pid_ = -1;
            error_ = "zarnexd ended before it listened (status " + std::to_string(*status) + "):\n" + text;
            return false;
        }
        if (std::chrono::steady_clock::now() >= until) {
            // Leaves no half-started server behind: pid_ is -1 again and start() can be called
            // anew.
            kill9();
            error_ = "zarnexd did not listen within " + std::to_string(options_.startLimit.count()) + " s:\n" + text;
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

int ZarnexdProcess::stop(std::chrono::milliseconds grace)
{
    if (!running())
        return 0;
    // Cleared before the signal, so other threads stop seeing the port before the server begins to
    // go down.
    port_ = 0;
    ::kill(pid_, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + grace;;) {
        if (auto status = endedStatus(pid_, false)) {
            pid_ = -1;
            return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        }
        // Checked after the status, so even a grace of 0 looks once for the end.
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(10ms);
    }
    kill9();
    return -1;
}

void ZarnexdProcess::kill9()
{
    if (!running())
        return;
    port_ = 0;
    ::kill(pid_, SIGKILL);
    // Blocks until the child is reaped, so a following start() doesn't meet the old process.
    endedStatus(pid_, true);
    pid_ = -1;
}

std::string ZarnexdProcess::url() const
{
    return "http://127.0.0.1:" + std::to_string(port());
}

std::string ZarnexdProcess::log() const
{
    return readFrom(logFile_, 0);
}

void ZarnexdProcess::printLogWhenTheTestFailed() const
{
    if (!::testing::Test::HasFailure())
        return;
    const std::size_t size = sizeOf(logFile_);
    // A log of 20000 bytes is printed from byte 3616, one of up to 16384 bytes whole.
    const std::size_t from = size > kPrintedLog ? size - kPrintedLog : 0;
    std::cerr << "---- zarnexd on " << data_ << (from ? ", the end of its log" : ", its log") << " ----\n"
              << readFrom(logFile_, from) << "---- end of the log ----" << std::endl;
}

} // namespace testsupport
