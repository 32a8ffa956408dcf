/*
 * Finds the per-user settings file and turns its lines into a ComponentSettings. load takes the
 * path from filePath, reads the whole file into memory and hands the text to parse, which opens
 * nothing and uses the file name only in messages. Both reset the settings first and report
 * failure as false plus a message in error, which is left alone on success. After a failure the
 * settings may hold values from lines before the bad one, so they count only when the result is
 * true.
 */
#include "component/ComponentSettings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace component {
namespace {

constexpr std::string_view kTls = "tls";
constexpr std::string_view kCaFile = "ca_file";

// Strips spaces and tabs from both ends. The result is a view into the same text, so that text
// must outlive it.
std::string_view trim(std::string_view text)
{
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos)
        return {};
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::string homeFolder()
{
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, or the path would start at /.config.
    if (home && *home)
        return home;
    // A service may run without HOME; the file must not be skipped silently then.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The call can return 0 with found still null when the user has no entry, so both are checked.
    // pw_dir points into buffer and is copied into the returned string.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

} // namespace

std::string ComponentSettings::filePath()
{
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return std::string(config) + "/zarnex/component.conf";
    std::string home = homeFolder();
    if (home.empty())
        return {};
    return home + "/.config/zarnex/component.conf";
}

bool ComponentSettings::load(ComponentSettings& settings, std::string& error)
{
    settings = ComponentSettings{};
    std::string file = filePath();
    if (file.empty()) {
        error = "The component's settings file cannot be found: neither XDG_CONFIG_HOME nor a home folder is known";
        return false;
    }
    // O_NONBLOCK so that a FIFO in its place cannot hang the call.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a file that does not exist means defaults. Other errors, such as denied access,
        // must fail, or a "tls = on" in the file would be dropped unnoticed.
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        error = "The component's settings file " + file + " cannot be read: " + std::strerror(errno);
        return false;
    }
    std::string text;
    struct stat info {};
    // Checked on the open descriptor, so it is about the very file that is read. A directory also
    // opens without error and is stopped here.
    bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // Kept aside because close may change errno.
    int readError = 0;
    if (regular) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                readError = errno;
                break;
            }
        }
    }
    ::close(fd);
    if (!regular) {
        error = "The component's settings file " + file + " is not a regular file";
        return false;
    }
    if (readError != 0) {
        error = "The component's settings file " + file + " cannot be read: " + std::strerror(readError);
        return false;
    }
    return parse(text, file, settings, error);
}

bool ComponentSettings::parse(std::string_view text, const std::string& fileName, ComponentSettings& settings,
                              std::string& error)
{
    settings = ComponentSettings{};
    std::map<std::string_view, int> firstLine;
    int lineNumber = 0;
    while (!text.empty() || lineNumber == 0) {
        ++lineNumber;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        auto bad = [&](const std::string& what) {
            error = "The component's settings file " + fileName + ", line " + std::to_string(lineNumber) + ": " + what;
            return false;
        };
        line = trim(line);
        // '#' counts only at the start: "tls = on # x" has the value "on # x" and is refused.
        if (line.empty() || line.front() == '#')
            continue;
        // The first '=' splits the line, so "ca_file = /a=b" gives the path /a=b.
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return bad("expected \"key = value\", not \"" + std::string(line) + "\"");
        std::string_view key = trim(line.substr(0, equals));
        std::string_view value = trim(line.substr(equals + 1));

        std::string_view known;
        if (key == kTls) {
            known = kTls;
            if (value == "on")
                settings.tls = true;
            else if (value == "off")
                settings.tls = false;
            else
                return bad("tls must be on or off, not \"" + std::string(value) + "\"");
        } else if (key == kCaFile) {
            known = kCaFile;
            // The file is read from wherever the client was started, so only an absolute path is certain.
            if (value.empty() || value.front() != '/')
                return bad("ca_file must be an absolute path, not \"" + std::string(value) + "\"");
            settings.caFile = value;
        } else {
            return bad("unknown setting \"" + std::string(key) + "\" (the settings are tls and ca_file)");
        }
        auto [first, isNew] = firstLine.emplace(known, lineNumber);
        if (!isNew)
            return bad(std::string(known) + " is set again (first on line " + std::to_string(first->second) + ")");
    }
    return true;
}

} // namespace component
