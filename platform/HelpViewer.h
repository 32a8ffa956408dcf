#pragma once
// The help viewer window: shows pages of our own help book (HTML files in one folder, one per topic,
// named after the topic's context string) and opens nothing outside that folder.
#include <QWidget>

class QPushButton;
class QTextBrowser;

namespace platform {

class BookBrowser;

class HelpViewer : public QWidget {
    Q_OBJECT
public:
    // A non-modal window owned by `owner`; it is destroyed when closed.
    explicit HelpViewer(QWidget* owner);

    // The one viewer of `owner`, created when there is none (or when the open one belongs to another owner).
    static HelpViewer& forOwner(QWidget* owner);
    // The open viewer, if any.
    static HelpViewer* current();

    // Shows the topic `context` of the book in `bookFolder`. A missing book or topic shows a message that
    // names the topic and `helpFile`, the help file as the request named it.
    void showTopic(const QString& bookFolder, const QString& context, const QString& helpFile);

    QTextBrowser* browser() const;

private:
    void updateTitle();

    BookBrowser* brwHelp;
    QPushButton* cmdContents;
    QPushButton* cmdBack;
    QPushButton* cmdForward;
};

} // namespace platform
