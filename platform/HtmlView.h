#pragma once
// The embedded web browser: shows one local HTML file and loads nothing else. The pages come from the
// server and are not trusted, so no link is followed, no image, style sheet or other resource is fetched
// (from the network or from a file), and nothing runs.
#include <QByteArray>
#include <QString>
#include <QTextBrowser>
#include <vector>

namespace platform {

class HtmlView : public QTextBrowser {
    Q_OBJECT
public:
    // A larger page is shown whole in parts of about this size, one part at a time: laying out megabytes
    // at once would hold the window for seconds (about 0.6 ms per KB of text). A note above and below each
    // part tells the page's size and the part shown and leads to the others; Ctrl+End shows the end of the
    // page, Ctrl+Home its start, and Page Down at a part's end goes on into the next part.
    static constexpr qsizetype kPartBytes = 96 * 1024;
    // A run of text without a blank longer than this gets invisible break chances (zero-width spaces):
    // the layout's cost for one unbreakable word grows with the square of its length (6 s for 256 KB).
    static constexpr int kLongestRun = 64;

    explicit HtmlView(QWidget* parent = nullptr);

    // Navigates to a local file: reads it (a regular file, not through a link) and shows it as a page.
    // False, with the reason in *error, when it cannot be read; the view then stays empty.
    bool openFile(const QString& path, QString* error = nullptr);
    // Shows a page given as UTF-8 bytes, from its start.
    void showPage(const QByteArray& html);

    // The parts of the page shown (1 for a page within kPartBytes) and the one on screen, from 0.
    int partCount() const { return parts_.empty() ? 1 : int(parts_.size()); }
    int currentPart() const { return current_; }
    // Shows a part of a large page, at its top or at its end.
    void showPart(int index, bool atEnd = false);

    // How often the page asked for a resource; every request is refused.
    int refusedResources() const { return refused_; }

protected:
    QVariant loadResource(int type, const QUrl& name) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Copies plain text without the break chances added for long runs.
    QMimeData* createMimeDataFromSelection() const override;

private:
    // A part: bytes [begin, end) of the page, and the markup that reopens the elements open at its start
    // and closes those open at its end, so that it reads as a page of its own.
    struct Part {
        qsizetype begin = 0;
        qsizetype end = 0;
        QByteArray reopen;
        QByteArray close;
    };

    int refused_ = 0;
    QByteArray page_;
    QByteArray head_; // the page's head (its style), given to every part after the first
    std::vector<Part> parts_;
    int current_ = 0;
};

} // namespace platform
