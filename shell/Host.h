#pragma once
// The main window's shared steps, as the command handlers outside app/ reach them: the status line,
// the call wrapper that stores LastResult, the standard failure report, and the platform services.
#include <QString>
#include <cstdint>
#include <string_view>

#include "remote/Value.h"

class QWidget;
namespace platform {
class Platform;
}

namespace shell {

// Mouse pointer codes of ShowStatus.
inline constexpr std::int32_t vbHourglass = 11; // busy
inline constexpr std::int32_t vbArrow = 1;      // normal

class Host {
public:
    virtual ~Host() = default;
    // Sets the main window's pointer, then the status line's text.
    virtual void ShowStatus(std::int32_t pointer, const QString& text) = 0;
    // Calls a component method by name through the main window's call wrapper (the windows keep painting;
    // input given meanwhile is handled after the call, in order); the result goes into LastResult, which
    // is also returned.
    virtual std::int32_t invoke(std::string_view method, remote::Args& args) = 0;
    virtual std::int32_t lastResult() const = 0;
    // The standard failure report with the operation's prefix ("DisableJob Error: ").
    virtual void reportFailure(const QString& prefix) = 0;
    // The same report for a failure the client found in an answer: `errorText` takes LastError's place,
    // beside LastResult.
    virtual void reportFailure(const QString& prefix, const QString& errorText) = 0;
    virtual platform::Platform& platform() = 0;
    // The main window: owner of every dialog.
    virtual QWidget* window() = 0;
    // Repaints the main window at once, before a blocking call.
    virtual void repaintNow() = 0;
    // Unloads the main window as its close button does: the session is closed and the program ends.
    virtual void unloadWindow() = 0;
};

// Text values cross to the component as UTF-8.
inline remote::Value toValue(const QString& text)
{
    return remote::Value(text.toStdString());
}
inline QString toText(const remote::Value& value)
{
    if (const auto* s = std::get_if<std::string>(&value))
        return QString::fromStdString(*s);
    return QString();
}

} // namespace shell
