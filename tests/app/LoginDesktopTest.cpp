// The login dialog on a real desktop: its own Xvfb display with openbox as the window manager, the real
// platform (real message box, real modal loop) and Qt's xcb platform. After a wrong password the box
// closes, the window manager gives the activation back to the dialog when it gets round to it, and the
// whole password must be selected whatever that timing is. Set ZARNEX_SCREENSHOT_DIR to keep a picture
// of the screen after the first refused attempt.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

#include "app/login/frmLogin.h"
#include "app/login/mdlGlobals.h"
#include "platform/QtPlatform.h"

extern char** environ;

// libdbus keeps one allocation for the life of the process once Qt's xcb platform has talked to the
// session bus; it is not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so";
}

namespace {

using namespace std::chrono_literals;

// Starts a program in a process group of its own, with `extraEnv` added to this process's environment.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int keepFd = -1)
{
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Only the display-number pipe stays open; the rest of the test's descriptors are not theirs.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keepFd)
                ::close(fd);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// Xvfb on a display number it picks itself (-displayfd), ready once it has written that number.
bool startXvfb(pid_t& pid, std::string& display)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    pid = spawn(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
        {}, fds[1]);
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos)
        return false;
    display = ":" + number.substr(0, number.find('\n'));
    return true;
}

// The window manager is up once it has set _NET_SUPPORTING_WM_CHECK on the root window.
bool waitForWindowManager(const std::string& display)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr), &std::free);
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (atom && !ready && std::chrono::steady_clock::now() < deadline) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr),
            &std::free);
        ready = reply && xcb_get_property_value_length(reply.get()) > 0;
        if (!ready)
            std::this_thread::sleep_for(50ms);
    }
    xcb_disconnect(c);
    return ready;
}

class LoginOnDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/zarnex-desktop-XXXXXX"));
        ASSERT_TRUE(startXvfb(xvfb_, display_)) << "Xvfb did not start";
        wm_ = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display_});
        ASSERT_TRUE(waitForWindowManager(display_)) << "openbox did not take the display " << display_;
        // This program's own platform and display, whatever the environment says.
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", QByteArray::fromStdString(display_));
        qputenv("HOME", QFile::encodeName(home_->path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home_->path() + QStringLiteral("/.config")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home_->path()));
        QStandardPaths::setTestModeEnabled(true);
        static int argc = 1;
        static char name[] = "app_LoginDesktopTest";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    static void TearDownTestSuite()
    {
        delete app_;
        app_ = nullptr;
        stop(wm_);
        stop(xvfb_);
        delete home_;
        home_ = nullptr;
    }

    static inline QApplication* app_ = nullptr;
    static inline QTemporaryDir* home_ = nullptr;
    static inline pid_t xvfb_ = -1;
    static inline pid_t wm_ = -1;
    static inline std::string display_;
};

TEST_F(LoginOnDesktop, WrongPasswordLeavesTheWholeTextSelectedEveryTime)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    mdlGlobals::reset();
    platform::QtPlatform platform;
    login::frmLogin dialog(platform, QStringLiteral("Right"));
    constexpr int kAttempts = 10;
    int refused = 0;
    std::vector<std::string> failures;

    // The message box is dismissed as an operator does it: once it is on screen and active, Enter.
    auto dismissTheBox = [&] {
        QMessageBox* box = nullptr;
        const bool shown = QTest::qWaitFor(
            [&] {
                box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                return box && box->isVisible() && box->isActiveWindow();
            },
            10000);
        if (!shown) {
            failures.push_back("the message box did not become active");
            if (box)
                box->done(QMessageBox::Ok);
            return;
        }
        if (box->text() != QStringLiteral("Invalid Password, try again!") ||
            box->windowTitle() != QStringLiteral("Login"))
            failures.push_back("unexpected box: " + box->text().toStdString());
        QTest::keyClick(box, Qt::Key_Return);
    };

    auto attempt = [&](int n) {
        const QString typed = QStringLiteral("wrong%1").arg(n);
        dialog.txtPassword->setFocus();
        dialog.txtPassword->setText(typed);
        QTimer::singleShot(0, &dialog, dismissTheBox);
        QTest::keyClick(dialog.cmdOK, Qt::Key_Space); // returns once the box has closed
        ++refused;
        // The operator types once the dialog is active again; the window manager decides when.
        if (!QTest::qWaitFor([&] { return dialog.isActiveWindow(); }, 10000)) {
            failures.push_back("attempt " + std::to_string(n) + ": the dialog did not become active again");
            return;
        }
        QTest::qWait(50);
        if (QApplication::focusWidget() != dialog.txtPassword) {
            failures.push_back("attempt " + std::to_string(n) + ": the password box does not have the focus");
            return;
        }
        if (dialog.txtPassword->selectedText() != typed || dialog.txtPassword->cursorPosition() != typed.size())
            failures.push_back("attempt " + std::to_string(n) + ": selected \"" +
                               dialog.txtPassword->selectedText().toStdString() + "\" of \"" + typed.toStdString() +
                               "\"");
        if (n == 0 && qEnvironmentVariableIsSet("ZARNEX_SCREENSHOT_DIR"))
            QGuiApplication::primaryScreen()->grabWindow(0).save(
                QDir(qEnvironmentVariable("ZARNEX_SCREENSHOT_DIR")).filePath(QStringLiteral("login-refused.png")));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Q"));
        if (dialog.txtPassword->text() != QStringLiteral("Q"))
            failures.push_back("attempt " + std::to_string(n) + ": typing gave \"" +
                               dialog.txtPassword->text().toStdString() + "\"");
    };

    QTimer::singleShot(0, &dialog, [&] {
        if (!QTest::qWaitFor([&] { return dialog.isActiveWindow(); }, 10000))
            failures.push_back("the dialog was never active");
        for (int n = 0; n < kAttempts; ++n)
            attempt(n);
        dialog.cmdCancel->click();
    });
    platform.showModal(dialog, nullptr);

    EXPECT_EQ(refused, kAttempts);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    EXPECT_FALSE(dialog.LoginSucceeded);
    EXPECT_TRUE(mdlGlobals::LoginPassword.isEmpty());
}

} // namespace
