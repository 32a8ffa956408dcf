// The login dialog on a real desktop: its own Xvfb display with openbox as the window manager, the real
// platform (real message box, real modal loop) and Qt's xcb platform. After a wrong password the box
// closes, the dialog is active again (a busy window manager may not hand the activation back by itself)
// and the whole password must be selected whatever the timing is; run it with the machine loaded. Set
// ZARNEX_SCREENSHOT_DIR to keep a picture of the screen after the first refused attempt.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/login/frmLogin.h"
#include "app/login/mdlGlobals.h"
#include "platform/QtPlatform.h"

namespace {

TEST(LoginOnDesktop, WrongPasswordLeavesTheWholeTextSelectedEveryTime)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    mdlGlobals::reset();
    platform::QtPlatform platform;
    login::frmLogin dialog(platform, QStringLiteral("Right"));
    constexpr int kAttempts = 20;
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
