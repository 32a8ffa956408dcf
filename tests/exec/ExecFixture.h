#pragma once
// A main window stand-in with the scripted component and platform, for the exec command tests.
#include <QStatusBar>
#include <QWidget>
#include <memory>

#include "exec/ExecCommands.h"
#include "remote/Object.h"
#include "remote/Registry.h"
#include "shell/WindowHost.h"
#include "tests/support/FakeComponent.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/UiThread.h"
#include "tests/support/Widgets.h"

namespace exectest {

struct ExecFixture {
    ExecFixture()
    {
        window.resize(400, 300);
        window.show();
        auto created = remote::create("Zarnex Remote Control");
        host.setComponent(std::make_unique<remote::Object>(std::move(created.object)));
    }

    testsupport::FakeComponent component; // registered before the host creates its object
    testsupport::FakePlatform platform;
    QWidget window;
    QStatusBar* statusBar = new QStatusBar(&window); // owned by the window
    shell::WindowHost host{window, *statusBar, platform};
    exec::ExecCommands commands{host};
};

} // namespace exectest
