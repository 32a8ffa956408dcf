/*
 * Checks how Windows paths become Linux ones, where the program's data folder is looked for, and
 * how key notation is parsed. Expected paths are built from the data folder found at run time or
 * from temporary folders, so the results do not depend on where the tests are installed. The
 * temporary-file test points XDG_RUNTIME_DIR at folders of its own; the variable belongs to the
 * whole process, so it is put back at the end.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/SendKeys.h"

namespace {

TEST(Paths, FixedWindowsPathsMapToTheirLinuxPlaces)
{
    const QString data = platform::dataFolder();
    struct Case {
        const char* windows;
        // The underscore is needed because GCC predefines linux as a macro in its GNU language
        // modes.
        QString linux_;
    } cases[] = {
        {"C:\\Program Files\\Zarnex Scheduler 2.0\\Template", data + QStringLiteral("/Template")},
        {"c:\\program files\\zarnex scheduler 2.0\\Template\\daily.ini", data + QStringLiteral("/Template/daily.ini")},
        {"C:\\Program Files\\Zarnex Scheduler 2.0\\Zarnex.hlp", data + QStringLiteral("/help")},
        {"C:/Program Files/Zarnex Scheduler 2.0", data},
        {"D:\\other\\file.txt", QStringLiteral("D:/other/file.txt")},
    };
    // Names under the program's folder match in any letter case, the help file becomes the folder
    // of the book, and a path that has no mapping just gets forward slashes.
    for (const Case& c : cases)
        EXPECT_EQ(platform::mapWindowsPath(QString::fromLatin1(c.windows)), c.linux_) << c.windows;
    EXPECT_TRUE(QDir(data + QStringLiteral("/Template")).exists()) << "the templates ship in the data folder";
}

TEST(Paths, TheDataFolderIsBesideTheProgramElseTheInstallsAndNeverTheSources)
{
    // The build links the sources' share/ beside the programs' folders, as an install puts it.
    EXPECT_EQ(QFileInfo(platform::dataFolder()).canonicalFilePath(),
              QFileInfo(QStringLiteral(ZARNEX_SHARE_DIR)).canonicalFilePath());

    QTemporaryDir prefix;
    ASSERT_TRUE(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
    const QString bin = prefix.filePath(QStringLiteral("bin"));
    // The prefix holds nothing but bin so far, so there is no folder beside the program to find
    // and the installed place is the answer.
    const QString fallback = platform::dataFolderFor(bin);
    EXPECT_TRUE(fallback.endsWith(QStringLiteral("/share/zarnex"))) << fallback.toStdString();
    EXPECT_FALSE(fallback.startsWith(QFileInfo(QStringLiteral(ZARNEX_SHARE_DIR)).absolutePath()))
        << "no path of the sources is built in: " << fallback.toStdString();

    ASSERT_TRUE(QDir(prefix.path()).mkpath(QStringLiteral("share/zarnex")));
    // The same argument now gives another answer, so the result must not be remembered from the
    // first call.
    EXPECT_EQ(platform::dataFolderFor(bin), prefix.filePath(QStringLiteral("share/zarnex")));
}

TEST(Paths, TheTemporaryFileLivesInAPrivateFolder)
{
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString file = platform::mapWindowsPath(QStringLiteral("c:\\temp\\joblog.htm"));
    EXPECT_EQ(file, runtime.path() + QStringLiteral("/zarnex-client/joblog.htm"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(runtime.path() + QStringLiteral("/zarnex-client")).constData(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries. 0700
    // lets the owner in and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder planted as a link to somewhere else is not used.
    QTemporaryDir elsewhere;
    QTemporaryDir runtime2;
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(),
                        QFile::encodeName(runtime2.path() + QStringLiteral("/zarnex-client")).constData()),
              0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime2.path()));
    // An empty path is the sign of failure, so callers have to test for it before opening the
    // file.
    EXPECT_EQ(platform::privateTempPath(QStringLiteral("joblog.htm")), QString());
    qputenv("XDG_RUNTIME_DIR", saved);
}

TEST(SendKeys, NotationYieldsKeysWithTheirModifiers)
{
    const auto strokes = platform::parseSendKeys(QStringLiteral("{Home}+{End}a^c"));
    // The plus sign holds for the next key alone: {Home}, Shift with {End}, a plain "a" and Ctrl
    // with "c" make four strokes.
    ASSERT_EQ(strokes.size(), 4);
    EXPECT_EQ(strokes[0].key, QKeyCombination(Qt::Key_Home));
    EXPECT_EQ(strokes[1].key, QKeyCombination(Qt::ShiftModifier, Qt::Key_End));
    EXPECT_EQ(strokes[2].key, QKeyCombination(Qt::Key_A));
    EXPECT_EQ(strokes[2].text, QStringLiteral("a"));
    EXPECT_EQ(strokes[3].key, QKeyCombination(Qt::ControlModifier, Qt::Key_C));
    // A brace that is never closed yields no strokes.
    EXPECT_TRUE(platform::parseSendKeys(QStringLiteral("{Nope")).isEmpty());
}

} // namespace
