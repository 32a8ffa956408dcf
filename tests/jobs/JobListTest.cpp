// The job list parser on its own: fields, the folder runs, and damaged lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/JobList.h"

using jobs::JobList;
using jobs::parseJobList;

namespace {

// One kept record as "id|name|disabled|folder" with a leading '+' when its folder node starts there.
std::vector<std::string> summary(const JobList& list)
{
    std::vector<std::string> out;
    for (const auto& r : list.jobs)
        out.push_back(std::string(r.folderStarts ? "+" : "") + std::string(r.id) + "|" + std::string(r.name) + "|" +
                      std::string(r.disabled) + "|" + std::string(r.folder));
    return out;
}

struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
    // True when the text ends inside a record. The complete records before the damage are still
    // expected in the list, so both fields are checked for each case.
    bool truncated;
};

class JobListParse : public ::testing::TestWithParam<Case> {};

TEST_P(JobListParse, YieldsTheRecordsToShow)
{
    const Case& c = GetParam();
    const JobList list = parseJobList(c.text);
    EXPECT_EQ(summary(list), c.expected) << c.what;
    EXPECT_EQ(list.truncated, c.truncated) << c.what;
}

// Both records share a folder, so only the first starts a folder node. Cases append a tail to this
// text to show that damage at the end leaves earlier records untouched.
const std::string kExample = "12\tBackup\tN\tNightly\r\n15\tReport\tY\tNightly\r\n";

// A record is id, name, flag and folder, separated by TABs and closed by CR LF. The folder runs up
// to the CR LF, so it can hold a TAB, a lone CR or a lone LF. A record with an empty folder is
// dropped without ending the run: A, empty, A starts the folder once, while A, B, A starts A
// twice. For "\tA\tB\tN\tF" the search for the first separator skips the leading TAB, which gives
// the id "\tA", the name B, the flag N and the folder F.
INSTANTIATE_TEST_SUITE_P(
    Lists, JobListParse,
    ::testing::Values(
        Case{"the two-job example", kExample, {"+12|Backup|N|Nightly", "15|Report|Y|Nightly"}, false},
        Case{"empty text", "", {}, false},
        Case{"folders A, A, B",
             "1\ta\tN\tA\r\n2\tb\tN\tA\r\n3\tc\tN\tB\r\n",
             {"+1|a|N|A", "2|b|N|A", "+3|c|N|B"},
             false},
        Case{"folders A, empty, A", "1\ta\tN\tA\r\n2\tb\tN\t\r\n3\tc\tN\tA\r\n", {"+1|a|N|A", "3|c|N|A"}, false},
        Case{"a folder coming back after another starts again",
             "1\ta\tN\tA\r\n2\tb\tN\tB\r\n3\tc\tN\tA\r\n",
             {"+1|a|N|A", "+2|b|N|B", "+3|c|N|A"},
             false},
        Case{"jobs without a folder only", "1\ta\tN\t\r\n2\tb\tY\t\r\n", {}, false},
        Case{"empty name and flag", "9\t\t\tF\r\n", {"+9|||F"}, false},
        // Text after the last CR LF with no TAB after its first character is no record: ignored, and the
        // list is whole.
        Case{"a tail without a TAB is ignored",
             kExample + "garbage",
             {"+12|Backup|N|Nightly", "15|Report|Y|Nightly"},
             false},
        Case{"a tail whose only TAB is its first character is ignored",
             kExample + "\tgarbage",
             {"+12|Backup|N|Nightly", "15|Report|Y|Nightly"},
             false},
        Case{
            "a one-character tail is ignored", kExample + "\t", {"+12|Backup|N|Nightly", "15|Report|Y|Nightly"}, false},
        Case{"a tail after a record in no folder is ignored", "1\ta\tN\t\r\n1", {}, false},
        Case{"a text of one short tail only is an empty list", "junk without a tab", {}, false},
        Case{"a tail with a TAB after its first character is a damaged record",
             kExample + "1\t",
             {"+12|Backup|N|Nightly", "15|Report|Y|Nightly"},
             true},
        Case{"the id's TAB is searched from the record's second character", "\tA\tB\tN\tF\r\n", {"+\tA|B|N|F"}, false},
        Case{"a lone CR and a TAB belong to the folder", "1\ta\tN\tF\rX\tY\r\n", {"+1|a|N|F\rX\tY"}, false},
        Case{"UTF-8 fields are kept as they are",
             "7\tSauvegarde \xc3\xa9t\xc3\xa9\tN\tNuit \xe2\x82\xac\r\n",
             {"+7|Sauvegarde \xc3\xa9t\xc3\xa9|N|Nuit \xe2\x82\xac"},
             false},
        Case{"missing second separator", kExample + "16\tname", {"+12|Backup|N|Nightly", "15|Report|Y|Nightly"}, true},
        Case{
            "missing third separator", kExample + "16\tname\tN", {"+12|Backup|N|Nightly", "15|Report|Y|Nightly"}, true},
        Case{"missing fourth separator", "1\ta\tN\r\n", {}, true},
        Case{"missing closing CR LF",
             kExample + "16\tname\tN\tNightly",
             {"+12|Backup|N|Nightly", "15|Report|Y|Nightly"},
             true},
        Case{"closing CR without LF", "1\ta\tN\tF\r", {}, true},
        Case{"LF without CR does not end a record", "1\ta\tN\tF\n2\tb\tN\tG\r\n", {"+1|a|N|F\n2\tb\tN\tG"}, false}));

TEST(JobListBlocks, SeparatorsAtEveryOffsetOfTheScan)
{
    // The text is scanned in blocks of bytes: a name of every length up to past two blocks moves each
    // separator and each CR LF across the block edges, including a CR at a block's last byte.
    for (std::size_t length = 0; length < 200; ++length) {
        const std::string name(length, 'n');
        // Three complete records, one with an empty flag, are followed by a fourth that stops
        // after its flag. The second has a fixed length, so the separators shift by different
        // amounts along the text.
        const std::string text = "1\t" + name + "\tY\tA\r\n22\tx\tN\tA\r\n333\t" + name + "\t\tB\r\n4\t" + name + "\tN";
        const JobList list = parseJobList(text);
        const std::vector<std::string> expected{"+1|" + name + "|Y|A", "22|x|N|A", "+333|" + name + "||B"};
        ASSERT_EQ(summary(list), expected) << length;
        ASSERT_TRUE(list.truncated) << length;
        // The same with the damaged tail cut off at every point: never a half record.
        for (std::size_t cut = text.size() - name.size() - 4; cut < text.size(); ++cut)
            ASSERT_EQ(summary(parseJobList(std::string_view(text).substr(0, cut))), expected) << length << " " << cut;
    }
}

TEST(JobListDisabled, OnlyAnUpperCaseYDisables)
{
    // The flag must be exactly this one character. Anything else, including an empty flag or a
    // longer text starting with Y, leaves the job enabled.
    EXPECT_TRUE(jobs::isDisabledFlag("Y"));
    for (const char* flag : {"N", "y", "", "YES", " Y"})
        EXPECT_FALSE(jobs::isDisabledFlag(flag)) << flag;
}

TEST(JobListLarge, ParsesBeyondSixteenBitCounts)
{
    std::string text;
    // The count is above 65535; kept in 16 bits it would wrap to 4464.
    const int jobs = 70000;
    for (int i = 0; i < jobs; ++i)
        text += std::to_string(i) + "\tjob " + std::to_string(i) + "\tN\tF" + std::to_string(i / 100) + "\r\n";
    const JobList list = parseJobList(text);
    ASSERT_EQ(int(list.jobs.size()), jobs);
    EXPECT_EQ(list.jobs.back().id, "69999");
    int starts = 0;
    for (const auto& r : list.jobs)
        starts += r.folderStarts;
    // Dividing the index by 100 puts 100 neighbouring jobs in each folder, so 70000 jobs make 700
    // folder starts.
    EXPECT_EQ(starts, jobs / 100);
}

} // namespace
