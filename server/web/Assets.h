#pragma once
// The web console's files (console/ beside this header), built into the server so it serves them with
// nothing to install and nothing read from the disk at run time.
#include <optional>
#include <span>
#include <string_view>

namespace zarnexd::web {

struct Asset {
    std::string_view name; // as under /ui/: "index.html", "console.js"
    std::string_view type; // its media type
    std::string_view bytes;
};

std::span<const Asset> assets();

// The file `name` names, if the console has it ("" and "index.html" are the page).
inline std::optional<Asset> asset(std::string_view name)
{
    if (name.empty())
        name = "index.html";
    for (const Asset& a : assets())
        if (a.name == name)
            return a;
    return std::nullopt;
}

// What every answer of the console carries: it loads nothing from elsewhere, runs only its own script, is
// shown in no frame, and sends forms nowhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

} // namespace zarnexd::web
