#pragma once
// A follower of a run in progress on this server: the run's output pushed to the client as the run's process
// writes it, from the runner's live output, with no thread held while it waits.
#include <atomic>
#include <cstdint>
#include <memory>

#include "server/api/Message.h"
#include "server/run/LiveOutput.h"

namespace zarnexd {

class LiveFollower : public PushStream {
public:
    // The largest piece one write takes, so what a follower holds while its client reads stays small.
    static constexpr std::size_t kPiece = 16u << 10;

    // Follows `run` from offset `at` (what the client has had already). `count` counts the followers; this
    // one is taken off it when it goes. `atLineStart`: whether what the client has so far ends a line.
    LiveFollower(std::shared_ptr<LiveRun> run, std::int64_t at, std::shared_ptr<std::atomic<int>> count,
                 bool atLineStart);
    ~LiveFollower() override;
    LiveFollower(const LiveFollower&) = delete;
    LiveFollower& operator=(const LiveFollower&) = delete;

    void onWake(std::function<void()> wake) override { wake_ = std::move(wake); }
    std::optional<std::string> take() override;

private:
    std::shared_ptr<LiveRun> run_;
    std::int64_t at_;
    std::shared_ptr<std::atomic<int>> count_;
    bool atLineStart_;
    bool ended_ = false;
    const std::uint64_t key_;
    std::function<void()> wake_;
};

// The line a follower that fell behind is given in place of the bytes it missed.
std::string skippedNote(std::int64_t bytes, bool atLineStart);

} // namespace zarnexd
