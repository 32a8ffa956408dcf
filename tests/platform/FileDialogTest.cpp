// The file-open dialog of the running program: the initial file name and folder as the caller sets them.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "platform/QtPlatform.h"

namespace {

struct Seen {
    QString title, folder, nameBox;
    QStringList filters;
};

// Shows the dialog through the platform; once it is up, notes what it shows, types `typed` into its
// name box and accepts (or cancels when nothing is typed).
std::optional<QString> pick(const QString& folder, const QString& fileName, const QString& typed, Seen& seen)
{
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        seen = {dialog->windowTitle(), dialog->directory().absolutePath(), nameBox ? nameBox->text() : QString(),
                dialog->nameFilters()};
        if (typed.isEmpty() || !nameBox) {
            dialog->reject();
            return;
        }
        nameBox->setText(typed);
        QMetaObject::invokeMethod(dialog, &QDialog::accept); // as its Open button does
    });
    platform::QtPlatform platform;
    return platform.openFile(nullptr, QStringLiteral("Select Template File"), folder, fileName);
}

TEST(FileDialog, TheInitialFileNameStandsInTheNameBoxAtEveryShowing)
{
    QTemporaryDir dir;
    QFile(dir.filePath(QStringLiteral("Daily.ini"))).open(QIODevice::WriteOnly);
    QFile(dir.filePath(QStringLiteral("notes.txt"))).open(QIODevice::WriteOnly);

    Seen first, second;
    const std::optional<QString> chosen = pick(dir.path(), QStringLiteral("*.ini"), QStringLiteral("Daily.ini"), first);
    EXPECT_EQ(first.title, QStringLiteral("Select Template File"));
    EXPECT_EQ(first.folder, QDir(dir.path()).absolutePath());
    EXPECT_EQ(first.nameBox, QStringLiteral("*.ini"));
    ASSERT_FALSE(first.filters.isEmpty());
    EXPECT_EQ(first.filters.front(), QStringLiteral("*.ini")) << "the list starts showing the .ini files";
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, QDir(dir.path()).absoluteFilePath(QStringLiteral("Daily.ini")));

    // The next showing starts again from the caller's name, whatever was typed or chosen before.
    EXPECT_FALSE(pick(dir.path(), QStringLiteral("*.ini"), QString(), second));
    EXPECT_EQ(second.nameBox, QStringLiteral("*.ini"));
}

} // namespace
