// zarnex-set-password: stores the client's ExpectedPassword setting, read from standard input (one line),
// in the per-user settings file with mode 0600. The password is never echoed or logged.
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

#include "app/login/ClientSettings.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zarnex-client"));
    const QStringList args = QCoreApplication::arguments();
    if (args.contains(QStringLiteral("--help")) || args.size() > 1) {
        std::fprintf(stderr,
                     "usage: zarnex-set-password < password-file\n"
                     "Reads one line from standard input and stores it as the client's ExpectedPassword\n"
                     "in %s (mode 0600).\n",
                     qPrintable(login::ClientSettings::filePath()));
        return args.contains(QStringLiteral("--help")) ? 0 : 2;
    }
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (auto error = login::ClientSettings::setExpectedPassword(QString::fromStdString(line))) {
        std::fprintf(stderr, "zarnex-set-password: %s\n", qPrintable(*error));
        return 1;
    }
    std::fprintf(stderr, "ExpectedPassword stored in %s\n", qPrintable(login::ClientSettings::filePath()));
    return 0;
}
