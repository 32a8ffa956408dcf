/*
 * Builds the tree's pictures from character art and a computed mark, and keeps them as pixmaps
 * whose white pixels are transparent. The constructor renders the first four and sends each
 * through masked; add does the same for a picture from outside, after scaling it if needed.
 * Callers count from 1, and the methods turn that into an index from 0. overlay returns a new
 * pixmap without storing it, so the result has a number only once it is passed to add.
 */
#include "jobs/ImageList.h"

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>

namespace jobs {

namespace {

constexpr int kSize = 16;
// masked compares whole ARGB values, so only fully opaque white matches; a picture in the list
// cannot show opaque white.
constexpr QRgb kMaskColour = 0xFFFFFFFF; // white, opaque

// The 16-colour palette the pictures use; '.' is white, the mask colour.
QRgb paletteColour(char c)
{
    switch (c) {
    case 'k':
        return qRgb(0x00, 0x00, 0x00); // black
    case 'y':
        return qRgb(0xFF, 0xFF, 0x00); // yellow
    case 'o':
        return qRgb(0x80, 0x80, 0x00); // dark yellow
    case 's':
        return qRgb(0xC0, 0xC0, 0xC0); // silver
    case 'g':
        return qRgb(0x80, 0x80, 0x80); // grey
    case 'r':
        return qRgb(0xFF, 0x00, 0x00); // red
    default:
        return kMaskColour;
    }
}

using Art = std::array<const char*, kSize>;

// clang-format off

const Art kFolderClosed = {
    "................",
    "................",
    "................",
    "..kkkk..........",
    ".kyyyyk.........",
    "kyyyyyykkkkkkk..",
    "kyyyyyyyyyyyyyk.",
    "kyyyyyyyyyyyyyko",
    "kyyyyyyyyyyyyyko",
    "kyyyyyyyyyyyyyko",
    "kyyyyyyyyyyyyyko",
    "kyyyyyyyyyyyyyko",
    "kyyyyyyyyyyyyyko",
    "kkkkkkkkkkkkkkko",
    ".ooooooooooooooo",
    "................",
};

const Art kFolderOpen = {
    "................",
    "................",
    "................",
    "..kkkk..........",
    ".kooook.........",
    "koooooookkkkkk..",
    "koooooooooooook.",
    "koookkkkkkkkkkkk",
    "kookyyyyyyyyyyyk",
    "kokyyyyyyyyyyyk.",
    "kokyyyyyyyyyyyk.",
    "kkyyyyyyyyyyyk..",
    "kkyyyyyyyyyyyk..",
    "kyyyyyyyyyyyk...",
    "kkkkkkkkkkkkk...",
    "................",
};

// A grey upright bar standing over a yellow burst.
const Art kJob = {
    "................",
    "......kkkk......",
    ".y....kssk....y.",
    "..y...kssk...y..",
    "...y.ykssky.y...",
    "....yykssgyy....",
    "..yyyykssgyyyy..",
    "yyyyyykssgyyyyyy",
    "..yyyykssgyyyy..",
    "....yykssgyy....",
    "...y.ykssky.y...",
    "..y...kssk...y..",
    ".y....kssk....y.",
    "......kssk......",
    "......kkkk......",
    "................",
};

// clang-format on

QImage fromArt(const Art& art)
{
    QImage image(kSize, kSize, QImage::Format_ARGB32);
    // y picks the string and x the character in it, so every string of an Art must have 16
    // characters.
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            image.setPixel(x, y, paletteColour(art[std::size_t(y)][x]));
    return image;
}

// The red "not" mark: a ring crossed by a bar from the upper left to the lower right; white elsewhere.
QImage notMark()
{
    QImage image(kSize, kSize, QImage::Format_ARGB32);
    // The centre is 7.5, between the middle pixels, which keeps the ring symmetric in a 16-pixel
    // square.
    const double centre = (kSize - 1) / 2.0;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double d = std::hypot(x - centre, y - centre);
            // Pixel (1, 7) is about 6.5 from the centre and belongs to the ring. Pixel (4, 4),
            // about 4.9 away, is inside the ring but on the bar. The corner (0, 0), about 10.6
            // away, is neither and stays white.
            const bool ring = d >= 5.4 && d <= 7.4;
            const bool bar = std::abs(x - y) <= 1 && d <= 7.0;
            image.setPixel(x, y, ring || bar ? paletteColour('r') : kMaskColour);
        }
    }
    return image;
}

// The list's mask rule: every white pixel is transparent.
QPixmap masked(QImage image)
{
    // The loop below reads each scan line as QRgb values, which holds only for a 32-bit format.
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (line[x] == kMaskColour)
                line[x] = qRgba(0, 0, 0, 0);
    }
    return QPixmap::fromImage(image);
}

} // namespace

ImageList::ImageList()
{
    // The order fixes the numbers: it must match FolderClosed to Overlay in the Picture enum.
    images_ = {masked(fromArt(kFolderClosed)), masked(fromArt(kFolderOpen)), masked(fromArt(kJob)), masked(notMark())};
}

QPixmap ImageList::image(int number) const
{
    if (number < 1 || number > count())
        return QPixmap();
    return images_[number - 1];
}

QPixmap ImageList::overlay(int under, int top) const
{
    const QPixmap base = image(under);
    const QPixmap mark = image(top);
    if (base.isNull() || mark.isNull())
        return QPixmap();
    QImage result = base.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&result);
    // A mark of another size is drawn at the list's size, as the list stores it.
    painter.drawPixmap(QRect(QPoint(0, 0), result.size()), mark);
    // The painter has to release the image before it is converted.
    painter.end();
    return QPixmap::fromImage(result.convertToFormat(QImage::Format_ARGB32));
}

void ImageList::add(int position, const QPixmap& picture)
{
    // With four pictures, position 0 becomes 1 and position 9 becomes 5, which appends. Inserting
    // earlier raises the number of every later picture by one.
    const int at = std::clamp(position, 1, count() + 1);
    QImage image = picture.toImage();
    // FastTransformation copies pixels without blending, so white stays exactly white and masked
    // still finds it.
    if (image.size() != QSize(kSize, kSize))
        image = image.scaled(kSize, kSize, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    images_.insert(at - 1, masked(image));
}

} // namespace jobs
