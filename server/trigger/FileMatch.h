#pragma once
// What FILE matches on this machine, and whether it has something new since the last look: a file that
// appeared, or one whose size or modification time changed. A file that stays as it was is nothing new.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zarnexd {

struct FileState {
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileState&) const = default;
};
// Path -> its state, of the regular files a pattern matched.
using FileStates = std::map<std::string, FileState>;

// The regular files `pattern` (an absolute path or a glob(7) pattern) matches now; nullopt when the pattern
// cannot be looked at (not absolute).
std::optional<FileStates> lookAt(const std::string& pattern);

// Whether `now` holds a file that `before` did not, or one whose state changed. A file gone is nothing new
// (its coming back is).
bool somethingNew(const FileStates& before, const FileStates& now);

// POLLING_INTERVAL as the watch uses it: whole seconds, at least kMinPoll; empty or not a number: kDefaultPoll.
inline constexpr std::chrono::seconds kMinPoll{1};
inline constexpr std::chrono::seconds kDefaultPoll{60};
std::chrono::seconds pollInterval(const std::string& text);
// DELAY as the watch uses it: whole seconds up to a day; empty or not a number: none.
std::chrono::seconds delaySeconds(const std::string& text);

} // namespace zarnexd
