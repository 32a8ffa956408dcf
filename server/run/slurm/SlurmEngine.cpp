/*
 * Runs commands as Slurm batch jobs by calling Slurm's own command-line tools and reading the file
 * the job writes its output to. start() turns a run into a request, submit() prepares the output
 * file, writes a batch script and hands it to sbatch, and the job id that comes back goes into a
 * SlurmRun handle. Its next() then joins two sources: new bytes from readOutput() and the job's
 * state from poll(), which asks scontrol first and sacct once the controller has forgotten the
 * job. runEndOf() turns a final state into the run's result. The job id and the output path, which
 * is derived from the run's id, are what resume() needs to follow a job again. A handle keeps a
 * reference to its engine, so the engine must outlive it.
 */
#include "server/run/slurm/SlurmEngine.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <thread>

#include "server/core/Text.h"
#include "server/core/Tool.h"

namespace zarnexd {
namespace {
using namespace protocol;
using SteadyClock = std::chrono::steady_clock;

// Without a newline find() gives npos and the whole string is taken. Trailing carriage returns and
// spaces go, leading ones stay.
std::string firstLine(const std::string& s)
{
    std::string t = s.substr(0, s.find('\n'));
    while (!t.empty() && (t.back() == '\r' || t.back() == ' '))
        t.pop_back();
    return t;
}

using text::trimmed;

// Digits only, so an id placed on a Slurm command line cannot be read as an option, and forms such
// as "12_3" are refused. poll(), cancel() and resume() make the same check that submit() makes on
// sbatch's answer.
bool isJobId(const std::string& id)
{
    if (id.empty() || id.size() > 20)
        return false;
    // unsigned char matters: std::isdigit is undefined for the negative values a plain char can
    // hold.
    for (unsigned char ch : id)
        if (!std::isdigit(ch))
            return false;
    return true;
}

// Works on bytes, not characters: "my job#1" becomes "my_job_1", and a two-byte UTF-8 letter
// normally becomes two underscores. The name is cut to 100 bytes first, and an empty one gets a
// fixed name so that --job-name is not left without a value.
std::string safeJobName(const std::string& name)
{
    std::string out;
    for (unsigned char ch : name.substr(0, 100))
        out.push_back(std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' ? static_cast<char>(ch) : '_');
    return out.empty() ? "zarnex" : out;
}

// The value of " KEY=" in a `scontrol -o` line, up to the next space.
std::optional<std::string> field(const std::string& line, const std::string& key)
{
    std::string marker = key + "=";
    // The key has to start the line or follow a space, so asking for "State" does not match inside
    // "JobState=". In "JobId=12 JobState=RUNNING" the key JobState is found at 8, the space before
    // it, and its value starts at 8 + 9 + 1 = 18.
    std::size_t at = line.rfind(marker, 0) == 0 ? 0 : line.find(" " + marker);
    if (at == std::string::npos)
        return std::nullopt;
    at += at == 0 ? marker.size() : marker.size() + 1;
    // For the last field find() returns npos; the count is then huge and substr() stops at the end
    // of the line.
    return line.substr(at, line.find(' ', at) - at);
}

// "3:0" (exit code 3) or "0:9" (signal 9).
void setExit(SlurmState& s, const std::string& exitCode)
{
    // Text without a colon leaves both values as they were, so the exit code stays unset instead
    // of becoming 0.
    std::size_t colon = exitCode.find(':');
    if (colon == std::string::npos)
        return;
    int code = std::atoi(exitCode.substr(0, colon).c_str());
    int signal = std::atoi(exitCode.substr(colon + 1).c_str());
    // A signal wins and leaves the exit code unset: "0:9" must not be seen later as exit code 0,
    // which would read as success.
    if (signal != 0)
        s.signal = signal;
    else
        s.exitCode = code;
}

// `s` in single quotes for /bin/sh, each quote in it written as '\\''.
std::string shellQuoted(const std::string& s)
{
    // For example, it's becomes 'it'\''s': the quote is closed, an escaped one added, and the
    // quote opened again.
    std::string out = "'";
    for (char ch : s)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

std::string commandError(const std::string& what, const ToolOutput& r)
{
    // Falls back to standard output when the tool wrote nothing to standard error. Of a long
    // message the last 2000 bytes are kept.
    std::string err = trimmed(r.err.empty() ? r.out : r.err);
    if (err.size() > 2000)
        err = "..." + err.substr(err.size() - 2000);
    return what + " failed (exit code " + std::to_string(r.exitCode) + ")" + (err.empty() ? "" : ": " + err);
}

constexpr std::size_t kMaxKept = kMaxRunOutput;

// Follows one job by reading its output file and polling its state, both from within next(); it
// has no thread of its own. Bytes go into two buffers: unsent_ holds what the next answer will
// deliver, kept_ the tail that output() returns.
class SlurmRun : public PolledRunHandle {
public:
    SlurmRun(SlurmEngine& engine, std::string jobId, std::string path,
             std::optional<std::chrono::milliseconds> timeLimit)
        : PolledRunHandle(timeLimit), engine_(engine), jobId_(std::move(jobId)), path_(std::move(path))
    {
    }

    std::string externalId() const override { return jobId_; }

    // Returns as soon as there is output, the job has ended or a poll fails, and otherwise when
    // the wait is over. Each pass reads the file before it looks at the clock, so even a wait of
    // zero picks up what is there.
    Result<RunProgress> next(std::chrono::milliseconds wait) override
    {
        const auto deadline = SteadyClock::now() + wait;
        for (;;) {
            readMore();
            const auto now = SteadyClock::now();
            if (now >= nextPoll_) {
                auto st = engine_.poll(jobId_);
                // Set after the poll returns and before its error is looked at, so a slow or
                // failing Slurm command is also followed by a full interval before the next one.
                nextPoll_ = SteadyClock::now() + engine_.settings().pollInterval;
                if (!st)
                    return st.error(); // what was read waits in unsent_ for the next answer
                if (st->ended()) {
                    readMore(); // the job's output file is complete once Slurm says it has ended
                    RunProgress p{RunPhase::Ended, std::move(unsent_), runEndOf(*st)};
                    // A moved-from string is valid but its content is unspecified; clear() makes
                    // sure the same text is not delivered twice.
                    unsent_.clear();
                    return p;
                }
                if (st->kind == SlurmState::Kind::Running)
                    phase_ = RunPhase::Running;
            }
            if (!unsent_.empty() || now >= deadline) {
                RunProgress p{phase_, std::move(unsent_), std::nullopt};
                unsent_.clear();
                return p;
            }
            // Sleeps until the nearest of three moments: the deadline, the next poll, or 100 ms
            // from now for another look at the file. With 250 ms left and a poll due in 40 ms the
            // nap is 40 ms.
            auto nap = std::min({std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll_ - now),
                                 std::chrono::milliseconds(100)});
            // The cast cuts a remainder under a millisecond to 0; at least 1 ms keeps the loop
            // from spinning.
            std::this_thread::sleep_for(std::max(nap, std::chrono::milliseconds(1)));
        }
    }

    Status cancel() override { return engine_.cancel(jobId_); }

    void forget() override { ::unlink(path_.c_str()); }

    KeptOutput output() const override
    {
        // kept_ may hold up to twice the limit between trims, so the copy is cut to the limit here
        // and the bytes cut are added to its dropped count. The members stay untouched, and
        // calling this again gives the same answer.
        KeptOutput k{kept_, dropped_};
        if (k.text.size() > kMaxKept) {
            k.dropped += k.text.size() - kMaxKept;
            k.text.erase(0, k.text.size() - kMaxKept);
        }
        return k;
    }

private:
    void readMore()
    {
        auto chunk = SlurmEngine::readOutput(path_, offset_);
        if (!chunk)
            return; // an unreadable file is read again on the next call
        // Moves past skipped bytes as well as those returned, so a later read does not meet them
        // again.
        offset_ = chunk->nextOffset;
        dropped_ += chunk->dropped;
        if (!chunk->text.empty())
            phase_ = RunPhase::Running; // output comes only from a job that runs, whatever the last poll said
        unsent_ += chunk->text;
        if (unsent_.size() > kMaxKept)
            unsent_.erase(0, unsent_.size() - kMaxKept);
        kept_ += chunk->text;
        // Trimmed only at double the limit: erasing from the front moves all that remains, and
        // doing so for each small chunk would copy the whole buffer every time. This way at least
        // another kMaxKept bytes arrive between two trims.
        if (kept_.size() > 2 * kMaxKept) {
            dropped_ += kept_.size() - kMaxKept;
            kept_.erase(0, kept_.size() - kMaxKept);
        }
    }

    SlurmEngine& engine_;
    const std::string jobId_;
    const std::string path_;
    std::uint64_t offset_ = 0;
    std::uint64_t dropped_ = 0;
    std::string kept_;
    std::string unsent_;
    // Goes from Queued to Running and not back, even if a later poll says the job is pending. A
    // resumed handle also starts as Queued, until its first read or poll shows otherwise.
    RunPhase phase_ = RunPhase::Queued;
    // Already due at construction, so the first next() polls at once.
    SteadyClock::time_point nextPoll_ = SteadyClock::now();
};
} // namespace

// Sorts Slurm's state names into the few kinds the server tells apart. COMPLETING counts as
// running, since the job is not over yet and its output may still grow. A name not listed becomes
// Unknown instead of being guessed at.
SlurmState::Kind slurmStateKind(const std::string& name)
{
    using K = SlurmState::Kind;
    // Only the first word counts, so this example is looked up as "CANCELLED".
    const std::string n = name.substr(0, name.find(' ')); // "CANCELLED by 0"
    for (const char* s : {"PENDING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED", "RESV_DEL_HOLD"})
        if (n == s)
            return K::Pending;
    for (const char* s :
         {"RUNNING", "CONFIGURING", "COMPLETING", "SUSPENDED", "RESIZING", "SIGNALING", "STAGE_OUT", "STOPPED"})
        if (n == s)
            return K::Running;
    if (n == "COMPLETED")
        return K::Completed;
    if (n == "FAILED" || n == "OUT_OF_MEMORY" || n == "SPECIAL_EXIT")
        return K::Failed;
    if (n == "TIMEOUT" || n == "DEADLINE")
        return K::Timeout;
    if (n == "CANCELLED" || n == "PREEMPTED" || n == "REVOKED")
        return K::Cancelled;
    if (n == "NODE_FAIL" || n == "BOOT_FAIL")
        return K::NodeFail;
    return K::Unknown;
}

// Gives nullopt when there is no JobState field, which poll() treats as no answer, not as a state.
std::optional<SlurmState> parseScontrolJob(const std::string& text)
{
    const std::string line = firstLine(text);
    auto state = field(line, "JobState");
    if (!state)
        return std::nullopt;
    SlurmState s;
    s.slurmState = *state;
    s.kind = slurmStateKind(*state);
    if (auto r = field(line, "Reason"); r && *r != "None")
        s.reason = *r;
    // scontrol prints ExitCode=0:0 for a job that is still going too, so the field means something
    // only after the end.
    if (s.ended())
        if (auto e = field(line, "ExitCode"))
            setExit(s, *e);
    // Replaces any reason Slurm gave, because runEndOf() shows this text for an Unknown state.
    if (s.kind == SlurmState::Kind::Unknown)
        s.reason = "Slurm's state " + *state + " is not one this server knows";
    return s;
}

// Maps a state to the run's status and a description. FAILED with "3:0" gives Failed, exit code 3
// and "exit code 3 (Slurm: FAILED)". For timeouts, cancellations and node failures the exit code
// is cleared, as it would not be the command's own result.
RunEnd runEndOf(const SlurmState& s)
{
    using K = SlurmState::Kind;
    RunEnd e;
    e.exitCode = s.exitCode;
    auto how = [&] {
        if (s.exitCode)
            return "exit code " + std::to_string(*s.exitCode);
        if (s.signal)
            return "killed by signal " + std::to_string(s.signal);
        return std::string();
    };
    auto slurmSays = [&] { return s.slurmState.empty() ? std::string() : " (Slurm: " + s.slurmState + ")"; };
    switch (s.kind) {
    case K::Completed:
        // Success needs an exit code that is present and 0; a completed job whose code could not
        // be read counts as failed.
        e.status = s.exitCode && *s.exitCode == 0 ? RunStatus::Succeeded : RunStatus::Failed;
        e.description = how();
        break;
    case K::Failed:
        e.status = RunStatus::Failed;
        e.description = how() + slurmSays();
        break;
    case K::Timeout:
        e.status = RunStatus::TimedOut;
        e.exitCode.reset();
        e.description = "time limit reached" + slurmSays();
        break;
    case K::Cancelled:
        e.status = RunStatus::Interrupted;
        e.exitCode.reset();
        e.description = "cancelled" + slurmSays();
        break;
    case K::NodeFail:
        e.status = RunStatus::Failed;
        e.exitCode.reset();
        e.description = "node failure" + slurmSays();
        break;
    case K::Pending:
    case K::Running:
    // Unknown arrives here when Slurm has no record of the job left. The command may have
    // succeeded, but without proof of that the run is reported as failed, with the reason.
    case K::Unknown:
        e.status = RunStatus::Failed;
        e.exitCode.reset();
        e.description = "end unknown: " + s.reason;
        break;
    }
    return e;
}

SlurmEngine::SlurmEngine(SlurmSettings settings) : settings_(std::move(settings)) {}

// An empty partition passes: submit() then leaves out --partition and Slurm picks its default.
Status SlurmEngine::checkTarget(const std::string& partition) const
{
    for (unsigned char ch : partition)
        if (!std::isalnum(ch) && ch != '_' && ch != '-' && ch != '.')
            return fail(kInvalidValue, "a Slurm partition is made of letters, digits, \"_\", \"-\" and \".\"");
    return {};
}

std::string SlurmEngine::agentForms() const
{
    return "\"slurm\" or \"slurm:PARTITION\" (a partition of letters, digits, \"_\", \"-\" and \".\")";
}

Result<std::string> SlurmEngine::program(const std::string& name) const
{
    return findProgram(name);
}

// Only joins the names and checks nothing; submit() makes sure the name is a plain file name
// before it calls this. start() and resume() build the same name from the run's id, which is how a
// resumed run finds its file.
std::string SlurmEngine::outputPath(const std::string& outputName) const
{
    return settings_.outputFolder + "/" + outputName;
}

std::vector<std::string> SlurmEngine::environment() const
{
    // ZARNEXD_RUN stays out: a restarted server ends the processes carrying its tag, and a Slurm job
    // running on the server's own machine must outlive that. SLURM_* of a server started inside a Slurm
    // job would make the commands take that job's settings.
    auto env = currentEnvironment({"ZARNEXD_RUN=", "SLURM_"});
    // The "SLURM_" prefix covers SLURM_CONF as well, so it has to be added back: the configured
    // path first, else the server's own value. Without it the tools would look for their default
    // configuration.
    if (!settings_.slurmConf.empty())
        env.push_back("SLURM_CONF=" + settings_.slurmConf);
    else if (const char* c = std::getenv("SLURM_CONF"))
        env.push_back(std::string("SLURM_CONF=") + c);
    return env;
}

std::vector<std::string> SlurmEngine::jobEnvironment(const std::optional<RunAs>& runAs) const
{
    // sbatch hands its own environment on to the job: the run's, and nothing of the server's own.
    auto env = runEnvironment(runAs);
    if (!settings_.slurmConf.empty())
        env.push_back("SLURM_CONF=" + settings_.slurmConf);
    else if (const char* c = std::getenv("SLURM_CONF"))
        env.push_back(std::string("SLURM_CONF=") + c);
    return env;
}

// Creates the file, or empties one left under the same name, so that reading from offset 0 shows
// only the new job's output. O_NOFOLLOW refuses a symbolic link in its place.
Status SlurmEngine::prepareOutput(const std::string& path, const std::optional<RunAs>& runAs) const
{
    if (settings_.outputFolder.empty())
        return fail(kInternalError, "no folder for the Slurm jobs' output is set");
    std::error_code ec;
    if (!std::filesystem::is_directory(settings_.outputFolder, ec)) {
        std::filesystem::create_directories(settings_.outputFolder, ec);
        if (ec)
            return fail(kInternalError,
                        "cannot make the Slurm output folder \"" + settings_.outputFolder + "\": " + ec.message());
        // The jobs' users open their own files in it; they can neither list nor read the others'.
        ::chmod(settings_.outputFolder.c_str(), 0711);
    }
    // Checked before the job is submitted, so an unreachable folder gives a clear error here
    // instead of a job that cannot open its output file.
    if (runAs && runAs->uid != ::geteuid())
        if (Status reachable = reachableBy(settings_.outputFolder, *runAs); !reachable)
            return reachable;
    // Made here, as the job's user's own, since the job opens it as that user in the server's folder.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return fail(kInternalError, "cannot make the output file \"" + path + "\": " + std::strerror(errno));
    Status s;
    // Only root can give a file away, and root:root needs no change. Going through the open
    // descriptor changes the very file opened above, whatever the path names by now.
    if (runAs && ::geteuid() == 0 && (runAs->uid != 0 || runAs->gid != 0) && ::fchown(fd, runAs->uid, runAs->gid) != 0)
        s = fail(kInternalError,
                 "cannot give the output file \"" + path + "\" to user " + runAs->name + ": " + std::strerror(errno));
    ::close(fd);
    return s;
}

namespace {
// Whether `user` may search the folder (the x bit that applies to them: owner, a group of theirs, others).
bool searchableBy(const struct stat& st, const RunAs& user, const std::vector<gid_t>& groups)
{
    if (user.uid == 0)
        return true;
    // As in the kernel, the first class that matches decides alone: with mode 0011 the owner is
    // refused although others may pass.
    if (st.st_uid == user.uid)
        return st.st_mode & S_IXUSR;
    if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
        return st.st_mode & S_IXGRP;
    return st.st_mode & S_IXOTH;
}

std::vector<gid_t> groupsOf(const RunAs& user)
{
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // When the buffer is too small, getgrouplist() returns -1 and writes the needed count to n, so
    // the second call has room. If that fails too, only the user's primary group is left.
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) < 0)
            n = 0;
    }
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    groups.push_back(user.gid);
    return groups;
}
} // namespace

Status SlurmEngine::reachableBy(const std::string& folder, const RunAs& user)
{
    // The job opens its output file as its own user: every folder on the way must let that user through.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(folder, ec);
    const auto groups = groupsOf(user);
    std::filesystem::path at;
    // For "/srv/out" this tests "/", "/srv" and "/srv/out" in turn, so the error can name the
    // first folder that stops the user.
    for (const auto& part : full) {
        at /= part;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0)
            return fail(kInternalError, "cannot read \"" + at.string() + "\": " + std::strerror(errno));
        if (!searchableBy(st, user, groups)) {
            char mode[8];
            // The mask drops the file type bits and leaves at most four octal digits, which fit
            // the buffer.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return fail(kCommandFailed, "the Slurm output folder \"" + folder + "\" cannot be reached by user " +
                                            user.name + ", whom the job runs as: \"" + at.string() + "\" (mode " +
                                            mode +
                                            ") does not let them through; set --slurm-output to a folder "
                                            "they can reach, outside the data folder");
        }
    }
    return {};
}

namespace {
std::string batchScript(const SlurmRequest& req)
{
    // sbatch reads #SBATCH lines only before the first command, so the COMMAND's leading ones (with the
    // comments and blank lines among them) come first; the options the server sets on sbatch's command
    // line win over them. Then the start folder, which ends the run when it is missing on the node.
    std::string head;
    std::size_t at = 0;
    // With "#SBATCH --mem=1G\n\necho hi" the first two lines go to head and the loop stops at
    // offset 18, where "echo hi" starts. A "#!" line of the command lands in head as well, below
    // the script's own, and is then a mere comment: /bin/sh runs the script.
    while (at < req.command.size()) {
        std::size_t end = req.command.find('\n', at);
        std::string_view line(req.command.data() + at, (end == std::string::npos ? req.command.size() : end) - at);
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos && line[first] != '#')
            break;
        head.append(line);
        head += '\n';
        // A last line without a newline sets the offset to the command's size, where substr()
        // below still gives an empty string.
        at = end == std::string::npos ? req.command.size() : end + 1;
    }
    const std::string folder = req.workDir.empty() ? defaultStartFolder(req.runAs) : req.workDir;
    return "#!/bin/sh\n" + head + "cd -- " + shellQuoted(folder) + " || exit\n" + req.command.substr(at) + "\n";
}

// Readable by its owner alone, since it holds the user's command. write() may take only part of
// the text, so the loop goes on from what was written and repeats calls that a signal interrupted.
Status writeScript(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(kInternalError, "cannot write the batch script \"" + path + "\": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first because close() may overwrite errno.
            const int e = errno;
            ::close(fd);
            return fail(kInternalError, "cannot write the batch script \"" + path + "\": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}
} // namespace

// The checks that need no change on disk come first, then the output file, then the script, and
// sbatch last. A failure before sbatch therefore leaves no job behind.
Result<SlurmJob> SlurmEngine::submit(const SlurmRequest& req)
{
    auto sbatch = program(settings_.sbatch);
    if (!sbatch)
        return fail(kCommandFailed, "cannot submit to Slurm: " + sbatch.error().message);
    // The name is appended to the output folder, so a slash or a leading dot could lead out of it
    // or hide the file. "run-7.out" passes.
    if (req.outputName.empty() || req.outputName.find('/') != std::string::npos || req.outputName[0] == '.')
        return fail(kInternalError, "the output file's name \"" + req.outputName + "\" is not a plain file name");
    // sbatch takes --uid from root alone: a server that switches users by its capabilities would submit the
    // job as itself, not as the user it was to run as.
    if (req.runAs && req.runAs->uid != ::geteuid() && ::geteuid() != 0)
        return fail(kCommandFailed, "cannot submit to Slurm as user \"" + req.runAs->name +
                                        "\": only a server running as root submits jobs as another user");
    SlurmJob job;
    job.outputPath = outputPath(req.outputName);
    if (auto s = prepareOutput(job.outputPath, req.runAs); !s)
        return s.error();

    // --parsable reduces the answer to the job id, with the cluster after it if there is one.
    // --no-requeue keeps Slurm from running the command a second time, for instance after a node
    // failure. Append mode lets the job add to the file made above instead of truncating it.
    std::vector<std::string> argv{*sbatch,
                                  "--parsable",
                                  "--no-requeue",
                                  "--job-name=" + safeJobName(req.jobName),
                                  "--output=" + job.outputPath,
                                  "--open-mode=append"};
    argv.push_back("--chdir=" + (req.workDir.empty() ? defaultStartFolder(req.runAs) : req.workDir));
    if (!req.partition.empty())
        argv.push_back("--partition=" + req.partition);
    // --time takes whole minutes, so the limit is rounded up: 90000 ms gives 149999 / 60000 = 2,
    // while 60000 ms gives 1. Rounding down would end the job before its limit. A limit of zero or
    // less is not passed on.
    if (req.timeLimit && req.timeLimit->count() > 0)
        argv.push_back("--time=" + std::to_string((req.timeLimit->count() + 59999) / 60000));
    // The same condition as for the fchown in prepareOutput(), so the file's owner and the job's
    // user match.
    if (req.runAs && ::geteuid() == 0 && (req.runAs->uid != 0 || req.runAs->gid != 0)) {
        argv.push_back("--uid=" + std::to_string(req.runAs->uid));
        argv.push_back("--gid=" + std::to_string(req.runAs->gid));
    }
    // The batch script goes in a file of its own beside the output, read by sbatch before it answers.
    const std::string scriptPath = job.outputPath + ".sh";
    if (Status written = writeScript(scriptPath, batchScript(req)); !written)
        return written.error();
    argv.push_back(scriptPath);

    // The script is deleted whatever the outcome, since sbatch has made its own copy by the time
    // it returns.
    auto r = runTool({argv, jobEnvironment(req.runAs), settings_.commandTimeout});
    ::unlink(scriptPath.c_str());
    if (!r)
        return fail(kCommandFailed, "sbatch: " + r.error().message);
    if (r->exitCode != 0)
        return fail(kCommandFailed, commandError("sbatch", *r));
    // Trimmed before the first line is taken, so a leading blank line does not hide the id.
    std::string id = firstLine(trimmed(r->out));
    id = id.substr(0, id.find(';')); // "1234;cluster"
    if (!isJobId(id))
        return fail(kCommandFailed, "sbatch answered no job id: \"" + firstLine(r->out) + "\"");
    job.id = id;
    return job;
}

// Has three kinds of outcome: a state from Slurm, an error when Slurm cannot be asked now, so that
// the caller can try again, and an Unknown state when the controller no longer has the job.
Result<SlurmState> SlurmEngine::poll(const std::string& jobId)
{
    if (!isJobId(jobId))
        return fail(kInvalidValue, "\"" + jobId + "\" is not a Slurm job id");
    auto scontrol = program(settings_.scontrol);
    if (!scontrol)
        return fail(kNotAvailable, "cannot ask Slurm: " + scontrol.error().message);
    auto r = runTool({{*scontrol, "show", "job", "-o", jobId}, environment(), settings_.commandTimeout});
    if (!r)
        return fail(kNotAvailable, "scontrol: " + r.error().message);
    // An answer that cannot be parsed falls through to the error check below, even with exit code
    // 0.
    if (r->exitCode == 0)
        if (auto s = parseScontrolJob(r->out))
            return *s;
    // Only this answer means the controller has forgotten the job; any other is the controller not
    // answering now, and the job may well be running.
    if (r->err.find("Invalid job id") == std::string::npos)
        return fail(kNotAvailable, commandError("scontrol show job " + jobId, *r));

    // An empty sacct setting turns the accounting lookup off.
    if (!settings_.sacct.empty())
        if (auto sacct = program(settings_.sacct)) {
            // -X leaves out the job's steps, -n the header, and -P separates the fields with "|".
            // "CANCELLED by 0|0:15" is split at the bar into the state and signal 15.
            auto a = runTool({{*sacct, "-j", jobId, "-X", "-n", "-P", "-o", "State,ExitCode"},
                              environment(),
                              settings_.commandTimeout});
            std::string line = a && a->exitCode == 0 ? firstLine(trimmed(a->out)) : std::string();
            if (std::size_t bar = line.find('|'); bar != std::string::npos) {
                SlurmState s;
                s.slurmState = line.substr(0, bar);
                s.kind = slurmStateKind(s.slurmState);
                if (s.ended())
                    setExit(s, line.substr(bar + 1));
                if (s.kind != SlurmState::Kind::Unknown)
                    return s;
            }
        }
    SlurmState gone;
    gone.kind = SlurmState::Kind::Unknown;
    gone.reason = "Slurm no longer knows job " + jobId +
                  " (the controller forgets jobs MinJobAge after their end, and there is no accounting to ask)";
    return gone;
}

// Only asks Slurm to cancel and does not wait for the end, which next() sees through a later poll.
Status SlurmEngine::cancel(const std::string& jobId)
{
    if (!isJobId(jobId))
        return fail(kInvalidValue, "\"" + jobId + "\" is not a Slurm job id");
    auto scancel = program(settings_.scancel);
    if (!scancel)
        return fail(kCommandFailed, "cannot cancel on Slurm: " + scancel.error().message);
    auto r = runTool({{*scancel, jobId}, environment(), settings_.commandTimeout});
    if (!r)
        return fail(kCommandFailed, "scancel: " + r.error().message);
    // A job that is already over needs no cancelling, so that refusal counts as success.
    if (r->exitCode != 0 && r->err.find("already completing or completed") == std::string::npos)
        return fail(kCommandFailed, commandError("scancel " + jobId, *r));
    return {};
}

// Reads what was added since offset, at most max bytes, and reports where the next read starts. It
// keeps no state between calls; the caller hands nextOffset back in.
Result<OutputChunk> SlurmEngine::readOutput(const std::string& path, std::uint64_t offset, std::size_t max)
{
    OutputChunk c;
    c.nextOffset = offset;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // No file means no output: an empty chunk with the offset unchanged, not an error.
        if (errno == ENOENT)
            return c;
        return fail(kInternalError, "cannot read \"" + path + "\": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return fail(kInternalError, "cannot read \"" + path + "\": " + std::strerror(errno));
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // The file is shorter than what was already read, so it was emptied or replaced; reading
    // starts again at its beginning.
    if (size < offset)
        offset = 0;
    std::uint64_t from = offset;
    // Keeps the newest bytes. With offset 100, size 1000 and max 300, reading starts at 700, 600
    // bytes count as dropped, and the next offset is 1000.
    if (size - from > max) {
        from = size - max;
        c.dropped = from - offset;
    }
    c.text.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    while (got < c.text.size()) {
        ssize_t n = ::pread(fd, c.text.data() + got, c.text.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR)
            continue;
        // Stops at an early end, as when the file shrank after fstat(). The text and nextOffset
        // then cover only the bytes actually read, so the rest is tried again.
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    c.text.resize(got);
    c.nextOffset = from + got;
    return c;
}

Result<std::unique_ptr<RunHandle>> SlurmEngine::start(const RunSpec& run)
{
    // The values are matched to SlurmRequest's fields by position, so their order here must follow
    // its declaration.
    SlurmRequest req{run.command,   run.workDir, run.target,
                     run.timeLimit, run.name,    "run-" + std::to_string(run.runId) + ".out",
                     run.runAs};
    auto job = submit(req);
    if (!job)
        return job.error();
    auto handle = std::make_unique<SlurmRun>(*this, job->id, job->outputPath, run.timeLimit);
    // Only a fresh start gets this limit; resume() does not set it.
    handle->limitStart(run.initTimeout);
    return std::unique_ptr<RunHandle>(std::move(handle));
}

// Does not contact Slurm: a job that is gone shows up at the handle's first poll. The new handle
// begins at offset 0, so output delivered before is read from the file again.
Result<std::unique_ptr<RunHandle>> SlurmEngine::resume(const RunSpec& run, const std::string& externalId)
{
    if (!isJobId(externalId))
        return fail(kInvalidValue, "\"" + externalId + "\" is not a Slurm job id");
    return std::unique_ptr<RunHandle>(std::make_unique<SlurmRun>(
        *this, externalId, outputPath("run-" + std::to_string(run.runId) + ".out"), run.timeLimit));
}

} // namespace zarnexd
