/*
 * Keeps one help window at a time and shows in it the pages of a book, a folder of HTML files. A
 * request comes in through forOwner, which finds or creates the window, and showTopic, which
 * points the browser at the book's folder before it looks up any page. Lookups, resource loads and
 * followed links all pass the same check against that folder. A topic that cannot be found becomes
 * a generated page held in memory, loaded through the same loadResource path as the files.
 */
#include "platform/HelpViewer.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "platform/Twips.h"

namespace platform {

namespace {

const QString kContentsPage = QStringLiteral("index.html");
const QString kTitle = QStringLiteral("Zarnex Scheduler Help");
// The viewer's own messages are pages under this scheme, so that they take part in Back and Forward.
const QString kMessageScheme = QStringLiteral("zarnex-help");

QPointer<HelpViewer>& theViewer()
{
    // The pointer clears itself when the window is destroyed, so closing the viewer needs no code
    // here to reset it.
    static QPointer<HelpViewer> viewer;
    return viewer;
}

} // namespace

// A text browser confined to one folder: links, images and style sheets load only from the book's own files,
// and links elsewhere (the web, other files) are not followed.
class BookBrowser final : public QTextBrowser {
public:
    explicit BookBrowser(QWidget* parent) : QTextBrowser(parent)
    {
        // With this off, a click just emits anchorClicked, which leaves the decision to follow().
        setOpenLinks(false);
        setOpenExternalLinks(false);
        connect(this, &QTextBrowser::anchorClicked, this, &BookBrowser::follow);
    }

    void setBook(const QString& folder)
    {
        // The canonical form is needed because inBook compares it with canonical file paths. A
        // folder that does not exist leaves book_ empty, and then every file is refused.
        const QFileInfo info(folder);
        book_ = info.isDir() ? info.canonicalFilePath() : QString();
    }
    bool hasBook() const { return !book_.isEmpty(); }

    // The page of the book with this file name, or an invalid URL when the book has no such page.
    QUrl page(const QString& fileName) const
    {
        if (book_.isEmpty())
            return QUrl();
        const QUrl url = QUrl::fromLocalFile(book_ + QLatin1Char('/') + fileName);
        return inBook(url) ? url : QUrl();
    }

    void showMessage(const QString& html)
    {
        // Entries are never removed, so the size gives each message its own URL: the first ends in
        // "?1", the second in "?2". Back can therefore return to an earlier message.
        const QUrl url(kMessageScheme + QStringLiteral(":message?") + QString::number(messages_.size() + 1));
        // This has to come before setSource, which asks loadResource for the text at once.
        messages_.insert(url, html);
        setSource(url);
    }

    QVariant loadResource(int type, const QUrl& name) override
    {
        const QUrl url = name.isRelative() ? source().resolved(name) : name;
        if (url.scheme() == kMessageScheme)
            return messages_.contains(url) ? QVariant(messages_.value(url)) : QVariant();
        if (!inBook(url))
            return QVariant();
        return QTextBrowser::loadResource(type, url);
    }

private:
    bool inBook(const QUrl& url) const
    {
        if (book_.isEmpty() || !url.isLocalFile())
            return false;
        // The canonical path resolves "..", links and the like; a file that does not exist has none.
        const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
        // The added slash keeps out sibling folders that share a prefix: for the book /a/help, the
        // file /a/help2/x.html does not match.
        return !path.isEmpty() && path.startsWith(book_ + QLatin1Char('/')) && QFileInfo(path).isFile();
    }

    void follow(const QUrl& link)
    {
        if (link.isRelative() && link.path().isEmpty() && link.hasFragment()) {
            scrollToAnchor(link.fragment());
            return;
        }
        // The check ignores a fragment, so "b.html#part" is tested as b.html, while setSource
        // still gets the fragment to scroll to.
        const QUrl url = source().resolved(link);
        if (inBook(url))
            setSource(url);
    }

    QString book_;
    QHash<QUrl, QString> messages_; // kept for Back and Forward
};

HelpViewer::HelpViewer(QWidget* owner) : QWidget(owner, Qt::Window)
{
    setObjectName(QStringLiteral("frmHelpViewer"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(kTitle);
    resize(twips(9000), twips(8400));

    cmdContents = new QPushButton(QStringLiteral("&Contents"), this);
    cmdContents->setObjectName(QStringLiteral("cmdContents"));
    cmdBack = new QPushButton(QStringLiteral("&Back"), this);
    cmdBack->setObjectName(QStringLiteral("cmdBack"));
    cmdForward = new QPushButton(QStringLiteral("&Forward"), this);
    cmdForward->setObjectName(QStringLiteral("cmdForward"));
    brwHelp = new BookBrowser(this);
    brwHelp->setObjectName(QStringLiteral("brwHelp"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cmdContents);
    buttons->addWidget(cmdBack);
    buttons->addWidget(cmdForward);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(brwHelp);

    // Nothing has been visited yet. Back and Forward then follow the browser's signals, and
    // showTopic sets Contents for each book.
    cmdBack->setEnabled(false);
    cmdForward->setEnabled(false);
    cmdContents->setEnabled(false);
    connect(cmdBack, &QPushButton::clicked, brwHelp, &QTextBrowser::backward);
    connect(cmdForward, &QPushButton::clicked, brwHelp, &QTextBrowser::forward);
    connect(brwHelp, &QTextBrowser::backwardAvailable, cmdBack, &QPushButton::setEnabled);
    connect(brwHelp, &QTextBrowser::forwardAvailable, cmdForward, &QPushButton::setEnabled);
    connect(cmdContents, &QPushButton::clicked, this, [this] {
        // Looked up at click time, so the button uses the book set last and does nothing if its
        // contents page has gone.
        if (const QUrl url = brwHelp->page(kContentsPage); url.isValid())
            brwHelp->setSource(url);
    });
    connect(brwHelp, &QTextBrowser::sourceChanged, this, &HelpViewer::updateTitle);
}

HelpViewer& HelpViewer::forOwner(QWidget* owner)
{
    QPointer<HelpViewer>& viewer = theViewer();
    // Deleting at once empties the pointer, so the next test creates the new window. close() would
    // delete later and leave the pointer set.
    if (viewer && viewer->parentWidget() != owner)
        delete viewer.data();
    if (!viewer)
        viewer = new HelpViewer(owner);
    return *viewer;
}

HelpViewer* HelpViewer::current()
{
    return theViewer().data();
}

QTextBrowser* HelpViewer::browser() const
{
    return brwHelp;
}

void HelpViewer::showTopic(const QString& bookFolder, const QString& context, const QString& helpFile)
{
    brwHelp->setBook(bookFolder);
    cmdContents->setEnabled(brwHelp->page(kContentsPage).isValid());
    // A context string is a name, never a path: anything but letters, digits, "_" and "." finds no page.
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_.]+$"));
    // Stays invalid when the name is refused, so "../x" ends in the same message as a missing
    // topic, while "intro" looks for intro.html.
    QUrl url;
    if (name.match(context).hasMatch())
        url = brwHelp->page(context + QStringLiteral(".html"));
    if (url.isValid()) {
        // The page is already shown, so it is reloaded to read the file again.
        if (brwHelp->source() == url)
            brwHelp->reload();
        else
            brwHelp->setSource(url);
    } else {
        // The texts are filled in by one arg call, so a "%2" inside the topic name is not replaced
        // in turn. Escaping comes afterwards and covers the whole sentence, names included.
        const QString folder = QDir::toNativeSeparators(bookFolder);
        const QString text = brwHelp->hasBook()
                                 ? QStringLiteral("The help topic %1 was not found in %2 (help book folder %3).")
                                       .arg(context, helpFile, folder)
                                 : QStringLiteral("The help topic %1 was not found in %2: there is no help book at %3.")
                                       .arg(context, helpFile, folder);
        brwHelp->showMessage(QStringLiteral("<html><head><title>Topic not found</title></head><body><p>") +
                             text.toHtmlEscaped() + QStringLiteral("</p></body></html>"));
    }
    // The viewer may already be open behind other windows, so showing it alone would not bring it
    // forward.
    show();
    raise();
    activateWindow();
}

void HelpViewer::updateTitle()
{
    // A page titled "Intro" gives "Intro - Zarnex Scheduler Help"; one without a title leaves the
    // plain window title.
    const QString page = brwHelp->documentTitle();
    setWindowTitle(page.isEmpty() ? kTitle : page + QStringLiteral(" - ") + kTitle);
}

} // namespace platform
