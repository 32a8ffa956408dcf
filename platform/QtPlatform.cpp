#include "platform/QtPlatform.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "platform/HelpEngine.h"
#include "platform/SendKeys.h"

namespace platform {

Answer QtPlatform::messageBox(QWidget* owner, const QString& text, const QString& title, Buttons buttons, Icon icon,
                              bool defaultYes)
{
    QMessageBox box(owner);
    box.setWindowTitle(title.isNull() ? QString::fromLatin1(kApplicationTitle) : title);
    // The texts carry CR LF line breaks; the box breaks lines on LF alone.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    box.setText(shown);
    box.setTextFormat(Qt::PlainText);
    box.setIcon(icon == Icon::Question ? QMessageBox::Question : QMessageBox::NoIcon);
    if (buttons == Buttons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(defaultYes ? QMessageBox::Yes : QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
    }
    const int pressed = box.exec();
    // The box's owner is the active window again once the box has gone. Window managers usually hand the
    // activation back by themselves, but not always: a busy one can leave it with no window at all, and
    // the operator's next keys would then go nowhere.
    if (owner && owner->window()->isVisible() && !owner->window()->isActiveWindow())
        owner->window()->activateWindow();
    if (buttons == Buttons::YesNo)
        return pressed == QMessageBox::Yes ? Answer::Yes : Answer::No;
    return Answer::Ok;
}

void QtPlatform::showModal(QDialog& dialog, QWidget* owner)
{
    if (owner && dialog.parentWidget() != owner)
        dialog.setParent(owner, dialog.windowFlags());
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.exec();
}

std::optional<QString> QtPlatform::openFile(QWidget* owner, const QString& title, const QString& initialFolder,
                                            const QString& fileName)
{
    QFileDialog dialog(owner, title, initialFolder);
    // Qt's own dialog everywhere: it shows the initial file name in its name box, wildcards included.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The initial file name stands in the file-name box. A wildcard in it also becomes a filter choice, so
    // the list shows the files it matches; every file stays one choice away.
    if (fileName.contains(QLatin1Char('*')) || fileName.contains(QLatin1Char('?')))
        dialog.setNameFilters({fileName, QStringLiteral("*")});
    if (!fileName.isEmpty())
        dialog.selectFile(fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

bool QtPlatform::winHelp(QWidget* owner, const QByteArray& helpFile, std::uint32_t command, const QByteArray& data)
{
    return showHelp(owner, helpFile, command, data);
}

bool copyUserName(const char* name, char* buffer, std::uint32_t* size)
{
    if (!name || !size)
        return false;
    const std::size_t needed = std::strlen(name) + 1;
    if (needed > *size) {
        *size = std::uint32_t(needed);
        return false;
    }
    std::memcpy(buffer, name, needed);
    *size = std::uint32_t(needed);
    return true;
}

bool effectiveUserName(char* buffer, std::uint32_t* size)
{
    const struct passwd* pw = ::getpwuid(::geteuid());
    return pw && copyUserName(pw->pw_name, buffer, size);
}

bool QtPlatform::getUserName(char* buffer, std::uint32_t* size)
{
    return effectiveUserName(buffer, size);
}

void QtPlatform::sendKeys(QWidget* window, const QString& keys, bool wait)
{
    deliverKeys(keyTarget(window), keys, wait);
}

} // namespace platform
