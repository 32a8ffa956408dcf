#pragma once
// A scripted stand-in for the remote control component, registered under its ProgID while it lives.
// Records every call with its arguments in order and answers from a table per method.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "remote/Dispatch.h"

namespace testsupport {

struct Answer {
    remote::Value result = std::int32_t(1);
    std::map<std::size_t, remote::Value> outs; // argument index -> value filled in
    std::string lastError;                     // what LastError reads after this call
    bool raise = false;                        // throw remote::Raised instead of returning
    std::int32_t raiseCode = 0;
    std::function<void(remote::Args&)> action; // runs before the outs are filled
};

struct Call {
    std::string method;
    remote::Args args; // as passed in, before any out argument was filled
};

class FakeComponent {
public:
    FakeComponent();  // registers under "Zarnex Remote Control"
    ~FakeComponent(); // unregisters

    // Queues an answer for the next call of a method; when none is queued the default answers.
    void answer(const std::string& method, Answer a);
    void setDefault(const std::string& method, Answer a);
    // Shortcut: the next call returns code, with lastError as LastError.
    void answerCode(const std::string& method, std::int32_t code, const std::string& lastError = {});
    void failCreation(bool fail) { failCreation_ = fail; }
    // Runs as the client creates an object, before it gets it (on the creating thread).
    std::function<void()> onCreate;
    void setLastError(const std::string& text);
    // Texts that the next reads of LastError give, one per read, before falling back to the last call's.
    void queueLastErrors(std::vector<std::string> texts);

    std::vector<Call> calls() const;
    std::vector<Call> callsTo(const std::string& method) const;
    std::vector<std::string> methods() const; // names of all calls, in order
    int lastErrorReads() const;
    int created() const { return created_; }
    int alive() const { return alive_; }

    // Used by the dispatch objects the registry creates.
    remote::Value invoke(std::string_view method, remote::Args& args);
    remote::Value property(std::string_view name);
    void objectCreated()
    {
        ++created_;
        ++alive_;
    }
    void objectReleased() { --alive_; }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, std::deque<Answer>, std::less<>> queued_;
    std::map<std::string, Answer, std::less<>> defaults_;
    std::string lastError_;
    std::deque<std::string> queuedLastErrors_;
    int lastErrorReads_ = 0;
    bool failCreation_ = false;
    int created_ = 0;
    int alive_ = 0;
};

} // namespace testsupport
