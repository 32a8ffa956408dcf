#pragma once
// The job property names the server stores, and the read-only ones it derives.
#include <span>
#include <string_view>

namespace zarnexd {

// The 70 job properties the client's dialogs offer, in their order.
std::span<const std::string_view> jobPropertyNames();
// Settable properties beyond those 70 (FOLDER_NAME).
std::span<const std::string_view> extraPropertyNames();
// Properties computed by the server; reading them works, setting them is refused.
std::span<const std::string_view> readOnlyPropertyNames();

bool isJobProperty(std::string_view name);
bool isReadOnlyProperty(std::string_view name);
// Passwords of a job; a viewer reads them masked.
bool isSecretProperty(std::string_view name);
inline constexpr std::string_view kMaskedSecret = "********";
inline bool isKnownProperty(std::string_view name)
{
    return isJobProperty(name) || isReadOnlyProperty(name);
}

// Name given to a job whose definition has no NAME line.
inline constexpr std::string_view kDefaultJobName = "New job";

} // namespace zarnexd
