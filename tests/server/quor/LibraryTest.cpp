// Each library function through real scripts: pure ones as a table, files and programs in a temp folder.
#include "server/quor/Quor.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sends expressions and small scripts through quor::run and compares what comes back (ok, output,
// error, line) and what is left on disk. A ValueCase travels from a table into Values, which wraps
// its expression in LogWrite so that the value shows up as one line of log. The Files tests share
// a fixture that makes a fresh folder before a test and removes it afterwards, so no test depends
// on what another one left behind. Tests that expect a failure also check that the message names
// the function, because that text is what a script's writer gets to see.
struct ValueCase {
    // Becomes the last part of the gtest name, so it has to be unique within its table and made of
    // letters, digits and underscores.
    const char* name;
    std::string expr;     // written with LogWrite
    std::string expected; // what the log shows, without the line break
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ValueCase.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << c.name;
}

class Values : public ::testing::TestWithParam<ValueCase> {};

// The expression \"Length( \"\" )\" becomes the script LogWrite( Length( \"\" ) ), whose expected
// output is \"0\" and a line break.
TEST_P(Values, Give)
{
    const auto& c = GetParam();
    const auto r = quor::run("LogWrite( " + c.expr + " )", {});
    // Stops here on a failed run, so that the error is reported and not a misleading difference in
    // output.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output, c.expected + "\n");
}

// Positions count from 1 and in characters, not bytes: in UTF-8 \"Zürich\" has 7 bytes but length
// 6, and the dot in \"ü.x\" is at 2, not 3. Find gives 0 for no match, which cannot be mistaken
// for a position. Replace must not search its own insertions again, or \"-\" turned into \"--\"
// would go on growing. Doubled backslashes such as \\\\t reach the script as its own escape \\t.
INSTANTIATE_TEST_SUITE_P(Texts, Values,
                         ::testing::Values(ValueCase{"ConcatMixedKinds", "Concat( \"n=\", 3, \" b=\", True )",
                                                     "n=3 b=True"},
                                           ValueCase{"ConcatOne", "Concat( \"x\" )", "x"},
                                           ValueCase{"LengthCountsCharacters", "Length( \"Zürich\" )", "6"},
                                           ValueCase{"LengthEmpty", "Length( \"\" )", "0"},
                                           ValueCase{"UpperAsciiOnly", "Upper( \"abc-ü\" )", "ABC-ü"},
                                           ValueCase{"Lower", "Lower( \"AbC\" )", "abc"},
                                           ValueCase{"Trim", "Trim( \" \\t a b \\n\" )", "a b"},
                                           ValueCase{"SubStringMiddle", "SubString( \"2026-12-22\", 6, 2 )", "12"},
                                           ValueCase{"SubStringPastEnd", "SubString( \"abc\", 2, 10 )", "bc"},
                                           ValueCase{"SubStringStartPastEnd", "SubString( \"abc\", 9, 1 )", ""},
                                           ValueCase{"SubStringCharacters", "SubString( \"Zürich\", 2, 2 )", "ür"},
                                           ValueCase{"ReplaceAll", "Replace( \"a-b-c\", \"-\", \"--\" )", "a--b--c"},
                                           ValueCase{"ReplaceCaseMatters", "Replace( \"aA\", \"a\", \"x\" )", "xA"},
                                           ValueCase{"FindFirst", "Find( \"job.log.1\", \".\" )", "4"},
                                           ValueCase{"FindAfterWideCharacter", "Find( \"ü.x\", \".\" )", "2"},
                                           ValueCase{"FindMissing", "Find( \"abc\", \"z\" )", "0"},
                                           ValueCase{"ToNumber", "Add( ToNumber( \" -3.5 \" ), 1 )", "-2.5"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Numbers are written with as many digits as it takes to tell them apart, hence
// 0.30000000000000004 for 0.1 + 0.2, while 1.5 * 4 shows as a plain 6 and 10^12 without an
// exponent. Equals matches \"3\" with 3 across kinds but keeps \"a\" and \"A\" apart. Concat puts
// several results into one case: True and False side by side read \"TrueFalse\".
INSTANTIATE_TEST_SUITE_P(
    Logic, Values,
    ::testing::Values(
        ValueCase{"Add", "Add( 0.1, 0.2 )", "0.30000000000000004"}, ValueCase{"Subtract", "Subtract( 3, 10 )", "-7"},
        ValueCase{"Multiply", "Multiply( 1.5, 4 )", "6"}, ValueCase{"Divide", "Divide( 1, 4 )", "0.25"},
        ValueCase{"LargeWholeNumber", "Multiply( 1000000, 1000000 )", "1000000000000"},
        ValueCase{"EqualsSameKind", "Concat( Equals( 2, 2.0 ), Equals( \"a\", \"A\" ) )", "TrueFalse"},
        ValueCase{"EqualsAcrossKinds", "Concat( Equals( \"3\", 3 ), Equals( \"True\", True ) )", "TrueTrue"},
        ValueCase{"LessGreater", "Concat( Less( 1, 2 ), Greater( 1, 2 ), Less( \"a\", \"b\" ) )", "TrueFalseTrue"},
        ValueCase{"LessDates", "Less( ToDate( \"2026-01-01\" ), ToDate( \"2026-01-01 00:00:01\" ) )", "True"},
        ValueCase{"NotAndOr", "Concat( Not( True ), And( True, False ), Or( False, True ) )", "FalseFalseTrue"}),
    [](const auto& info) { return std::string(info.param.name); });

// A month or year step keeps the day where it can and otherwise falls back to the last day of the
// target month: January 31 plus one month is February 28 in 2026. Hours may be fractional, so
// 23:30 plus 1.5 hours is 01:00 the next day. In a format, MM is the month and mm the minutes, and
// a letter that is no token, like x, is copied. The added second in NowIsAfterToday keeps the
// strict Less true even at midnight exactly.
INSTANTIATE_TEST_SUITE_P(
    Dates, Values,
    ::testing::Values(
        ValueCase{"ToDateShownInFull", "ToDate( \"2026-12-22\" )", "2026-12-22 00:00:00"},
        ValueCase{"ToDateWithTime", "ToDate( \"2026-12-22 07:05\" )", "2026-12-22 07:05:00"},
        ValueCase{"DateFormatTokens", "DateFormat( ToDate( \"2026-03-04 05:06:07\" ), \"yyyy/yy/MM/dd HH.mm.ss x\" )",
                  "2026/26/03/04 05.06.07 x"},
        ValueCase{"AddDaysOverYearEnd", "DateAdd( ToDate( \"2026-12-31 10:00\" ), 1, \"days\" )",
                  "2027-01-01 10:00:00"},
        ValueCase{"AddNegativeDays", "DateAdd( ToDate( \"2026-03-01\" ), -1, \"day\" )", "2026-02-28 00:00:00"},
        ValueCase{"AddMonthClampsDay", "DateAdd( ToDate( \"2026-01-31\" ), 1, \"months\" )", "2026-02-28 00:00:00"},
        ValueCase{"AddMonthsBackOverYear", "DateAdd( ToDate( \"2026-01-15\" ), -2, \"Months\" )",
                  "2025-11-15 00:00:00"},
        ValueCase{"AddYearFromLeapDay", "DateAdd( ToDate( \"2024-02-29\" ), 1, \"year\" )", "2025-02-28 00:00:00"},
        ValueCase{"AddHours", "DateAdd( ToDate( \"2026-12-22 23:30\" ), 1.5, \"hours\" )", "2026-12-23 01:00:00"},
        ValueCase{"AddMinutesAndSeconds",
                  "DateAdd( DateAdd( ToDate( \"2026-12-22\" ), 2, \"minutes\" ), -1, \"seconds\" )",
                  "2026-12-22 00:01:59"},
        ValueCase{"TodayIsMidnight", "DateFormat( Today(), \"HH:mm:ss\" )", "00:00:00"},
        ValueCase{"NowIsAfterToday", "Less( Today(), DateAdd( Now(), 1, \"seconds\" ) )", "True"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers a day and a month that don't exist, the wrong field order, hour 24, a trailing space, an
// unknown unit, half a day and a year out of range. ToDate therefore has to reject input it can
// read only in part, and must not roll February 30 over into March.
TEST(Dates, BadDatesFailWithTheFunctionName)
{
    for (const char* expr :
         {"ToDate( \"2026-02-30\" )", "ToDate( \"2026-13-01\" )", "ToDate( \"22.12.2026\" )",
          "ToDate( \"2026-12-22 24:00\" )", "ToDate( \"2026-12-22 \" )", "DateAdd( Now(), 1, \"weeks\" )",
          "DateAdd( Now(), 0.5, \"days\" )", "DateAdd( Now(), 100000, \"years\" )"}) {
        const auto r = quor::run(std::string("LogWrite( ") + expr + " )", {});
        EXPECT_FALSE(r.ok) << expr;
        EXPECT_EQ(r.line, 1) << expr;
        // The outermost function is the text before the first parenthesis: \"DateAdd( Now(), 1,
        // ...\" gives DateAdd, not Now.
        const std::string fn = std::string(expr).substr(0, std::string(expr).find('('));
        EXPECT_NE(r.error.find(fn + ":"), std::string::npos) << r.error;
    }
}

TEST(Texts, BadArgumentsFailWithTheFunctionName)
{
    // Position 0 is refused since counting starts at 1, and an empty search text since it would
    // match everywhere. In the last case both ToNumber calls succeed; the product 1e600 is beyond
    // the largest double, about 1.8e308, so the error must name Multiply.
    for (const char* expr : {"SubString( \"abc\", 0, 1 )", "SubString( \"abc\", 1.5, 1 )",
                             "SubString( \"abc\", 1, -1 )", "Replace( \"abc\", \"\", \"x\" )", "ToNumber( \"\" )",
                             "Multiply( ToNumber( \"1e300\" ), ToNumber( \"1e300\" ) )"}) {
        const auto r = quor::run(std::string("LogWrite( ") + expr + " )", {});
        EXPECT_FALSE(r.ok) << expr;
        const std::string fn = std::string(expr).substr(0, std::string(expr).find('('));
        EXPECT_NE(r.error.find("line 1: " + fn + ":"), std::string::npos) << r.error;
    }
}

TEST(Texts, RunawayTextIsStopped)
{
    // Doubling a text 30 times would take gigabytes; the run fails instead.
    std::string script = "Dim( s, text, \"0123456789\" )\n";
    // Ten bytes doubled 20 times are 10,485,760, still under 16 MiB (16,777,216). The next
    // doubling would give 20,971,520 and is the one refused.
    for (int i = 0; i < 30; ++i)
        script += "s = Concat( s, s )\n";
    const auto r = quor::run(script, {});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("16 MiB"), std::string::npos) << r.error;
    EXPECT_GT(r.line, 20);
}

TEST(Texts, ManyLargeTextsAreStopped)
{
    // Each text stays under 16 MiB, but copies of it in variables or in one call's arguments add up.
    std::string grow = "Dim( s, text, \"0123456789\" )\n";
    for (int i = 0; i < 20; ++i)
        grow += "s = Concat( s, s )\n"; // 10 MiB
    // Seven arguments of 10 MiB make 70 MiB, over the limit of 64. The error has to speak of the
    // arguments, so they must be added up before the 16 MiB limit on Concat's result comes into
    // play.
    std::string vars = grow, args = grow + "LogWrite( Length( Concat( s, s, s, s, s, s, s ) ) )\n";
    // With s itself, five copies come to 60 MiB and the sixth would make 70, so eight leave room
    // to spare.
    for (int i = 0; i < 8; ++i)
        vars += "Dim( c" + std::to_string(i) + ", text, s )\n";
    const auto r1 = quor::run(vars, {});
    EXPECT_FALSE(r1.ok);
    EXPECT_NE(r1.error.find("variables would hold more than 64 MiB"), std::string::npos) << r1.error;
    const auto r2 = quor::run(args, {});
    EXPECT_FALSE(r2.ok);
    EXPECT_NE(r2.error.find("arguments would hold more than 64 MiB"), std::string::npos) << r2.error;
    EXPECT_EQ(r2.line, 22);
}

// Gives a test its own folder and lets its script write {D} for it.
class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "quor-files-XXXXXX").string();
        // mkdtemp overwrites the six X in place, so it needs the string's own writable buffer, and
        // tmpl holds the real name afterwards. A fatal failure in SetUp makes gtest skip the test
        // body.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // The error_code overloads keep cleanup from throwing. Rights are restored first because
        // remove_all cannot empty a folder its owner may not enter or write to.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as \"\", so the
    // tests compare with texts that are not empty.
    static std::string read(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs a script in which {D} stands for the temp folder.
    quor::Result script(std::string s) const
    {
        // Searches from the front again after a replacement, which ends as long as dir_ itself
        // holds no {D}. The 3 is the length of the mark.
        for (std::size_t at; (at = s.find("{D}")) != std::string::npos;)
            s.replace(at, 3, dir_);
        return quor::run(s, {});
    }
    std::string dir_;
};

// FileAppend creates a file that is missing, FileWrite replaces what was there, and FileRead works
// both with a receiving variable and as a value. FileExists is False for a folder.
TEST_F(Files, WriteAppendReadExists)
{
    const auto r =
        script("Dim( content, text )\n"
               "LogWrite( FileExists( \"{D}/a.txt\" ) )\n"
               "FileWrite( \"{D}/a.txt\", \"one\\n\" )\n"
               "FileAppend( \"{D}/a.txt\", \"two\\n\" )\n"
               "FileAppend( \"{D}/new.txt\", \"fresh\" )\n"
               "FileRead( \"{D}/a.txt\", content )\n"
               "LogWrite( Concat( FileExists( \"{D}/a.txt\" ), FileExists( \"{D}\" ), Length( content ) ) )\n"
               "FileWrite( \"{D}/a.txt\", \"replaced\" )\n"
               "LogWrite( FileRead( \"{D}/a.txt\" ) )");
    ASSERT_TRUE(r.ok) << r.error;
    // The 8 is the length of \"one\\ntwo\\n\", read before the file was replaced.
    EXPECT_EQ(r.output, "False\nTrueFalse8\nreplaced\n");
    EXPECT_EQ(read(path("new.txt")), "fresh");
}

TEST_F(Files, ReadKeepsBytesUnchanged)
{
    // The length is given because the constructor would otherwise stop at the NUL. The bytes
    // include a CR LF pair and 0xff, which is not valid UTF-8, so converting line ends or
    // repairing text would show.
    const std::string bytes("a\r\nb\0c\xff", 7);
    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // script runs.
    std::ofstream(path("bin"), std::ios::binary) << bytes;
    const auto r = script("Dim( c, text )\nFileRead( \"{D}/bin\", c )\nFileWrite( \"{D}/copy\", c )");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read(path("copy")), bytes);
}

// Copying onto an existing file overwrites it, and deleting a file that is already gone is no
// error, which lets a script be run again.
TEST_F(Files, CopyMoveDelete)
{
    std::ofstream(path("src.txt")) << "data";
    std::ofstream(path("old.txt")) << "old";
    const auto r = script("FileCopy( \"{D}/src.txt\", \"{D}/old.txt\" )\n"
                          "FileMove( \"{D}/src.txt\", \"{D}/moved.txt\" )\n"
                          "LogWrite( Concat( FileExists( \"{D}/src.txt\" ), FileExists( \"{D}/moved.txt\" ) ) )\n"
                          "FileDelete( \"{D}/moved.txt\" )\n"
                          "FileDelete( \"{D}/moved.txt\" )\n"
                          "LogWrite( FileExists( \"{D}/moved.txt\" ) )");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output, "FalseTrue\nFalse\n");
    EXPECT_EQ(read(path("old.txt")), "data");
}

// FolderCreate makes missing parents and accepts a folder that exists; FolderDelete removes the
// contents too and accepts one that is gone.
TEST_F(Files, FoldersAndDirList)
{
    const auto r = script("Dim( list, text )\n"
                          "FolderCreate( \"{D}/a/b/c\" )\n"
                          "FolderCreate( \"{D}/a/b/c\" )\n"
                          "FileWrite( \"{D}/a/x.log\", \"\" )\n"
                          "FileWrite( \"{D}/a/y.log\", \"\" )\n"
                          "FileWrite( \"{D}/a/.hidden.log\", \"\" )\n"
                          "FileWrite( \"{D}/a/z.txt\", \"\" )\n"
                          "DirList( \"{D}/a\", \"*.log\", list )\n"
                          "LogWrite( list )\n"
                          "LogWrite( DirList( \"{D}/a\", \"*\" ) )\n"
                          "LogWrite( FolderExists( \"{D}/a/b/c\" ) )\n"
                          "FolderDelete( \"{D}/a\" )\n"
                          "FolderDelete( \"{D}/a\" )\n"
                          "LogWrite( FolderExists( \"{D}/a\" ) )");
    ASSERT_TRUE(r.ok) << r.error;
    // Names come sorted, one per line and without the hidden file. The pattern \"*\" also lists
    // the folder b, and no blank line follows a list because it has no line break of its own at
    // the end.
    EXPECT_EQ(r.output, "x.log\ny.log\nb\nx.log\ny.log\nz.txt\nTrue\nFalse\n");
    EXPECT_FALSE(fs::exists(path("a")));
}

TEST_F(Files, FailuresNameFunctionPathAndLine)
{
    std::ofstream(path("file")) << "x";
    fs::create_directory(path("dir"));
    // Opening a FIFO for reading waits until someone writes, so a FileRead that opened it the
    // plain way would hang here.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        // script() fills in {D} in stmt only; text is compared as it stands and therefore has to
        // be built with dir_.
        std::string stmt, text;
    } cases[] = {
        {"LogWrite( FileRead( \"{D}/missing\" ) )", "FileRead: cannot open"},
        {"LogWrite( FileRead( \"{D}/dir\" ) )", "FileRead: \"" + dir_ + "/dir\" is a folder"},
        {"FileCopy( \"{D}/missing\", \"{D}/b\" )", "FileCopy: \"" + dir_ + "/missing\" is not an existing file"},
        {"FileCopy( \"{D}/file\", \"{D}/dir\" )", "FileCopy: the target"},
        {"FileCopy( \"{D}/file\", \"{D}/file\" )", "are the same file"},
        {"FileMove( \"{D}/missing\", \"{D}/b\" )", "FileMove:"},
        {"FileDelete( \"{D}/dir\" )", "use FolderDelete"},
        {"FolderDelete( \"{D}/file\" )", "is not a folder"},
        {"FolderCreate( \"{D}/file/sub\" )", "FolderCreate: cannot create"},
        {"FileWrite( \"{D}/no/such/folder/f\", \"x\" )", "FileWrite: cannot open"},
        {"FileWrite( \"\", \"x\" )", "FileWrite: the path is empty"},
        {"LogWrite( DirList( \"{D}/missing\", \"*\" ) )", "DirList:"},
        {"LogWrite( FileRead( \"{D}/fifo\" ) )", "FileRead: \"" + dir_ + "/fifo\" is not a plain file"},
        {"FileAppend( \"{D}/fifo\", \"x\" )", "is not a plain file"},
    };
    for (const auto& c : cases) {
        const auto r = script("LogWrite( \"go\" )\n" + c.stmt);
        EXPECT_FALSE(r.ok) << c.stmt;
        EXPECT_EQ(r.line, 2) << r.error;
        EXPECT_NE(r.error.find(c.text), std::string::npos) << r.error;
    }
    // Copying a file onto itself must be refused before the target is emptied.
    EXPECT_EQ(read(path("file")), "x");
}

TEST(Run, ExitCodeAndOutput)
{
    // A variable or an enclosing call that takes the exit code turns a failed command into a
    // value. A shell killed by signal 9 counts as 128 + 9 = 137. Error output lands in the log
    // like normal output.
    const auto r = quor::run("Dim( code, number )\n"
                             "Run( \"echo out; echo err >&2; exit 3\", code )\n"
                             "LogWrite( Concat( \"code=\", code ) )\n"
                             "LogWrite( Run( \"kill -9 $$\" ) )\n"
                             "Run( \"true\" )",
                             {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output, "out\nerr\ncode=3\n137\n");
}

TEST(Run, NonZeroExitWithoutVariableFails)
{
    const auto r = quor::run("LogWrite( \"a\" )\nRun( \"exit 2\" )\nLogWrite( \"b\" )", {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 2);
    EXPECT_NE(r.error.find("Run: the command ended with exit code 2"), std::string::npos) << r.error;
    EXPECT_EQ(r.output, "a\n");
}

TEST(Run, TextReachesTheShellAsOneArgument)
{
    // The script's text is the command itself: quotes and dollars are the shell's to read.
    const auto r = quor::run("Run( \"printf '%s|' \\\"a b\\\" 'c d'; echo $((1+2))\" )", {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output, "a b|c d|3\n");
}

TEST(Run, ChildHasNoInputAndNoServerFiles)
{
    // cat ends at once and prints nothing if its input is empty; input left open to a terminal or
    // pipe would make it wait, and any data would show before the count.
    const auto r = quor::run("Run( \"cat; ls /proc/self/fd | wc -l\" )", {});
    ASSERT_TRUE(r.ok) << r.error;
    // 0, 1, 2 and the one ls opens to list the folder.
    EXPECT_EQ(r.output, "4\n");
}

// Blanks alone count as empty, though a shell would accept them and report success.
TEST(Run, EmptyCommandFails)
{
    const auto r = quor::run("Run( \"  \" )", {});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("Run: the command is empty"), std::string::npos);
}

} // namespace
