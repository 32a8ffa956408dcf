/*
 * Hands a live run's output to the transport piece by piece: each take() reads from at_ and passes
 * wake_ along with the read, and the destructor has the run forget this follower's key.
 */
#include "server/api/LiveFollower.h"

#include <string>

namespace zarnexd {
namespace {
std::atomic<std::uint64_t> nextKey{1};
} // namespace

std::string skippedNote(std::int64_t bytes, bool atLineStart)
{
    // Starts with a line break when the client's text stops in mid-line, so the note gets a line
    // of its own.
    std::string s = atLineStart ? "[" : "\n[";
    s += std::to_string(bytes);
    s += " bytes skipped: this follower fell behind the output]\n";
    return s;
}

LiveFollower::LiveFollower(std::shared_ptr<LiveRun> run, std::int64_t at, std::shared_ptr<std::atomic<int>> count,
                           bool atLineStart)
    : run_(std::move(run)), at_(at), count_(std::move(count)), atLineStart_(atLineStart), key_(nextKey++)
{
}

LiveFollower::~LiveFollower()
{
    run_->forget(key_);
    --*count_;
}

std::optional<std::string> LiveFollower::take()
{
    if (ended_)
        return std::nullopt;
    LiveRun::Piece p = run_->read(at_, kPiece, key_, wake_);
    std::string out;
    if (p.skipped > 0)
        out = skippedNote(p.skipped, atLineStart_);
    out += p.bytes;
    if (!out.empty())
        atLineStart_ = out.back() == '\n';
    if (p.ended) {
        // Bytes read together with the end still go out; the next take() then answers nullopt.
        ended_ = true;
        if (out.empty())
            return std::nullopt;
    }
    return out;
}

} // namespace zarnexd
