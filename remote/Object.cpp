/*
 * Forwards late-bound calls to a component and turns whatever it throws into a return value.
 * call() notes in lastRaised_ and raisedText_ how its latest invocation ended, and lastError()
 * uses that state to choose between the kept text and the component's own property.
 */
#include "remote/Object.h"

#include "remote/Errors.h"

namespace remote {

Object::Object(std::unique_ptr<Dispatch> dispatch) : dispatch_(std::move(dispatch)) {}

std::int32_t Object::call(std::string_view method, Args& args) noexcept
{
    try {
        Value result = dispatch_->invoke(method, args);
        // Converted inside the try: a result that is no whole number makes toInt32 throw Raised,
        // so it is recorded and returned like a failure of the call itself.
        std::int32_t code = toInt32(result);
        lastRaised_ = false;
        return code;
    } catch (const Raised& e) {
        lastRaised_ = true;
        raisedText_ = e.what();
        return e.code();
    } catch (const std::exception& e) {
        lastRaised_ = true;
        raisedText_ = e.what();
        return kFailed;
    } catch (...) {
        lastRaised_ = true;
        raisedText_ = "The component failed without telling why";
        return kFailed;
    }
}

std::string Object::textProperty(std::string_view name) noexcept
{
    try {
        Value v = dispatch_->property(name);
        if (const auto* s = std::get_if<std::string>(&v))
            return *s;
        if (const auto* b = std::get_if<bool>(&v))
            return *b ? "True" : "False";
        return std::to_string(std::get<std::int32_t>(v));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The component failed without telling why";
    }
}

std::string Object::lastError() noexcept
{
    if (lastRaised_)
        return raisedText_;
    return textProperty("LastError");
}

} // namespace remote
