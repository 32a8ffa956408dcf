#pragma once
// What the client holds: a created component, called so that nothing it raises escapes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "remote/Dispatch.h"

namespace remote {

// Wraps a Dispatch. call() returns the method's result converted to a signed 32-bit integer; a failure
// the component raises instead (unknown method, wrong arguments, transport gone, any exception) comes back
// as one of the codes of Errors.h and its text is what the next read of LastError gives. Reads of
// LastError after a call the component answered go to the component itself.
// One call at a time; the calls may come from any one thread at a time.
class Object {
public:
    explicit Object(std::unique_ptr<Dispatch> dispatch);

    std::int32_t call(std::string_view method, Args& args) noexcept;
    // Reads a text property; a raised failure reads as its text.
    std::string textProperty(std::string_view name) noexcept;
    // The LastError property, with the raised-failure rule above.
    std::string lastError() noexcept;

    Dispatch& dispatch() { return *dispatch_; }

private:
    std::unique_ptr<Dispatch> dispatch_;
    bool lastRaised_ = false;
    std::string raisedText_;
};

} // namespace remote
