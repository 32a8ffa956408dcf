/*
 * Reads and writes the settings file that holds the expected password. Getter and setter share
 * filePath, the key and UTF-8, so the one finds what the other stored. The setter prepares a
 * complete new file first and renames it over the old one as its last step.
 */
#include "app/login/ClientSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace login {
namespace {

// The "=" belongs to the key, so a line such as "ExpectedPasswordOld=x" does not match.
const QLatin1StringView kKey("ExpectedPassword=");

// Reads errno, so call it right after the failed call, before another one can change the value.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString ClientSettings::filePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/zarnex/client.conf");
}

QString ClientSettings::expectedPassword()
{
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The first matching line wins. All after the key is kept, blanks and further "=" included:
    // "ExpectedPassword=a=b" gives "a=b".
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith(kKey.data()))
            return QString::fromUtf8(line.mid(kKey.size()));
    }
    return QString();
}

std::optional<QString> ClientSettings::setExpectedPassword(const QString& password)
{
    // The getter reads line by line, so a break would cut the password short.
    if (password.contains(QLatin1Char('\n')) || password.contains(QLatin1Char('\r')))
        return QStringLiteral("The password cannot hold a line break.");
    const QString path = filePath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("Cannot create the folder %1.").arg(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);

    // Write a private temporary file next to the settings and move it into place, so that the password
    // is never in a file others can read, not even for a moment.
    const QByteArray temp = QFile::encodeName(path + QStringLiteral(".new"));
    ::unlink(temp.constData());
    // O_EXCL makes the open fail if the name exists again after the unlink, and O_NOFOLLOW refuses
    // a symbolic link. The mode applies from the moment of creation.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("Cannot write %1: %2").arg(path, systemError());
    const QByteArray content = QByteArray(kKey.data(), kKey.size()) + password.toUtf8() + '\n';
    qsizetype written = 0;
    // write may take only part of the data or be interrupted by a signal; the loop goes on from
    // the bytes already written.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The text is fetched before close and unlink, which may overwrite errno.
            const QString error = systemError();
            ::close(fd);
            ::unlink(temp.constData());
            return QStringLiteral("Cannot write %1: %2").arg(path, error);
        }
        written += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const QString error = systemError();
        ::unlink(temp.constData());
        return QStringLiteral("Cannot write %1: %2").arg(path, error);
    }
    // Readers find either the old file or the complete new one, because rename swaps them in one
    // step.
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        const QString error = systemError();
        ::unlink(temp.constData());
        return QStringLiteral("Cannot write %1: %2").arg(path, error);
    }
    return std::nullopt;
}

} // namespace login
