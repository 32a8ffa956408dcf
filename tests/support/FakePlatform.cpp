/*
 * Stands in for the platform's dialogs, help and key sending: requests are recorded in lists, and
 * replies come from queues the test fills beforehand. Message boxes and file choices are answered
 * at once without showing anything, while showModal really shows the dialog and lets a queued
 * driver operate it. User names and delivered keys go through the real platform functions.
 */
#include "tests/support/FakePlatform.h"

#include "platform/QtPlatform.h"

#include <QApplication>
#include <QDialog>
#include <cstring>

#include "platform/SendKeys.h"

namespace testsupport {

platform::Answer FakePlatform::messageBox(QWidget* owner, const QString& text, const QString& title,
                                          platform::Buttons buttons, platform::Icon icon, bool defaultYes)
{
    // Recorded before the hook runs, so onBox receives this box and can still queue the answer for
    // it.
    boxes.push_back({text, title, buttons, icon, defaultYes, owner});
    if (onBox)
        onBox(boxes.back());
    if (!answers.empty()) {
        platform::Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    // With no answer queued, a yes/no box gets its default button and other kinds get Ok.
    if (buttons == platform::Buttons::YesNo)
        return defaultYes ? platform::Answer::Yes : platform::Answer::No;
    return platform::Answer::Ok;
}

void FakePlatform::showModal(QDialog& dialog, QWidget* owner)
{
    modalsShown.push_back(dialog.objectName());
    modalOwners.push_back(owner);
    // The dialog is shown without a nested event loop, so this method keeps control and can run
    // the driver itself.
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    dialog.activateWindow();
    // Lets the pending show and activation events be handled before the driver touches the dialog.
    QApplication::processEvents();
    if (!drivers.empty()) {
        // Taken off the queue before it runs, so a dialog opened by this driver gets the next one.
        auto driver = std::move(drivers.front());
        drivers.pop_front();
        driver(dialog);
    }
    // A dialog the driver left open is closed here, since no user will do it.
    if (dialog.isVisible())
        dialog.close();
}

std::optional<QString> FakePlatform::openFile(QWidget*, const QString& title, const QString& initialFolder,
                                              const QString& fileName)
{
    fileRequests.push_back({title, initialFolder, fileName});
    if (fileAnswers.empty())
        return std::nullopt;
    // An empty queue and a queued nullopt both read as a cancelled choice. The name is copied out
    // before pop_front destroys the entry.
    const bool chosen = fileAnswers.front().has_value();
    const QString name = chosen ? *fileAnswers.front() : QString();
    fileAnswers.pop_front();
    if (!chosen)
        return std::nullopt;
    return name;
}

bool FakePlatform::winHelp(QWidget* owner, const QByteArray& helpFile, std::uint32_t command, const QByteArray& data)
{
    helpRequests.push_back({owner, helpFile, command, data});
    return true;
}

bool FakePlatform::getUserName(char* buffer, std::uint32_t* size)
{
    // The real platform's buffer rule, on the name the test gives.
    return userName && platform::copyUserName(userName->c_str(), buffer, size);
}

void FakePlatform::sendKeys(QWidget* window, const QString& keys, bool wait)
{
    // Recorded even when deliverKeys is off, in which case no key reaches a widget.
    keysSent.push_back({window, keys, wait});
    if (deliverKeys)
        platform::deliverKeys(platform::keyTarget(window), keys, wait);
}

} // namespace testsupport
