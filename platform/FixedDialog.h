#pragma once
// What the client's modal dialogs share: a fixed client area measured in twips, a border without minimise
// or maximise buttons, Esc pressing the cancel button, and Enter pressing only the button that has the
// focus (none of these dialogs has a default button).
#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace platform {

class FixedDialog : public QDialog {
    Q_OBJECT
public:
    FixedDialog(QWidget* owner, int clientWidthTwips, int clientHeightTwips);

    // How a box's own line breaks (Shift+Enter) come out of boxText: kept as U+2028 or sent as lineBreak.
    enum class SoftBreaks { Keep, AsLineBreak };

    // A multi-line box's text with its lines joined by lineBreak (the text boxes' CR LF by default).
    // Characters are kept as typed or loaded; no-break spaces stay no-break spaces.
    static QString boxText(const QPlainTextEdit& box, const QString& lineBreak = QStringLiteral("\r\n"),
                           SoftBreaks softBreaks = SoftBreaks::Keep);

    // Centres a window on its owner's screen, or on the primary screen when it has no owner: its frame
    // once it has one, else its client area. Every window of the client that opens centred comes here.
    static void centreOnScreen(QWidget& window);

protected:
    // Places the window at a fixed place on the screen (its top-left corner, as the system places forms).
    void placeAt(int leftTwips, int topTwips);
    // Centres this dialog (see the static centreOnScreen).
    void centreOnScreen() { centreOnScreen(*this); }
    void setCancelButton(QPushButton* button) { cancelButton_ = button; }
    // A push button with no default role, so Enter elsewhere in the dialog does not press it.
    QPushButton* addButton(const char* name, const QString& caption, int left, int top, int width, int height);
    // A label at its place; wider than its measure when its caption would be cut by it.
    QLabel* addLabel(const char* name, const QString& caption, int left, int top, int width, int height);

    void keyPressEvent(QKeyEvent* event) override;

private:
    QPushButton* cancelButton_ = nullptr;
};

} // namespace platform
