#pragma once
// The help engine behind WinHelpA: understands HELP_COMMAND with the JI(file, context) macro and shows the
// topic of our own help book in a viewer window.
#include <QByteArray>
#include <cstdint>

class QWidget;

namespace platform {

inline constexpr std::uint32_t HELP_COMMAND = 0x102;

// Returns whether the request was understood and a viewer was shown (a missing book or topic shows the
// viewer's own message and still counts as shown).
bool showHelp(QWidget* owner, const QByteArray& helpFile, std::uint32_t command, const QByteArray& data);

} // namespace platform
