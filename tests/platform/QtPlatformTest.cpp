// The real platform behind the tests' fake: GetUserNameA's buffer rule and the message box as it shows.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "platform/QtPlatform.h"

namespace {

// The size argument goes in as the buffer's capacity and comes out as the name's length plus one
// for the NUL, whether or not the copy was made.
TEST(QtPlatformUserName, ANameFitsWithItsNulOrIsNotWrittenAtAll)
{
    // The buffer holds 25 bytes, so 24 characters and their NUL just fit. 25 characters need 26
    // bytes and are refused, and a length of 40 reports 41.
    struct Case {
        std::size_t length;
        bool fits;
    } cases[] = {{0, true}, {1, true}, {24, true}, {25, false}, {40, false}};
    for (const Case& c : cases) {
        const std::string name(c.length, 'u');
        char buffer[25];
        // The fill makes a partial write visible: after a refusal all 25 bytes must still be '#',
        // the last one included.
        std::memset(buffer, '#', sizeof buffer);
        std::uint32_t size = sizeof buffer;
        EXPECT_EQ(platform::copyUserName(name.c_str(), buffer, &size), c.fits) << c.length;
        EXPECT_EQ(size, c.length + 1) << "written, or needed: " << c.length;
        if (c.fits)
            EXPECT_EQ(std::string(buffer), name);
        else
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#')) << "untouched";
    }
}

TEST(QtPlatformUserName, IsTheEffectiveUsersLoginName)
{
    // The expected name is looked up by the effective user id, which differs from the real one in
    // a set-user-ID program.
    const struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    platform::QtPlatform platform;
    char buffer[256] = {};
    std::uint32_t size = sizeof buffer;
    ASSERT_TRUE(platform.getUserName(buffer, &size));
    EXPECT_EQ(std::string(buffer), std::string(pw->pw_name));
    EXPECT_EQ(size, std::strlen(pw->pw_name) + 1);
    // One byte has room for the NUL alone, so a login name of one character or more is refused and
    // the size needed comes back in its place.
    std::uint32_t tooSmall = 1;
    EXPECT_FALSE(platform.getUserName(buffer, &tooSmall));
    EXPECT_EQ(tooSmall, std::strlen(pw->pw_name) + 1);
}

struct SeenBox {
    bool found = false;
    QString title, text;
    QMessageBox::Icon icon{};
    Qt::WindowModality modality{};
    QWidget* parent = nullptr;
    int buttons = 0;
};

// Looks at the box once it is open and presses `press` (a standard button).
void inspectThenPress(SeenBox& seen, QMessageBox::StandardButton press)
{
    // messageBox() blocks until the box is answered, so the look has to be queued before that
    // call. The zero timer fires once the box's own event loop runs. `seen` is captured by
    // reference and must outlive the call.
    QTimer::singleShot(0, [&seen, press] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen.found = true;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.modality = box->windowModality();
        seen.parent = box->parentWidget();
        seen.buttons = int(box->buttons().size());
        // The click comes last because it ends the box. What the test compares has been copied out
        // by then.
        box->button(press)->click();
    });
}

TEST(QtPlatformMessageBox, WithoutATitleOfItsOwnItShowsTheApplicationTitleNoIconAndIsModal)
{
    platform::QtPlatform real;
    platform::Platform& platform = real;
    QWidget owner;
    owner.show();
    SeenBox seen;
    inspectThenPress(seen, QMessageBox::Ok);
    EXPECT_EQ(platform.messageBox(&owner, QStringLiteral("DisableJob Error:  0\r\njob is locked"), QString(),
                                  platform::Buttons::Ok, platform::Icon::None),
              platform::Answer::Ok);
    ASSERT_TRUE(seen.found) << "no modal box was open";
    EXPECT_EQ(seen.title, QStringLiteral("ZarnexClient"));
    // The text went in with \r\n and is shown with a plain \n.
    EXPECT_EQ(seen.text, QStringLiteral("DisableJob Error:  0\njob is locked"));
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
    EXPECT_EQ(seen.modality, Qt::ApplicationModal);
    EXPECT_EQ(seen.parent, &owner);
    EXPECT_EQ(seen.buttons, 1);
}

TEST(QtPlatformMessageBox, AQuestionHasItsTitleTheQuestionIconAndYesAndNo)
{
    platform::QtPlatform real;
    platform::Platform& platform = real;
    QWidget owner;
    owner.show();
    SeenBox seen;
    inspectThenPress(seen, QMessageBox::No);
    EXPECT_EQ(platform.messageBox(&owner, QStringLiteral("Delete?"), QStringLiteral("Confirm"),
                                  platform::Buttons::YesNo, platform::Icon::Question),
              platform::Answer::No);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.title, QStringLiteral("Confirm"));
    EXPECT_EQ(seen.icon, QMessageBox::Question);
    EXPECT_EQ(seen.modality, Qt::ApplicationModal);
    EXPECT_EQ(seen.buttons, 2);
}

} // namespace
