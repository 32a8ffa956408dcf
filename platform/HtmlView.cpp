#include "platform/HtmlView.h"

#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QTextCursor>
#include <QTextDocument>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

QString sizeText(qint64 bytes)
{
    if (bytes >= 1024 * 1024)
        return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
    return QString::number((bytes + 1023) / 1024) + QStringLiteral(" KB");
}

// Cuts UTF-8 bytes to at most `limit` bytes without splitting a character.
QByteArray utf8Prefix(const QByteArray& bytes, qsizetype limit)
{
    if (bytes.size() <= limit)
        return bytes;
    qsizetype end = limit;
    while (end > 0 && (static_cast<unsigned char>(bytes.at(end)) & 0xC0) == 0x80)
        --end;
    return bytes.left(end);
}

constexpr QChar kZeroWidthSpace(0x200B);

bool startsWithAt(const QString& text, qsizetype at, QLatin1StringView what)
{
    return QStringView(text).mid(at, what.size()).compare(what, Qt::CaseInsensitive) == 0;
}

// The name of the tag that starts at `at` ("<name ..."), lower case; empty for a closing tag or other markup.
QString tagName(const QString& html, qsizetype at)
{
    qsizetype end = at + 1;
    while (end < html.size() && (html.at(end).isLetterOrNumber()))
        ++end;
    return html.mid(at + 1, end - at - 1).toLower();
}

// Adds a zero-width space inside every run of more than `longest` characters of text without a blank, so
// that the layout can break it. Tags, comments, entities and the content of script, style and title
// elements are copied as they are.
QString breakLongRuns(const QString& html, int longest)
{
    QString out;
    out.reserve(html.size() + html.size() / longest + 16);
    int run = 0;
    qsizetype i = 0;
    const qsizetype n = html.size();
    while (i < n) {
        const QChar c = html.at(i);
        if (c == QLatin1Char('<')) {
            run = 0;
            if (startsWithAt(html, i, QLatin1StringView("<!--"))) {
                const qsizetype close = html.indexOf(QLatin1StringView("-->"), i + 4);
                const qsizetype end = close < 0 ? n : close + 3;
                out += QStringView(html).mid(i, end - i);
                i = end;
                continue;
            }
            const QString name = tagName(html, i);
            // To the tag's end, past quoted attribute values that may hold ">".
            qsizetype j = i + 1;
            QChar quote;
            while (j < n) {
                const QChar t = html.at(j);
                if (!quote.isNull()) {
                    if (t == quote)
                        quote = QChar();
                } else if (t == QLatin1Char('"') || t == QLatin1Char('\'')) {
                    quote = t;
                } else if (t == QLatin1Char('>')) {
                    break;
                }
                ++j;
            }
            j = std::min(j + 1, n);
            out += QStringView(html).mid(i, j - i);
            i = j;
            if (name == QLatin1String("script") || name == QLatin1String("style") || name == QLatin1String("title")) {
                const QString closing = QStringLiteral("</") + name;
                const qsizetype close = html.indexOf(closing, i, Qt::CaseInsensitive);
                const qsizetype end = close < 0 ? n : close;
                out += QStringView(html).mid(i, end - i);
                i = end;
            }
            continue;
        }
        if (c == QLatin1Char('&')) {
            // An entity counts as one character and is never split.
            qsizetype j = i + 1;
            while (j < n && j - i < 32 && (html.at(j).isLetterOrNumber() || html.at(j) == QLatin1Char('#')))
                ++j;
            if (j < n && html.at(j) == QLatin1Char(';'))
                ++j;
            if (++run > longest) {
                out += kZeroWidthSpace;
                run = 1;
            }
            out += QStringView(html).mid(i, j - i);
            i = j;
            continue;
        }
        if (c.isSpace() || c == kZeroWidthSpace) {
            run = 0;
        } else if (!c.isLowSurrogate() && !c.isMark() && ++run > longest) {
            out += kZeroWidthSpace;
            run = 1;
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace

HtmlView::HtmlView(QWidget* parent) : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    // Links stay inert (no pointing hand, no activation from the keyboard); the keys scroll, no caret shows.
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

QVariant HtmlView::loadResource(int type, const QUrl& name)
{
    Q_UNUSED(name);
    ++refused_;
    // An empty answer is not enough: the document then reads local files itself, and an image it did not
    // get is loaded from its file name. A value that is there but holds nothing stops both.
    switch (type) {
    case QTextDocument::ImageResource: {
        QImage blank(1, 1, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        return blank;
    }
    case QTextDocument::HtmlResource:
    case QTextDocument::StyleSheetResource:
    case QTextDocument::MarkdownResource:
        return QString(QLatin1String(""));
    default:
        return QByteArray("");
    }
}

bool HtmlView::openFile(const QString& path, QString* error)
{
    auto fail = [&](const QString& reason) {
        if (error)
            *error = reason;
        clear();
        return false;
    };
    auto failCode = [&](int code) { return fail(QString::fromLocal8Bit(std::strerror(code))); };
    const QByteArray native = QFile::encodeName(path);
    // Not through a link, and without waiting on a pipe planted in the file's place.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return failCode(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return failCode(code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("not a regular file"));
    }
    // Only what is shown is read, plus a few bytes to end on a whole character.
    const qint64 total = st.st_size;
    const qsizetype wanted = qsizetype(std::min<qint64>(total, kShownBytes + 4));
    QByteArray bytes(wanted, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < wanted) {
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(wanted - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return failCode(code);
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    bytes.truncate(got);
    showPage(bytes, std::max<qint64>(total, got));
    return true;
}

void HtmlView::showPage(const QByteArray& html, qint64 totalBytes)
{
    if (totalBytes < html.size())
        totalBytes = html.size();
    if (totalBytes <= kShownBytes) {
        setHtml(breakLongRuns(QString::fromUtf8(html), kLongestRun));
        return;
    }
    // The note goes first: a page cut in the middle of a comment or a tag could swallow anything after.
    const QString note = QStringLiteral("<p><b>This log is %1 long; only its first %2 are shown here.</b></p><hr>")
                             .arg(sizeText(totalBytes), sizeText(kShownBytes));
    setHtml(note + breakLongRuns(QString::fromUtf8(utf8Prefix(html, kShownBytes)), kLongestRun));
}

QMimeData* HtmlView::createMimeDataFromSelection() const
{
    QString text = textCursor().selectedText();
    text.remove(kZeroWidthSpace);
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    auto* data = new QMimeData;
    data->setText(text);
    return data;
}

} // namespace platform
