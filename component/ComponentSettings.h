#pragma once
// The component's own per-user settings, in $XDG_CONFIG_HOME/zarnex/component.conf
// (~/.config/zarnex/component.conf): "key = value" lines, blank lines, lines starting with '#'.
//   tls = on|off          whether the "Winsock" transport uses TLS (default off)
//   ca_file = /abs/path   PEM file of the CAs to trust for it (default: the system's store)
// The client always asks for "Winsock", so this file is the only way to reach a TLS server from it.
#include <string>
#include <string_view>

namespace component {

struct ComponentSettings {
    bool tls = false;
    std::string caFile; // empty: the system's trust store

    static std::string filePath();
    // Reads the file afresh; a missing file gives the defaults. On failure returns false with `error`
    // naming the file and, where it applies, the line.
    static bool load(ComponentSettings& settings, std::string& error);
    static bool parse(std::string_view text, const std::string& fileName, ComponentSettings& settings,
                      std::string& error);
};

} // namespace component
