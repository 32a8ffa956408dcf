/*
 * Registers a factory under a ProgID and answers the calls made on the objects it creates. Each
 * object is a thin FakeDispatch that forwards to the one FakeComponent, so calls, queued answers
 * and the last error are shared by all objects. The mutex guards that shared script and record,
 * letting a test thread prepare or inspect them while another makes calls.
 */
#include "tests/support/FakeComponent.h"

#include "remote/Errors.h"
#include "remote/ProgId.h"
#include "remote/Registry.h"

namespace testsupport {
namespace {

// Counts itself in on construction and out on destruction, which keeps alive() current. It holds
// only a reference, so the FakeComponent must outlive it.
class FakeDispatch final : public remote::Dispatch {
public:
    explicit FakeDispatch(FakeComponent& owner) : owner_(owner) { owner_.objectCreated(); }
    ~FakeDispatch() override { owner_.objectReleased(); }
    remote::Value invoke(std::string_view method, remote::Args& args) override { return owner_.invoke(method, args); }
    remote::Value property(std::string_view name) override { return owner_.property(name); }

private:
    FakeComponent& owner_;
};

} // namespace

FakeComponent::FakeComponent()
{
    // The factory captures this, which is why the destructor has to unregister it.
    remote::registerProgId(remote::kRemoteControlProgId, [this]() -> std::unique_ptr<remote::Dispatch> {
        // Runs before failCreation_ is read, so the hook can still decide whether this creation
        // fails.
        if (onCreate)
            onCreate();
        if (failCreation_)
            return nullptr;
        return std::make_unique<FakeDispatch>(*this);
    });
}

FakeComponent::~FakeComponent()
{
    remote::unregisterProgId(remote::kRemoteControlProgId);
}

void FakeComponent::answer(const std::string& method, Answer a)
{
    // Answers queue per method and are used in the order added, one per call.
    std::lock_guard lock(mutex_);
    queued_[method].push_back(std::move(a));
}

void FakeComponent::setDefault(const std::string& method, Answer a)
{
    std::lock_guard lock(mutex_);
    defaults_[method] = std::move(a);
}

void FakeComponent::answerCode(const std::string& method, std::int32_t code, const std::string& lastError)
{
    Answer a;
    a.result = code;
    a.lastError = lastError;
    answer(method, std::move(a));
}

void FakeComponent::setLastError(const std::string& text)
{
    std::lock_guard lock(mutex_);
    lastError_ = text;
}

void FakeComponent::queueLastErrors(std::vector<std::string> texts)
{
    std::lock_guard lock(mutex_);
    for (auto& t : texts)
        queuedLastErrors_.push_back(std::move(t));
}

std::vector<Call> FakeComponent::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Call> FakeComponent::callsTo(const std::string& method) const
{
    std::lock_guard lock(mutex_);
    std::vector<Call> result;
    for (const Call& c : calls_)
        if (c.method == method)
            result.push_back(c);
    return result;
}

std::vector<std::string> FakeComponent::methods() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const Call& c : calls_)
        result.push_back(c.method);
    return result;
}

int FakeComponent::lastErrorReads() const
{
    std::lock_guard lock(mutex_);
    return lastErrorReads_;
}

remote::Value FakeComponent::invoke(std::string_view method, remote::Args& args)
{
    // With neither a queued answer nor a default, this untouched Answer applies: result 1, no
    // outs, empty last error.
    Answer a;
    {
        std::lock_guard lock(mutex_);
        // The arguments are copied here, before the action or the outs can change them.
        calls_.push_back({std::string(method), args});
        if (auto q = queued_.find(method); q != queued_.end() && !q->second.empty()) {
            a = std::move(q->second.front());
            q->second.pop_front();
        } else if (auto d = defaults_.find(method); d != defaults_.end()) {
            a = d->second;
        }
    }
    // Runs without the lock, so an action may sleep or call back into this object, for instance
    // calls(), without deadlocking on the mutex.
    if (a.action)
        a.action(args);
    std::lock_guard lock(mutex_);
    // A raising answer leaves the outs unfilled and lastError_ as it was; its text travels in the
    // exception. A raiseCode of 0 becomes kFailed.
    if (a.raise)
        throw remote::Raised(a.raiseCode ? a.raiseCode : remote::kFailed, a.lastError);
    // An index past the arguments is skipped: with two arguments, an out for index 2 has no
    // effect.
    for (auto& [index, value] : a.outs)
        if (index < args.size())
            args[index] = value;
    // Replaces the earlier text even with an empty one, so a text from setLastError lasts until
    // the next call that returns normally.
    lastError_ = a.lastError;
    return a.result;
}

remote::Value FakeComponent::property(std::string_view name)
{
    std::lock_guard lock(mutex_);
    if (name != "LastError")
        throw remote::Raised(remote::kMemberNotFound, "Unknown property " + std::string(name));
    ++lastErrorReads_;
    // Queued texts are used up first and leave lastError_ untouched, so later reads fall back to
    // it.
    if (!queuedLastErrors_.empty()) {
        std::string t = std::move(queuedLastErrors_.front());
        queuedLastErrors_.pop_front();
        return t;
    }
    return lastError_;
}

} // namespace testsupport
