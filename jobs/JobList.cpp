#include "jobs/JobList.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jobs {

namespace {

constexpr std::size_t kBlock = 64;

// Bit i set when block[i] is a TAB or a CR: the only bytes a record's separators can start with.
inline std::uint64_t separatorMask(const char* block)
{
#if defined(__SSE2__)
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i cr = _mm_set1_epi8('\r');
    std::uint64_t mask = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + part * 16));
        const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, cr));
        mask |= std::uint64_t(std::uint16_t(_mm_movemask_epi8(hits))) << (part * 16);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        if (block[i] == '\t' || block[i] == '\r')
            mask |= std::uint64_t(1) << i;
    return mask;
#endif
}

} // namespace

bool JobListReader::next(JobRecord& record)
{
    // The scan state lives in locals while a record is read and goes back into the members once it is.
    const char* const data = text_.data();
    const std::size_t n = text_.size();
    std::size_t nextBlock = nextBlock_, base = base_;
    std::uint64_t mask = mask_;

    // The next TAB or CR, in order; false at the end of the text.
    auto pop = [&](std::size_t& at) {
        while (mask == 0) {
            if (nextBlock >= n)
                return false;
            base = nextBlock;
            if (n - base >= kBlock) {
                mask = separatorMask(data + base);
            } else {
                // The last bytes, padded with NULs (no separator) to a whole block.
                char tail[kBlock] = {};
                std::memcpy(tail, data + base, n - base);
                mask = separatorMask(tail);
            }
            nextBlock = base + kBlock;
        }
        at = base + std::size_t(__builtin_ctzll(mask));
        mask &= mask - 1;
        return true;
    };
    auto nextTab = [&](std::size_t& at) {
        do {
            if (!pop(at))
                return false;
        } while (data[at] != '\t');
        return true;
    };

    bool yielded = false;
    int found = 0;
    while (!yielded) {
        std::size_t p1 = 0, p2 = 0, p3 = 0, p4 = 0;
        found = 0;
        // The id's TAB is searched from the record's second character on.
        do {
            if (!nextTab(p1))
                goto done;
        } while (p1 == start_);
        found = 1;
        if (!nextTab(p2))
            goto done;
        found = 2;
        if (!nextTab(p3))
            goto done;
        found = 3;
        // The record ends at the first CR LF pair after its third TAB; a lone CR or a TAB there belongs to
        // the folder name.
        do {
            if (!pop(p4))
                goto done;
        } while (data[p4] != '\r' || p4 + 1 >= n || data[p4 + 1] != '\n');
        found = 0;
        {
            const std::size_t begin = start_;
            start_ = p4 + 2;
            const std::string_view folder = text_.substr(p3 + 1, p4 - p3 - 1);
            if (folder.empty())
                continue; // a job in no folder is not shown
            record.id = text_.substr(begin, p1 - begin);
            record.name = text_.substr(p1 + 1, p2 - p1 - 1);
            record.disabled = text_.substr(p2 + 1, p3 - p2 - 1);
            record.folder = folder;
            record.folderStarts = folder != previousFolder_;
            previousFolder_ = folder;
            yielded = true;
        }
    }
done:
    if (!yielded && (found != 0 || start_ < n))
        truncated_ = true; // the text ended inside a record
    nextBlock_ = nextBlock;
    base_ = base;
    mask_ = mask;
    return yielded;
}

JobList parseJobList(std::string_view text)
{
    JobList list;
    JobListReader reader(text);
    JobRecord record;
    while (reader.next(record))
        list.jobs.push_back(record);
    list.truncated = reader.truncated();
    return list;
}

} // namespace jobs
