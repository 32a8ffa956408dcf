/*
 * Builds a job's log page and log text in memory from hand-made run records and searches the
 * resulting strings, with no server running. A job name and run outputs full of markup go in, and
 * the checks look for their escaped form and for the raw form's absence. The other checks compare
 * positions in the page, which is how they prove the order of runs and of the parts within a run.
 */
#include "server/api/JobLog.h"

#include <gtest/gtest.h>

using namespace zarnexd;

TEST(JobLog, EscapesEveryMarkupCharacter)
{
    // The last row shows that an ampersand is escaped even where it already begins an entity, so a
    // browser displays the text exactly as the job wrote it.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},     {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b", "a &amp; b"}, {"\"x\" 'y'", "&quot;x&quot; &#39;y&#39;"},
        {"&amp;", "&amp;amp;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(htmlEscape(c.in), c.out);
}

TEST(JobLog, PageShowsRunsNewestFirstWithServerTextEscaped)
{
    RunRecord older{1, 7, 1000, 2000, 0, RunStatus::Succeeded, "fine"};
    RunRecord newer{2, 7, 5000, 0, std::nullopt, RunStatus::Running, "<img src=x onerror=alert(1)>"};
    std::string page = logPage(7, "<b>Backup</b> & \"more\"", {newer, older});
    EXPECT_NE(page.find("&lt;b&gt;Backup&lt;/b&gt; &amp; &quot;more&quot;"), std::string::npos);
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_LT(page.find("class=\"running\""), page.find("class=\"succeeded\""));
    // Self-contained: nothing to run, nothing to fetch.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // The first match must be the one inside the escaped output; an attribute of the page's own
    // ahead of it would be found earlier and make the two positions differ.
    EXPECT_EQ(page.find("src="), page.find("src=x"));
    EXPECT_EQ(page.find("http"), page.find("http-equiv"));
    EXPECT_NE(logPage(7, "j", {}).find("has not run yet"), std::string::npos);
    std::string text = logText(7, "j", {older});
    EXPECT_NE(text.find("succeeded"), std::string::npos);
    EXPECT_NE(text.find("fine"), std::string::npos);
}

TEST(JobLog, OlderRunsShowTheTailOfTheirOutput)
{
    std::string big(kOlderRunOutput + 1000, 'a');
    big += "END";
    RunRecord newest{2, 7, 5000, 6000, 0, RunStatus::Succeeded, big};
    RunRecord older{1, 7, 1000, 2000, 0, RunStatus::Succeeded, big};
    std::string page = logPage(7, "j", {newest, older});
    EXPECT_EQ(page.find("earlier bytes not shown"), page.rfind("earlier bytes not shown"));
    // The output is kOlderRunOutput + 1000 + 3 bytes long, so keeping its last kOlderRunOutput
    // bytes leaves out 1003.
    EXPECT_NE(page.find("1003 earlier bytes not shown"), std::string::npos);
    EXPECT_LT(page.size(), big.size() + kOlderRunOutput + 2000); // newest whole, the older one cut
}

// Each run: its header above its output, no table whose columns a narrow viewer would have to scroll to.
TEST(JobLog, EachRunsHeaderIsAboveItsOutputWhichWraps)
{
    const std::string page = logPage(7, "j",
                                     {RunRecord{1, 7, 1000, 2000, 3, RunStatus::Failed, "out-two"},
                                      RunRecord{1, 7, 500, 0, std::nullopt, RunStatus::Running, "out-one"}});
    EXPECT_EQ(page.find("<table"), std::string::npos);
    EXPECT_NE(page.find("pre{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;"), std::string::npos);
    // With no heading at all, first + 1 wraps round to 0 and second is npos too, so the one
    // assertion below covers both searches.
    const auto first = page.find("<h2>"), second = page.find("<h2>", first + 1);
    ASSERT_NE(second, std::string::npos);
    const std::string newest = page.substr(first, second - first);
    for (const char* part : {"<strong>Started</strong>", "<strong>Ended</strong>", "<strong>Duration</strong> 1.000 s",
                             "<strong>Status</strong>", "<strong>Exit code</strong> 3"})
        EXPECT_NE(newest.find(part), std::string::npos) << part;
    EXPECT_LT(newest.find("</h2>"), newest.find("<pre>out-two</pre>"));
    EXPECT_NE(page.find("<strong>Exit code</strong> -", second), std::string::npos); // still running: none yet
}
