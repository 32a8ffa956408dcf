#pragma once
// Wires the schedule library into the server: validation of schedule values at create and set,
// NEXT_RUN_TIME, and the scheduler thread that starts due jobs through the runner.
//
// The scheduler asks for the jobs at every tick; a cache answers, loaded once from the store and kept up to
// date by the API's change hooks and the runner's run hooks. It holds only jobs the scheduler can act on (a
// schedule, retries or disabling on error), so 32,767 unscheduled jobs cost a tick nothing.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/Api.h"
#include "server/Runner.h"
#include "server/Store.h"

namespace schedule {
class Scheduler;
class TimeSource;
} // namespace schedule

namespace zarnexd {

class Scheduling {
public:
    // `time` is for tests (a clock they move); nullptr means the system clock.
    Scheduling(Store& store, Runner& runner, const schedule::TimeSource* time = nullptr);
    ~Scheduling();
    Scheduling(const Scheduling&) = delete;
    Scheduling& operator=(const Scheduling&) = delete;

    // Installs validation, change and NEXT_RUN_TIME hooks on the API and run hooks on the runner.
    void attach(Api& api);
    void start();
    void stop();
    void tick(); // one scheduler pass on the caller's thread (tests)

private:
    struct Entry {
        std::map<std::string, std::string> props;
        int running = 0;
    };
    void refresh(JobId id);
    static bool relevant(const std::map<std::string, std::string>& props);

    Store& store_;
    Runner& runner_;
    std::mutex mutex_;
    std::map<JobId, Entry> cache_;
    std::map<JobId, int> running_;
    std::unique_ptr<schedule::TimeSource> ownTime_;
    const schedule::TimeSource* time_;
    std::unique_ptr<schedule::Scheduler> scheduler_;
};

} // namespace zarnexd
