#pragma once
// A job's command running on another host over one SSH channel (RemoteCommand's wrapper around it), followed
// on the runner's thread. To end it (a cancel, its time limit, the server stopping) the handle sends
// end-of-file on the channel: the wrapper ends the command's process group and exits, and the channel
// closes. The connection goes back to its pool once the channel closed as it should, else it is dropped.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/run/RunEngine.h"
#include "server/run/ssh/SshPool.h"

namespace zarnexd {

class SshRun : public RunHandle {
public:
    // `note`: a line that comes first in the run's output (where it ran, when that is the backup host);
    // `where`: the host as the outcome names it when it is not the job's first host, else empty.
    SshRun(std::shared_ptr<SshPool> pool, std::unique_ptr<SshConnection> connection, ssh_channel_struct* channel,
           std::optional<std::chrono::milliseconds> timeLimit, std::string note, std::string where);
    ~SshRun() override;
    SshRun(const SshRun&) = delete;
    SshRun& operator=(const SshRun&) = delete;

    // Runs over SSH end with the server: nothing to find again after a restart.
    std::string externalId() const override { return {}; }
    RunOutcome follow(const FollowHooks& hooks) override;

    // The host the run went to, as `user@name:port`.
    std::string host() const override { return host_; }

private:
    enum class Ask { None, Cancel, Timeout, Stop };
    int drain(const FollowHooks& hooks); // bytes read, -1 when the connection failed
    void keep(const char* data, std::size_t n, const FollowHooks& hooks);
    RunOutcome outcome(Ask ask, bool lost, bool gaveUp);
    void release(bool clean);

    std::shared_ptr<SshPool> pool_;
    std::unique_ptr<SshConnection> connection_;
    ssh_channel_struct* channel_;
    std::optional<std::chrono::milliseconds> timeLimit_;
    std::chrono::steady_clock::time_point started_;
    std::string note_;
    std::string where_;
    std::string host_;
    std::string kept_;
    std::uint64_t dropped_ = 0;
};

} // namespace zarnexd
