// Fuzz entry point for the job list parser: checks it against a plain step-by-step reading of the format
// (1-based positions, one search at a time), field by field and position by position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/JobList.h"

namespace {

struct Row {
    std::string_view id, name, flag, folder;
    bool starts;
};

struct Expected {
    std::vector<Row> rows;
    bool truncated = false;
};

// Position of `what` in `text` searching from the 1-based `from`; 0 when absent.
long long inStr(long long from, std::string_view text, std::string_view what)
{
    if (from < 1 || from > static_cast<long long>(text.size()))
        return 0;
    const std::size_t at = text.find(what, std::size_t(from - 1));
    return at == std::string_view::npos ? 0 : static_cast<long long>(at) + 1;
}

std::string_view mid(std::string_view text, long long from, long long length)
{
    return text.substr(std::size_t(from - 1), std::size_t(length));
}

// The format read the plain way: 1-based positions, one search per separator, the previous folder key.
Expected reference(std::string_view text)
{
    Expected out;
    const long long n = static_cast<long long>(text.size());
    long long i = 1;
    std::string previousKey;
    while (i < n) {
        const long long p1 = inStr(i + 1, text, "\t");
        if (p1 == 0)
            break;
        const long long p2 = inStr(p1 + 1, text, "\t");
        const long long p3 = p2 ? inStr(p2 + 1, text, "\t") : 0;
        const long long p4 = p3 ? inStr(p3 + 1, text, "\r\n") : 0;
        if (p4 == 0) {
            out.truncated = true;
            break;
        }
        const Row row{mid(text, i, p1 - i), mid(text, p1 + 1, p2 - p1 - 1), mid(text, p2 + 1, p3 - p2 - 1),
                      mid(text, p3 + 1, p4 - p3 - 1), false};
        i = p4 + 2;
        if (row.folder.empty())
            continue;
        const std::string key = "folder_" + std::string(row.folder);
        out.rows.push_back(row);
        out.rows.back().starts = key != previousKey;
        previousKey = key;
    }
    // Text after the last record with no TAB after its first character is no record: it is ignored.
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const jobs::JobList list = jobs::parseJobList(text);
    const Expected expected = reference(text);
    if (list.truncated != expected.truncated || list.jobs.size() != expected.rows.size())
        std::abort();
    for (std::size_t r = 0; r < list.jobs.size(); ++r) {
        const jobs::JobRecord& job = list.jobs[r];
        const Row& row = expected.rows[r];
        // Same bytes at the same places of the input, not only equal texts.
        auto same = [](std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); };
        if (!same(job.id, row.id) || !same(job.name, row.name) || !same(job.disabled, row.flag) ||
            !same(job.folder, row.folder) || job.folderStarts != row.starts || job.folder.empty())
            std::abort();
    }
    return 0;
}
