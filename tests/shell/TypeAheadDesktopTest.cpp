// Type-ahead on a real desktop: keys typed on the keyboard while a component call is under way wait in the
// window system's queue and are handled after the call, in the order typed, by whatever has the focus
// then; meanwhile no handler runs and the busy pointer and text stay.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "remote/Object.h"
#include "remote/ProgId.h"
#include "remote/Registry.h"
#include "shell/WindowHost.h"
#include "tests/support/Desktop.h"
#include "tests/support/DesktopMain.h"
#include "tests/support/FakeComponent.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/UiThread.h"

namespace {

using namespace std::chrono_literals;

struct Seen {
    QString text;
    int clicks = -1;
    bool visible = false;
    QString status;
    int overrideShape = -1;
    Qt::CursorShape windowShape{};
};

TEST(TypeAhead, KeysTypedDuringACallAreHandledAfterItInOrder)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("dialog"));
    auto* edit = new QLineEdit(&dialog);
    auto* go = new QPushButton(QStringLiteral("Go"), &dialog);
    go->setAutoDefault(false);
    auto* bar = new QStatusBar(&dialog);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(edit);
    layout->addWidget(go);
    layout->addWidget(bar);
    int clicks = 0;
    QString textAtClick;
    QObject::connect(go, &QPushButton::clicked, &dialog, [&] {
        ++clicks;
        textAtClick = edit->text();
    });
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, 10000));
    edit->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == edit; }, 5000));

    testsupport::FakePlatform platform;
    testsupport::FakeComponent fake;
    shell::WindowHost host(dialog, *bar, platform);
    host.setComponent(std::make_unique<remote::Object>(remote::create(remote::kRemoteControlProgId).object));
    testsupport::XKeyboard keys(testsupport::desktopDisplay());
    ASSERT_TRUE(keys.ok());

    Seen during;
    testsupport::Answer slow;
    // On the worker thread, while the UI thread waits for the call: a, b, Tab to the button, Space on it,
    // Shift+Tab back, End, c, Esc on the keyboard.
    slow.action = [&](remote::Args&) {
        keys.type("ab");
        keys.tap(testsupport::XKeyboard::kTab);
        keys.tap(' ');
        keys.tap(testsupport::XKeyboard::kShiftL, testsupport::XKeyboard::kTab);
        keys.tap(testsupport::XKeyboard::kEnd);
        keys.type("c");
        keys.tap(testsupport::XKeyboard::kEscape);
        keys.sync();
        std::this_thread::sleep_for(700ms); // long enough for the client to have read them all
        testsupport::onUiThread([&] {
            during.text = edit->text();
            during.clicks = clicks;
            during.visible = dialog.isVisible();
            during.status = host.statusText();
            const QCursor* o = QApplication::overrideCursor();
            during.overrideShape = o ? int(o->shape()) : -1;
            during.windowShape = dialog.cursor().shape();
        });
        std::this_thread::sleep_for(200ms);
    };
    fake.answer("RunShellCommand", slow);
    host.ShowStatus(shell::vbHourglass, QStringLiteral("Executing command on the server..."));
    remote::Args args{std::string("sleep 3"), std::string(), false, std::int32_t(30)};
    EXPECT_EQ(host.invoke("RunShellCommand", args), 1);

    // During the call: nothing handled, the busy text and pointer up (over every window of the client).
    EXPECT_EQ(during.text, QString());
    EXPECT_EQ(during.clicks, 0);
    EXPECT_TRUE(during.visible);
    EXPECT_EQ(during.status, QStringLiteral("Executing command on the server..."));
    EXPECT_EQ(during.overrideShape, int(Qt::WaitCursor));
    EXPECT_EQ(during.windowShape, Qt::WaitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the call's busy pointer ends with it";

    // After it: every key, in order, each going where the focus was when its turn came. The button was
    // pressed after "ab", and Esc closed the dialog last.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.isVisible(); }, 10000));
    EXPECT_EQ(edit->text(), QStringLiteral("abc"));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(textAtClick, QStringLiteral("ab"));
    EXPECT_EQ(dialog.result(), int(QDialog::Rejected));
}

} // namespace

namespace {

// A close request from the window manager during a call waits for the call too: the window closes
// after it, not during it (its handler would run in the middle of the call).
TEST(TypeAhead, ACloseRequestDuringACallClosesTheWindowAfterIt)
{
    QDialog dialog;
    dialog.resize(300, 120);
    auto* bar = new QStatusBar(&dialog);
    bar->setGeometry(0, 90, 300, 30);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, 10000));
    testsupport::FakePlatform platform;
    testsupport::FakeComponent fake;
    shell::WindowHost host(dialog, *bar, platform);
    host.setComponent(std::make_unique<remote::Object>(remote::create(remote::kRemoteControlProgId).object));
    testsupport::XKeyboard x(testsupport::desktopDisplay());
    ASSERT_TRUE(x.ok());
    const auto window = std::uint32_t(dialog.winId());
    bool visibleDuring = false;
    testsupport::Answer slow;
    slow.action = [&](remote::Args&) {
        x.requestClose(window);
        std::this_thread::sleep_for(700ms);
        testsupport::onUiThread([&] { visibleDuring = dialog.isVisible(); });
    };
    fake.answer("RunScript", slow);
    host.ShowStatus(shell::vbHourglass, QStringLiteral("Executing script on the server..."));
    remote::Args args{std::string("Quor.Wait(3)")};
    host.invoke("RunScript", args);
    EXPECT_TRUE(visibleDuring);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.isVisible(); }, 10000));
}

} // namespace
