#pragma once
// Where zarnexctl finds its server and token: the command line (--server, --ca-file, --token-file), then the
// environment (ZARNEX_SERVER, ZARNEX_TOKEN), then what `zarnexctl login` stored in
// $XDG_CONFIG_HOME/zarnex/zarnexctl.json (mode 0600; ~/.config when XDG_CONFIG_HOME is not set).
#include <optional>
#include <string>

namespace ctl {

struct Stored {
    std::string server;
    std::string caFile;
    std::string token;
};

std::string settingsPath();
// Nothing stored yet reads as empty; a file that cannot be read or parsed is an error.
std::optional<Stored> loadStored(std::string& error);
// Written whole to a new file (mode 0600) that then replaces the old one.
bool saveStored(const Stored& s, std::string& error);

} // namespace ctl
