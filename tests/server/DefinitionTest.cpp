/*
 * Checks how the text of a job definition is turned into named properties, or refused with a
 * message that names the line. A complete sample is joined once with CRLF and once with LF and has
 * to give the same properties both ways. Tables of short texts then cover what a value keeps,
 * which texts are accepted although they hold no property, and the exact wording of the refusals.
 */
#include "server/api/Definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zarnexd::parseDefinition;

namespace {
// Puts no separator after the last line, so the sample ends without a line break.
std::string join(const std::vector<std::string>& lines, const std::string& sep)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? sep : "") + lines[i];
    return out;
}

const std::vector<std::string> kSample = {
    "; Comments: this simple job will start Notepad on",
    ";                   the first business day of every month",
    ";                   In case if an error occurs the job will",
    ";                   send an email message to the specified",
    ";                   recipient.",
    "[Variables]",
    "NAME = Dynamic COM+ job",
    "JOB_TYPE = P",
    "COMMAND = notepad.exe",
    "SCHEDULE_TYPE = M",
    "MONTHLY_TYPE = T",
    "DAY_NUMBER = First",
    "DAY_NAME = Weekday",
    "SLIDE_HOLIDAY = Y",
    "START_TIME = 09:00",
    "SKIP = N",
    "ASYNC = Y",
    "MSG_ERROR = Y",
    "MSG_EMAIL = Y",
    "MSG_ACCOUNT = your email profile here",
    "MSG_PASSWORD = your email password here",
    "MSG_RECIPIENT = email recipient here",
    "DESCRIPTION=Every month on the first business day this job kicks off the Windows Notepad."};
} // namespace

TEST(Definition, BuiltInSampleIsAccepted)
{
    std::string text = join(kSample, "\r\n");
    // Holds the sample's length fixed, line ends included, so that a slip in editing it shows here
    // and not as a puzzling parse result.
    ASSERT_EQ(text.size(), 712u);
    auto d = parseDefinition(text);
    ASSERT_TRUE(d.ok()) << d.error().message;
    // The 23 lines less five comments and the section header.
    EXPECT_EQ(d->properties.size(), 17u);
    EXPECT_EQ(d->properties.at("NAME"), "Dynamic COM+ job");
    EXPECT_EQ(d->properties.at("START_TIME"), "09:00");
    EXPECT_EQ(d->properties.at("DESCRIPTION"),
              "Every month on the first business day this job kicks off the Windows Notepad.");
    EXPECT_EQ(d->lines.at("DESCRIPTION"), 23);
    // LF alone splits lines the same way.
    auto lf = parseDefinition(join(kSample, "\n"));
    ASSERT_TRUE(lf.ok());
    EXPECT_EQ(lf->properties, d->properties);
}

TEST(Definition, ValuesKeepWhatFollowsTheFirstEquals)
{
    // Blanks around the name and before the value go. Blanks after the value stay, as do quotes,
    // semicolons and further equals signs, so the second row keeps its two trailing spaces.
    struct Case {
        const char* line;
        const char* name;
        const char* value;
    } cases[] = {
        {"COMMAND=a=b", "COMMAND", "a=b"},
        {"  COMMAND \t=   echo 'x;y' $(id)  ", "COMMAND", "echo 'x;y' $(id)  "},
        {"NAME =", "NAME", ""},
        {"NAME = \"quoted\" ; not a comment", "NAME", "\"quoted\" ; not a comment"},
        {"FOLDER_NAME = Nightly", "FOLDER_NAME", "Nightly"},
    };
    for (const auto& c : cases) {
        auto d = parseDefinition(std::string("[Variables]\r\n") + c.line + "\r\n");
        ASSERT_TRUE(d.ok()) << c.line << ": " << d.error().message;
        EXPECT_EQ(d->properties.at(c.name), c.value) << c.line;
    }
}

TEST(Definition, PartialAndEmptyDefinitions)
{
    // The section header may be left out.
    auto partial = parseDefinition("NAME = Only a name");
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial->properties.at("NAME"), "Only a name");
    for (const char* text : {"", "\r\n\r\n", "; just a comment", "[Variables]"}) {
        auto d = parseDefinition(text);
        EXPECT_TRUE(d.ok()) << text;
        EXPECT_TRUE(d->properties.empty());
    }
    // A name given twice is no error: the later line wins.
    auto twice = parseDefinition("NAME=a\nNAME=b");
    EXPECT_EQ(twice->properties.at("NAME"), "b");
}

TEST(Definition, RefusedLinesNameTheirNumber)
{
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"[Variables]\nNAME = x\n\n; c\nFOO = 1", "line 5: unknown property \"FOO\""},
        {"name = lower case", "line 1: unknown property \"name\""},
        {"NAME = a\r\njust words", "line 2: expected NAME = value, found \"just words\""},
        {"= value", "line 1: property name missing before \"=\""},
        {"[Schedule]\nNAME=x", "line 1: unknown section \"[Schedule]\" (only [Variables] is understood)"},
        {"LAST_RUN_STATUS = ok", "line 1: property \"LAST_RUN_STATUS\" is read-only"},
        {std::string("NA\x01ME = x"), "line 1: unknown property \"NA\\x01ME\""},
    };
    for (const auto& c : cases) {
        auto d = parseDefinition(c.text);
        EXPECT_FALSE(d.ok()) << c.text;
        EXPECT_EQ(d.error().message, c.error);
    }
}
