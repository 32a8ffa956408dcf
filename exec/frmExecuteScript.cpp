#include "exec/frmExecuteScript.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "platform/Twips.h"

namespace exec {

// Joins the lines below, each followed by CR LF, the last one too, so the box shows an empty line
// at the end. In the raw strings the last ")" before the closing quote belongs to the C++
// delimiter: a line written with "&)" ends in "&", and one written with "))" ends in a single ")".
// Backslashes there are not escapes, so the doubled ones in the folder path reach the script
// doubled.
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
    // QLatin1String maps each byte to one character, which holds for these lines as long as they
    // stay plain ASCII.
    for (const char* line : lines)
        script += QLatin1String(line) + QLatin1String("\r\n");
    return script;
}

frmExecuteScript::frmExecuteScript(QWidget* owner, ExecuteScriptFn executeScript)
    : platform::FixedDialog(owner, 6690, 5550), executeScript_(std::move(executeScript))
{
    setObjectName(QStringLiteral("frmExecuteScript"));
    setWindowTitle(QStringLiteral("Execute Quor script on Remote Server"));
    centreOnScreen();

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

    OKButton = addButton("OKButton", QStringLiteral("&OK"), 5280, 360, 1215, 375);
    OKButton->setToolTip(QStringLiteral("Press the OK button to execute the script"));
    CancelButton = addButton("CancelButton", QStringLiteral("&Close"), 5280, 840, 1215, 375);
    CancelButton->setToolTip(QStringLiteral("Press the Close button to close this dialog"));
    setCancelButton(CancelButton);

    setTabOrder(txtScript, OKButton);
    setTabOrder(OKButton, CancelButton);
    txtScript->setFocus();

    connect(OKButton, &QPushButton::clicked, this, &frmExecuteScript::OKButton_Click);
    connect(CancelButton, &QPushButton::clicked, this, &frmExecuteScript::CancelButton_Click);
}

QString frmExecuteScript::scriptText() const
{
    // A line break typed with Shift+Enter ends a script line as well as Enter does.
    return boxText(*txtScript, QStringLiteral("\r\n"), SoftBreaks::AsLineBreak);
}

// Sends the whole text, even when it is empty; nothing is checked here. The callback takes its
// argument by reference and may change it, but QuorScript is a copy, so the edit box keeps the
// operator's script for the next run.
void frmExecuteScript::OKButton_Click()
{
    // Covers the time the callback takes, and the arrow comes back when it returns.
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
