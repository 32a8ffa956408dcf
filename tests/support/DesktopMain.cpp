// gtest main for the tests on a real desktop: a desktop of the program's own (Xvfb, openbox), Qt's xcb
// platform on it whatever the environment says, and a home and runtime folder of the program's own.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/ClientFont.h"
#include "tests/support/Desktop.h"
#include "tests/support/DesktopMain.h"

// libdbus keeps one allocation for the life of the process once Qt's xcb platform has talked to the
// session bus; it is not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so";
}

namespace testsupport {
namespace {
std::string theDisplay;
}

const std::string& desktopDisplay()
{
    return theDisplay;
}

} // namespace testsupport

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/zarnex-desktop-XXXXXX"));
    testsupport::Desktop desktop;
    if (!desktop.error().empty()) {
        std::fprintf(stderr, "%s\n", desktop.error().c_str());
        return 1;
    }
    testsupport::theDisplay = desktop.display();
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DISPLAY", QByteArray::fromStdString(desktop.display()));
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("zarnex-client-tests"));
        // The client's own font, so that every window is measured as it shows.
        platform::useClientFont();
        result = RUN_ALL_TESTS();
    }
    return result;
}
