#pragma once
// Where zarnexctl finds its server and token: the command line (--server, --context, --ca-file,
// --token-file), then the environment (ZARNEX_SERVER, ZARNEX_CONTEXT, ZARNEX_TOKEN), then the contexts that
// `zarnexctl login` stored in $XDG_CONFIG_HOME/zarnex/zarnexctl.json (mode 0600; ~/.config when
// XDG_CONFIG_HOME is not set). A context is one server with its CA file and session, under a name; one of
// them is the current one.
#include <map>
#include <optional>
#include <string>

namespace protocol {
struct Endpoint;
}

namespace ctl {

// The one spelling of a server's address that contexts are matched by: scheme, lower-case host (localhost as
// 127.0.0.1), port always given, no trailing slash. The endpoint's host is changed to match.
std::string canonicalUrl(protocol::Endpoint& e);

struct Context {
    std::string server; // normalised: http[s]://host:port
    std::string caFile; // absolute
    std::string token;
    std::string user;
};

struct Stored {
    std::string current;
    std::map<std::string, Context> contexts;

    const Context* find(const std::string& name) const;
    // The context of a server (its normalised URL), preferring the current one; nullptr when none has it.
    const std::string* nameOf(const std::string& server) const;
};

std::string settingsPath();
// Nothing stored yet reads as empty; a file that cannot be read or parsed is an error. The single-server
// file of earlier versions ({"server", "ca_file", "token"}) reads as one context, the current one.
std::optional<Stored> loadStored(std::string& error);
// Written whole to a new file (mode 0600) that then replaces the old one.
bool saveStored(const Stored& s, std::string& error);

} // namespace ctl
