#include "platform/HtmlView.h"

#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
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

// Splits a large page into parts at places outside any tag, comment, entity or multi-byte character,
// preferably before a tag or after a line break, and keeps the elements open at each cut so that a part
// can reopen them. One forward pass; the text between tags is skipped with memchr.
class PageSplitter {
public:
    struct Cut {
        qsizetype at;
        QByteArray reopen; // start tags of the elements open at the cut, outermost first
        QByteArray close;  // their end tags, innermost first
    };

    PageSplitter(const QByteArray& page, qsizetype partBytes) : d_(page.constData()), n_(page.size()), part_(partBytes)
    {
    }

    std::vector<Cut> run()
    {
        qsizetype i = 0;
        qsizetype partStart = 0;
        while (i < n_) {
            const char* lt = static_cast<const char*>(std::memchr(d_ + i, '<', size_t(n_ - i)));
            const qsizetype tag = lt ? lt - d_ : n_;
            // Text from i to the tag: cut inside it while the part has grown past its size.
            while (tag - partStart > part_ + part_ / 4) {
                const qsizetype from = std::max(i, partStart + part_);
                const char* nl = static_cast<const char*>(std::memchr(d_ + from, '\n', size_t(tag - from)));
                qsizetype at = nl ? (nl - d_) + 1 : textCut(std::max(from, partStart + part_ + part_ / 4), tag);
                if (nl && at - partStart > part_ + part_ / 4)
                    at = textCut(partStart + part_ + part_ / 4, tag);
                if (at >= tag)
                    break;
                cut(at);
                partStart = at;
            }
            if (tag >= n_)
                break;
            if (tag - partStart >= part_ && tag > partStart) {
                cut(tag);
                partStart = tag;
            }
            i = readMarkup(tag);
        }
        return std::move(cuts_);
    }

private:
    static bool isVoid(std::string_view name)
    {
        static constexpr std::string_view kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                                     "input", "link", "meta", "param", "source", "track", "wbr"};
        return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
    }
    static bool isRawText(std::string_view name)
    {
        return name == "script" || name == "style" || name == "title" || name == "textarea" || name == "xmp";
    }

    // A place at or after `from` (before `limit`) that splits no character and no entity.
    qsizetype textCut(qsizetype from, qsizetype limit) const
    {
        qsizetype at = from;
        // Not inside an entity: an "&" within the last 32 bytes without its ";" moves the cut past it.
        for (qsizetype k = at - 1; k >= 0 && k >= at - 32; --k) {
            if (d_[k] == ';' || d_[k] == ' ' || d_[k] == '\n')
                break;
            if (d_[k] == '&') {
                const char* semi =
                    static_cast<const char*>(std::memchr(d_ + at, ';', size_t(std::min(limit - at, qsizetype(32)))));
                at = semi ? (semi - d_) + 1 : at;
                break;
            }
        }
        while (at < limit && (static_cast<unsigned char>(d_[at]) & 0xC0) == 0x80)
            ++at;
        return std::min(at, limit);
    }

    void cut(qsizetype at)
    {
        Cut c{at, {}, {}};
        for (const Open& o : stack_)
            if (o.name != "html")
                c.reopen.append(d_ + o.begin, o.length);
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
            if (it->name != "html")
                c.close += "</" + QByteArray(it->name.data(), qsizetype(it->name.size())) + ">";
        cuts_.push_back(std::move(c));
    }

    qsizetype find(qsizetype from, std::string_view what, bool caseless = false) const
    {
        const std::string_view text(d_ + from, size_t(n_ - from));
        if (!caseless) {
            const size_t at = text.find(what);
            return at == std::string_view::npos ? n_ : from + qsizetype(at);
        }
        for (size_t k = 0; k + what.size() <= text.size(); ++k) {
            const char* hit = static_cast<const char*>(std::memchr(text.data() + k, '<', text.size() - k));
            if (!hit)
                break;
            k = size_t(hit - text.data());
            if (k + what.size() > text.size())
                break;
            bool same = true;
            for (size_t m = 0; m < what.size() && same; ++m)
                same = std::tolower(static_cast<unsigned char>(text[k + m])) == what[m];
            if (same)
                return from + qsizetype(k);
        }
        return n_;
    }

    // The markup that starts at `at` ("<"); returns where the text after it begins.
    qsizetype readMarkup(qsizetype at)
    {
        if (at + 4 <= n_ && std::memcmp(d_ + at, "<!--", 4) == 0) {
            const qsizetype end = find(at + 4, "-->");
            return std::min(n_, end + 3);
        }
        qsizetype k = at + 1;
        const bool closing = k < n_ && d_[k] == '/';
        if (closing)
            ++k;
        const qsizetype nameStart = k;
        while (k < n_ && (std::isalnum(static_cast<unsigned char>(d_[k]))))
            ++k;
        if (k == nameStart && !(at + 1 < n_ && (d_[at + 1] == '!' || d_[at + 1] == '?')))
            return at + 1; // a "<" that starts no markup is text
        std::string name(d_ + nameStart, size_t(k - nameStart));
        std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(std::tolower(c)); });
        // To the markup's ">", past quoted attribute values.
        char quote = 0;
        while (k < n_) {
            const char c = d_[k];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
            ++k;
        }
        const qsizetype end = std::min(n_, k + 1);
        if (name.empty())
            return end; // <!DOCTYPE>, <?...>
        if (closing) {
            for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
                if (it->name == name) {
                    stack_.erase(std::next(it).base(), stack_.end());
                    break;
                }
            return end;
        }
        const bool selfClosing = end - 2 > at && d_[end - 2] == '/';
        if (isRawText(name)) {
            const qsizetype close = find(end, "</" + name, true);
            return close; // its end tag comes next
        }
        if (isVoid(name) || selfClosing)
            return end;
        closeImplied(name);
        if (stack_.size() < 256)
            stack_.push_back({name, at, end - at});
        return end;
    }

    // The end tags HTML leaves out: a new row ends the open row, a new cell the open cell, a new item or
    // paragraph the open one.
    void closeImplied(const std::string& name)
    {
        auto popTo = [&](std::initializer_list<std::string_view> ends, std::initializer_list<std::string_view> stops) {
            for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
                if (std::find(stops.begin(), stops.end(), it->name) != stops.end())
                    return;
                if (std::find(ends.begin(), ends.end(), it->name) != ends.end()) {
                    stack_.erase(std::next(it).base(), stack_.end());
                    return;
                }
            }
        };
        if (name == "tr")
            popTo({"tr"}, {"table"});
        else if (name == "td" || name == "th")
            popTo({"td", "th"}, {"tr", "table"});
        else if (name == "li")
            popTo({"li"}, {"ul", "ol"});
        else if (name == "p" || name == "table" || name == "pre" || name == "div" || name == "ul" || name == "ol" ||
                 (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6'))
            popTo({"p"}, {"td", "th", "div", "body", "li", "blockquote"});
    }

    struct Open {
        std::string name;
        qsizetype begin;
        qsizetype length;
    };
    const char* d_;
    qsizetype n_;
    qsizetype part_;
    std::vector<Open> stack_;
    std::vector<Cut> cuts_;
};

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
    // The whole page: large ones are shown a part at a time, but every part can be reached.
    if (st.st_size > qint64(1) << 31) {
        ::close(fd);
        return fail(QStringLiteral("the log is larger than 2 GB"));
    }
    const qsizetype wanted = qsizetype(st.st_size);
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
    showPage(bytes);
    return true;
}

void HtmlView::showPage(const QByteArray& html)
{
    parts_.clear();
    head_.clear();
    current_ = 0;
    if (html.size() <= kPartBytes + kPartBytes / 4) {
        page_.clear();
        setHtml(breakLongRuns(QString::fromUtf8(html), kLongestRun));
        return;
    }
    page_ = html;
    // The head (its style sheet) goes with every part, unless it is unreasonably large.
    const qsizetype headEnd = html.indexOf("</head>");
    if (headEnd > 0 && headEnd < 64 * 1024 && html.lastIndexOf("<body", headEnd) < 0)
        head_ = html.left(headEnd + 7);
    qsizetype begin = 0;
    QByteArray reopen;
    for (PageSplitter::Cut& c : PageSplitter(html, kPartBytes).run()) {
        parts_.push_back({begin, c.at, std::move(reopen), std::move(c.close)});
        begin = c.at;
        reopen = std::move(c.reopen);
    }
    parts_.push_back({begin, html.size(), std::move(reopen), {}});
    showPart(0);
}

void HtmlView::showPart(int index, bool atEnd)
{
    if (parts_.empty() || index < 0 || index >= int(parts_.size()))
        return;
    current_ = index;
    const Part& part = parts_[size_t(index)];
    const int count = int(parts_.size());
    // Links of our own scheme, taken by mouseReleaseEvent; the page's own links stay inert.
    auto link = [](int to, const QString& text) {
        return QStringLiteral("<a href=\"zarnex-part:%1\">%2</a>").arg(to).arg(text);
    };
    QString nav = QStringLiteral("This log is %1 long, shown in %2 parts; this is part %3 (bytes %4 to %5). ")
                      .arg(sizeText(page_.size()))
                      .arg(count)
                      .arg(index + 1)
                      .arg(part.begin + 1)
                      .arg(part.end);
    QStringList moves;
    if (index > 0)
        moves << link(0, QStringLiteral("First part")) << link(index - 1, QStringLiteral("Previous part"));
    if (index + 1 < count)
        moves << link(index + 1, QStringLiteral("Next part")) << link(count - 1, QStringLiteral("Last part"));
    nav += moves.join(QStringLiteral(" | ")) + QStringLiteral(" (Ctrl+Home: start, Ctrl+End: end)");
    const QString note = QStringLiteral("<p style=\"background:#ffd\"><b>") + nav + QStringLiteral("</b></p>");

    QByteArray body;
    body.reserve(part.end - part.begin + part.reopen.size() + part.close.size());
    body += part.reopen;
    body.append(page_.constData() + part.begin, part.end - part.begin);
    body += part.close;
    const QString head = index > 0 ? QString::fromUtf8(head_) : QString();
    // The note goes first: the first part starts with the page's own head.
    setHtml(note + QStringLiteral("<hr>") + head + breakLongRuns(QString::fromUtf8(body), kLongestRun) +
            QStringLiteral("<hr>") + note);
    moveCursor(atEnd ? QTextCursor::End : QTextCursor::Start);
    if (atEnd) {
        // The whole part laid out, so that the scroll range reaches its end.
        document()->size();
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
}

void HtmlView::keyPressEvent(QKeyEvent* event)
{
    if (parts_.size() > 1) {
        const QScrollBar* bar = verticalScrollBar();
        const int last = int(parts_.size()) - 1;
        if (event->matches(QKeySequence::MoveToEndOfDocument)) {
            showPart(last, true);
            return;
        }
        if (event->matches(QKeySequence::MoveToStartOfDocument)) {
            showPart(0);
            return;
        }
        if (event->key() == Qt::Key_PageDown && bar->value() >= bar->maximum() && current_ < last) {
            showPart(current_ + 1);
            return;
        }
        if (event->key() == Qt::Key_PageUp && bar->value() <= bar->minimum() && current_ > 0) {
            showPart(current_ - 1, true);
            return;
        }
    }
    QTextBrowser::keyPressEvent(event);
}

void HtmlView::mouseReleaseEvent(QMouseEvent* event)
{
    const QString anchor = anchorAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && anchor.startsWith(QLatin1String("zarnex-part:")) && parts_.size() > 1) {
        bool ok = false;
        const int to = anchor.mid(12).toInt(&ok);
        if (ok) {
            showPart(to);
            return;
        }
    }
    QTextBrowser::mouseReleaseEvent(event);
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
