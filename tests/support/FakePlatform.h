#pragma once
// A platform that records what the client showed and answers as the test says; modal dialogs are driven
// by queued functions instead of a blocking loop.
#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace testsupport {

struct ShownBox {
    QString text;
    QString title; // null: none given (the application title shows)
    platform::Buttons buttons;
    platform::Icon icon;
    bool defaultYes;
    QWidget* owner;
};

struct FileRequest {
    QString title, initialFolder, fileName;
};

struct HelpRequest {
    QWidget* owner;
    QByteArray helpFile;
    std::uint32_t command;
    QByteArray data;
};

class FakePlatform : public platform::Platform {
public:
    platform::Answer messageBox(QWidget* owner, const QString& text, const QString& title, platform::Buttons buttons,
                                platform::Icon icon, bool defaultYes) override;
    void showModal(QDialog& dialog, QWidget* owner) override;
    std::optional<QString> openFile(QWidget* owner, const QString& title, const QString& initialFolder,
                                    const QString& fileName) override;
    bool winHelp(QWidget* owner, const QByteArray& helpFile, std::uint32_t command, const QByteArray& data) override;
    bool getUserName(char* buffer, std::uint32_t* size) override;
    void sendKeys(QWidget* window, const QString& keys, bool wait) override;

    // Message boxes shown, in order, and the answers to give (when none is queued: the default button).
    std::vector<ShownBox> boxes;
    std::deque<platform::Answer> answers;
    // Runs while a box is "open", to look at the windows then.
    std::function<void(const ShownBox&)> onBox;

    // Modal dialogs: each showModal shows the dialog, runs the next queued driver with it, and closes the
    // dialog if the driver left it open. With no driver queued the dialog is closed at once.
    std::deque<std::function<void(QDialog&)>> drivers;
    // Queues a driver for a dialog of a known kind.
    template <class Dialog> void drive(std::function<void(Dialog&)> driver)
    {
        drivers.push_back([driver = std::move(driver)](QDialog& d) { driver(static_cast<Dialog&>(d)); });
    }
    std::vector<QString> modalsShown; // objectName of each dialog shown modally
    std::vector<QWidget*> modalOwners;

    std::deque<std::optional<QString>> fileAnswers; // nullopt: cancelled
    std::vector<FileRequest> fileRequests;

    std::vector<HelpRequest> helpRequests;

    // The OS user name getUserName delivers; nullopt: none.
    std::optional<std::string> userName = std::string("operator");

    struct SentKeys {
        QWidget* window;
        QString keys;
        bool wait;
    };
    std::vector<SentKeys> keysSent;
    bool deliverKeys = true; // also deliver them where the real platform does
};

} // namespace testsupport
