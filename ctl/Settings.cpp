#include "ctl/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "protocol/Client.h"

namespace ctl {
namespace {
using nlohmann::json;

std::string normalised(const std::string& url)
{
    std::string error;
    auto e = protocol::parseServerUrl(url, error);
    return e ? canonicalUrl(*e) : url;
}
} // namespace

std::string canonicalUrl(protocol::Endpoint& e)
{
    for (char& c : e.host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The names of this machine's loopback address are one server.
    // (Over TLS the name stays as typed: the certificate must name it.)
    if (!e.tls && (e.host == "localhost" || e.host == "localhost."))
        e.host = "127.0.0.1";
    const bool v6 = e.host.find(':') != std::string::npos;
    return std::string(e.tls ? "https://" : "http://") + (v6 ? "[" + e.host + "]" : e.host) + ":" +
           std::to_string(e.port);
}

const Context* Stored::find(const std::string& name) const
{
    auto it = contexts.find(name);
    return it == contexts.end() ? nullptr : &it->second;
}

const std::string* Stored::nameOf(const std::string& server) const
{
    if (auto it = contexts.find(current); it != contexts.end() && it->second.server == server)
        return &it->first;
    for (const auto& [name, c] : contexts)
        if (c.server == server)
            return &name;
    return nullptr;
}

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
    auto j = json::parse(text, nullptr, false);
    if (!j.is_object()) {
        error = "the settings file " + path + " is not a JSON object; remove it and log in again";
        return std::nullopt;
    }
    Stored s;
    auto read = [](const json& c) {
        Context ctx;
        ctx.server = normalised(c.value("server", ""));
        ctx.caFile = c.value("ca_file", "");
        ctx.token = c.value("token", "");
        ctx.user = c.value("user", "");
        return ctx;
    };
    if (auto contexts = j.find("contexts"); contexts != j.end() && contexts->is_object()) {
        for (auto it = contexts->begin(); it != contexts->end(); ++it)
            if (it->is_object())
                s.contexts[it.key()] = read(*it);
        s.current = j.value("current", "");
    } else if (!j.value("server", "").empty()) {
        Context c = read(j);
        std::string error2;
        auto e = protocol::parseServerUrl(c.server, error2);
        s.current = e ? e->host + ":" + std::to_string(e->port) : "default";
        s.contexts[s.current] = c;
    }
    return s;
}

bool saveStored(const Stored& s, std::string& error)
{
    const std::filesystem::path path = settingsPath();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
    json contexts = json::object();
    for (const auto& [name, c] : s.contexts)
        contexts[name] = {{"server", c.server}, {"ca_file", c.caFile}, {"token", c.token}, {"user", c.user}};
    const std::string text = json{{"current", s.current}, {"contexts", contexts}}.dump(2);
    const std::string temp = path.string() + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
