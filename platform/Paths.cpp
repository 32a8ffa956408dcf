/*
 * Turns the client's fixed Windows paths into Linux ones. mapWindowsPath first makes every
 * backslash a slash, then tries the program folder and the temporary folder in turn. The first
 * leads to dataFolder, which looks beside the running program before falling back on the
 * compiled-in folder, the second to privateTempPath, which creates and checks its folder on each
 * call.
 */
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

QString dataFolder()
{
    return dataFolderFor(QCoreApplication::applicationDirPath());
}

QString dataFolderFor(const QString& programFolder)
{
    const QString beside = QDir(programFolder).absoluteFilePath(QStringLiteral("../share/zarnex"));
    if (QFileInfo(beside).isDir())
        return QDir::cleanPath(beside);
    return QDir::cleanPath(QStringLiteral(ZARNEX_INSTALL_DATADIR));
}

QString mapWindowsPath(const QString& windowsPath)
{
    QString path = windowsPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const QRegularExpression program(QStringLiteral("^c:/program files/zarnex scheduler 2\\.0(/|$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression temp(QStringLiteral("^c:/temp/"), QRegularExpression::CaseInsensitiveOption);
    if (auto m = program.match(path); m.hasMatch()) {
        // The match takes in the slash after the folder, so "X/Y" remains, or nothing for the bare
        // folder, whose trailing slash cleanPath then drops.
        QString rest = path.mid(m.capturedLength());
        if (rest.compare(QStringLiteral("Zarnex.hlp"), Qt::CaseInsensitive) == 0)
            rest = QStringLiteral("help");
        return QDir::cleanPath(dataFolder() + QLatin1Char('/') + rest);
    }
    if (auto m = temp.match(path); m.hasMatch())
        return privateTempPath(path.mid(m.capturedLength()));
    return path;
}

QString privateTempPath(const QString& fileName)
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString folder = base.isEmpty() ? QStringLiteral("/tmp/zarnex-client-%1").arg(getuid())
                                    : base + QStringLiteral("/zarnex-client");
    const QByteArray native = QFile::encodeName(folder);
    // A folder left from an earlier run is fine here; the checks below decide whether it can be
    // used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    struct stat st {};
    // The folder must be a real folder (not a link), ours, and private.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return QString();
    // Our own folder with a looser mode, such as 0755, is tightened, and given up only when that
    // fails.
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return QString();
    return folder + QLatin1Char('/') + fileName;
}

} // namespace platform
