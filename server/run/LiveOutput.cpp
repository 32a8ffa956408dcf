#include "server/run/LiveOutput.h"

#include <algorithm>

namespace zarnexd {
namespace {
// How far past the ring's oldest byte a follower that fell behind looks for the start of a line; beyond it,
// the start of a character does.
constexpr std::size_t kLineSearch = 4096;

bool continuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
} // namespace

LiveRun::LiveRun(std::size_t keep, std::int64_t start) : keep_(std::max<std::size_t>(keep, 1))
{
    MutexLock g(mutex_);
    total_ = start;
}

char LiveRun::at(std::int64_t offset) const
{
    const auto back = static_cast<std::size_t>(total_ - offset); // 1 ... size_
    return ring_[(head_ + ring_.size() - back) % ring_.size()];
}

void LiveRun::append(std::string_view bytes)
{
    if (bytes.empty())
        return;
    std::vector<std::function<void()>> wake;
    {
        MutexLock g(mutex_);
        if (ended_)
            return;
        if (bytes.size() > keep_) {
            total_ += static_cast<std::int64_t>(bytes.size() - keep_);
            bytes.remove_prefix(bytes.size() - keep_);
        }
        // The ring grows to its size as output comes, so a run that prints little holds little.
        if (ring_.size() < keep_ && size_ + bytes.size() > ring_.size()) {
            std::vector<char> grown(std::min(keep_, std::max(ring_.size() * 2, size_ + bytes.size())));
            for (std::size_t i = 0; i < size_; ++i)
                grown[i] = at(base() + static_cast<std::int64_t>(i));
            ring_.swap(grown);
            head_ = size_ % ring_.size();
        }
        // In at most two pieces: to the ring's end, then from its start.
        const std::size_t first = std::min(bytes.size(), ring_.size() - head_);
        std::copy_n(bytes.data(), first, ring_.data() + head_);
        std::copy_n(bytes.data() + first, bytes.size() - first, ring_.data());
        head_ = (head_ + bytes.size()) % ring_.size();
        size_ = std::min(ring_.size(), size_ + bytes.size());
        total_ += static_cast<std::int64_t>(bytes.size());
        wakeAll(wake);
    }
    for (auto& w : wake)
        w();
}

void LiveRun::end()
{
    std::vector<std::function<void()>> wake;
    {
        MutexLock g(mutex_);
        ended_ = true;
        wakeAll(wake);
    }
    for (auto& w : wake)
        w();
}

void LiveRun::wakeAll(std::vector<std::function<void()>>& out)
{
    out.reserve(waiting_.size());
    for (auto& [key, wake] : waiting_)
        out.push_back(std::move(wake));
    waiting_.clear();
}

std::string LiveRun::copy(std::int64_t from, std::size_t max) const
{
    const auto n = std::min<std::size_t>(max, static_cast<std::size_t>(total_ - from));
    if (n == 0)
        return {};
    const std::size_t start = (head_ + ring_.size() - static_cast<std::size_t>(total_ - from)) % ring_.size();
    const std::size_t first = std::min(n, ring_.size() - start);
    std::string s(ring_.data() + start, first);
    s.append(ring_.data(), n - first);
    return s;
}

LiveRun::Piece LiveRun::read(std::int64_t& at, std::size_t max, std::uint64_t key, std::function<void()> wake)
{
    Piece p;
    MutexLock g(mutex_);
    if (at < base()) {
        // Fallen behind: on from the first line the ring holds whole, else its first whole character.
        std::int64_t from = base();
        const std::int64_t look = std::min<std::int64_t>(total_, from + static_cast<std::int64_t>(kLineSearch));
        std::int64_t line = from;
        while (line < look && this->at(line) != '\n')
            ++line;
        if (line < look) {
            from = line + 1;
        } else {
            while (from < total_ && from < base() + 3 && continuationByte(this->at(from)))
                ++from;
        }
        p.skipped = from - at;
        at = from;
    }
    if (at > total_)
        at = total_; // never ahead of what was written
    p.bytes = copy(at, max);
    at += static_cast<std::int64_t>(p.bytes.size());
    p.ended = ended_ && at == total_;
    if (p.bytes.empty() && p.skipped == 0 && !ended_)
        waiting_[key] = std::move(wake);
    return p;
}

void LiveRun::forget(std::uint64_t key)
{
    MutexLock g(mutex_);
    waiting_.erase(key);
}

std::int64_t LiveRun::total() const
{
    MutexLock g(mutex_);
    return total_;
}

std::size_t LiveRun::waiting() const
{
    MutexLock g(mutex_);
    return waiting_.size();
}

std::shared_ptr<LiveRun> LiveOutput::open(std::int64_t runId, std::int64_t start)
{
    auto run = std::make_shared<LiveRun>(keep_, start);
    MutexLock g(mutex_);
    runs_[runId] = run;
    return run;
}

void LiveOutput::close(std::int64_t runId)
{
    std::shared_ptr<LiveRun> run;
    {
        MutexLock g(mutex_);
        auto it = runs_.find(runId);
        if (it == runs_.end())
            return;
        run = std::move(it->second);
        runs_.erase(it);
    }
    run->end();
}

std::shared_ptr<LiveRun> LiveOutput::find(std::int64_t runId) const
{
    MutexLock g(mutex_);
    auto it = runs_.find(runId);
    return it == runs_.end() ? nullptr : it->second;
}

} // namespace zarnexd
