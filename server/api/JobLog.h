#pragma once
// The job log: a self-contained HTML page (no scripts, no outside resources) or plain text.
#include <string>
#include <string_view>
#include <vector>

#include "server/store/Store.h"

namespace zarnexd {

inline constexpr int kLogRuns = 50; // newest runs shown
// Output shown per run on the page: the newest run in full (up to the 1 MiB the runner keeps), older ones
// their last 64 KiB, so 50 runs stay a page a viewer can open.
inline constexpr std::size_t kOlderRunOutput = 64 * 1024;

// Escapes & < > " ' so server-side text can never become markup.
std::string htmlEscape(std::string_view text);

std::string logPage(JobId id, const std::string& jobName, const std::vector<RunRecord>& runs);
std::string logText(JobId id, const std::string& jobName, const std::vector<RunRecord>& runs);

} // namespace zarnexd
