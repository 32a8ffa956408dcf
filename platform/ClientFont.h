#pragma once
// The client's one font. The windows are laid out in twips for a narrow 8-point sans serif; wider faces
// (DejaVu Sans, the usual default) cut captions and run labels into their boxes at those measures.
// Liberation Sans (Debian's fonts-liberation2, which the client's package depends on) is narrow enough
// at 8 points for every caption, label and prompt to fit its control; a test measures each text.
#include <QFont>
#include <QString>

namespace platform {

// "Liberation Sans"
QString clientFontFamily();

// The font every window of the client uses.
QFont clientFont();

// Makes clientFont() the application's font; call once the QApplication exists, before any window.
void useClientFont();

} // namespace platform
