// The network component against an in-process fake zarnexd: argument orders, out arguments, the job list
// text, the failure kinds and the raised failures.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "component/Registration.h"
#include "component/RemoteControl.h"
#include "protocol/Protocol.h"
#include "remote/Errors.h"
#include "remote/Object.h"
#include "remote/Registry.h"
#include "tests/component/FakeZarnexd.h"

namespace {

using component::RemoteControl;
using nlohmann::json;
using namespace std::chrono_literals;
using remote::Args;
using test::FakeZarnexd;

// Out arguments are written back into args, so a test that wants to read them must keep its own
// Args object and pass that.
std::int32_t call(RemoteControl& rc, std::string_view method, Args& args)
{
    return remote::toInt32(rc.invoke(method, args));
}

// For calls whose out arguments do not matter. Inside this function args is a named variable and
// therefore an lvalue, so the call goes to the overload above and not back to this one.
std::int32_t call(RemoteControl& rc, std::string_view method, Args&& args)
{
    return call(rc, method, args);
}

std::string lastError(RemoteControl& rc)
{
    return remote::asText(rc.property("LastError"));
}

// The values go by position: user, password, transport, host, port, certificate file and a final
// flag. The port is text, which lets tests pass things that are not numbers.
Args openArgs(const std::string& host, const std::string& port, const std::string& transport = "Winsock",
              const std::string& password = FakeZarnexd::kPassword)
{
    return {std::string(FakeZarnexd::kUser), password, transport, host, port, std::string(), false};
}

// Short limits keep the time-out tests quick. The command margin is added to a waited command's
// own time-out, so a command given 2 s may take up to 3 s to answer.
RemoteControl::Options quickOptions()
{
    RemoteControl::Options o;
    o.connectTimeout = 2s;
    o.readTimeout = 2s;
    o.commandMargin = 1s;
    o.longReadTimeout = 2s;
    return o;
}

// Starts each test with an open session. A failed assertion in SetUp keeps the test body from
// running, so the tests need not check the login again.
class RemoteControlSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(call(rc, "OpenSession", openArgs("127.0.0.1", server.portText())), protocol::kSuccess)
            << lastError(rc);
        // Drops the login from the record, so that the first entry in seen() is the first request
        // made by the test itself.
        server.forget();
    }

    // Declared before the component, so the server is still running when the component is
    // destroyed.
    FakeZarnexd server;
    RemoteControl rc{quickOptions()};
};

// ---- Session -------------------------------------------------------------------------------------------

TEST(RemoteControlOpen, LogsInWithTheCredentialsInTheBodyAndSendsTheTokenOnlyAsBearerHeader)
{
    FakeZarnexd server;
    RemoteControl rc(quickOptions());
    ASSERT_EQ(call(rc, "OpenSession", openArgs("127.0.0.1", server.portText())), protocol::kSuccess);
    // The third value is the slot the property is written to; the first two are the job id and the
    // property name.
    Args args{std::string("12"), std::string("NAME"), std::string()};
    server.answer("GET /api/v1/jobs/12/properties/NAME", R"({"code":1,"value":"Backup"})");
    ASSERT_EQ(call(rc, "GetJobProperty", args), protocol::kSuccess);

    auto seen = server.seen();
    // Asserted because both entries are indexed below.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/v1/sessions");
    // There is no token before the login, so the header must be absent, which the fake records as
    // empty text.
    EXPECT_EQ(seen[0].authorization, "");
    // Compared as JSON, so the order of the fields and the blanks between them do not matter.
    EXPECT_EQ(json::parse(seen[0].body), (json{{"user", FakeZarnexd::kUser}, {"password", FakeZarnexd::kPassword}}));
    EXPECT_EQ(seen[1].authorization, std::string("Bearer ") + FakeZarnexd::kToken);
    for (const auto& s : seen) {
        // The target includes the query string. Request targets commonly end up in logs, so
        // neither the token nor the password may appear there.
        EXPECT_THAT(s.target, ::testing::Not(::testing::HasSubstr(FakeZarnexd::kToken)));
        EXPECT_THAT(s.target, ::testing::Not(::testing::HasSubstr("s3cret")));
    }
    // Keep-alive: the calls share one connection.
    EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
}

TEST(RemoteControlOpen, RefusedLoginGivesTheServersCodeAndTextAndNoSession)
{
    FakeZarnexd server;
    RemoteControl rc(quickOptions());
    EXPECT_EQ(call(rc, "OpenSession", openArgs("127.0.0.1", server.portText(), "Winsock", "wrong")),
              protocol::kLoginRefused);
    EXPECT_EQ(lastError(rc), "Wrong user name or password");
    // The comparison is case-sensitive: the server's text begins with "Wrong", while the password
    // sent was "wrong", so this shows that the password is not repeated in the message.
    EXPECT_THAT(lastError(rc), ::testing::Not(::testing::HasSubstr("wrong")));
    server.forget();
    // A refused login must leave the component without a session, so the next call fails locally
    // and the server sees nothing.
    EXPECT_EQ(call(rc, "DeleteJob", {std::string("12")}), protocol::kNotConnected);
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(RemoteControlSession, CloseSessionLogsOutAndForgetsTheToken)
{
    EXPECT_EQ(call(rc, "CloseSession", {}), protocol::kSuccess);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].path, "/api/v1/sessions/current");
    // The logout itself still carries the token, so the component may forget it only after this
    // request has been built.
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + FakeZarnexd::kToken);

    server.forget();
    // Once closed, the component answers by itself with its own text; the empty record below shows
    // that the server was not asked.
    EXPECT_EQ(call(rc, "EnableJob", {std::string("12")}), protocol::kNotConnected);
    EXPECT_EQ(lastError(rc), "Not connected: open a session first");
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(RemoteControlSession, ReopeningLogsTheOldSessionOutFirst)
{
    // Refused arguments do not touch the open session.
    EXPECT_EQ(call(rc, "OpenSession", openArgs("127.0.0.1", "0")), protocol::kInvalidArgument);
    // Port 0 is rejected before anything is sent. If the old session were logged out before the
    // arguments were checked, a DELETE would show here.
    EXPECT_TRUE(server.seen().empty());
    ASSERT_EQ(call(rc, "OpenSession", openArgs("127.0.0.1", server.portText())), protocol::kSuccess);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The old token goes first, then the new login. In the other order the logout could carry the
    // new token or leave the old session open on the server.
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "DELETE /api/v1/sessions/current");
    EXPECT_EQ(seen[1].method + " " + seen[1].path, "POST /api/v1/sessions");
}

// Covers both ends of the port range and text that a lenient number parser would let through: a
// sign, a blank inside, trailing letters. 65536 is one past the top and would turn into 0 in 16
// bits. Transport names must match in case as well.
TEST(RemoteControlOpen, RefusesBadPortsAndTransportsWithoutARequest)
{
    FakeZarnexd server;
    const std::string good = server.portText();
    struct Case {
        // The expected text is only the beginning of the message, so most cases leave out the
        // explanation that follows it.
        std::string transport, host, port, caFile, expected;
    } cases[] = {
        {"Winsock", "127.0.0.1", "", "", "Invalid port \"\": the port must be a number from 1 to 65535"},
        {"Winsock", "127.0.0.1", "0", "", "Invalid port \"0\""},
        {"Winsock", "127.0.0.1", "65536", "", "Invalid port \"65536\""},
        {"Winsock", "127.0.0.1", "99999999999", "", "Invalid port \"99999999999\""},
        {"Winsock", "127.0.0.1", "-1", "", "Invalid port \"-1\""},
        {"Winsock", "127.0.0.1", "+1096", "", "Invalid port \"+1096\""},
        {"Winsock", "127.0.0.1", "10 96", "", "Invalid port \"10 96\""},
        {"Winsock", "127.0.0.1", "1096x", "", "Invalid port \"1096x\""},
        {"Winsock", "", good, "", "No server host name given"},
        {"NetBIOS", "127.0.0.1", good, "", "Unknown transport \"NetBIOS\": use \"Winsock\" or \"Winsock-TLS\""},
        {"winsock", "127.0.0.1", good, "", "Unknown transport \"winsock\""},
        {"", "127.0.0.1", good, "", "Unknown transport \"\""},
        {"Winsock", "127.0.0.1", good, "/etc/ssl/certs/ca-certificates.crt",
         "A certificate file is only used with the \"Winsock-TLS\" transport"},
    };
    for (const Case& c : cases) {
        // A new component for each case, so that an error left by an earlier one cannot satisfy
        // the check.
        RemoteControl rc(quickOptions());
        Args args{std::string(FakeZarnexd::kUser),
                  std::string(FakeZarnexd::kPassword),
                  c.transport,
                  c.host,
                  c.port,
                  c.caFile,
                  false};
        EXPECT_EQ(call(rc, "OpenSession", args), protocol::kInvalidArgument) << c.port << " " << c.transport;
        EXPECT_THAT(lastError(rc), ::testing::StartsWith(c.expected));
    }
    // Several cases name the running server's real port, so an empty record proves that they were
    // stopped before any connection was used.
    EXPECT_TRUE(server.seen().empty());

    // Blanks around the port number are what a typed field often holds; they are allowed.
    RemoteControl rc(quickOptions());
    EXPECT_EQ(call(rc, "OpenSession", openArgs("127.0.0.1", " " + good + " ")), protocol::kSuccess);
}

TEST(RemoteControlNoSession, EveryMethodFailsWithoutARequestAndEmptiesItsOutArguments)
{
    FakeZarnexd server;
    RemoteControl rc(quickOptions());
    struct Case {
        const char* method;
        Args args;
        // Index of the argument the method writes its result to, or -1 when it has none. Those
        // slots start as "stale" to show that a failed call actively empties them.
        int outSlot;
    } cases[] = {
        {"CloseSession", {}, -1},
        {"GetJobListEx", {std::string("stale"), false, std::string("DISABLED,FOLDER_NAME")}, 0},
        {"CreateJob", {std::string("[Variables]")}, -1},
        {"GetJobProperty", {std::string("12"), std::string("NAME"), std::string("stale")}, 2},
        {"SetJobProperty", {std::string("12"), std::string("NAME"), std::string("x")}, -1},
        {"DeleteJob", {std::string("12")}, -1},
        {"DisableJob", {std::string("12")}, -1},
        {"EnableJob", {std::string("12")}, -1},
        {"RunJob", {std::string("12"), false}, -1},
        {"RunShellCommand", {std::string("ls"), std::string(), true, std::int32_t{30}}, -1},
        {"RunScript", {std::string("Dim( a )")}, -1},
        {"GetJobLog", {std::string("12"), std::string("stale"), true}, 1},
    };
    // Taken by non-const reference, because the call writes into the case's own arguments.
    for (Case& c : cases) {
        EXPECT_EQ(call(rc, c.method, c.args), protocol::kNotConnected) << c.method;
        EXPECT_EQ(lastError(rc), "Not connected: open a session first") << c.method;
        if (c.outSlot >= 0) {
            EXPECT_EQ(remote::asText(c.args[c.outSlot]), "") << c.method;
        }
    }
    EXPECT_TRUE(server.seen().empty());
}

// ---- Argument orders and what goes on the wire --------------------------------------------------------

TEST_F(RemoteControlSession, EachMethodSendsItsArgumentsAsTheServerExpects)
{
    struct Case {
        const char* method;
        Args args;
        std::string request; // "METHOD target"
        json body;           // null: no body looked at
        std::string answer;
        // Usually the success code 1. For CreateJob it is the new job's id, so an answer with id
        // "17" gives 17 and one with id "0" gives 0.
        std::int32_t result;
        // Position of the out argument to compare with out, or -1 for methods that return only a
        // number.
        int outSlot;
        std::string out;
        std::string answerKey = {}; // "METHOD /decoded/path" the fake answers on, when not the request's
    } cases[] = {
        {"GetJobProperty",
         {std::string("12"), std::string("NAME"), std::string()},
         "GET /api/v1/jobs/12/properties/NAME",
         nullptr,
         R"({"code":1,"value":"Backup"})",
         1,
         2,
         "Backup"},
        {"SetJobProperty",
         {std::string("12"), std::string("DESCRIPTION"), std::string("Runs at 9")},
         "PUT /api/v1/jobs/12/properties/DESCRIPTION",
         json{{"value", "Runs at 9"}},
         R"({"code":1})",
         1,
         -1,
         ""},
        {"DeleteJob", {std::string("12")}, "DELETE /api/v1/jobs/12", nullptr, R"({"code":1})", 1, -1, ""},
        {"DisableJob", {std::string("12")}, "POST /api/v1/jobs/12/disable", nullptr, R"({"code":1})", 1, -1, ""},
        {"EnableJob", {std::string("12")}, "POST /api/v1/jobs/12/enable", nullptr, R"({"code":1})", 1, -1, ""},
        {"RunJob",
         {std::string("12"), false},
         "POST /api/v1/jobs/12/run",
         json{{"wait", false}},
         R"({"code":1})",
         1,
         -1,
         ""},
        {"RunShellCommand",
         {std::string("ls -l /tmp"), std::string("/var"), true, std::int32_t{30}},
         "POST /api/v1/commands",
         json{{"command", "ls -l /tmp"}, {"start_dir", "/var"}, {"async", true}, {"timeout", 30}},
         R"({"code":1})",
         1,
         -1,
         ""},
        {"RunScript",
         {std::string("Dim( a )\r\n")},
         "POST /api/v1/scripts",
         json{{"script", "Dim( a )\r\n"}},
         R"({"code":1,"output":""})",
         1,
         -1,
         ""},
        {"GetJobLog",
         {std::string("12"), std::string(), true},
         "GET /api/v1/jobs/12/log?html=true",
         nullptr,
         R"({"code":1,"log":"<html>ok</html>"})",
         1,
         1,
         "<html>ok</html>"},
        {"GetJobLog",
         {std::string("12"), std::string(), false},
         "GET /api/v1/jobs/12/log?html=false",
         nullptr,
         R"({"code":1,"log":"ok"})",
         1,
         1,
         "ok"},
        {"CreateJob",
         {std::string("[Variables]\r\nNAME = X")},
         "POST /api/v1/jobs",
         json{{"definition", "[Variables]\r\nNAME = X"}},
         R"({"code":1,"id":"17"})",
         17,
         -1,
         ""},
        {"CreateJob",
         {std::string("")},
         "POST /api/v1/jobs",
         json{{"definition", ""}},
         R"({"code":1,"id":"0"})",
         0,
         -1,
         ""},
        // Ids and names go as one path segment each, whatever they hold.
        {"GetJobProperty",
         {std::string("../7"), std::string("A B/C"), std::string()},
         "GET /api/v1/jobs/%2E%2E%2F7/properties/A%20B%2FC",
         nullptr,
         R"({"code":1,"value":"v"})",
         1,
         2,
         "v",
         "GET /api/v1/jobs/../7/properties/A B/C"},
    };
    for (Case& c : cases) {
        // Clears the previous case's request, so that exactly one entry is left to look at.
        server.forget();
        // The fake looks answers up by decoded path without the query, so "GET
        // /api/v1/jobs/12/log?html=true" is cut to "GET /api/v1/jobs/12/log". The escaped case
        // needs its own key, because %2E%2E%2F7 reaches the lookup as ../7.
        server.answer(c.answerKey.empty() ? c.request.substr(0, c.request.find('?')) : c.answerKey, c.answer);
        EXPECT_EQ(call(rc, c.method, c.args), c.result) << c.method << ": " << lastError(rc);
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), 1u) << c.method;
        // Compares the target as sent, so this is where the percent-encoding is checked. An
        // unescaped slash in an id would turn one segment into two and address another resource.
        EXPECT_EQ(seen[0].method + " " + seen[0].target, c.request);
        if (!c.body.is_null()) {
            EXPECT_EQ(json::parse(seen[0].body), c.body) << c.method;
        }
        if (c.outSlot >= 0) {
            EXPECT_EQ(remote::asText(c.args[c.outSlot]), c.out) << c.method;
        }
        // An empty text after success also shows that nothing is left over from an earlier case.
        EXPECT_EQ(lastError(rc), "") << c.method;
    }
}

TEST_F(RemoteControlSession, AWaitedCommandMayTakeItsOwnTimeOutPlusTheMargin)
{
    // The answer takes longer than an ordinary call may (2 s) but within the command's 2 s plus 1 s margin.
    server.handle([](const httplib::Request&, httplib::Response& res) {
        // 2.3 s lies between the ordinary limit of 2 s and the 2 + 1 = 3 s this command is
        // allowed, so the call succeeds only if its own limit is applied.
        std::this_thread::sleep_for(2300ms);
        res.set_content(R"({"code":1,"exit_code":0,"output":""})", "application/json");
    });
    // The false makes the component wait for the command to finish, and the last value is the
    // command's time-out in seconds. With true the request would be an asynchronous one.
    EXPECT_EQ(call(rc, "RunShellCommand", {std::string("sleep 2"), std::string(), false, std::int32_t{2}}),
              protocol::kSuccess)
        << lastError(rc);
}

TEST_F(RemoteControlSession, EmptyJobIdIsRefusedBeforeSending)
{
    // An empty id would leave the path as /api/v1/jobs/ with no job in it, so it has to be caught
    // before the request is built.
    EXPECT_EQ(call(rc, "DeleteJob", {std::string()}), protocol::kInvalidArgument);
    EXPECT_EQ(lastError(rc), "No job id given");
    EXPECT_TRUE(server.seen().empty());
}

// ---- The job list --------------------------------------------------------------------------------------

TEST_F(RemoteControlSession, JobListAsksForTheColumnsAndBuildsTheRecords)
{
    // Prepared without the query, since the columns travel as a query parameter and are not part
    // of the lookup key.
    server.answer("GET /api/v1/jobs", R"({"code":1,"jobs":[
        {"id":"12","name":"Backup","values":["N","Nightly"]},
        {"id":"15","name":"Report","values":["Y","Nightly"]}]})");
    Args args{std::string(), false, std::string("DISABLED,FOLDER_NAME")};
    ASSERT_EQ(call(rc, "GetJobListEx", args), protocol::kSuccess) << lastError(rc);
    const std::string expected = "12\tBackup\tN\tNightly\r\n15\tReport\tY\tNightly\r\n";
    EXPECT_EQ(remote::asText(args[0]), expected);
    // Each record is 21 bytes: 2 + 6 + 1 + 7 for the fields, three tabs and two for the line
    // break. Two records make 42, with nothing added at the end.
    EXPECT_EQ(expected.size(), 42u);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The parameters are already decoded, so this holds whether or not the comma was escaped on
    // the way.
    EXPECT_EQ(seen[0].params.find("columns")->second, "DISABLED,FOLDER_NAME");
}

TEST_F(RemoteControlSession, JobListOfNoJobsIsEmptyText)
{
    server.answer("GET /api/v1/jobs", R"({"code":1,"jobs":[]})");
    // Starts with old text to show that an empty list replaces it. Having no jobs is a success and
    // not an error.
    Args args{std::string("stale"), false, std::string("DISABLED,FOLDER_NAME")};
    ASSERT_EQ(call(rc, "GetJobListEx", args), protocol::kSuccess);
    EXPECT_EQ(remote::asText(args[0]), "");
}

TEST_F(RemoteControlSession, JobListThatDoesNotMatchTheColumnsIsAnUnreadableAnswer)
{
    // Three columns asked for, two values given: the records would be cut short.
    server.answer("GET /api/v1/jobs", R"({"code":1,"jobs":[{"id":"1","name":"A","values":["N","F"]}]})");
    Args args{std::string(), false, std::string("DISABLED,FOLDER_NAME,NAME")};
    EXPECT_EQ(call(rc, "GetJobListEx", args), protocol::kTransportFailure);
    EXPECT_EQ(lastError(rc), "The server's answer could not be read");
    // No partial list is handed out: a caller splitting the text into three columns would misread
    // the short record.
    EXPECT_EQ(remote::asText(args[0]), "");
}

// The one-pass reader gives nothing for these layouts, so the component has to fall back to the
// full parse and take the result, or the exact error, from there.
TEST_F(RemoteControlSession, JobListAnswersOfAnotherLayoutAreReadTheFullWay)
{
    struct Case {
        const char* body;
        int status;
        std::int32_t code;
        const char* text; // the list, or LastError on failure
    };
    // Fields in another order are found by name, and of two equal names the last one counts, which
    // is why the list shows "Backup" and not "A".
    const Case cases[] = {
        {R"({"code":1,"jobs":[{"values":["N","Nightly"],"name":"Backup","id":"12"}]})", 200, protocol::kSuccess,
         "12\tBackup\tN\tNightly\r\n"},
        {R"({"code":1,"jobs":[{"id":"12","name":"A","name":"Backup","values":["N","F"]}]})", 200, protocol::kSuccess,
         "12\tBackup\tN\tF\r\n"},
        {R"({"code":-110,"error":"Not for you","jobs":[]})", 200, protocol::kAccessDenied, "Not for you"},
        {R"({"code":1,"bad":tru,"jobs":[]})", 200, protocol::kTransportFailure,
         "The server's answer could not be read"},
        {R"({"code":1,"jobs":[]})", 500, protocol::kTransportFailure, nullptr},
    };
    for (const Case& c : cases) {
        // The last case pairs a perfectly readable list with status 500, so the HTTP status must
        // be looked at and not only the code in the body.
        server.answer("GET /api/v1/jobs", c.body, c.status);
        Args args{std::string("stale"), false, std::string("DISABLED,FOLDER_NAME")};
        EXPECT_EQ(call(rc, "GetJobListEx", args), c.code) << c.body;
        if (c.code == protocol::kSuccess) {
            // Only a success fills the list; in the other branch the old text must be gone even
            // though the call failed.
            EXPECT_EQ(remote::asText(args[0]), c.text) << c.body;
            EXPECT_EQ(lastError(rc), "");
        } else {
            EXPECT_EQ(remote::asText(args[0]), "") << c.body;
            // A null text marks the case where only the status number within the message is
            // checked, not the whole wording.
            if (c.text)
                EXPECT_EQ(lastError(rc), c.text) << c.body;
            else
                EXPECT_NE(lastError(rc).find("HTTP status 500"), std::string::npos) << lastError(rc);
        }
    }
}

// ---- Failures ------------------------------------------------------------------------------------------

TEST(RemoteControlFailures, ConnectionFailuresNameTheServerAndTheCause)
{
    RemoteControl::Options options = quickOptions();
    // Keeps the silent case quick, and is the value that the expected message shows as "0.5 s".
    options.readTimeout = 500ms;
    test::RawListener closing(test::RawListener::Mode::CloseAfterRequest);
    test::RawListener silent(test::RawListener::Mode::NeverAnswer);
    // Nothing listens on this port, so the system refuses the connection at once and no time-out
    // is involved.
    const std::string refused = std::to_string(test::unusedPort());
    // The four causes are kept apart: refused, unknown host, closed early and silent. Only the
    // silent server gives kTimedOut. The unknown host message leaves out the port, and names under
    // .invalid are reserved so that they do not resolve.
    struct Case {
        std::string host, port;
        std::int32_t code;
        std::string text;
    } cases[] = {
        {"127.0.0.1", refused, protocol::kTransportFailure,
         "Cannot connect to 127.0.0.1:" + refused + ": connection refused"},
        {"no-such-host.invalid", "1096", protocol::kTransportFailure,
         "Cannot connect to no-such-host.invalid: unknown host"},
        {"127.0.0.1", std::to_string(closing.port()), protocol::kTransportFailure,
         "The connection to 127.0.0.1:" + std::to_string(closing.port()) + " was closed before the server answered"},
        {"127.0.0.1", std::to_string(silent.port()), protocol::kTimedOut,
         "No answer from 127.0.0.1:" + std::to_string(silent.port()) + " within 0.5 s"},
    };
    for (const Case& c : cases) {
        // A new component for each case, so that both the error text and the missing session
        // belong to this attempt alone.
        RemoteControl rc(options);
        EXPECT_EQ(call(rc, "OpenSession", openArgs(c.host, c.port)), c.code) << c.text;
        EXPECT_EQ(lastError(rc), c.text);
        // A failed opening leaves no session behind.
        EXPECT_EQ(call(rc, "CloseSession", {}), protocol::kNotConnected);
    }
}

TEST_F(RemoteControlSession, AnswersTheServerGivesAreTurnedIntoCodesAndTexts)
{
    // A readable JSON body decides the result whatever the status, so a 404 carrying -103 gives
    // kNoSuchJob. A failure without a text gets one built from its code. Without readable JSON, an
    // error status is named in the message, while a 200 is reported as an unreadable answer.
    struct Case {
        int status;
        std::string body;
        std::int32_t code;
        std::string text;
    } cases[] = {
        {404, R"({"code":-103,"error":"No job has the id 99"})", protocol::kNoSuchJob, "No job has the id 99"},
        {200, R"({"code":-106,"error":"The command exited with code 3"})", protocol::kCommandFailed,
         "The command exited with code 3"},
        {500, R"({"code":-114})", protocol::kInternalError, "The server refused the request (code -114)"},
        {200, "this is not JSON", protocol::kTransportFailure, "The server's answer could not be read"},
        {200, R"({"value":"x"})", protocol::kTransportFailure, "The server's answer could not be read"},
        {200, R"({"code":"1","value":"x"})", protocol::kTransportFailure, "The server's answer could not be read"},
        // A code that is neither 1 nor a failure would pass for success (or for a job id).
        {200, R"({"code":5,"value":"x"})", protocol::kTransportFailure, "The server's answer could not be read"},
        {200, R"({"code":1})", protocol::kTransportFailure, "The server's answer could not be read"},
        {502, "<html>Bad gateway</html>", protocol::kTransportFailure,
         "The server at 127.0.0.1:" + server.portText() + " answered with HTTP status 502"},
    };
    for (const Case& c : cases) {
        // The same key is used every time, so each case replaces the answer of the one before.
        server.answer("GET /api/v1/jobs/99/properties/NAME", c.body, c.status);
        Args args{std::string("99"), std::string("NAME"), std::string("stale")};
        EXPECT_EQ(call(rc, "GetJobProperty", args), c.code) << c.body;
        EXPECT_EQ(lastError(rc), c.text) << c.body;
        // The out argument is emptied after every one of these failures, so "stale" cannot be
        // taken for the property's value.
        EXPECT_EQ(remote::asText(args[2]), "") << c.body;
    }
}

// Refusals with an HTTP error status and the usual JSON body read like the same body in a 200 answer: the
// body's code and text, for every method, whatever the status.
TEST_F(RemoteControlSession, RefusalsWithAnErrorStatusReadLikeTheirJsonBody)
{
    struct Method {
        const char* name;
        Args args;
        std::string route; // "METHOD /path" the fake answers on
    } methods[] = {
        {"GetJobListEx", {std::string(), false, std::string("NAME")}, "GET /api/v1/jobs"},
        {"CreateJob", {std::string("[Variables]")}, "POST /api/v1/jobs"},
        {"GetJobProperty",
         {std::string("9"), std::string("NAME"), std::string()},
         "GET /api/v1/jobs/9/properties/NAME"},
        {"SetJobProperty",
         {std::string("9"), std::string("NAME"), std::string("x")},
         "PUT /api/v1/jobs/9/properties/NAME"},
        {"DeleteJob", {std::string("9")}, "DELETE /api/v1/jobs/9"},
        {"DisableJob", {std::string("9")}, "POST /api/v1/jobs/9/disable"},
        {"EnableJob", {std::string("9")}, "POST /api/v1/jobs/9/enable"},
        {"RunJob", {std::string("9"), true}, "POST /api/v1/jobs/9/run"},
        {"GetJobLog", {std::string("9"), std::string(), false}, "GET /api/v1/jobs/9/log"},
        {"RunShellCommand", {std::string("false"), std::string(), false, 0}, "POST /api/v1/commands"},
        {"RunScript", {std::string("x")}, "POST /api/v1/scripts"},
    };
    struct Answer {
        int status;
        std::int32_t code;
        std::string text;
    } answers[] = {
        {400, protocol::kBadRequest, "the body is no JSON object"},
        {403, protocol::kAccessDenied, "A viewer may not do this"},
        {404, protocol::kNoSuchJob, "No job has the id 9"},
        {409, protocol::kInvalidValue, "NAME may not be empty"},
        {422, protocol::kCommandFailed, "The command exited with code 1"},
        {429, protocol::kServerBusy, "Too many runs at once"},
        {500, protocol::kInternalError, "The store failed"},
        {503, protocol::kServerBusy, "Starting up"},
        {504, protocol::kTimedOut, "The command ran out of time"},
    };
    for (Method& m : methods) {
        for (const Answer& a : answers) {
            server.answer(m.route, json{{"code", a.code}, {"error", a.text}}.dump(), a.status);
            Args args = m.args;
            EXPECT_EQ(call(rc, m.name, args), a.code) << m.name << " " << a.status;
            EXPECT_EQ(lastError(rc), a.text) << m.name << " " << a.status;
        }
        // The session is still there: only a 401 ends it.
        server.answer(m.route, R"({"code":1,"value":"x","id":"3","log":"","jobs":[]})");
    }
    Args args{std::string("9"), std::string("NAME"), std::string()};
    server.answer("GET /api/v1/jobs/9/properties/NAME", R"({"code":1,"value":"x"})");
    EXPECT_EQ(call(rc, "GetJobProperty", args), protocol::kSuccess) << lastError(rc);
}

// The return value carries either an id or a failure code, so a bad id must become a negative
// number. 2147483648 is one more than a signed 32-bit result can hold, and -3 would look like a
// failure code of the server.
TEST_F(RemoteControlSession, CreateJobNeverPassesOffAFailureAsAJobId)
{
    for (const char* body :
         {R"({"code":1,"id":"abc"})", R"({"code":1,"id":"-3"})", R"({"code":1,"id":"2147483648"})", R"({"code":1})"}) {
        server.answer("POST /api/v1/jobs", body);
        EXPECT_LT(call(rc, "CreateJob", {std::string("[Variables]")}), 0) << body;
        EXPECT_THAT(lastError(rc), ::testing::HasSubstr("is not a whole number")) << body;
    }
    // The largest id that fits, given as a JSON number this time; ids are accepted both as text
    // and as numbers.
    server.answer("POST /api/v1/jobs", R"({"code":1,"id":2147483647})");
    EXPECT_EQ(call(rc, "CreateJob", {std::string("[Variables]")}), 2147483647);
}

TEST_F(RemoteControlSession, AnExpiredSessionEndsTheSession)
{
    server.answer("POST /api/v1/jobs/12/run", R"({"code":-101,"error":"The session has expired: log in again"})", 401);
    // Both calls return the same code, and the texts tell them apart: the first is the server's
    // own, the second comes from the component after it has dropped the session.
    EXPECT_EQ(call(rc, "RunJob", {std::string("12"), false}), protocol::kNotConnected);
    EXPECT_EQ(lastError(rc), "The session has expired: log in again");
    server.forget();
    EXPECT_EQ(call(rc, "RunJob", {std::string("12"), false}), protocol::kNotConnected);
    EXPECT_EQ(lastError(rc), "Not connected: open a session first");
    // Shows that the token was really forgotten; a component that kept it would have sent the
    // second request.
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(RemoteControlSession, LastErrorIsClearedByASuccessfulCall)
{
    server.answer("POST /api/v1/jobs/1/disable", R"({"code":-103,"error":"No job has the id 1"})", 404);
    EXPECT_EQ(call(rc, "DisableJob", {std::string("1")}), protocol::kNoSuchJob);
    EXPECT_EQ(lastError(rc), "No job has the id 1");
    // No answer was prepared for this path, so the fake gives its plain success and the earlier
    // text must disappear.
    EXPECT_EQ(call(rc, "EnableJob", {std::string("1")}), protocol::kSuccess);
    EXPECT_EQ(lastError(rc), "");
}

TEST(RemoteControlFailures, AnAnswerThatCameTooLateIsNeverTakenForTheNextCallsAnswer)
{
    FakeZarnexd server;
    RemoteControl::Options options = quickOptions();
    // Times in this test: the call gives up at 0.5 s, the server answers at 0.9 s, and the next
    // call starts at about 1.1 s. By then the late answer has been produced, so a connection that
    // was kept would deliver "late" to the wrong call.
    options.readTimeout = 500ms;
    RemoteControl rc(options);
    ASSERT_EQ(call(rc, "OpenSession", openArgs("127.0.0.1", server.portText())), protocol::kSuccess);
    // The job id in the path tells the slow request from the quick one, so the two answers cannot
    // be confused.
    server.handle([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/api/v1/jobs/1/properties/NAME") {
            std::this_thread::sleep_for(900ms);
            res.set_content(R"({"code":1,"value":"late"})", "application/json");
        } else {
            res.set_content(R"({"code":1,"value":"fresh"})", "application/json");
        }
    });
    Args slow{std::string("1"), std::string("NAME"), std::string()};
    EXPECT_EQ(call(rc, "GetJobProperty", slow), protocol::kTimedOut);
    EXPECT_EQ(lastError(rc), "No answer from 127.0.0.1:" + server.portText() + " within 0.5 s");
    // Long enough for the late answer to be written; a shorter pause would start the next call
    // before the case under test exists.
    std::this_thread::sleep_for(600ms);
    Args next{std::string("2"), std::string("NAME"), std::string()};
    EXPECT_EQ(call(rc, "GetJobProperty", next), protocol::kSuccess) << lastError(rc);
    // Getting "fresh" requires that the component does not reuse the connection on which it timed
    // out.
    EXPECT_EQ(remote::asText(next[2]), "fresh");
}

// ---- Raised failures -----------------------------------------------------------------------------------

TEST(RemoteControlRaised, UnknownMembersWrongCountsAndWrongKinds)
{
    // No session is opened, so the name, the count and the kinds of the arguments must be checked
    // before the session is. Otherwise these calls would return kNotConnected and raise nothing.
    RemoteControl rc(quickOptions());
    // Takes the arguments by value, so that invoke has a variable to write to. A result of 0 means
    // that nothing was raised.
    auto raisedCode = [&](std::string_view method, Args args) {
        try {
            rc.invoke(method, args);
        } catch (const remote::Raised& e) {
            return e.code();
        }
        return std::int32_t{0};
    };
    // Only the name with Ex exists, and the next case shows that the first letter's case matters
    // too.
    EXPECT_EQ(raisedCode("GetJobList", {}), remote::kMemberNotFound);
    EXPECT_EQ(raisedCode("openSession", openArgs("h", "1")), remote::kMemberNotFound);
    EXPECT_EQ(raisedCode("DeleteJob", {}), remote::kBadParamCount);
    EXPECT_EQ(raisedCode("CloseSession", {std::string("x")}), remote::kBadParamCount);
    EXPECT_EQ(raisedCode("OpenSession", {std::string("u"), std::string("p")}), remote::kBadParamCount);
    // Kinds are not converted: a number is not taken as a job id, nor the text "30" as a time-out
    // further down.
    EXPECT_EQ(raisedCode("DeleteJob", {std::int32_t{12}}), remote::kTypeMismatch);
    EXPECT_EQ(raisedCode("RunJob", {std::string("12"), std::string("no")}), remote::kTypeMismatch);
    EXPECT_EQ(raisedCode("RunShellCommand", {std::string("ls"), std::string(), true, std::string("30")}),
              remote::kTypeMismatch);
    EXPECT_EQ(raisedCode("GetJobListEx", {std::int32_t{0}, false, std::string("DISABLED")}), remote::kTypeMismatch);
    // An unknown property raises as well, so a misspelled name cannot pass for an empty value.
    EXPECT_THROW(rc.property("LastErrors"), remote::Raised);
    try {
        rc.property("Version");
    } catch (const remote::Raised& e) {
        EXPECT_EQ(e.code(), remote::kMemberNotFound);
    }
}

// ---- Registration --------------------------------------------------------------------------------------

TEST(RemoteControlRegistration, TheComponentIsCreatedByItsProgId)
{
    // Clears any earlier registration, so that the missing object on the next line shows that
    // creation depends on registerComponent().
    remote::unregisterProgId("Zarnex Remote Control");
    EXPECT_EQ(remote::create("Zarnex Remote Control").object, nullptr);
    component::registerComponent();
    auto created = remote::create("Zarnex Remote Control");
    ASSERT_NE(created.object, nullptr) << created.error;
    // Confirms that the registered name leads to this class and not to some other object.
    EXPECT_NE(dynamic_cast<RemoteControl*>(created.object.get()), nullptr);

    remote::Object object(std::move(created.object));
    Args none;
    // The wrapper returns codes where the component itself raises: the unknown method below comes
    // back as kMemberNotFound, with no exception to catch.
    EXPECT_EQ(object.call("CloseSession", none), protocol::kNotConnected);
    EXPECT_EQ(object.lastError(), "Not connected: open a session first");
    EXPECT_EQ(object.call("NoSuchMethod", none), remote::kMemberNotFound);
}

} // namespace
