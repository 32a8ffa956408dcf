#pragma once
// The main window's shared steps on a real window: ShowStatus on its pointer and status bar, the call
// wrapper, LastResult and the standard failure report.
#include <QPointer>
#include <functional>
#include <memory>

#include "remote/Object.h"
#include "shell/Host.h"

class QStatusBar;

namespace shell {

class WindowHost : public Host {
public:
    WindowHost(QWidget& window, QStatusBar& statusBar, platform::Platform& platform);
    ~WindowHost() override;

    void ShowStatus(std::int32_t pointer, const QString& text) override;
    std::int32_t invoke(std::string_view method, remote::Args& args) override;
    std::int32_t lastResult() const override { return LastResult; }
    void reportFailure(const QString& prefix) override;
    void reportFailure(const QString& prefix, const QString& errorText) override;
    platform::Platform& platform() override { return platform_; }
    QWidget* window() override { return &window_; }
    void repaintNow() override;
    void unloadWindow() override;

    // RemoteControl: the component, or none.
    void setComponent(std::unique_ptr<remote::Object> component);
    remote::Object* component() const { return component_.get(); }
    void releaseComponent() { component_.reset(); }

    // LastError of the component; a fixed explanation while there is none.
    QString lastErrorText();

    // What unloadWindow does; closing the window when not set.
    void setUnloadHandler(std::function<void()> handler) { unload_ = std::move(handler); }

    // Seen by tests.
    QString statusText() const;
    std::int32_t pointer() const { return pointer_; }

    // The sign position of a result code in the failure message: " 0", " 2147483647", "-1".
    static QString codeText(std::int32_t code);

private:
    QWidget& window_;
    QStatusBar& statusBar_;
    platform::Platform& platform_;
    std::unique_ptr<remote::Object> component_;
    std::function<void()> unload_;
    std::int32_t LastResult = 0;
    std::int32_t pointer_ = vbArrow;
};

} // namespace shell
