// The grammar, the checks made before a script runs, and the limits of a run.
#include "server/quor/Quor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::string_literals;

// Runs scripts that are mostly wrong or greedy and checks where and how they are stopped. Tables
// feed the grammar and error tests; longer scripts are put together in the tests themselves, and
// most of them go through here with default limits or a changed copy. The checks before a run and
// the failures during it meet in one result, so the tests tell them apart by the output: a script
// refused by the check has written nothing, while one that fails later keeps what it had written.
quor::Result runScript(std::string_view script, quor::Limits limits = {})
{
    return quor::run(script, limits);
}

// Here the script is complete, unlike an expression to be wrapped, and output includes the line
// breaks LogWrite adds.
struct OutputCase {
    const char* name;
    std::string script;
    std::string output;
};

// Must share a namespace with OutputCase for gtest to find it, and makes failures show the case's
// name.
void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class Grammar : public ::testing::TestWithParam<OutputCase> {};

TEST_P(Grammar, RunsAndWrites)
{
    const auto& c = GetParam();
    const auto r = runScript(c.script);
    // Goes on after a failure, so that the report shows both the error and the output up to it.
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output, c.output);
}

// An & at the end of a line, outside a text, joins the next line, even with a comment after it.
// The Escapes script is a raw literal, so its backslashes reach Quor untouched, while the expected
// text is decoded by C++; both must give the same characters. A function without its own use for a
// last extra argument stores its result there: Length( \"hello\", n ) sets n to 5. A Dim in a
// skipped block declares its variable, but the first value 5 is not set, so n is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Grammar,
    ::testing::Values(
        OutputCase{"Empty", "", ""},
        OutputCase{"BlankAndCommentLines", "\n   \n// only a comment\n\t// indented comment\n", ""},
        OutputCase{"CommentAfterStatement", "LogWrite( \"a\" ) // not \"this\"\n", "a\n"},
        OutputCase{"SlashesInsideTextStay", "LogWrite( \"http://x//y\" ) // gone\n", "http://x//y\n"},
        OutputCase{"CrLfLineEnds", "LogWrite( \"a\" )\r\nLogWrite( \"b\" )\r\n", "a\nb\n"},
        OutputCase{"NoFinalLineEnd", "LogWrite( \"a\" )", "a\n"},
        OutputCase{"Continuation", "LogWrite( Concat( \"a\", &\n         \"b\", &\r\n   \"c\" ) )\nLogWrite( \"d\" )",
                   "abc\nd\n"},
        OutputCase{"ContinuationWithComment", "LogWrite( Concat( \"a\", & // more below\n \"b\" ) )", "ab\n"},
        OutputCase{"AmpersandInsideText", "LogWrite( \"R & D &\" )", "R & D &\n"},
        OutputCase{"Escapes", R"(LogWrite( "c:\\webserver\\1999 \"q\" a\tb\nc" ))",
                   "c:\\webserver\\1999 \"q\" a\tb\nc\n"},
        OutputCase{"Numbers", "LogWrite( Concat( 12, \" \", -7, \" \", 2.50, \" \", -0.125, \" \", 007 ) )",
                   "12 -7 2.5 -0.125 7\n"},
        OutputCase{"Booleans", "LogWrite( Concat( True, false, TRUE, FaLsE ) )", "TrueFalseTrueFalse\n"},
        OutputCase{"NamesIgnoreCase", "dim( X, NUMBER )\nx = ADD( X, 1 )\nlogwrite( x )", "1\n"},
        OutputCase{"DimDefaults",
                   "Dim( n, number )\nDim( s, string )\nDim( t, text )\nDim( b, boolean )\n"
                   "LogWrite( Concat( \"[\", n, \"|\", s, \"|\", t, \"|\", b, \"]\" ) )",
                   "[0|||False]\n"},
        OutputCase{"DimWithFirstValue", "Dim( n, number, 41 )\nn = Add( n, 1 )\nLogWrite( n )", "42\n"},
        OutputCase{"TextVariableTakesAnyKind", "Dim( s, text )\ns = 3.5\nLogWrite( s )\ns = True\nLogWrite( s )",
                   "3.5\nTrue\n"},
        OutputCase{"ResultIntoLastArgument",
                   "Dim( n, number )\nDim( s, text )\nLength( \"hello\", n )\nConcat( \"a\", \"b\", s )\n"
                   "LogWrite( Concat( n, s ) )",
                   "5ab\n"},
        OutputCase{"NestedCalls", "LogWrite( Upper( Trim( Concat( \"  x\", Lower( \"Y  \" ) ) ) ) )", "XY\n"},
        OutputCase{"IfElse",
                   "Dim( b, boolean, False )\nIf( b )\n LogWrite( \"yes\" )\nElse\n LogWrite( \"no\" )\nEndIf\n"
                   "If( Not( b ) )\n LogWrite( \"not\" )\nEndIf\nLogWrite( \"end\" )",
                   "no\nnot\nend\n"},
        OutputCase{"NestedIf",
                   "If( True )\n If( False )\n  LogWrite( \"a\" )\n Else\n  LogWrite( \"b\" )\n EndIf\n"
                   "Else\n LogWrite( \"c\" )\nEndIf\nIf( False )\n If( True )\n  LogWrite( \"d\" )\n EndIf\nEndIf",
                   "b\n"},
        OutputCase{"DimInSkippedBlockStillDeclares", "If( False )\n Dim( n, number, 5 )\nEndIf\nLogWrite( n )", "0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* name;
    std::string script;
    // Counted from 1 in lines of the source, blank and continued ones included.
    int line;
    std::string text; // must appear in the error
};

void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class Errors : public ::testing::TestWithParam<ErrorCase> {};

// The line is checked twice, as the number in the result and as the \"line N: \" prefix of the
// message, so the two cannot drift apart.
TEST_P(Errors, NameTheLine)
{
    const auto& c = GetParam();
    const auto r = runScript(c.script);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, c.line) << r.error;
    // rfind with position 0 matches at the start alone, which makes this a test for a prefix.
    EXPECT_EQ(r.error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find(c.text), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Errors,
    ::testing::Values(
        ErrorCase{"UnknownFunction", "\nLogWrite( \"a\" )\nFrobnicate( 1 )", 3, "Frobnicate is not a known function"},
        ErrorCase{"UnavailableRas", "RASDial( \"isp\", \"u\", \"p\" )", 1, "RASDial is not available on this server"},
        ErrorCase{"UnavailableFtpFamily", "\n\nFTPGetFile( \"a\" )", 3, "FTPGetFile is not available"},
        ErrorCase{"UnavailableSqlInExpression", "LogWrite( SQLQuery( \"x\" ) )", 1, "SQLQuery is not available"},
        ErrorCase{"UnavailableTelnet", "telnetconnect( )", 1, "telnetconnect is not available"},
        ErrorCase{"UsedBeforeDim", "LogWrite( \"a\" )\nLogWrite( x )\nDim( x, number )", 2, "x is used before its Dim"},
        ErrorCase{"AssignedBeforeDim", "x = 1", 1, "x is used before its Dim"},
        ErrorCase{"DimTwice", "Dim( x, number )\nDim( X, text )", 2, "already declared on line 1"},
        ErrorCase{"DimUnknownType", "Dim( x, integer )", 1, "unknown type integer"},
        ErrorCase{"DimKeywordName", "Dim( True, boolean )", 1, "cannot be a variable name"},
        ErrorCase{"DimFirstValueKind", "Dim( x, number, \"a\" )", 1, "cannot take a text"},
        ErrorCase{"TooManyArguments", "\nLength( \"a\", \"b\", \"c\" )", 2, "Length takes 1 argument"},
        ErrorCase{"TooFewArguments", "LogWrite( SubString( \"a\", 1 ) )", 1, "SubString takes 3 arguments"},
        ErrorCase{"WrongKind", "LogWrite( SubString( \"a\", \"1\", 2 ) )", 1,
                  "argument 2 of SubString must be a number"},
        ErrorCase{"ConditionNotBoolean", "If( 1 )\nEndIf", 1, "condition of If must be a Boolean"},
        ErrorCase{"LessOnBooleans", "LogWrite( Less( True, False ) )", 1, "Less: compares two numbers"},
        ErrorCase{"ResultVariableKind", "Dim( n, number )\nUpper( \"a\", n )", 2, "result of Upper is a text"},
        ErrorCase{"ResultMustBeVariable", "Length( \"a\", 3 )", 1, "must be the variable that receives"},
        ErrorCase{"NoValueFromStatementFunction", "LogWrite( LogWrite( \"a\" ) )", 1, "LogWrite gives no value"},
        ErrorCase{"AssignWrongKind", "Dim( b, boolean )\nb = \"yes\"", 2, "variable b is a Boolean"},
        ErrorCase{"UnclosedText", "LogWrite( \"abc )", 1, "not closed"},
        ErrorCase{"UnknownEscape", "\nLogWrite( \"c:\\data\" )", 2, "unknown escape \\d"},
        ErrorCase{"MissingParen", "LogWrite( \"a\"", 1, "expected \",\" or \")\""},
        ErrorCase{"TwoStatementsOnALine", "LogWrite( \"a\" ) LogWrite( \"b\" )", 1, "one statement per line"},
        ErrorCase{"BareName", "LogWrite", 1, "expected \"(\" after LogWrite"},
        ErrorCase{"ContinuationAtEnd", "LogWrite( \"a\" &", 1, "past the end of the script"},
        ErrorCase{"ContinuationAtEndWithLineEnd", "\nLogWrite( Concat( \"a\", &\n", 2, "past the end"},
        ErrorCase{"ContinuedStatementKeepsFirstLine", "LogWrite( Concat( &\n \"a\", &\n 1 2 ) )", 1, "expected"},
        ErrorCase{"ErrorLineAfterContinuation", "LogWrite( &\n \"a\" )\nNope( )", 3, "Nope"},
        ErrorCase{"NulByte", "LogWrite( \"a\" )\nLog\0Write( 1 )"s, 2, "code 0"},
        ErrorCase{"BadNumber", "LogWrite( 1.2.3 )", 1, "is not a number"},
        ErrorCase{"HugeNumber", "LogWrite( 1" + std::string(400, '0') + " )", 1, "out of range"},
        ErrorCase{"ElseWithoutIf", "Else", 1, "Else without If"},
        ErrorCase{"EndIfWithoutIf", "LogWrite( 1 )\nEndIf", 2, "EndIf without If"},
        ErrorCase{"SecondElse", "If( True )\nElse\nElse\nEndIf", 3, "second Else"},
        ErrorCase{"MissingEndIf", "LogWrite( 1 )\nIf( True )\n LogWrite( 2 )", 2, "If has no EndIf"},
        ErrorCase{"DeepNesting",
                  "LogWrite( " +
                      [] {
                          // The 5000 calls are left open on purpose: the depth limit has to stop
                          // the parser before it reaches the end of the script, where it would
                          // complain about something else, and before deep recursion uses up the
                          // stack.
                          std::string s;
                          for (int i = 0; i < 5000; ++i)
                              s += "Upper( ";
                          return s;
                      }(),
                  1, "nested too deeply"},
        ErrorCase{"DeepIfNesting",
                  [] {
                      std::string s;
                      for (int i = 0; i < 5000; ++i)
                          s += "If( True )\n";
                      return s;
                  }(),
                  65, "nested too deeply"},
        ErrorCase{"FailAtRunTime", "LogWrite( \"a\" )\n\nFail( \"disk is full\" )\nLogWrite( \"b\" )", 3,
                  "disk is full"},
        ErrorCase{"DivideByZero", "Dim( n, number )\nLogWrite( Divide( 1, n ) )", 2, "Divide: division by zero"},
        ErrorCase{"ToNumberOfText", "LogWrite( ToNumber( \"12abc\" ) )", 1, "ToNumber: \"12abc\" is not a number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Errors, NulInsideTextIsKept)
{
    // A NUL byte inside a text literal is part of the text, not the end of the script.
    const auto r = runScript("LogWrite( \"a\0b\" )\nLogWrite( \"c\" )"s);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output, "a\0b\nc\n"s);
}

TEST(Errors, RuntimeFailureKeepsOutputBeforeIt)
{
    const auto r = runScript("LogWrite( \"step 1\" )\nFail( \"stop\" )\nLogWrite( \"step 2\" )");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, "step 1\n");
    // Compares the whole message: a script's own Fail text gets the line in front and no function
    // name.
    EXPECT_EQ(r.error, "line 2: stop");
}

// The unknown call comes last, after two statements that would leave a trace, one in the log and
// one on disk.
TEST(Errors, WholeScriptIsCheckedBeforeAnythingRuns)
{
    // A file left by an earlier run would look like a write by this one, so it is removed first.
    const std::string path = ::testing::TempDir() + "quor-not-written.txt";
    ::unlink(path.c_str());
    const auto r = runScript("LogWrite( \"a\" )\nFileWrite( \"" + path + "\", \"x\" )\nRASHangUp( 1 )");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 3);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the file was written before the check failed";
}

TEST(Errors, CheckAloneRunsNothing)
{
    // check() must accept a variable that receives an exit code, just as a run does.
    EXPECT_TRUE(quor::check("Dim( x, number )\nRun( \"exit 3\", x )\nLogWrite( x )").ok);
    const auto r = quor::check("Dim( x, number )\n\nx = Nope( )");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 3);
}

TEST(Errors, HugeLineIsHandled)
{
    const std::string big(4u << 20, 'x');
    const auto r = runScript("LogWrite( Length( \"" + big + "\" ) )\n" + big);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 2);
    EXPECT_LT(r.error.size(), 200u) << "the error repeats the huge name";
}

// The sample script the client offers: written for a server with dial-up networking and FTP.
std::string sampleScript()
{
    // Has to outlive the loop below, as the array holds pointers into it.
    const std::string slashes(55, '/');
    // The position in this array is the line number the Sample tests expect: RASDial is the 12th
    // entry and SyncFTPDir the 15th. Adding or removing an entry above them shifts both.
    const char* lines[] = {
        slashes.c_str(),
        "// This sample script demonstrates how to establish",
        "// RAS connection and then use it to replicate files",
        "// between your Web server directory and a local",
        "// directory on your computer. ",
        slashes.c_str(),
        "",
        "// declare variables",
        "Dim( connection, number )",
        "",
        "// Establish RAS connection",
        "RASDial( \"my ISP\", \"myusername\", \"mypassword\", connection )",
        "",
        "// Synchronizes files on the remote Web server directory with files on the local computer",
        "SyncFTPDir( \"LOCAL\", \"ftp.example.com\", \"ftpuser\", \"ftppassword\", &",
        "         \"c:\\\\webserver\\\\1999\\\\documents\", &",
        "         \"/1999/documents\", &",
        "        True, False, True, True )",
        "",
        "// terminate RAS connection",
        "RASHangUp( connection )",
    };
    std::string s;
    // Ends lines with CR LF, so the sample also tries the continuation sign before a CR.
    for (const char* l : lines)
        s += std::string(l) + "\r\n";
    return s;
}

TEST(Sample, FailsOnItsFirstUnavailableFunction)
{
    const auto r = runScript(sampleScript());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 12);
    EXPECT_EQ(r.error, "line 12: RASDial is not available on this server");
    EXPECT_EQ(r.output, "");
}

TEST(Sample, RestOfItParses)
{
    // Without the dial-up line the script stops at SyncFTPDir, the continued statement named by its first
    // line: everything else of the sample is valid Quor.
    std::string s = sampleScript();
    s.insert(s.find("RASDial"), "// ");
    const auto r = runScript(s);
    EXPECT_EQ(r.line, 15);
    EXPECT_NE(r.error.find("SyncFTPDir is not available"), std::string::npos) << r.error;
}

TEST(Limits, TimeLimitKillsRunningProgram)
{
    quor::Limits limits;
    // Long enough for the shell to write the process number to the file, and far below the 30
    // seconds of the sleeps.
    limits.timeLimit = std::chrono::milliseconds(500);
    const std::string pidFile = ::testing::TempDir() + "quor-sleep-pid";
    // A steady clock is not moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    // The shell starts a second sleep in the background: both must die with the script.
    const auto r = runScript("LogWrite( \"before\" )\nRun( \"sleep 30 & echo $! > " + pidFile +
                                 "; sleep 30\" )\n"
                                 "LogWrite( \"after\" )",
                             limits);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 2);
    EXPECT_NE(r.error.find("time limit of 500 ms was reached"), std::string::npos) << r.error;
    // Lets callers tell a time-out from other failures without reading the message.
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.output, "before\n");
    // Generous for a busy machine, but still well under 30 seconds, so waiting for either sleep
    // would fail.
    EXPECT_LT(took, std::chrono::seconds(10));

    std::ifstream in(pidFile);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    ::unlink(pidFile.c_str());
    // Killed: gone, or a zombie waiting for whoever adopted it.
    bool alive = false;
    // A killed process may take a moment to disappear, so this looks up to 100 times, 20 ms apart,
    // about 2 seconds in total.
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string a, b, state;
        // The first three fields of stat are number, name in parentheses and state; \"sleep\" has
        // no blank in it, so the third read is the state. A missing file makes the reads fail and
        // counts as not alive.
        alive = static_cast<bool>(stat >> a >> b >> state) && state != "Z";
        if (!alive)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(alive) << "background sleep " << pid << " survived";
    // Keeps a failed test from leaving the sleep behind.
    if (alive)
        ::kill(pid, SIGKILL);
}

TEST(Limits, BackgroundChildDoesNotHoldTheRun)
{
    // The command ends at once; what it left running in the background is stopped with it.
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the command's output, so a run that waited for that output to
    // close would take 30 seconds.
    const auto r = runScript("Run( \"sleep 30 & echo started\" )\nLogWrite( \"next\" )");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output, "started\nnext\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Limits, SleepPastTheLimitFails)
{
    quor::Limits limits;
    limits.timeLimit = std::chrono::milliseconds(200);
    // The first Sleep fits into 200 ms and must pass; the second cannot, and the failure is
    // reported on its line.
    const auto r = runScript("Sleep( 0.01 )\nSleep( 30 )\nLogWrite( \"no\" )", limits);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 2);
    EXPECT_NE(r.error.find("time limit"), std::string::npos) << r.error;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.output, "");
    // A script's own failure that merely speaks of time is not a time-out.
    EXPECT_FALSE(runScript("Fail( \"the time limit of the backup was reached\" )", limits).timedOut);
}

TEST(Limits, OutputIsBounded)
{
    quor::Limits limits;
    // One log line is 11 bytes, so the 50 lines alone make 550 and pass the limit during the
    // tenth.
    limits.maxOutput = 100;
    std::string script;
    for (int i = 0; i < 50; ++i)
        script += "LogWrite( \"0123456789\" )\n";
    // The 100,000 bytes are more than a Linux pipe holds by default (65,536). The output must
    // still be read after the limit, or head would block, and closing the pipe would end it with a
    // signal and make Run fail.
    script += "Run( \"head -c 100000 /dev/zero\" )\nLogWrite( \"still running\" )\n";
    const auto r = runScript(script, limits);
    EXPECT_TRUE(r.ok) << r.error;
    // The notice counts towards the limit: its 18 characters leave at most 82 for the script's own
    // output.
    EXPECT_LE(r.output.size(), 100u);
    EXPECT_EQ(r.output.rfind("0123456789\n", 0), 0u);
    EXPECT_NE(r.output.find("[output truncated]"), std::string::npos);
}

// With side effects off, even a question such as FileExists is refused, since its answer depends
// on the machine and not on the script. LogWrite still works, as it goes into the result.
TEST(Limits, PureRunRefusesSideEffects)
{
    quor::Limits limits;
    limits.allowSideEffects = false;
    for (const char* s :
         {"FileWrite( \"/tmp/x\", \"y\" )", "Run( \"true\" )", "Sleep( 1 )", "LogWrite( FileExists( \"/\" ) )"}) {
        const auto r = runScript(s, limits);
        EXPECT_FALSE(r.ok) << s;
        EXPECT_NE(r.error.find("not allowed"), std::string::npos) << r.error;
    }
    // Shows that the refusals above come from the functions called and not from the limits as
    // such.
    EXPECT_TRUE(runScript("LogWrite( Upper( \"a\" ) )", limits).ok);
}

} // namespace
