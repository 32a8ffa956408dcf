#include "exec/frmExecuteCommand.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>

#include "exec/TimeoutText.h"
#include "platform/Platform.h"
#include "platform/Twips.h"

namespace exec {
namespace {

// The Wait box's caption is longer than its width and wraps onto a second line, which QCheckBox
// cannot do by itself.
class WrappingCheckBox final : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    // Draws the parts of the box separately: the style paints the indicator, then the caption is
    // drawn with word wrap in the contents rectangle, then the focus frame around the text.
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        // The caption is set aside and removed from the option, so the style calls below work
        // without it and the only text painted is the wrapped one.
        const QString caption = option.text;
        option.text.clear();

        QStyleOptionButton indicator = option;
        indicator.rect = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
        painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, indicator);

        const QRect contents = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
        // TextShowMnemonic keeps the "&" of the caption an underline instead of a printed
        // character. The focus frame measures with the same flags, so it fits the text as it was
        // wrapped.
        const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap | Qt::TextShowMnemonic;
        painter.drawItemText(contents, flags, option.palette, isEnabled(), caption, QPalette::WindowText);
        if (hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            // The frame encloses the wrapped lines, not the whole contents area, with one pixel
            // more on the left and right.
            focus.rect = painter.fontMetrics().boundingRect(contents, flags, caption).adjusted(-1, 0, 1, 0);
            painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
        }
    }

    // The whole box, both caption lines included, toggles it.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// Top alignment matters because some labels are taller than their line of text: a centred
// "Timeout:" in its 375 twips would sit lower. The parent widget owns the label.
QLabel* topLabel(const QString& caption, QWidget* parent)
{
    auto* label = new QLabel(caption, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// Each message names the problem and ends with the accepted range. OutOfRange leaves the switch
// for the last return, so there is a result on every path.
QString timeoutMessage(TimeoutError error, const QString& text)
{
    const QString range = QStringLiteral("Enter the timeout in seconds as a whole number from -32768 to 32767.");
    switch (error) {
    case TimeoutError::Empty:
        return QStringLiteral("The timeout is empty. ") + range;
    case TimeoutError::NotANumber:
        return QStringLiteral("The timeout \"%1\" is not a number. ").arg(text) + range;
    case TimeoutError::OutOfRange:
        break;
    }
    return QStringLiteral("The timeout \"%1\" is out of range. ").arg(text) + range;
}

} // namespace

frmExecuteCommand::frmExecuteCommand(QWidget* owner, platform::Platform& platform, ExecuteCommandFn executeCommand)
    : platform::FixedDialog(owner, 6120, 1800), platform_(platform), executeCommand_(std::move(executeCommand))
{
    setObjectName(QStringLiteral("frmExecuteCommand"));
    setWindowTitle(QStringLiteral("Execute Operation System Command on Remote Server"));
    centreOnScreen();

    lblCommand = topLabel(QStringLiteral("&Command:"), this);
    lblCommand->setObjectName(QStringLiteral("lblCommand"));
    lblCommand->setGeometry(platform::twipsRect(240, 120, 975, 255));

    txtCommand = new QLineEdit(this);
    txtCommand->setObjectName(QStringLiteral("txtCommand"));
    txtCommand->setGeometry(platform::twipsRect(240, 360, 4215, 285));
    txtCommand->setToolTip(QStringLiteral("Enter command that you want to be executed on the remote server"));
    lblCommand->setBuddy(txtCommand);

    chkWait = new WrappingCheckBox(
        QStringLiteral("&Wait for command to complete before returning control to the client"), this);
    chkWait->setObjectName(QStringLiteral("chkWait"));
    chkWait->setGeometry(platform::twipsRect(240, 720, 3375, 555));
    chkWait->setToolTip(QStringLiteral("Check this box to run command synchronously"));
    chkWait->setChecked(false);

    lblTimeout = topLabel(QStringLiteral("&Timeout:"), this);
    lblTimeout->setObjectName(QStringLiteral("lblTimeout"));
    lblTimeout->setGeometry(platform::twipsRect(240, 1320, 1095, 375));

    // Created after its label, which it overlaps, so that it lies on top.
    txtTimeout = new QLineEdit(QStringLiteral("30"), this);
    txtTimeout->setObjectName(QStringLiteral("txtTimeout"));
    txtTimeout->setGeometry(platform::twipsRect(960, 1285, 855, 285));
    txtTimeout->setToolTip(QStringLiteral("Enter maximum time for the command to run. The process will be terminated "
                                          "if the commnd does not complete in this time."));
    lblTimeout->setBuddy(txtTimeout);

    lblSeconds = topLabel(QStringLiteral("(seconds)"), this);
    lblSeconds->setObjectName(QStringLiteral("lblSeconds"));
    lblSeconds->setGeometry(platform::twipsRect(1920, 1320, 975, 375));

    // No default button: Enter in the boxes runs nothing, Enter on a focused button presses it.
    OKButton = addButton("OKButton", QStringLiteral("&OK"), 4680, 360, 1215, 375);
    OKButton->setToolTip(QStringLiteral("Press the OK button to execute the specified command"));
    CancelButton = addButton("CancelButton", QStringLiteral("&Close"), 4680, 840, 1215, 375);
    CancelButton->setToolTip(QStringLiteral("Press the Close button to close this dialog"));
    setCancelButton(CancelButton);

    setTabOrder(txtCommand, chkWait);
    setTabOrder(chkWait, txtTimeout);
    setTabOrder(txtTimeout, OKButton);
    setTabOrder(OKButton, CancelButton);
    txtCommand->setFocus();

    connect(OKButton, &QPushButton::clicked, this, &frmExecuteCommand::OKButton_Click);
    connect(CancelButton, &QPushButton::clicked, this, &frmExecuteCommand::CancelButton_Click);
}

// Runs the command and leaves the dialog open. The wait cursor is set first and taken back on both
// ways out. With the box unchecked and "30" as the timeout, the callback gets Async true and
// Timeout 30; "2.5" would arrive as 2.
void frmExecuteCommand::OKButton_Click()
{
    setCursor(Qt::WaitCursor);
    QString Command = txtCommand->text();
    bool Async = !chkWait->isChecked();
    const auto timeout = readTimeout(txtTimeout->text());
    if (const auto* error = std::get_if<TimeoutError>(&timeout)) {
        // No number, no call: the operator corrects the box and presses OK again.
        setCursor(Qt::ArrowCursor);
        platform_.messageBox(this, timeoutMessage(*error, txtTimeout->text()), QString(), platform::Buttons::Ok,
                             platform::Icon::None);
        txtTimeout->setFocus();
        // With the old text selected, the next typing replaces it.
        txtTimeout->selectAll();
        return;
    }
    // The callback takes a reference to a 32-bit integer, so the 16-bit result is widened into a
    // variable of that type.
    std::int32_t Timeout = std::get<std::int16_t>(timeout);
    QString StartDir; // the server's own default folder
    // The callback may change these variables, but they are locals: the boxes keep what was typed,
    // ready for another run.
    executeCommand_(Command, StartDir, Async, Timeout);
    setCursor(Qt::ArrowCursor);
}

void frmExecuteCommand::CancelButton_Click()
{
    reject();
}

} // namespace exec
