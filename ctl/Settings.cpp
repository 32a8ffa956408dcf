/*
 * Keeps server, CA file and token between runs as one JSON object on disk. Loading and saving both
 * work out the path from the environment, so they meet at the same file as long as those variables
 * stay the same. Saving fills a neighbouring ".new" file and renames it over the old one, so a
 * reader finds either the old text or the new.
 */
#include "ctl/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace ctl {

std::string settingsPath()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative XDG_CONFIG_HOME such as "conf" is passed over in favour of HOME.
    if (xdg && *xdg == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.config";
    else
        base = ".";
    return base + "/zarnex/zarnexctl.json";
}

std::optional<Stored> loadStored(std::string& error)
{
    const std::string path = settingsPath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return Stored{};
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the settings file " + path;
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, a syntax error gives a discarded value, which is_object turns down just
    // as it does an array or a number.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) {
        error = "the settings file " + path + " is not a JSON object; remove it and log in again";
        return std::nullopt;
    }
    Stored s;
    s.server = j.value("server", "");
    s.caFile = j.value("ca_file", "");
    s.token = j.value("token", "");
    return s;
}

bool saveStored(const Stored& s, std::string& error)
{
    const std::filesystem::path path = settingsPath();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
    const std::string text = nlohmann::json{{"server", s.server}, {"ca_file", s.caFile}, {"token", s.token}}.dump(2);
    const std::string temp = path.string() + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The mode given to open counts just for a file it creates, so fchmod narrows a leftover
    // ".new" file as well before the token goes in. fsync comes before the rename, so that the new
    // name does not point at text still unwritten.
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        error = "cannot write " + path.string() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
    }
    return ok;
}

} // namespace ctl
