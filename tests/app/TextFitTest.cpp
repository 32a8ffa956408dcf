// Every caption, label and prompt of every window fits its control in the client's font: measured with
// the font's metrics against the control's inner width (and, where a text wraps, its inner height), and
// a label's text ends before the control beside it begins.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/frmExamplesMenu.h"
#include "app/login/frmLogin.h"
#include "app/login/mdlGlobals.h"
#include "exec/frmExecuteCommand.h"
#include "exec/frmExecuteScript.h"
#include "jobs/frmCreateJob.h"
#include "jobs/frmDescribeJob.h"
#include "jobs/frmModifyJob.h"
#include "jobs/frmWebBrowser.h"
#include "platform/ClientFont.h"
#include "tests/support/FakeComponent.h"
#include "tests/support/FakePlatform.h"

namespace {

// The text as shown: an "&" marks the access key and is not drawn, "&&" is one "&".
QString shown(const QString& caption)
{
    QString plain;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption.at(i) == QLatin1Char('&') && i + 1 < caption.size())
            ++i;
        plain += caption.at(i);
    }
    return plain;
}

class Fit {
public:
    void window(QWidget& w)
    {
        w.show();
        QApplication::processEvents();
        const QString name = w.objectName();
        for (QWidget* c : w.findChildren<QWidget*>()) {
            if (!c->isVisible())
                continue;
            const QString where = name + QLatin1Char('.') + c->objectName();
            if (auto* label = qobject_cast<QLabel*>(c); label && !label->text().isEmpty())
                this->label(*label, where, label->text());
            else if (auto* box = qobject_cast<QCheckBox*>(c))
                checkBox(*box, where);
            else if (auto* button = qobject_cast<QPushButton*>(c))
                pushButton(*button, where);
            else if (auto* combo = qobject_cast<QComboBox*>(c); combo && combo->isEditable())
                lineOfText(*combo->lineEdit(), where, combo->currentText());
        }
        w.hide();
    }

    // A text the label shows at some time (the login's context help).
    void label(QLabel& label, const QString& where, const QString& text)
    {
        const QFontMetrics fm(label.font());
        const QRect inner =
            label.contentsRect().adjusted(label.margin(), label.margin(), -label.margin(), -label.margin());
        const QString plain = label.textFormat() == Qt::PlainText ? text : shown(text);
        if (label.wordWrap()) {
            const QRect need = fm.boundingRect(inner, Qt::TextWordWrap | label.alignment(), plain);
            expect(need.height() <= inner.height(), where, plain, need.height(), inner.height(), "height");
            return;
        }
        const int width = fm.horizontalAdvance(plain);
        expect(width <= inner.width(), where, plain, width, inner.width(), "width");
        // The text ends a blank's width before any control to its right on its row.
        const QRect textRect = label.geometry().adjusted(inner.left(), 0, 0, 0);
        const int textEnd = textRect.left() + width + fm.horizontalAdvance(QLatin1Char(' '));
        for (QWidget* other : label.parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (other == &label || !other->isVisible() || qobject_cast<QLabel*>(other))
                continue;
            const QRect g = other->geometry();
            const bool sameRow = g.top() < label.geometry().bottom() && g.bottom() > label.geometry().top();
            if (sameRow && g.left() > label.geometry().left())
                expect(textEnd <= g.left(), where, plain, textEnd, g.left(),
                       qPrintable(QStringLiteral("end before ") + other->objectName()));
        }
    }

    std::vector<std::string> misfits;

private:
    void pushButton(QPushButton& b, const QString& where)
    {
        QStyleOptionButton option;
        option.initFrom(&b);
        option.features = QStyleOptionButton::None;
        const QRect inner = b.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &b);
        // The style keeps a margin between a button's text and its frame.
        const int margin = b.style()->pixelMetric(QStyle::PM_ButtonMargin, &option, &b);
        const QFontMetrics fm(b.font());
        const QStringList lines = b.text().split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            const int width = fm.horizontalAdvance(shown(line));
            expect(width + margin <= inner.width(), where, shown(line), width + margin, inner.width(), "width");
        }
        const int height = fm.height() * int(lines.size());
        expect(height <= inner.height(), where, shown(b.text()), height, inner.height(), "height");
    }

    void checkBox(QCheckBox& box, const QString& where)
    {
        QStyleOptionButton option;
        option.initFrom(&box);
        const QRect inner = box.style()->subElementRect(QStyle::SE_CheckBoxContents, &option, &box);
        const QFontMetrics fm(box.font());
        const QRect need =
            fm.boundingRect(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, shown(box.text()));
        expect(need.height() <= inner.height(), where, shown(box.text()), need.height(), inner.height(), "height");
        expect(need.width() <= inner.width(), where, shown(box.text()), need.width(), inner.width(), "width");
    }

    // A prompt in a text box: the box's own margins (2 pixels a side inside its frame) stay free.
    void lineOfText(QLineEdit& edit, const QString& where, const QString& text)
    {
        const QMargins m = edit.textMargins();
        const int inner = edit.contentsRect().width() - m.left() - m.right() - 4;
        const int width = QFontMetrics(edit.font()).horizontalAdvance(text);
        expect(width <= inner, where, text, width, inner, "width");
    }

    void expect(bool fits, const QString& where, const QString& text, int need, int have, const char* what)
    {
        if (!fits)
            misfits.push_back(where.toStdString() + " \"" + text.toStdString() + "\": " + what + " " +
                              std::to_string(need) + " > " + std::to_string(have));
    }
};

std::string list(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& i : items)
        out += "\n  " + i;
    return out;
}

TEST(TextFit, TheClientsFontIsTheMetricFittingOne)
{
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), platform::clientFontFamily())
        << "the font is not installed (fonts-liberation2), a fallback face took its place";
    EXPECT_EQ(QApplication::font().pointSizeF(), 8.0);
}

TEST(TextFit, EveryCaptionLabelAndPromptFitsItsControl)
{
    testsupport::FakePlatform platform;
    testsupport::FakeComponent fake;
    Fit fit;

    mdlGlobals::reset();
    {
        frmExamplesMenu main(platform);
        platform.drivers.push_back([](QDialog& d) { d.findChild<QPushButton*>(QStringLiteral("cmdCancel"))->click(); });
        main.Form_Load(); // sets the two-line captions; the login is cancelled
        fit.window(main);
    }
    {
        login::frmLogin login(platform, QStringLiteral("pw"));
        fit.window(login);
        // The context help line shows each control's tooltip in turn.
        login.show();
        for (QWidget* c : login.findChildren<QWidget*>())
            if (!c->toolTip().isEmpty())
                fit.label(*login.lblContextHelp, QStringLiteral("frmLogin.lblContextHelp for ") + c->objectName(),
                          c->toolTip());
        login.hide();
    }
    {
        jobs::frmCreateJob create(platform, nullptr);
        fit.window(create);
    }
    {
        jobs::frmModifyJob modify([](QString&, QString&, bool&) {}, nullptr);
        fit.window(modify);
    }
    {
        jobs::frmDescribeJob describe([](QString&) { return QString(); }, nullptr);
        fit.window(describe);
    }
    {
        jobs::frmWebBrowser viewer(QStringLiteral("/nonexistent/joblog.htm"), nullptr);
        fit.window(viewer);
    }
    {
        exec::frmExecuteCommand command(nullptr, platform, [](QString&, QString&, bool&, std::int32_t&) {});
        fit.window(command);
    }
    {
        exec::frmExecuteScript script(nullptr, [](QString&) {});
        fit.window(script);
    }
    EXPECT_TRUE(fit.misfits.empty()) << fit.misfits.size() << " texts do not fit:" << list(fit.misfits);
}

} // namespace
