#include "jobs/JobList.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jobs {

namespace {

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
    for (std::size_t i = 0; i < 64; ++i)
        if (block[i] == '\t' || block[i] == '\r')
            mask |= std::uint64_t(1) << i;
    return mask;
#endif
}

// The number of bits set, without the library call that std::popcount becomes on the baseline x86-64.
inline std::size_t bitCount(std::uint64_t x)
{
#if defined(__POPCNT__)
    return std::size_t(std::popcount(x));
#else
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return std::size_t((x * 0x0101010101010101ULL) >> 56);
#endif
}

inline std::uint64_t load64(const char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// a == b for two views into the text, without a call for the short folder names of a list.
inline bool sameText(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size();
    if (n != b.size())
        return false;
    if (n >= 8 && n <= 16) // two loads that may overlap cover it
        return load64(a.data()) == load64(b.data()) && load64(a.data() + n - 8) == load64(b.data() + n - 8);
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    return std::memcmp(a.data(), b.data(), n) == 0;
}

} // namespace

// Built twice, for the baseline processor and for one with AVX2, POPCNT and BMI, and picked when the
// program loads.
[[gnu::target_clones("arch=x86-64-v3", "default")]] void JobListReader::gather()
{
    // The places not read yet move to the front.
    const std::size_t left = count_ - used_;
    std::memmove(places_, places_ + used_, left * sizeof places_[0]);
    count_ = left;
    used_ = 0;
    const char* const data = text_.data();
    const std::size_t n = text_.size();
    while (count_ <= kBatch && nextBlock_ < n) {
        const std::size_t base = nextBlock_;
        std::uint64_t mask;
        if (n - base >= kBlock) {
            mask = separatorMask(data + base);
        } else {
            // The last bytes, padded with NULs (no separator) to a whole block.
            char tail[kBlock] = {};
            std::memcpy(tail, data + base, n - base);
            mask = separatorMask(tail);
        }
        nextBlock_ = base + kBlock;
        // Eight places at a time whatever the block holds, so that the count of places costs no branch
        // per place; the writes past the last place are overwritten later.
        const std::size_t found = bitCount(mask);
        std::size_t* out = places_ + count_;
        for (std::size_t written = 0; written < found; written += 8, out += 8) {
            for (int i = 0; i < 8; ++i) {
                out[i] = base + std::size_t(std::countr_zero(mask));
                mask &= mask - 1;
            }
        }
        count_ += found;
    }
}

// The next TAB or CR, in order; false at the end of the text.
inline bool JobListReader::pop(std::size_t& at)
{
    while (used_ == count_) {
        if (nextBlock_ >= text_.size())
            return false;
        gather();
    }
    at = places_[used_++];
    return true;
}

bool JobListReader::next(JobRecord& record)
{
    const char* const data = text_.data();
    const std::size_t n = text_.size();
    for (;;) {
        std::size_t p1, p2, p3, p4;
        if (count_ - used_ < 4 && nextBlock_ < n)
            gather();
        // As a rule a record's next four places are its three TABs and its CR LF.
        if (count_ - used_ >= 4) {
            const std::size_t* at = places_ + used_;
            p1 = at[0];
            p2 = at[1];
            p3 = at[2];
            p4 = at[3];
            if (data[p1] == '\t' && p1 != start_ && data[p2] == '\t' && data[p3] == '\t' && data[p4] == '\r' &&
                p4 + 1 < n && data[p4 + 1] == '\n') {
                used_ += 4;
                goto whole;
            }
        }
        {
            // Any other record: its places one at a time.
            int found = 0;
            auto nextTab = [&](std::size_t& p) {
                do {
                    if (!pop(p))
                        return false;
                } while (data[p] != '\t');
                return true;
            };
            // The id's TAB is searched from the record's second character on.
            do {
                if (!nextTab(p1))
                    goto done;
            } while (p1 == start_);
            found = 1;
            if (!nextTab(p2) || (found = 2, !nextTab(p3)))
                goto done;
            found = 3;
            // The record ends at the first CR LF pair after its third TAB; a lone CR or a TAB there belongs
            // to the folder name.
            do {
                if (!pop(p4))
                    goto done;
            } while (data[p4] != '\r' || p4 + 1 >= n || data[p4 + 1] != '\n');
            goto whole;
        done:
            // Text with no TAB after its first character is no record and is ignored; a record that has
            // begun (its id's TAB was found) but lacks a separator or its CR LF is damage.
            if (found != 0)
                truncated_ = true;
            start_ = n;
            return false;
        }
    whole:
        const std::size_t begin = start_;
        start_ = p4 + 2;
        const std::string_view folder(data + p3 + 1, p4 - p3 - 1);
        if (folder.empty())
            continue; // a job in no folder is not shown
        record.id = std::string_view(data + begin, p1 - begin);
        record.name = std::string_view(data + p1 + 1, p2 - p1 - 1);
        record.disabled = std::string_view(data + p2 + 1, p3 - p2 - 1);
        record.folder = folder;
        record.folderStarts = !sameText(folder, previousFolder_);
        previousFolder_ = folder;
        return true;
    }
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
