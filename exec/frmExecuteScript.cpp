#include "exec/frmExecuteScript.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

#include "exec/DialogFrame.h"
#include "platform/Twips.h"

namespace exec {

QString frmExecuteScript::sampleScript()
{
    // The user names, passwords and host are made up: the sample shows the calls, not a real account.
    static const char* const lines[] = {
        "///////////////////////////////////////////////////////",
        "// This sample script demonstrates how to establish",
        "// RAS connection and then use it to replicate files",
        "// between your Web server directory and a local",
        "// directory on your computer. ",
        "///////////////////////////////////////////////////////",
        "",
        "// declare variables",
        "Dim( connection, number )",
        "",
        "// Establish RAS connection",
        R"(RASDial( "my ISP", "my user name", "my password", connection ))",
        "",
        "// Synchronizes files on the remote Web server directory with files on the local computer",
        R"(SyncFTPDir( "LOCAL", "ftp.example.invalid", "my user name", "my password", &)",
        R"(         "c:\\webserver\\1999\\documents", &)",
        R"(         "/1999/documents", &)",
        R"(        True, False, True, True ))",
        "",
        "// terminate RAS connection",
        "RASHangUp( connection )",
    };
    QString script;
    for (const char* line : lines)
        script += QLatin1String(line) + QLatin1String("\r\n");
    return script;
}

frmExecuteScript::frmExecuteScript(QWidget* owner, ExecuteScriptFn executeScript)
    : QDialog(owner), executeScript_(std::move(executeScript))
{
    setObjectName(QStringLiteral("frmExecuteScript"));
    setWindowTitle(QStringLiteral("Execute Quor script on Remote Server"));
    setUpFixedDialog(*this, 6690, 5550);

    lblScript = new QLabel(QStringLiteral("Quor &Script:"), this);
    lblScript->setObjectName(QStringLiteral("lblScript"));
    lblScript->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblScript->setGeometry(platform::twipsRect(240, 120, 4935, 255));

    txtScript = new QPlainTextEdit(this);
    txtScript->setObjectName(QStringLiteral("txtScript"));
    txtScript->setGeometry(platform::twipsRect(240, 360, 4935, 4965));
    txtScript->setToolTip(QStringLiteral("Enter Quor script that you want to be executed on the remote server"));
    txtScript->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtScript->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtScript->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the buttons, as in the focus order; a script does not need tab characters typed.
    txtScript->setTabChangesFocus(true);
    txtScript->setPlainText(sampleScript());
    lblScript->setBuddy(txtScript);

    OKButton = new QPushButton(QStringLiteral("&OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(platform::twipsRect(5280, 360, 1215, 375));
    OKButton->setToolTip(QStringLiteral("Press the OK button to execute the script"));

    CancelButton = new QPushButton(QStringLiteral("&Close"), this);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    CancelButton->setGeometry(platform::twipsRect(5280, 840, 1215, 375));
    CancelButton->setToolTip(QStringLiteral("Press the Close button to close this dialog"));

    OKButton->setAutoDefault(false);
    CancelButton->setAutoDefault(false);

    setTabOrder(txtScript, OKButton);
    setTabOrder(OKButton, CancelButton);
    txtScript->setFocus();

    connect(OKButton, &QPushButton::clicked, this, &frmExecuteScript::OKButton_Click);
    connect(CancelButton, &QPushButton::clicked, this, &frmExecuteScript::CancelButton_Click);
}

QString frmExecuteScript::scriptText() const
{
    // The editor keeps its lines as blocks: the raw text separates them with U+2029 and keeps U+2028 for a
    // line break typed with Shift+Enter. Both go out as CR LF; the raw text also keeps non-breaking
    // spaces, which toPlainText() would turn into blanks.
    QString text = txtScript->document()->toRawText();
    QString script;
    script.reserve(text.size() + text.size() / 16);
    for (QChar c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            script += QLatin1String("\r\n");
        else
            script += c;
    }
    return script;
}

void frmExecuteScript::keyPressEvent(QKeyEvent* event)
{
    if (handleDialogKey(*this, *event, *CancelButton))
        return;
    QDialog::keyPressEvent(event);
}

void frmExecuteScript::OKButton_Click()
{
    setCursor(Qt::WaitCursor);
    QString QuorScript = scriptText();
    executeScript_(QuorScript);
    setCursor(Qt::ArrowCursor);
}

void frmExecuteScript::CancelButton_Click()
{
    reject();
}

} // namespace exec
