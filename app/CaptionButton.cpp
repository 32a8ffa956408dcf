/*
 * Paints a push button's caption itself, line by line, so that blanks count in the centring and
 * access keys still work. setCaption keeps the exact text in caption_ and gives the base class a
 * copy with LF breaks; paintEvent has the style draw the button without text and then draws that
 * copy over it.
 */
#include "app/CaptionButton.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

CaptionButton::CaptionButton(QWidget* parent) : QPushButton(parent) {}

void CaptionButton::setCaption(const QString& caption)
{
    caption_ = caption;
    // QPushButton breaks lines on LF alone; its text keeps the access key for Alt+letter.
    QString shown = caption;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    setText(shown);
}

void CaptionButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The text is taken out of the option first, or the style would draw the caption too and it
    // would appear twice.
    const QString shown = option.text;
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);

    // Each line is centred with its blanks counted, which the style's own text drawing would trim.
    const QRect area = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    const QFontMetrics metrics(font());
    const QStringList lines = shown.split(QLatin1Char('\n'));
    const int lineHeight = metrics.height();
    // Centres the whole block: two lines of 15 pixels in an area 34 high start 2 pixels below its
    // top.
    int y = area.top() + (area.height() - lineHeight * int(lines.size())) / 2;
    const bool showMnemonic = style()->styleHint(QStyle::SH_UnderlineShortcut, &option, this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    for (const QString& line : lines) {
        QString plain = line;
        qsizetype amp = -1;
        // Takes the access key marks out before measuring. "Run &Job" becomes "Run Job" with amp
        // 4, the J. "&&" loses one "&" and the step of i passes the other, so it stays as a plain
        // character; a lone "&" at the end stays too.
        for (qsizetype i = 0; i < plain.size(); ++i) {
            if (plain.at(i) == QLatin1Char('&') && i + 1 < plain.size()) {
                if (plain.at(i + 1) != QLatin1Char('&') && amp < 0)
                    amp = i;
                plain.remove(i, 1);
            }
        }
        const int width = metrics.horizontalAdvance(plain);
        const int x = area.left() + (area.width() - width) / 2;
        painter.drawText(QPoint(x, y + metrics.ascent()), plain);
        if (showMnemonic && amp >= 0 && amp < plain.size()) {
            const int ux = x + metrics.horizontalAdvance(plain.left(amp));
            const int uw = metrics.horizontalAdvance(plain.at(amp));
            const int uy = y + metrics.ascent() + metrics.underlinePos();
            painter.drawLine(ux, uy, ux + uw - 1, uy);
        }
        y += lineHeight;
    }
}
