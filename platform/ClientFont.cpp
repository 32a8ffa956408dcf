/*
 * Builds the application font in one place; the style hint steers Qt to another sans serif when
 * the family is missing.
 */
#include "platform/ClientFont.h"

#include <QApplication>

namespace platform {

QString clientFontFamily()
{
    return QStringLiteral("Liberation Sans");
}

QFont clientFont()
{
    QFont font(clientFontFamily());
    font.setPointSizeF(8.0);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

void useClientFont()
{
    QApplication::setFont(clientFont());
}

} // namespace platform
