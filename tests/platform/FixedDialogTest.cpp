/*
 * Checks a fixed-size dialog base: its size and place given in twips, the buttons and labels its
 * helpers create, its handling of Esc and Enter, and how it reads text out of a multi-line box. A
 * small subclass makes the protected helpers callable, and expected positions go through the same
 * twips conversion as the dialog. The key tests share a fixture that shows and activates a dialog
 * and counts button clicks, because key handling depends on focus. The text tests use a bare
 * QPlainTextEdit and need no dialog.
 */
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/FixedDialog.h"
#include "platform/Twips.h"

namespace {

// Opens the protected helpers to the tests.
class Dialog : public platform::FixedDialog {
public:
    using FixedDialog::addButton;
    using FixedDialog::addLabel;
    using FixedDialog::centreOnScreen;
    using FixedDialog::FixedDialog;
    using FixedDialog::placeAt;
    using FixedDialog::setCancelButton;
};

TEST(FixedDialog, FixedClientAreaWithoutMinimiseOrMaximise)
{
    Dialog d(nullptr, 6120, 1905);
    // The size is fixed by making minimum and maximum both equal to this client size, so all three
    // are compared with it.
    const QSize client(platform::twips(6120), platform::twips(1905));
    EXPECT_EQ(d.size(), client);
    EXPECT_EQ(d.minimumSize(), client);
    EXPECT_EQ(d.maximumSize(), client);
    EXPECT_FALSE(d.windowFlags() & Qt::WindowMinMaxButtonsHint);
    EXPECT_TRUE(d.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(d.isSizeGripEnabled());
}

TEST(FixedDialog, ControlsTakeTheApplicationsFont)
{
    Dialog dialog(nullptr, 1000, 1000);
    EXPECT_EQ(dialog.font(), QApplication::font());
    QPushButton* button = dialog.addButton("b", QStringLiteral("&B"), 0, 0, 600, 375);
    EXPECT_EQ(button->font(), QApplication::font());
}

TEST(FixedDialog, CentredOrAtAFixedPlace)
{
    Dialog centred(nullptr, 3000, 2000);
    centred.centreOnScreen();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Integer halving of odd widths and heights can shift a centre by a pixel, so up to 2 pixels
    // in total are allowed.
    EXPECT_LE((centred.geometry().center() - screen.center()).manhattanLength(), 2);

    // Any window, shown and framed: its frame is centred.
    QWidget window;
    window.resize(300, 200);
    window.show();
    platform::FixedDialog::centreOnScreen(window);
    // Measured on the frame, which includes the title bar and borders of a shown window; the
    // client area alone may sit lower.
    EXPECT_LE((window.frameGeometry().center() - screen.center()).manhattanLength(), 2);

    Dialog placed(nullptr, 3000, 2000);
    placed.placeAt(2760, 3750);
    EXPECT_EQ(placed.pos(), QPoint(platform::twips(2760), platform::twips(3750)));
}

TEST(FixedDialog, ButtonsHaveNoDefaultRole)
{
    Dialog d(nullptr, 6000, 3000);
    QPushButton* ok = d.addButton("OKButton", QStringLiteral("&OK"), 4680, 360, 1215, 375);
    EXPECT_EQ(ok->objectName(), QStringLiteral("OKButton"));
    EXPECT_EQ(ok->text(), QStringLiteral("&OK"));
    EXPECT_EQ(ok->geometry(), platform::twipsRect(4680, 360, 1215, 375));
    // Qt turns autoDefault on for push buttons inside a QDialog, and Enter in a text box would
    // then click one. Both properties must be off for Enter to stay without effect there.
    EXPECT_FALSE(ok->autoDefault());
    EXPECT_FALSE(ok->isDefault());
}

TEST(FixedDialog, LabelsWidenOnlyWhenTheirCaptionWouldBeCut)
{
    Dialog d(nullptr, 6000, 3000);
    const QRect wide = platform::twipsRect(240, 120, 4000, 255);
    QLabel* fits = d.addLabel("lblFits", QStringLiteral("&Value:"), 240, 120, 4000, 255);
    EXPECT_EQ(fits->objectName(), QStringLiteral("lblFits"));
    EXPECT_EQ(fits->geometry(), wide);

    // Far too narrow for the caption below, so the label has to grow. Its left edge, top and
    // height stay as given, and just the width is raised to at least the size hint.
    const QRect narrow = platform::twipsRect(240, 840, 150, 255);
    QLabel* cut = d.addLabel("lblCut", QStringLiteral("A caption far longer than its measure"), 240, 840, 150, 255);
    EXPECT_EQ(cut->geometry().topLeft(), narrow.topLeft());
    EXPECT_EQ(cut->height(), narrow.height());
    EXPECT_GT(cut->width(), narrow.width());
    EXPECT_GE(cut->width(), cut->sizeHint().width());
}

// The controls are children of d, which deletes them. The click handlers only count, so a dialog
// that closes was closed by its own key handling and not by a button.
struct Keys : ::testing::Test {
    Dialog d{nullptr, 6000, 3000};
    QLineEdit* box = new QLineEdit(&d);
    QPushButton* ok = d.addButton("OKButton", QStringLiteral("&OK"), 4680, 360, 1215, 375);
    QPushButton* cancel = d.addButton("CancelButton", QStringLiteral("&Close"), 4680, 840, 1215, 375);
    int oks = 0;
    int cancels = 0;

    void SetUp() override
    {
        QObject::connect(ok, &QPushButton::clicked, [this] { ++oks; });
        QObject::connect(cancel, &QPushButton::clicked, [this] { ++cancels; });
        // Focus and key events need a visible, active window; processing events lets the showing
        // and activation take effect before a test sends keys.
        d.show();
        d.activateWindow();
        QApplication::processEvents();
    }
};

TEST_F(Keys, EscPressesTheCancelButton)
{
    d.setCancelButton(cancel);
    box->setFocus();
    // The key goes to the line edit, which has no use for Esc, and so passes up to the dialog.
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(d.isVisible()) << "the cancel button's handler decides what closes";
}

TEST_F(Keys, EscWithoutACancelButtonRejects)
{
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Escape);
    // The fixture's CancelButton exists but was not registered, so its name and caption alone do
    // not tie it to Esc.
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

TEST_F(Keys, EnterPressesOnlyAFocusedButton)
{
    d.setCancelButton(cancel);
    // Return is the main key and Enter the one on the number pad; Qt reports them separately, so
    // both are tried.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        // cancels is not reset, so its zero at the end covers both rounds.
        oks = 0;
        box->setFocus();
        QTest::keyClick(box, key);
        EXPECT_EQ(oks + cancels, 0) << "Enter in a box presses nothing";

        ok->setFocus();
        QTest::keyClick(ok, key);
        EXPECT_EQ(oks, 1);
    }
    EXPECT_EQ(cancels, 0);
    EXPECT_TRUE(d.isVisible());
}

TEST(FixedDialog, BoxTextJoinsLinesWithTheLineBreakAndKeepsEveryCharacter)
{
    using SoftBreaks = platform::FixedDialog::SoftBreaks;
    struct Case {
        const char* what;
        QString text;
        QString lineBreak;
        SoftBreaks softBreaks;
        QString expected;
    };
    const QString crlf = QStringLiteral("\r\n");
    const Case cases[] = {
        {"empty", QString(), crlf, SoftBreaks::Keep, QString()},
        {"LF, CR and CR LF ends", QStringLiteral("one\ntwo\rthree\r\n\r\n"), crlf, SoftBreaks::Keep,
         QStringLiteral("one\r\ntwo\r\nthree\r\n\r\n")},
        {"another line break", QStringLiteral("a\nb"), QStringLiteral("\n"), SoftBreaks::Keep, QStringLiteral("a\nb")},
        {"no-break space and tab", QStringLiteral("a\u00a0b\tc"), crlf, SoftBreaks::Keep,
         QStringLiteral("a\u00a0b\tc")},
    };
    // Trailing empty lines must survive, as in "three\r\n\r\n". The no-break space is a case of
    // its own because QPlainTextEdit's toPlainText turns it into an ordinary space.
    for (const Case& c : cases) {
        QPlainTextEdit box;
        box.setPlainText(c.text);
        EXPECT_EQ(platform::FixedDialog::boxText(box, c.lineBreak, c.softBreaks), c.expected) << c.what;
    }
}

TEST(FixedDialog, BoxTextKeepsOrBreaksAShiftEnterLineBreak)
{
    using SoftBreaks = platform::FixedDialog::SoftBreaks;
    QPlainTextEdit box;
    box.show();
    box.setFocus();
    QTest::keyClicks(&box, QStringLiteral("a"));
    QTest::keyClick(&box, Qt::Key_Return);
    QTest::keyClicks(&box, QStringLiteral("b"));
    // Shift+Enter puts the line separator U+2028 inside the current paragraph, while plain Return
    // starts a new one. That is why this text is typed and not set.
    QTest::keyClick(&box, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(&box, QStringLiteral("c"));
    // By default paragraphs are joined with CR LF and the soft break stays as U+2028; AsLineBreak
    // turns it into the line break as well.
    EXPECT_EQ(platform::FixedDialog::boxText(box), QStringLiteral("a\r\nb\u2028c"));
    EXPECT_EQ(platform::FixedDialog::boxText(box, QStringLiteral("\r\n"), SoftBreaks::AsLineBreak),
              QStringLiteral("a\r\nb\r\nc"));
}

} // namespace
