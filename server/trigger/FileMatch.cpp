/*
 * Takes a snapshot of the regular files a pattern matches, and compares two snapshots for
 * additions or changes. Two parsers turn text into bounded waits. Nothing is kept between calls,
 * so the caller holds the earlier snapshot.
 */
#include "server/trigger/FileMatch.h"

#include <glob.h>
#include <sys/stat.h>

#include <charconv>

namespace zarnexd {

std::optional<FileStates> lookAt(const std::string& pattern)
{
    if (pattern.empty() || pattern[0] != '/')
        return std::nullopt;
    FileStates found;
    glob_t g{};
    // No match or a failed glob gives an empty map, not nullopt, so a file matched later counts as
    // new.
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) {
            struct stat st {};
            // Skips a file gone since glob listed it; stat follows symbolic links.
            if (::stat(g.gl_pathv[i], &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            found[g.gl_pathv[i]] = {static_cast<std::int64_t>(st.st_size),
                                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
        }
    }
    ::globfree(&g);
    return found;
}

bool somethingNew(const FileStates& before, const FileStates& now)
{
    for (const auto& [path, state] : now) {
        auto it = before.find(path);
        if (it == before.end() || it->second != state)
            return true;
    }
    return false;
}

std::chrono::seconds delaySeconds(const std::string& text)
{
    long long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Trailing text fails the whole value: "5s" gives 0, not 5.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 0)
        return std::chrono::seconds(0);
    return std::chrono::seconds(std::min<long long>(v, 24 * 3600));
}

std::chrono::seconds pollInterval(const std::string& text)
{
    long long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 0)
        return kDefaultPoll;
    // "0" becomes 1 second; "90000" is cut to 86400.
    return std::max(kMinPoll, std::chrono::seconds(std::min<long long>(v, 24 * 3600)));
}

} // namespace zarnexd
