#pragma once
// The client's one setting, ExpectedPassword, kept in a per-user file readable by its owner only:
// $XDG_CONFIG_HOME/zarnex/client.conf (~/.config/zarnex/client.conf), a line "ExpectedPassword=<text>".
#include <QString>
#include <optional>

namespace login {

class ClientSettings {
public:
    static QString filePath();

    // The stored ExpectedPassword; an empty text when the file or the line is missing (there is no
    // built-in value). The value is never logged.
    static QString expectedPassword();

    // Stores ExpectedPassword, creating the file (and its folder) with mode 0600 / 0700 and replacing it
    // atomically. A password holding a line break cannot be stored. Returns an error text, or nullopt.
    static std::optional<QString> setExpectedPassword(const QString& password);
};

} // namespace login
