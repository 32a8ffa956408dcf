// The help engine: the JI macro of a HELP_COMMAND request, the mapping of the help file onto our help book,
// and the viewer that shows the book's pages and nothing else.
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QWidget>
#include <gtest/gtest.h>

#include "platform/HelpEngine.h"
#include "platform/HelpViewer.h"
#include "platform/Paths.h"

namespace {

using platform::HelpViewer;

// Both constants are raw strings, so the backslashes stand as written. The request's file name has
// single ones, while the macro below doubles them; the messages expected further down show the
// name with single ones again.
const QByteArray kHelpFile = R"(C:\Program Files\Zarnex Scheduler 2.0\Zarnex.hlp)";
const QByteArray kMacro = R"(JI(`C:\\Program Files\\Zarnex Scheduler 2.0\\Zarnex.hlp',`IDH_QUOR_FUNCTIONS'))";

// The folder is resolved with canonicalPath() so that a symbolic link on the way to the book does
// not make two URLs of the same page compare unequal. For a folder that does not exist
// canonicalPath() is empty, which leaves a path directly under the root.
QUrl bookPage(const QString& fileName)
{
    const QString folder = platform::mapWindowsPath(QString::fromLatin1(kHelpFile));
    return QUrl::fromLocalFile(QDir(folder).canonicalPath() + QLatin1Char('/') + fileName);
}

class HelpEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The viewer is found through a static accessor, so a test must not start with one that is
        // already open. Deleting a null pointer does nothing, so this also holds for the first
        // test.
        delete HelpViewer::current();
        owner.show();
    }
    // A fresh owner for each test. The viewer becomes its child, so destroying the fixture
    // destroys the viewer too.
    QWidget owner;
};

TEST_F(HelpEngineTest, ShowsTheQuorFunctionsTopicInANonModalViewerOfTheOwner)
{
    // Checked first, so that a missing page of the book stops the test here and is not mistaken
    // for an error of the viewer.
    ASSERT_TRUE(QFile::exists(bookPage(QStringLiteral("IDH_QUOR_FUNCTIONS.html")).toLocalFile()))
        << "the help book has the topic";
    EXPECT_TRUE(platform::showHelp(&owner, kHelpFile, platform::HELP_COMMAND, kMacro));

    HelpViewer* viewer = HelpViewer::current();
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->parentWidget(), &owner);
    // A widget with a parent is normally drawn inside it. The viewer has the owner as its parent
    // for lifetime and stacking, yet must still be a window of its own.
    EXPECT_TRUE(viewer->isWindow());
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_EQ(viewer->windowModality(), Qt::NonModal);
    QTextBrowser* browser = viewer->browser();
    EXPECT_EQ(browser->source(), bookPage(QStringLiteral("IDH_QUOR_FUNCTIONS.html")));
    EXPECT_FALSE(browser->documentTitle().isEmpty());
    // The window title has to begin with the page's title, and other text may follow it.
    EXPECT_TRUE(viewer->windowTitle().startsWith(browser->documentTitle())) << viewer->windowTitle().toStdString();
    EXPECT_FALSE(browser->toPlainText().trimmed().isEmpty());

    // The book's contents page is one button away.
    auto* contents = viewer->findChild<QPushButton*>(QStringLiteral("cmdContents"));
    // The button is found by its object name, so renaming it fails here at run time and not when
    // compiling.
    ASSERT_NE(contents, nullptr);
    ASSERT_TRUE(contents->isEnabled());
    // click() runs the connected slots before it returns, so the new source can be checked at once
    // without an event loop.
    contents->click();
    EXPECT_EQ(browser->source(), bookPage(QStringLiteral("index.html")));
}

TEST_F(HelpEngineTest, OneViewerIsReusedAndMissingTopicsOrBooksAreToldInIt)
{
    ASSERT_TRUE(platform::showHelp(&owner, kHelpFile, platform::HELP_COMMAND, kMacro));
    HelpViewer* viewer = HelpViewer::current();
    ASSERT_NE(viewer, nullptr);

    struct Case {
        QByteArray macro;
        // Part of the expected page text. The last case stops after "was not found in" and so
        // leaves the file name open.
        QString says;
    };
    const Case cases[] = {
        {R"(JI(`C:\\Program Files\\Zarnex Scheduler 2.0\\Zarnex.hlp',`IDH_NO_SUCH_TOPIC'))",
         QStringLiteral("The help topic IDH_NO_SUCH_TOPIC was not found in "
                        "C:\\Program Files\\Zarnex Scheduler 2.0\\Zarnex.hlp")},
        {R"(JI(`C:\\Program Files\\Zarnex Scheduler 2.0\\Other.hlp',`IDH_QUOR_FUNCTIONS'))",
         QStringLiteral("The help topic IDH_QUOR_FUNCTIONS was not found in "
                        "C:\\Program Files\\Zarnex Scheduler 2.0\\Other.hlp: there is no help book")},
        // A context string names a page of the book, never a path out of it.
        {R"(JI(`C:\\Program Files\\Zarnex Scheduler 2.0\\Zarnex.hlp',`../help/IDH_QUOR_FUNCTIONS'))",
         QStringLiteral("The help topic ../help/IDH_QUOR_FUNCTIONS was not found in")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.macro.toStdString());
        // The call succeeds although the topic or the book is missing: the macro was well formed,
        // and the viewer tells the reader what was not found. False is kept for requests that
        // cannot be understood, as MacroForms shows.
        EXPECT_TRUE(platform::showHelp(&owner, kHelpFile, platform::HELP_COMMAND, c.macro));
        // The same pointer means that the open viewer was used again, not closed and replaced.
        EXPECT_EQ(HelpViewer::current(), viewer);
        const QString shown = viewer->browser()->toPlainText();
        EXPECT_TRUE(shown.contains(c.says)) << shown.toStdString();
    }
    EXPECT_EQ(owner.findChildren<HelpViewer*>().size(), 1);

    // The messages are pages of the viewer's history: Back leads to the topic again.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        viewer->browser()->backward();
    // Three messages were shown after the topic, so three steps back arrive at the topic page. A
    // message that left no history entry would make the steps overshoot.
    EXPECT_EQ(viewer->browser()->source(), bookPage(QStringLiteral("IDH_QUOR_FUNCTIONS.html")));
}

TEST_F(HelpEngineTest, MacroForms)
{
    // Variations that must all lead to the same page: letter case and spaces around the macro's
    // parts, the long name JumpId, double quotes in place of the backquote and apostrophe, an
    // empty file name, and a file name in lower case with forward slashes.
    const QByteArray accepted[] = {
        kMacro,
        R"(  ji ( `C:\\Program Files\\Zarnex Scheduler 2.0\\Zarnex.hlp' , `IDH_QUOR_FUNCTIONS' )  )",
        R"(JumpId("C:\\Program Files\\Zarnex Scheduler 2.0\\Zarnex.hlp","IDH_QUOR_FUNCTIONS"))",
        R"(JI(`',`IDH_QUOR_FUNCTIONS'))", // no file: the request's own
        R"(JI(`c:/program files/zarnex scheduler 2.0/zarnex.hlp',`IDH_QUOR_FUNCTIONS'))",
    };
    for (const QByteArray& macro : accepted) {
        SCOPED_TRACE(macro.toStdString());
        // Without this the page left by the previous macro would satisfy the check even if the
        // present one did nothing.
        delete HelpViewer::current();
        EXPECT_TRUE(platform::showHelp(&owner, kHelpFile, platform::HELP_COMMAND, macro));
        ASSERT_NE(HelpViewer::current(), nullptr);
        EXPECT_EQ(HelpViewer::current()->browser()->source(), bookPage(QStringLiteral("IDH_QUOR_FUNCTIONS.html")));
    }

    // Apart from the first entry, which has a good macro under the wrong command, the command is
    // right and the macro is malformed: too few or too many arguments, an unknown name, an
    // unclosed parenthesis or quote, text after the end, unquoted arguments, or no comma between
    // them.
    const std::pair<std::uint32_t, QByteArray> refused[] = {
        {0x1, kMacro}, // HELP_CONTEXT takes a number, not a macro
        {platform::HELP_COMMAND, ""},
        {platform::HELP_COMMAND, "JI"},
        {platform::HELP_COMMAND, "JI(`a')"},
        {platform::HELP_COMMAND, "JI(`a',`b',`c')"},
        {platform::HELP_COMMAND, "XX(`a',`b')"},
        {platform::HELP_COMMAND, "JI(`a',`b'"},
        {platform::HELP_COMMAND, "JI(`a',`b)"},
        {platform::HELP_COMMAND, "JI(`a',`b') junk"},
        {platform::HELP_COMMAND, "JI(a,b)"},
        {platform::HELP_COMMAND, "JI(`a'`b')"},
    };
    // Once is enough here, because a refused request must not open a viewer and the loop checks
    // that after every entry.
    delete HelpViewer::current();
    for (const auto& [command, macro] : refused) {
        SCOPED_TRACE(macro.toStdString());
        EXPECT_FALSE(platform::showHelp(&owner, kHelpFile, command, macro));
        EXPECT_EQ(HelpViewer::current(), nullptr);
    }
}

// A book of our own making, with links that lead inside it and out of it.
class HelpViewerBookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("book")));
        book = root.filePath(QStringLiteral("book"));
        write(root.filePath(QStringLiteral("outside.html")), "<html><head><title>Outside</title></head></html>");
        write(root.filePath(QStringLiteral("outside.png")), "not really a picture");
        write(book + QStringLiteral("/a.html"),
              "<html><head><title>Page A</title></head><body><a name='top'></a>"
              "<a href='b.html'>b</a> <a href='../outside.html'>up</a> <a href='http://example.invalid/x'>web</a>"
              " <a href='file:///etc/passwd'>file</a> <a href='link.html'>link</a> <a href='#top'>top</a>"
              " <img src='../outside.png'></body></html>");
        write(book + QStringLiteral("/b.html"), "<html><head><title>Page B</title></head><body>B</body></html>");
        // The link's name lies in the book but its target does not, so comparing path names alone
        // would let this page through. The link has to be resolved first.
        ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("outside.html")), book + QStringLiteral("/link.html")));
        viewer = new HelpViewer(&owner);
    }
    // ASSERT_TRUE leaves the function with a plain return, so a helper that uses it must return
    // void.
    static void write(const QString& path, const char* text)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QUrl page(const char* name) const
    {
        return QUrl::fromLocalFile(QDir(book).canonicalPath() + QLatin1Char('/') + QLatin1String(name));
    }

    // Members are destroyed in reverse order, so the owner and its viewer are gone before the
    // temporary folder is removed.
    QTemporaryDir root;
    QString book;
    QWidget owner;
    HelpViewer* viewer = nullptr; // owned by `owner`
};

TEST_F(HelpViewerBookTest, LinksWithinTheBookWorkAndNothingElseLoads)
{
    viewer->showTopic(book, QStringLiteral("a"), QStringLiteral("test.hlp"));
    QTextBrowser* browser = viewer->browser();
    ASSERT_EQ(browser->source(), page("a.html"));
    EXPECT_EQ(browser->documentTitle(), QStringLiteral("Page A"));
    // The book made in SetUp has no index.html, so there is nothing for the contents button to
    // open.
    EXPECT_FALSE(viewer->findChild<QPushButton*>(QStringLiteral("cmdContents"))->isEnabled()) << "no contents page";

    for (const char* away :
         {"../outside.html", "http://example.invalid/x", "file:///etc/passwd", "link.html", "#top"}) {
        // Emitting the signal stands in for a mouse click on the link. The "#top" link is in the
        // list because a jump within the page must leave the source as it was.
        Q_EMIT browser->anchorClicked(QUrl(QString::fromLatin1(away)));
        EXPECT_EQ(browser->source(), page("a.html")) << away;
    }
    // Pictures are fetched through loadResource() without any click, so that way out of the book
    // is tried by itself. An invalid QVariant means that nothing was loaded.
    EXPECT_FALSE(browser->loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("../outside.png"))).isValid());
    EXPECT_FALSE(browser
                     ->loadResource(QTextDocument::HtmlResource,
                                    QUrl::fromLocalFile(root.filePath(QStringLiteral("outside.html"))))
                     .isValid());

    Q_EMIT browser->anchorClicked(QUrl(QStringLiteral("b.html")));
    EXPECT_EQ(browser->source(), page("b.html"));
    EXPECT_EQ(browser->documentTitle(), QStringLiteral("Page B"));
    browser->backward();
    EXPECT_EQ(browser->source(), page("a.html"));

    // The file outside.html does exist one folder up, so the message shows that the name was
    // refused and not merely missing.
    viewer->showTopic(book, QStringLiteral("../outside"), QStringLiteral("test.hlp"));
    EXPECT_TRUE(browser->toPlainText().contains(QStringLiteral("The help topic ../outside was not found in test.hlp")));
}

} // namespace
