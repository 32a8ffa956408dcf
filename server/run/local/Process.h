#pragma once
// Child processes: each run is `/bin/sh -c COMMAND` under a supervisor (zarnexd-supervise) that serves one
// run at a time, watched through a pidfd. One started idle may serve run after run (SupervisorPool).
//
// The supervisor is the child subreaper of everything the run starts, so a process that leaves the shell's
// group or session (setsid, a double fork, `env -u ZARNEXD_RUN`) is still found and ended: when the shell
// ends, on a time-out, on a cancel and when the server dies (kill -9 included), unless the run is detached.
// Every process carries ZARNEXD_RUN=<tag> in its environment; a server restarted after a crash uses it as a
// backstop to end what the previous one left running (see killTagged).
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/core/Result.h"
#include "server/core/ThreadSafety.h"
#include "server/core/WorkQueue.h"
#include "server/run/RunAs.h"
#include "server/run/RunEngine.h"

namespace zarnexd {

struct SpawnRequest {
    std::string command;
    std::string workDir; // empty: the server's working folder
    std::string tag;     // value of ZARNEXD_RUN
    bool captureOutput = true;
    std::optional<RunAs> runAs = std::nullopt; // nullopt: the server's own user
    // The shell's end is the run's end: what it started outside its own process group keeps running.
    bool detached = false;
    std::string supervisor = {}; // empty: supervisorPath()
    // Child::spawn returns once the supervisor is started; the shell starts only at Child::go, and never
    // when the Child is let go of before.
    bool hold = false;
    // A supervisor started ahead of its run (SupervisorPool): only `supervisor` and `captureOutput` count
    // here; Child::order gives it the run, which starts at Child::go. It runs nothing without an order.
    bool idle = false;
};

// Where zarnexd-supervise is taken from: the path given to setSupervisorPath, else $ZARNEXD_SUPERVISE, else
// beside the running executable.
void setSupervisorPath(const std::string& path);
std::string supervisorPath();

// What a waiter may add to Child::wait: a descriptor that cancels this one run, and a reader of the output
// as it arrives (called with each chunk read, and with an empty one at least every kTick, so it can flush).
struct WaitHooks {
    int stopFd = -1;
    std::function<void(std::string_view)> output = {};
    static constexpr std::chrono::milliseconds kTick = kFollowTick;
};

struct ChildOutcome {
    bool timedOut = false;
    bool interrupted = false;    // the cancel descriptor fired: the server is stopping
    bool cancelled = false;      // the run's own stop descriptor fired
    std::optional<int> exitCode; // set when the shell exited normally
    int signal = 0;              // set when it was killed by a signal
    std::string output;          // stdout and stderr together, the last maxOutput bytes
    std::size_t droppedBytes = 0;
};

class Child {
public:
    static constexpr std::size_t kMaxOutput = kMaxRunOutput;

    // How long processes of a run that is being ended have between SIGTERM and SIGKILL.
    static constexpr std::chrono::milliseconds kGrace = kRunStopGrace;

    Child() = default;
    ~Child();
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts the supervisor and through it the shell; returns once the shell runs. Fails (kCommandFailed)
    // when it cannot: no such start folder, the user cannot be taken on, no supervisor.
    static Result<Child> spawn(const SpawnRequest& req);
    // For a child spawned with `hold`: starts the shell and returns once it runs, as spawn does; on failure
    // the child is ended and invalid. Without `hold`: fails only for an invalid child.
    Status go();
    // For a child spawned `idle`: what it is to run (of `req`, everything but `supervisor` and
    // `captureOutput`, which were given at its spawn); sent at go().
    void order(const SpawnRequest& req);
    bool idle() const { return idle_; }
    // Whether the supervisor has ended (or cannot be watched): a child to let go of.
    bool ended() const;
    bool valid() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }           // the supervisor's
    pid_t shellPid() const { return shellPid_; } // the shell's; also its process group

    // Collects output until the run ends, `timeout` passes (nullopt: no limit) or `cancelFd` becomes
    // readable; in the latter two cases the run is stopped. Returns once every process of the run has ended
    // (a detached run: once its shell has) and the supervisor is reaped; or, for a supervisor spawned idle
    // that said it takes another order, once the run is over: the child is then idle() again.
    ChildOutcome wait(std::optional<std::chrono::milliseconds> timeout, int cancelFd = -1,
                      std::size_t maxOutput = kMaxOutput, const WaitHooks& hooks = {});
    // Asks the supervisor to end the run: SIGTERM to every process of it, SIGKILL after kGrace.
    void stop();

private:
    void release();
    Status awaitStart(const std::string& program); // reads the "started" line
    void endNow();                                 // kills and reaps the supervisor
    // wait()'s end: the last output, the supervisor's report, the child reaped or idle again.
    void finishWait(ChildOutcome& out, bool reused, std::size_t maxOutput, const WaitHooks& hooks);
    pid_t pid_ = -1;
    pid_t shellPid_ = -1;
    int pidfd_ = -1;
    int outFd_ = -1;
    int statusFd_ = -1;
    bool detached_ = false;
    bool held_ = false;
    bool idle_ = false;           // spawned idle (or idle again after a run) and not given its order yet
    bool reusable_ = false;       // spawned idle: after a run it may wait for another order (wait() leaves it idle)
    bool orderPipe_ = false;      // its order wants a pipe for the run's output, made and passed at go()
    std::string supervisor_;      // a held child's, for go()
    std::string order_;           // an idle child's order, sent at go()
    std::string statusKept_;      // what came on the status pipe after the first line, for wait()
    std::shared_ptr<void> lease_; // while a pool's supervisor is out on a run: counted as lent by its pool
    friend class SupervisorPool;
};

// Idle supervisors (SpawnRequest::idle, capturing output) started ahead of the runs that take them, so that a
// run's start waits for no spawn. Each take counts as a run's demand: the pool refills, on threads of its
// own, up to as many as were taken in the last second and at most `cap`; once nothing was taken for `linger`
// the idle ones end. They carry no run's tag and run nothing until a run gives them its order. A supervisor
// whose run is over comes back through giveBack; those out on runs count toward the number wanted, so the
// pool starts new ones only for demand that the ones coming back do not meet.
class SupervisorPool {
public:
    struct Settings {
        int cap = 16; // 0: no pool, take() never answers a supervisor
        std::chrono::milliseconds linger{3000};
        int spawners = 4;            // threads that start supervisors side by side
        std::string supervisor = {}; // empty: supervisorPath()
    };
    explicit SupervisorPool(Settings settings);
    ~SupervisorPool();
    SupervisorPool(const SupervisorPool&) = delete;
    SupervisorPool& operator=(const SupervisorPool&) = delete;

    // An idle supervisor, or an invalid Child when none is ready now. `demand`: counts as a run's.
    Child take(bool demand = true);
    // A supervisor idle again after its run (Child::wait left it idle()), for the next take; it ends instead
    // when the pool is closed or holds `cap` idle ones.
    void giveBack(Child c);
    // How many wait now, and how many are being started.
    int idleCount();
    int startingCount();
    // Starts no more; the idle ones end, and this returns once they have.
    void close();

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBuckets = 10;                        // the last second, in tenths
    void roll(Clock::time_point now) REQUIRES(shared_->mutex); // forgets the takes of the tenths that passed
    int wanted(Clock::time_point now) REQUIRES(shared_->mutex);
    void spawnLoop();

    Settings settings_;
    // Shared with the leases of the supervisors out on runs, which may end after the pool.
    struct Shared {
        Mutex mutex; // guards `lent`, and the pool's own state below
        std::condition_variable changed;
        int lent GUARDED_BY(mutex) = 0; // supervisors out on runs that may come back (their leases live)
    };
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    // What a supervisor out on a run carries (Child::lease_): counted in `lent` until it ends or comes back.
    struct Lease {
        explicit Lease(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
        ~Lease();
        std::shared_ptr<Shared> shared;
        bool back = false; // given back: giveBack counted it already
    };
    // Those given back first (ready for sure), then those started, oldest first.
    std::deque<Child> idle_ GUARDED_BY(shared_->mutex);
    int starting_ GUARDED_BY(shared_->mutex) = 0;
    bool closed_ GUARDED_BY(shared_->mutex) = false;
    // Takes per tenth of a second, by (tenth % kBuckets).
    std::array<int, kBuckets> taken_ GUARDED_BY(shared_->mutex){};
    std::int64_t lastTenth_ GUARDED_BY(shared_->mutex) = 0;
    Clock::time_point lastTake_ GUARDED_BY(shared_->mutex){};
    Clock::time_point retryAt_ GUARDED_BY(shared_->mutex){}; // after a failed start
    std::unique_ptr<WorkQueue> spawners_ GUARDED_BY(shared_->mutex); // made at the first take
};

// The whole of a small file such as /proc/PID/environ, or what could be read of it before an error: a
// process that ends while its files are read makes them fail with ESRCH, which is no fault of the reader.
std::string readProcFile(const std::string& path);

// Ends every process group whose members carry ZARNEXD_RUN=<tag>, except the caller's own. Returns how many
// processes were found. A backstop at start-up: a run's supervisor normally ends its run when the server dies.
int killTagged(const std::string& tag);

// Text for an outcome: "exit code 3", "killed by signal 9", "timed out".
std::string describe(const ChildOutcome& o);

} // namespace zarnexd
