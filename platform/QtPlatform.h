#pragma once
// The platform services on Qt, for the running program.
#include "platform/Platform.h"

#include <cstdint>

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

// GetUserNameA's buffer rule: name and its terminating NUL are written only when they fit into *size
// characters; *size becomes the characters written, or the size needed when they do not fit. A 25-character
// buffer takes a name of up to 24 characters.
bool copyUserName(const char* name, char* buffer, std::uint32_t* size);

// GetUserNameA on Linux: the effective user's login name, by copyUserName's rule.
bool effectiveUserName(char* buffer, std::uint32_t* size);

} // namespace platform
