// The help book's page on Quor functions must describe exactly the functions the interpreter has.
#include "server/quor/Quor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// A page that can't be opened comes back as an empty string, not as an error.
std::string helpPage()
{
    std::ifstream in(std::string(ZARNEX_SHARE_DIR) + "/help/IDH_QUOR_FUNCTIONS.html");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collects the first capture group of every match. A repeated entry fails the test but the scan
// goes on, so one run reports them all. With sameTwice the pattern must have a second group, which
// has to equal the first.
std::set<std::string> matches(const std::string& text, const std::regex& re, bool sameTwice = false)
{
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        if (sameTwice) {
            EXPECT_EQ((*it)[1], (*it)[2]) << "entry id and title differ";
        }
        EXPECT_TRUE(found.insert((*it)[1]).second) << "entry twice: " << (*it)[1];
    }
    return found;
}

TEST(Help, HasOneEntryPerFunction)
{
    const std::string page = helpPage();
    ASSERT_FALSE(page.empty()) << "help page missing";
    // The names are matched as letters only, so a heading with a digit in its name is not
    // collected and its function shows up as missing from the page.
    const auto inPage =
        matches(page, std::regex(R"re(<h3 class="function" id="([A-Za-z]+)">([A-Za-z]+)</h3>)re"), true);
    std::set<std::string> inCode;
    for (const auto& f : quor::functions())
        inCode.insert(f.name);
    EXPECT_EQ(inPage, inCode);
    EXPECT_NE(page.find("<title>Quor functions</title>"), std::string::npos);
}

TEST(Help, ListsTheUnavailableFunctions)
{
    const auto inPage = matches(helpPage(), std::regex(R"re(<li class="unavailable"><code>([A-Za-z*]+)</code>)re"));
    const auto& names = quor::unavailableFunctions();
    EXPECT_EQ(inPage, std::set<std::string>(names.begin(), names.end()));
}

TEST(Help, IsSelfContained)
{
    const std::string page = helpPage();
    // Only links starting with http are banned among the href values; anchors within the page and
    // relative links still pass.
    for (const char* banned : {"<script", "src=", "href=\"http", "<link", "@import", "url("})
        EXPECT_EQ(page.find(banned), std::string::npos) << banned;
}

std::string unescape(std::string s)
{
    // The ampersand must come last: "&amp;lt;" then ends as the text "&lt;", while decoding it
    // first would turn it into "<". Moving on by the replacement's length keeps new text from
    // being read again.
    for (const auto& [entity, ch] :
         {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
        for (std::size_t at = 0; (at = s.find(entity, at)) != std::string::npos; at += ch.size())
            s.replace(at, entity.size(), ch);
    return s;
}

TEST(Help, EveryScriptOnThePageIsValidQuor)
{
    const std::string page = helpPage();
    // Script text has its "<" escaped, so a block with markup inside does not match and is not
    // counted.
    const std::regex pre(R"re(<pre>([^<]*)</pre>)re");
    int scripts = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), pre), end; it != end; ++it, ++scripts) {
        const std::string script = unescape((*it)[1]);
        const auto r = quor::check(script);
        EXPECT_TRUE(r.ok) << r.error << "\n" << script;
    }
    // Also guards against a pattern that matches nothing, which would leave the loop without a
    // single check.
    EXPECT_GE(scripts, static_cast<int>(quor::functions().size()));
}

TEST(Help, EveryExampleIsValidQuor)
{
    for (const auto& f : quor::functions()) {
        EXPECT_FALSE(f.arguments.empty()) << f.name;
        EXPECT_FALSE(f.description.empty()) << f.name;
        // A valid script is not enough: the example must also mention the function it documents.
        EXPECT_NE(f.example.find(f.name), std::string::npos) << f.name << " example does not use it";
        const auto r = quor::check(f.example);
        EXPECT_TRUE(r.ok) << f.name << ": " << r.error;
    }
}

} // namespace
