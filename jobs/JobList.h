#pragma once
// The job list text of GetJobListEx: records of four TAB-separated fields (job id, job name, DISABLED
// value, folder name), each record ending with CR LF. The parser works on the UTF-8 bytes as the
// component delivers them and needs nothing but the standard library, so it also builds for the fuzzer.
// TAB, CR and LF never occur inside a multi-byte UTF-8 sequence, so byte positions find the same fields
// as character positions would.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace jobs {

struct JobRecord {
    std::string_view id;
    std::string_view name;
    std::string_view disabled;
    std::string_view folder; // never empty: records without a folder are not shown and not yielded
    // The folder differs from the previous yielded record's folder: its folder node comes before this job.
    bool folderStarts = false;
};

// Reads the records one at a time in one forward pass over the text: the separators of each record are
// found in order (the id's TAB from the record's second character on, then two TABs, then the first
// CR LF), and a folder is compared with the previous yielded record's folder only. Allocates nothing;
// the views point into the text, which must outlive them.
class JobListReader {
public:
    explicit JobListReader(std::string_view text) : text_(text) {}

    // The next record that names a folder; false once the list is done.
    bool next(JobRecord& record);
    // Once next() has returned false: the text ended inside a record. Its id's TAB was found but a later
    // separator or the closing CR LF is missing, and that record was dropped. Text after the last CR LF
    // with no TAB after its first character is not a record: it is ignored and the list is complete.
    bool truncated() const { return truncated_; }

private:
    // The places of the TABs and CRs ahead are gathered a batch at a time, 64 bytes per step, so that
    // reading a record is a look at its next four places rather than a search.
    static constexpr std::size_t kBatch = 256;
    static constexpr std::size_t kBlock = 64;
    void gather();
    bool pop(std::size_t& at);

    std::string_view text_;
    std::size_t nextBlock_ = 0; // start of the next block of bytes to scan
    std::size_t used_ = 0;      // places of the batch read so far
    std::size_t count_ = 0;     // places in the batch
    std::size_t start_ = 0;     // where the current record begins
    std::string_view previousFolder_;
    bool truncated_ = false;
    // A block adds up to 64 places, written eight at a time.
    std::size_t places_[kBatch + kBlock + 8];
};

struct JobList {
    std::vector<JobRecord> jobs; // the records that name a folder, in list order
    bool truncated = false;      // see JobListReader::truncated
};

// The whole list at once.
JobList parseJobList(std::string_view text);

// A job is disabled when its DISABLED value is exactly "Y".
inline bool isDisabledFlag(std::string_view flag)
{
    return flag == "Y";
}

} // namespace jobs
