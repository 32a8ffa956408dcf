/*
 * Shows a log file in an HTML view with a single button that closes the window. The file is opened
 * during construction, after the view exists; a failure does not stop the dialog but is kept for
 * the caller to query.
 */
#include "jobs/frmWebBrowser.h"

#include <QPushButton>

#include "platform/HtmlView.h"
#include "platform/Twips.h"

namespace jobs {

frmWebBrowser::frmWebBrowser(const QString& logFile, QWidget* owner) : platform::FixedDialog(owner, 9660, 4440)
{
    setObjectName(QStringLiteral("frmWebBrowser"));
    setWindowTitle(QStringLiteral("Job Log"));
    centreOnScreen();

    brwWebBrowser = new platform::HtmlView(this);
    brwWebBrowser->setObjectName(QStringLiteral("brwWebBrowser"));
    brwWebBrowser->setGeometry(platform::twipsRect(45, 15, 9600, 3600));

    Command1 = addButton("Command1", QStringLiteral("&Close"), 8400, 3840, 1095, 375);
    // Esc now clicks this button too, so both ways out run Command1_Click.
    setCancelButton(Command1);
    connect(Command1, &QPushButton::clicked, this, &frmWebBrowser::Command1_Click);

    // Load: navigate to the log file.
    navigated_ = brwWebBrowser->openFile(logFile, &navigationError_);
}

void frmWebBrowser::Command1_Click()
{
    close();
}

} // namespace jobs
