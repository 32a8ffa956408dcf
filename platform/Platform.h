#pragma once
// Our stand-ins for the services of the Windows platform that the client's logic uses. Production uses
// QtPlatform; tests install a fake that records what was shown and answers as the test says.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

class QDialog;
class QWidget;

namespace platform {

// The title of every message box that is given none of its own.
inline constexpr const char* kApplicationTitle = "ZarnexClient";

enum class Buttons { Ok, YesNo };
enum class Icon { None, Question };
enum class Answer { Ok, Yes, No };

class Platform {
public:
    virtual ~Platform() = default;

    // A modal message box. A null title means none of its own: the application title "ZarnexClient"
    // is shown. With YesNo, defaultYes makes Yes the default button. Returns the button pressed.
    virtual Answer messageBox(QWidget* owner, const QString& text, const QString& title, Buttons buttons, Icon icon,
                              bool defaultYes = true) = 0;

    // Shows a dialog modally, owned by `owner`, and returns once the dialog has hidden itself or closed.
    virtual void showModal(QDialog& dialog, QWidget* owner) = 0;

    // The common file-open dialog. Returns the chosen file's full name, or nothing when cancelled.
    virtual std::optional<QString> openFile(QWidget* owner, const QString& title, const QString& initialFolder,
                                            const QString& fileName) = 0;

    // WinHelpA: owner, help file, command and its data, as narrow text. Returns whether the request
    // was taken.
    virtual bool winHelp(QWidget* owner, const QByteArray& helpFile, std::uint32_t command, const QByteArray& data) = 0;

    // GetUserNameA: writes the user name and its terminating NUL into buffer when it fits in *size
    // characters and sets *size to the characters written (NUL included); otherwise returns false
    // and leaves the buffer untouched.
    virtual bool getUserName(char* buffer, std::uint32_t* size) = 0;

    // Sends keystrokes in the SendKeys notation ("{Home}+{End}") to the control that holds the focus of
    // `window` (the window that asks), whether or not the window manager has made that window active
    // again yet. With wait false they are posted and processed later.
    virtual void sendKeys(QWidget* window, const QString& keys, bool wait) = 0;
};

} // namespace platform
