#include "jobs/frmCreateJob.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>

#include "platform/Paths.h"
#include "platform/Platform.h"
#include "platform/Twips.h"

namespace jobs {
namespace {

const QString kCrLf = QStringLiteral("\r\n");
// Template files are job definitions of a few KB; anything above this is not read.
constexpr qint64 kLargestTemplate = qint64(16) << 20;

// A template is read byte for byte. Text that is valid UTF-8 (what the server and our own templates use)
// is taken as such; anything else is taken one byte to one character (Latin-1), so that an old 8-bit
// template loses no byte instead of turning into replacement marks.
QString decodeTemplate(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

// The line break a text uses throughout; CR LF when it has none or mixes kinds.
QString lineBreakOf(const QString& text)
{
    qsizetype crlf = 0, cr = 0, lf = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\r')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) {
                ++crlf;
                ++i;
            } else {
                ++cr;
            }
        } else if (text.at(i) == QLatin1Char('\n')) {
            ++lf;
        }
    }
    if (lf > 0 && cr == 0 && crlf == 0)
        return QStringLiteral("\n");
    if (cr > 0 && lf == 0 && crlf == 0)
        return QStringLiteral("\r");
    return kCrLf;
}

} // namespace

QString frmCreateJob::sampleDefinition()
{
    static const QStringList lines = {
        QStringLiteral("; Comments: this simple job will start Notepad on"),
        QStringLiteral(";                   the first business day of every month"),
        QStringLiteral(";                   In case if an error occurs the job will"),
        QStringLiteral(";                   send an email message to the specified"),
        QStringLiteral(";                   recipient."),
        QStringLiteral("[Variables]"),
        QStringLiteral("NAME = Dynamic COM+ job"),
        QStringLiteral("JOB_TYPE = P"),
        QStringLiteral("COMMAND = notepad.exe"),
        QStringLiteral("SCHEDULE_TYPE = M"),
        QStringLiteral("MONTHLY_TYPE = T"),
        QStringLiteral("DAY_NUMBER = First"),
        QStringLiteral("DAY_NAME = Weekday"),
        QStringLiteral("SLIDE_HOLIDAY = Y"),
        QStringLiteral("START_TIME = 09:00"),
        QStringLiteral("SKIP = N"),
        QStringLiteral("ASYNC = Y"),
        QStringLiteral("MSG_ERROR = Y"),
        QStringLiteral("MSG_EMAIL = Y"),
        QStringLiteral("MSG_ACCOUNT = your email profile here"),
        QStringLiteral("MSG_PASSWORD = your email password here"),
        QStringLiteral("MSG_RECIPIENT = email recipient here"),
        QStringLiteral("DESCRIPTION=Every month on the first business day this job kicks off the Windows Notepad."),
    };
    return lines.join(kCrLf);
}

frmCreateJob::frmCreateJob(platform::Platform& platform, QWidget* owner)
    : platform::FixedDialog(owner, 6030, 3225), platform_(platform), lineBreak_(kCrLf)
{
    setObjectName(QStringLiteral("frmCreateJob"));
    setWindowTitle(QStringLiteral("Enter complete or partial job definition"));
    // A fixed place on the screen, not centred.
    placeAt(2760, 3750);

    lblHeader = addLabel("lblHeader", QStringLiteral("Job Definition:"), 120, 120, 3375, 255);

    txtJobDefinition = new QPlainTextEdit(this);
    txtJobDefinition->setObjectName(QStringLiteral("txtJobDefinition"));
    txtJobDefinition->setGeometry(platform::twipsRect(120, 360, 4335, 2775));
    txtJobDefinition->setToolTip(QStringLiteral(
        "Enter job definition here. To paste job definition from a template click the Template button."));
    txtJobDefinition->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtJobDefinition->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtJobDefinition->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the buttons, as in the tab order; Enter makes a new line.
    txtJobDefinition->setTabChangesFocus(true);

    cmdOK = addButton("cmdOK", QStringLiteral("OK"), 4680, 360, 1215, 375);
    cmdCancel = addButton("cmdCancel", QStringLiteral("Cancel"), 4680, 840, 1215, 375);
    cmdTemplate = addButton("cmdTemplate", QStringLiteral("&Template..."), 4680, 2760, 1215, 375);
    setCancelButton(cmdCancel);

    setTabOrder(txtJobDefinition, cmdOK);
    setTabOrder(cmdOK, cmdCancel);
    setTabOrder(cmdCancel, cmdTemplate);

    connect(cmdOK, &QPushButton::clicked, this, &frmCreateJob::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmCreateJob::cmdCancel_Click);
    connect(cmdTemplate, &QPushButton::clicked, this, &frmCreateJob::cmdTemplate_Click);

    // Load: the sample definition, and OK not yet pressed.
    Succeeded = false;
    setDefinitionText(sampleDefinition(), kCrLf);
    txtJobDefinition->setFocus();
}

QString frmCreateJob::definitionText() const
{
    // Untouched since it was loaded, the box sends what was loaded, line breaks of every kind exactly as
    // the file had them (the editor itself keeps no difference between CR LF, LF and CR). Once edited,
    // its lines are joined with the text's own kind of break, and a Shift+Enter break is one of them.
    if (txtJobDefinition->toPlainText() == loadedShown_)
        return loadedText_;
    return boxText(*txtJobDefinition, lineBreak_, SoftBreaks::AsLineBreak);
}

void frmCreateJob::setDefinitionText(const QString& text, const QString& lineBreak)
{
    txtJobDefinition->setPlainText(text);
    loadedText_ = text;
    loadedShown_ = txtJobDefinition->toPlainText();
    lineBreak_ = lineBreak;
}

void frmCreateJob::cmdOK_Click()
{
    Succeeded = true;
    hide();
}

void frmCreateJob::cmdCancel_Click()
{
    hide();
}

void frmCreateJob::cmdTemplate_Click()
{
    const std::optional<QString> chosen = platform_.openFile(
        this, QStringLiteral("Select Template File"),
        platform::mapWindowsPath(QStringLiteral("C:\\Program Files\\Zarnex Scheduler 2.0\\Template")),
        QStringLiteral("*.ini"));
    if (!chosen || chosen->isEmpty() || !QFileInfo(*chosen).isFile())
        return;

    QFile file(*chosen);
    QByteArray bytes;
    QString why;
    if (!file.open(QIODevice::ReadOnly)) {
        why = file.errorString();
    } else if (file.size() > kLargestTemplate) {
        // A file picked by mistake (an image, a dump) would hold the window and could exhaust the memory.
        why = QStringLiteral("it is larger than %1 MB, far more than a job definition.").arg(kLargestTemplate >> 20);
    } else {
        bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            why = file.errorString();
    }
    if (!why.isNull()) {
        // The box keeps its text; say why nothing was loaded.
        platform_.messageBox(this,
                             QStringLiteral("The template file \"%1\" cannot be read:").arg(*chosen) + kCrLf + why,
                             QString(), platform::Buttons::Ok, platform::Icon::None);
        return;
    }
    const QString text = decodeTemplate(bytes);
    setDefinitionText(text, lineBreakOf(text));
}

} // namespace jobs
