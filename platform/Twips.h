#pragma once
// Window measures are kept in twips (1440 to the inch) and turned into pixels at the logical DPI.
#include <QRect>

namespace platform {

// px = twips * logical DPI / 1440, rounded to the nearest pixel (15 twips to the pixel at 96 DPI).
int twips(int twips);
QRect twipsRect(int left, int top, int width, int height);

} // namespace platform
