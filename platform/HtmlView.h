#pragma once
// The embedded web browser: shows one local HTML file and loads nothing else. The pages come from the
// server and are not trusted, so no link is followed, no image, style sheet or other resource is fetched
// (from the network or from a file), and nothing runs.
#include <QByteArray>
#include <QString>
#include <QTextBrowser>

namespace platform {

class HtmlView : public QTextBrowser {
    Q_OBJECT
public:
    // Larger pages are shown up to this size, with a note above saying so: laying out megabytes would
    // hold the window for seconds (about 0.6 ms per KB of text).
    static constexpr qsizetype kShownBytes = 256 * 1024;
    // A run of text without a blank longer than this gets invisible break chances (zero-width spaces):
    // the layout's cost for one unbreakable word grows with the square of its length (6 s for 256 KB).
    static constexpr int kLongestRun = 64;

    explicit HtmlView(QWidget* parent = nullptr);

    // Navigates to a local file: reads it (a regular file, not through a link) and shows it as a page.
    // False, with the reason in *error, when it cannot be read; the view then stays empty.
    bool openFile(const QString& path, QString* error = nullptr);
    // Shows a page given as UTF-8 bytes; `totalBytes` is the page's full size when `html` is its start.
    void showPage(const QByteArray& html, qint64 totalBytes = -1);

    // How often the page asked for a resource; every request is refused.
    int refusedResources() const { return refused_; }

protected:
    QVariant loadResource(int type, const QUrl& name) override;
    // Copies plain text without the break chances added for long runs.
    QMimeData* createMimeDataFromSelection() const override;

private:
    int refused_ = 0;
};

} // namespace platform
