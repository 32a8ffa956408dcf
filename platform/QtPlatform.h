#pragma once
// The platform services on Qt, for the running program.
#include "platform/Platform.h"

namespace platform {

class QtPlatform final : public Platform {
public:
    Answer messageBox(QWidget* owner, const QString& text, const QString& title, Buttons buttons, Icon icon,
                      bool defaultYes) override;
    void showModal(QDialog& dialog, QWidget* owner) override;
    std::optional<QString> openFile(QWidget* owner, const QString& title, const QString& initialFolder,
                                    const QString& fileName) override;
    bool winHelp(QWidget* owner, const QByteArray& helpFile, std::uint32_t command, const QByteArray& data) override;
    bool getUserName(char* buffer, std::uint32_t* size) override;
    void sendKeys(QWidget* window, const QString& keys, bool wait) override;
};

// GetUserNameA on Linux: the effective user's login name with its terminating NUL, written only when it
// fits into *size characters; *size becomes the characters written, or the size needed on failure.
bool effectiveUserName(char* buffer, std::uint32_t* size);

} // namespace platform
