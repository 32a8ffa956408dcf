#pragma once
// frmWebBrowser: the job log viewer, an HTML view of the temporary log file and a Close button.
#include <QString>

#include "platform/FixedDialog.h"

class QPushButton;

namespace platform {
class HtmlView;
}

namespace jobs {

class frmWebBrowser : public platform::FixedDialog {
    Q_OBJECT
public:
    // Load navigates the view to `logFile`; navigated() tells whether it could be shown.
    frmWebBrowser(const QString& logFile, QWidget* owner);

    bool navigated() const { return navigated_; }
    // Why the file could not be shown.
    QString navigationError() const { return navigationError_; }

    platform::HtmlView* brwWebBrowser;
    QPushButton* Command1;

private:
    void Command1_Click();

    bool navigated_ = false;
    QString navigationError_;
};

} // namespace jobs
