/*
 * Sends requests to the API of a complete server built over a temporary folder and checks the
 * status, the protocol code and the JSON that come back. Most tests go through the fixture's
 * call(), which hands the request to Api::handle() in the same process and checks the common form
 * of the answer on the way. Two tests put an HttpServer in front and talk to it over loopback,
 * plain and with TLS. Others change the store, the users or the log directly and then check that
 * the API's answers follow.
 */
#include "server/api/Api.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "ServerConfig.h"
#include "protocol/Protocol.h"
#include "server/Server.h"
#include "server/core/Log.h"
#include "server/core/Properties.h"
#include "server/http/HttpServer.h"
#include "server/run/JobRules.h"

using namespace zarnexd;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
// The order of the members matters: the server's configuration is built from `dir`, and the
// references are bound to parts of `server`. Members are destroyed in reverse, so the server is
// gone before the folder it works in.
struct ApiTest : ::testing::Test {
    test::TempDir dir;
    Server server{test::serverConfig(dir)};
    Users& users = server.users();
    Sessions& sessions = server.sessions();
    Api& api = server.api();
    std::string op, viewer;

    // Both sessions are opened directly and not through the login call, so each login request a
    // test sees is one it sent itself. The passwords are there for the tests that do log in.
    void SetUp() override
    {
        ASSERT_TRUE(users.add("ann", Role::Operator, "ann-pw").ok());
        ASSERT_TRUE(users.add("vic", Role::Viewer, "vic-pw").ok());
        op = "Bearer " + *sessions.open("ann", Role::Operator);
        viewer = "Bearer " + *sessions.open("vic", Role::Viewer);
    }

    // An absent code reads as 0 and an absent error as the empty string, so a test can compare
    // them without looking first. That the code is really there is checked in call().
    struct Answer {
        int status;
        json body;
        std::int32_t code() const { return body.value("code", 0); }
        std::string error() const { return body.value("error", ""); }
    };
    Answer call(const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& auth = "op")
    {
        std::string a = auth == "op" ? op : auth == "viewer" ? viewer : auth;
        HttpResponse r = api.handle({method, target, body, a, "127.0.0.1"});
        // Parsing without exceptions turns a malformed body into a discarded value, which the next
        // check reports together with the body's text.
        json j = json::parse(r.body, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.body;
        EXPECT_TRUE(j.contains("code")) << r.body;
        // A refusal must also say why. As this is checked here, it holds for each request sent
        // through call(), not just for the tests about errors.
        if (j.value("code", 0) != protocol::kSuccess) {
            EXPECT_TRUE(j.contains("error")) << r.body;
        }
        return {r.status, j};
    }
    // dump() escapes the line ends and quotes of the definition, so tests can write it as plain
    // text. The check is an EXPECT because googletest's ASSERT macros cannot be used in a function
    // that returns a value; after a refusal the id is normally the empty string.
    std::string create(const std::string& definition)
    {
        auto a = call("POST", "/api/v1/jobs", json{{"definition", definition}}.dump());
        EXPECT_EQ(a.code(), protocol::kSuccess) << a.error();
        return a.body.value("id", "");
    }
};
} // namespace

TEST_F(ApiTest, LoginAndLogout)
{
    // The last argument is empty so that the login is sent without a session, as a client's first
    // request is.
    auto bad = call("POST", "/api/v1/sessions", json{{"user", "ann"}, {"password", "nope"}}.dump(), "");
    EXPECT_EQ(bad.code(), protocol::kLoginRefused);
    auto good = call("POST", "/api/v1/sessions", json{{"user", "ann"}, {"password", "ann-pw"}}.dump(), "");
    ASSERT_EQ(good.code(), protocol::kSuccess) << good.error();
    EXPECT_EQ(good.body["role"], "operator");
    std::string tok = "Bearer " + good.body["token"].get<std::string>();
    // The token has to work before the logout, otherwise its refusal afterwards would prove
    // nothing about the logout.
    EXPECT_EQ(call("GET", "/api/v1/jobs", "", tok).code(), protocol::kSuccess);
    EXPECT_EQ(call("DELETE", "/api/v1/sessions/current", "", tok).code(), protocol::kSuccess);
    auto after = call("GET", "/api/v1/jobs", "", tok);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.code(), protocol::kNotConnected);
    // No credentials and a scheme other than Bearer both get the 401 that an ended session gets,
    // while the health call answers without any.
    EXPECT_EQ(call("GET", "/api/v1/jobs", "", "").status, 401);
    EXPECT_EQ(call("GET", "/api/v1/jobs", "", "Basic abc").status, 401);
    EXPECT_EQ(call("GET", "/api/v1/health", "", "").code(), protocol::kSuccess);
}

TEST_F(ApiTest, FailedLoginsAreThrottled)
{
    // These answers are not looked at here; they only use up the failures that are allowed before
    // the throttle acts.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        call("POST", "/api/v1/sessions", json{{"user", "ann"}, {"password", "wrong"}}.dump(), "");
    // This attempt has the right password and is still refused, so being locked out outranks being
    // right. The text is checked as well as the code because a wrong password is refused with the
    // same code.
    auto locked = call("POST", "/api/v1/sessions", json{{"user", "ann"}, {"password", "ann-pw"}}.dump(), "");
    EXPECT_EQ(locked.code(), protocol::kLoginRefused);
    EXPECT_NE(locked.error().find("too many failed logins"), std::string::npos) << locked.error();
}

TEST_F(ApiTest, LoginsSentAtOnceAreCountedBeforeTheyAreChecked)
{
    std::atomic<int> checked{0}, refused{0};
    std::vector<std::thread> tries;
    // If a failure were counted only after its password had been checked, several of the 64
    // threads could get past the throttle before the count rose, and more than kFreeFailures
    // passwords would be tried. The test wants that number exactly, with the rest refused
    // unchecked.
    for (int i = 0; i < 64; ++i)
        tries.emplace_back([&] {
            auto a = call("POST", "/api/v1/sessions", json{{"user", "ann"}, {"password", "wrong"}}.dump(), "");
            // The conditional picks which of the two atomic counters goes up, by the text of the
            // refusal; the code is no help, being the same for both.
            ++(a.error().find("wrong user name or password") != std::string::npos ? checked : refused);
        });
    for (auto& t : tries)
        t.join();
    EXPECT_EQ(checked, LoginThrottle::kFreeFailures);
    EXPECT_EQ(refused, 64 - LoginThrottle::kFreeFailures);
}

// The list answer is written as text while the rows are read; it must be the very bytes the JSON document of
// the same jobs dumps to, whatever the values hold: escapes, UTF-8, bytes that are not UTF-8, masked passwords.
TEST_F(ApiTest, ListAnswerIsTheJsonDocumentByteForByte)
{
    // The columns cover free text, a masked value, the value the list is sorted by, and
    // LAST_RUN_STATUS, which is empty as none of these jobs has run.
    const std::vector<std::string> columns = {"DESCRIPTION", "MSG_PASSWORD", "FOLDER_NAME", "LAST_RUN_STATUS"};
    struct Job {
        std::string name, description, password, folder;
    };
    // The texts hold quotes and a backslash, control characters, valid UTF-8 of two, three and
    // four bytes, a lone 0xff, sequences cut off in the middle or at the end, and an encoded
    // surrogate. Folders B, A, A and none are listed as none, A, A, B, so the nameless job comes
    // first and the two in A keep the order of their creation.
    const std::vector<Job> jobs = {
        {"plain", "", "", "B"},
        {"q\"uo\\te", "tab\tnew\nline\x01\x1f\x7f", "secret", "A"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "bad \xff byte, cut \xc3", "", "A"},
        {"", "\xe2\x82 two cut \xed\xa0\x80 surrogate", "", ""},
    };
    std::vector<std::pair<JobId, Job>> made;
    for (const auto& j : jobs)
        made.emplace_back(server.store().createJob({{"NAME", j.name},
                                                    {"DESCRIPTION", j.description},
                                                    {"MSG_PASSWORD", j.password},
                                                    {"FOLDER_NAME", j.folder}}),
                          j);
    // The store's order: folder, then id.
    std::stable_sort(made.begin(), made.end(), [](auto& a, auto& b) { return a.second.folder < b.second.folder; });
    // The expected rows are built from the test's own input and not from the store, so an error in
    // reading the store would show too. A password that is set appears as eight asterisks and an
    // empty one stays empty.
    json list = json::array();
    for (const auto& [id, j] : made)
        list.push_back(json{{"id", std::to_string(id)},
                            {"name", j.name},
                            {"values", {j.description, j.password.empty() ? "" : "********", j.folder, ""}}});
    json doc{{"code", protocol::kSuccess}, {"jobs", list}};
    // The replace handler puts U+FFFD where bytes are not UTF-8; with the library's default
    // handling dump() would throw on them. No indent and no ASCII escaping give the compact form
    // that the answer must match.
    std::string expected = doc.dump(-1, ' ', false, json::error_handler_t::replace);

    std::string target = "/api/v1/jobs?columns=";
    // The loop variable is a reference into `columns`, so its address tells the last element,
    // which gets no comma after it.
    for (const auto& c : columns)
        target += c + (&c == &columns.back() ? "" : ",");
    // handle() is called directly because the raw body is compared here, and call() returns only
    // the parsed document.
    HttpResponse r = api.handle({"GET", target, "", op, "127.0.0.1"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
    // An empty column list is not an error: the rows come back with id and name, and with an empty
    // array of values.
    HttpResponse none = api.handle({"GET", "/api/v1/jobs?columns=", "", op, "127.0.0.1"});
    EXPECT_EQ(json::parse(none.body)["jobs"][0],
              (json{{"id", std::to_string(made[0].first)}, {"name", made[0].second.name}, {"values", json::array()}}));
}

// The list answer is kept between writes: after every kind of write that changes a listed value, the next
// list shows it, and it is what the store itself reads then.
TEST_F(ApiTest, AListAfterAnyWriteShowsThatWrite)
{
    // `columns` and `target` have to name the same columns in the same order, as the values of a
    // row are compared by position.
    Store& store = server.store();
    const std::vector<std::string> columns{"DISABLED", "FOLDER_NAME", "LAST_RUN_STATUS", "LAST_RUN_TIME"};
    const std::string target = "/api/v1/jobs?columns=DISABLED,FOLDER_NAME,LAST_RUN_STATUS,LAST_RUN_TIME";
    // Builds the document from a fresh read of the store, in the form the API gives, for
    // comparison with what the API answered.
    auto fromStore = [&] {
        json list = json::array();
        for (const auto& j : store.list(columns))
            list.push_back(json{{"id", std::to_string(j.id)}, {"name", j.name}, {"values", j.values}});
        return json{{"code", protocol::kSuccess}, {"jobs", list}};
    };
    JobId job = store.createJob({{"NAME", "a"}, {"FOLDER_NAME", "F"}});
    JobId other = 0;
    std::int64_t run = 0;
    // The writes run in this order and lean on each other: "run end" finishes the run that "run
    // start" put in `run`, "firing" leaves one run going for "interrupted" to find, and "delete"
    // removes the job that "create" made. Moving or dropping one can break those after it.
    const struct {
        const char* write;
        std::function<void()> make;
    } writes[] = {
        {"create",
         [&] {
             other = store.createJob({{"NAME", "b"}});
         }},
        {"create many",
         [&] {
             store.createJobs({{{"NAME", "c"}}, {{"NAME", "d"}}});
         }},
        {"property",
         [&] {
             ASSERT_TRUE(store.updateJob(job, {{"FOLDER_NAME", "G"}}, {}).ok());
         }},
        {"disable",
         [&] {
             ASSERT_TRUE(store.updateJob(job, {{"DISABLED", "Y"}}, {}).ok());
         }},
        {"run start", [&] { run = store.startRun(job, 1'000'000, RunTrigger::Manual); }},
        {"run end", [&] { store.finishRun(run, 2'000'000, 0, RunStatus::Succeeded, "", 0); }},
        {"firing", [&] { ASSERT_TRUE(store.claimFiring(job, 3'000'000, 3'000'000, RunTrigger::Schedule, true)); }},
        {"interrupted", [&] { EXPECT_EQ(store.markRunningInterrupted(4'000'000), 1); }},
        {"delete", [&] { ASSERT_TRUE(store.deleteJob(other)); }},
    };
    // The first list is asked for before any of the writes, so that there is already an answer
    // that could wrongly be given again.
    auto before = call("GET", target).body;
    for (const auto& w : writes) {
        w.make();
        auto after = call("GET", target).body;
        // Both comparisons are needed: the first shows that the write reached the list at all, the
        // second that the list is right. A write added to the table must therefore change one of
        // the four columns, a name, or which jobs there are.
        EXPECT_NE(after, before) << w.write;
        EXPECT_EQ(after, fromStore()) << w.write;
        before = after;
    }

    // Live output and the other writes that change no listed value keep the answer; the list stays right.
    const auto version = store.listVersion();
    ASSERT_TRUE(version);
    // Starting a run changes LAST_RUN_STATUS, so the version must move here. It is read again
    // straight after, so that the four writes that follow are measured from this point.
    run = store.startRun(job, 5'000'000, RunTrigger::Manual);
    const auto running = store.listVersion();
    // Output, the engine's id, a command run that belongs to no job and the last scheduled time
    // are not among the listed columns. If they moved the version, a run that prints a lot would
    // cost a new list time and again.
    store.appendRunOutput(run, "more output", 1 << 20);
    store.setRunEngine(run, "slurm", "7");
    store.startCommandRun("true", 6'000'000);
    store.setLastScheduled(job, 7'000'000);
    EXPECT_NE(running, version);
    EXPECT_EQ(store.listVersion(), running);
    EXPECT_EQ(call("GET", target).body, fromStore());
}

// Only reads that need memory and one store read, under a login session, are answered on the io thread: a
// write, a list, a waiting or streaming call or an API token (which records its use) goes to a worker.
TEST_F(ApiTest, OnlyQuickReadsAreAnsweredAtOnce)
{
    // Nobody was given this token; the case needs only a credential with the token prefix.
    const std::string apiToken = "Bearer " + std::string(Tokens::kPrefix) + "abc";
    // Neither a job 7 nor a run 3 exists in this store, and the quick reads are still expected to
    // be picked as such: what is asked here is where a request would be handled, not how it would
    // be answered. The last case has one path segment too many for a property read and so is not
    // taken for one.
    const struct {
        const char* method;
        const char* target;
        std::string auth;
        bool atOnce;
    } cases[] = {
        {"GET", "/api/v1/health", "", true},
        {"GET", "/api/v1/jobs/7", op, true},
        {"GET", "/api/v1/jobs/7/properties/NAME", op, true},
        {"GET", "/api/v1/runs/3", viewer, true},
        {"GET", "/api/v1/jobs/7/properties/NAME", apiToken, false},
        {"GET", "/api/v1/jobs/7/properties/NAME", "Basic abc", false},
        {"PUT", "/api/v1/jobs/7/properties/NAME", op, false},
        {"POST", "/api/v1/jobs/7/run", op, false},
        {"GET", "/api/v1/jobs", op, false},
        {"GET", "/api/v1/jobs/7/log", op, false},
        {"GET", "/api/v1/runs/3/output", op, false},
        {"GET", "/metrics", "", false},
        {"GET", "/api/v1/jobs/7/properties/NAME/more", op, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api.answersAtOnce({c.method, c.target, "", c.auth, "127.0.0.1"}), c.atOnce)
            << c.method << " " << c.target << " " << c.auth;
}

TEST_F(ApiTest, CreateReadSetAndList)
{
    // The definition has a section line, CRLF line ends, and an equals sign both with and without
    // blanks around it. The semicolon, the $(id) and the quotes belong to the name and must come
    // back unchanged.
    std::string id = create("[Variables]\r\nNAME = Backup ; $(id) \"q\"\r\nFOLDER_NAME = Nightly\r\nCOMMAND=tar c .");
    // This job has no NAME, so it gets "New job".
    std::string second = create("FOLDER_NAME = Alpha");
    auto name = call("GET", "/api/v1/jobs/" + second + "/properties/NAME");
    EXPECT_EQ(name.body["value"], "New job");
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/NAME").body["value"], "Backup ; $(id) \"q\"");
    // DISABLED has three readings: empty while it was never set, "Y" after a disable and "N" after
    // an enable. Enabling does not bring back the empty value.
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/DISABLED").body["value"], "");

    // A line break cannot stand inside a one-line definition entry, but a single property set
    // through JSON keeps it.
    auto set = call("PUT", "/api/v1/jobs/" + id + "/properties/DESCRIPTION", json{{"value", "two\nlines"}}.dump());
    EXPECT_EQ(set.code(), protocol::kSuccess);
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/DESCRIPTION").body["value"], "two\nlines");
    EXPECT_EQ(call("POST", "/api/v1/jobs/" + id + "/disable", "{}").code(), protocol::kSuccess);
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/DISABLED").body["value"], "Y");
    EXPECT_EQ(call("POST", "/api/v1/jobs/" + id + "/enable").code(), protocol::kSuccess);
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/DISABLED").body["value"], "N");

    // The second job comes first because the list goes by folder, and Alpha sorts before Nightly.
    // Its DISABLED is still empty, while the first job shows the "N" that enabling left behind.
    auto list = call("GET", "/api/v1/jobs?columns=DISABLED,FOLDER_NAME");
    ASSERT_EQ(list.code(), protocol::kSuccess);
    ASSERT_EQ(list.body["jobs"].size(), 2u);
    EXPECT_EQ(list.body["jobs"][0], (json{{"id", second}, {"name", "New job"}, {"values", {"", "Alpha"}}}));
    EXPECT_EQ(list.body["jobs"][1]["values"], (json{"N", "Nightly"}));

    auto whole = call("GET", "/api/v1/jobs/" + id);
    EXPECT_EQ(whole.body["properties"]["COMMAND"], "tar c .");
    // Deleting is not repeatable without notice: the second request for the same id is told that
    // there is no such job.
    EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + id).code(), protocol::kSuccess);
    EXPECT_EQ(call("DELETE", "/api/v1/jobs/" + id).code(), protocol::kNoSuchJob);
}

// Each refusal answers an HTTP status of its kind (4xx), with the protocol's code and a text in the body.
TEST_F(ApiTest, RefusalsNameWhatIsWrong)
{
    // The job is real, so where its id is in the path the refusal comes from the property, the
    // value or the parameter and not from a missing job.
    std::string id = create("NAME = x");
    struct Case {
        std::string method, target, body;
        int status;
        std::int32_t code;
        std::string inError;
    } cases[] = {
        {"POST", "/api/v1/jobs", R"({"definition":"NAME = a\nFOO = b"})", 422, protocol::kInvalidDefinition,
         "line 2: unknown property \"FOO\""},
        {"POST", "/api/v1/jobs", R"({"definition":"TIMEOUT = soon"})", 422, protocol::kInvalidDefinition,
         "line 1: TIMEOUT"},
        {"POST", "/api/v1/jobs", R"({"definition": 5})", 400, protocol::kBadRequest, "\"definition\""},
        {"POST", "/api/v1/jobs", "{not json", 400, protocol::kBadRequest, "not valid JSON"},
        {"POST", "/api/v1/jobs", "[1]", 400, protocol::kBadRequest, "JSON object"},
        {"GET", "/api/v1/jobs/" + id + "/properties/name", "", 404, protocol::kUnknownProperty, "\"name\""},
        {"GET", "/api/v1/jobs/" + id + "/properties/%5Btype%20name%20or%20select%20it%20from%20the%20list%5D", "", 404,
         protocol::kUnknownProperty, "\"[type name or select it from the list]\""},
        {"PUT", "/api/v1/jobs/" + id + "/properties/LAST_RUN_STATUS", R"({"value":"x"})", 422, protocol::kInvalidValue,
         "read-only"},
        {"PUT", "/api/v1/jobs/" + id + "/properties/TIMEOUT", R"({"value":"-1"})", 422, protocol::kInvalidValue,
         "TIMEOUT"},
        {"PUT", "/api/v1/jobs/" + id + "/properties/NAME", R"({"value":1})", 400, protocol::kBadRequest, "\"value\""},
        {"GET", "/api/v1/jobs/999/properties/NAME", "", 404, protocol::kNoSuchJob, "999"},
        {"GET", "/api/v1/jobs/abc/log", "", 404, protocol::kNoSuchJob, "\"abc\""},
        {"GET", "/api/v1/jobs/-1", "", 404, protocol::kNoSuchJob, "\"-1\""},
        {"GET", "/api/v1/jobs?columns=DISABLED,BOGUS", "", 404, protocol::kUnknownProperty, "\"BOGUS\""},
        {"GET", "/api/v1/jobs/" + id + "/log?html=maybe", "", 400, protocol::kBadRequest, "html"},
        {"GET", "/api/v1/jobs/%zz", "", 400, protocol::kBadRequest, "percent"},
        {"GET", "/api/v2/jobs", "", 404, protocol::kBadRequest, "unknown path"},
        {"GET", "/api/v1/jobs/1/2/3/4/5", "", 404, protocol::kBadRequest, "unknown path"},
        {"PATCH", "/api/v1/jobs", "", 405, protocol::kBadRequest, "not allowed"},
        {"POST", "/api/v1/commands", R"({"command":"true","timeout":"5"})", 400, protocol::kBadRequest, "\"timeout\""},
        {"POST", "/api/v1/commands", R"({"start_dir":"/"})", 400, protocol::kBadRequest, "\"command\""},
        {"POST", "/api/v1/jobs/" + id + "/run", R"({"wait":"yes"})", 400, protocol::kBadRequest, "\"wait\""},
        {"POST", "/api/v1/sessions", R"({"user":"ann","password":"no"})", 401, protocol::kLoginRefused, "wrong"},
        {"GET", "/api/v1/runs/999", "", 404, protocol::kNoSuchRun, "999"},
    };
    for (const auto& c : cases) {
        auto a = call(c.method, c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(a.code(), c.code) << c.method << " " << c.target << ": " << a.error();
        EXPECT_NE(a.error().find(c.inError), std::string::npos) << c.target << ": " << a.error();
    }
}

TEST_F(ApiTest, ViewerMayOnlyRead)
{
    // The job is made with the operator's session, since the viewer whose rights are tested could
    // not create it.
    std::string id = create("NAME = x\nCOMMAND = true");
    for (auto [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/jobs?columns=DISABLED"},
                                                          {"GET", "/api/v1/jobs/" + id},
                                                          {"GET", "/api/v1/jobs/" + id + "/properties/NAME"},
                                                          {"GET", "/api/v1/jobs/" + id + "/log"}}) {
        EXPECT_EQ(call(method, target, "", "viewer").code(), protocol::kSuccess) << target;
    }
    // Each call that changes or runs something has to be refused with 403 and kAccessDenied. A new
    // route of that kind belongs in this list.
    for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/api/v1/jobs", R"({"definition":""})"},
             {"PUT", "/api/v1/jobs/" + id + "/properties/NAME", R"({"value":"y"})"},
             {"DELETE", "/api/v1/jobs/" + id, ""},
             {"POST", "/api/v1/jobs/" + id + "/disable", ""},
             {"POST", "/api/v1/jobs/" + id + "/enable", ""},
             {"POST", "/api/v1/jobs/" + id + "/run", ""},
             {"POST", "/api/v1/commands", R"({"command":"touch /tmp/x"})"},
             {"POST", "/api/v1/scripts", R"({"script":"x"})"}}) {
        auto a = call(method, target, body, "viewer");
        EXPECT_EQ(a.status, 403) << target;
        EXPECT_EQ(a.code(), protocol::kAccessDenied) << target;
    }
    // The status alone would not show that nothing was done: the job is still there after the
    // refused DELETE, and it is still named "x" after the refused PUT.
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/NAME").body["value"], "x");
}

TEST_F(ApiTest, PasswordsAreWriteOnlyForEveryRole)
{
    // One password is set and the other is given as empty. The mask replaces only a value that
    // exists, so a client can tell that a password is set without learning it.
    std::string id = create("NAME = x\nMSG_PASSWORD = hunter2\nJOB_PASSWORD =");
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/MSG_PASSWORD").body["value"], "********");
    EXPECT_EQ(call("PUT", "/api/v1/jobs/" + id + "/properties/MSG_PASSWORD", R"({"value":"s3cret"})").code(),
              protocol::kSuccess);
    // The operator who has just set the password gets the mask as well.
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/MSG_PASSWORD").body["value"], "********");
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/MSG_PASSWORD", "", "viewer").body["value"], "********");
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/JOB_PASSWORD", "", "viewer").body["value"], "");
    // A job's values can be read one at a time, all together or as list columns, and the mask has
    // to hold on each of these ways.
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id, "", "viewer").body["properties"]["MSG_PASSWORD"], "********");
    EXPECT_EQ(call("GET", "/api/v1/jobs?columns=MSG_PASSWORD", "", "viewer").body["jobs"][0]["values"][0], "********");
}

TEST_F(ApiTest, RunAndLog)
{
    // Both the name and the output contain markup, so that a place in the HTML log that fails to
    // escape either of them shows up below.
    std::string id = create("NAME = <Echo>\nCOMMAND = echo '<b>hi</b>'");
    // With wait set, the answer comes after the run has ended and carries its output unescaped;
    // only the HTML page escapes it.
    auto run = call("POST", "/api/v1/jobs/" + id + "/run", R"({"wait":true})");
    EXPECT_EQ(run.code(), protocol::kSuccess) << run.error();
    EXPECT_EQ(run.body["output"], "<b>hi</b>\n");
    EXPECT_EQ(call("POST", "/api/v1/jobs/" + id + "/run", R"({"wait":false})").code(), protocol::kSuccess);
    // The second run was started without waiting, so the pause gives it time to end before the log
    // and the last status are read.
    std::this_thread::sleep_for(300ms);
    auto log = call("GET", "/api/v1/jobs/" + id + "/log?html=true");
    std::string page = log.body["log"];
    EXPECT_NE(page.find("&lt;b&gt;hi&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(page.find("&lt;Echo&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(call("GET", "/api/v1/jobs/" + id + "/properties/LAST_RUN_STATUS").body["value"], "succeeded");

    // In the raw string the JSON text has two backslashes, which decode to one, and printf then
    // reads \377 and \376 as octal: the bytes 0xff and 0xfe, which are not UTF-8. The command ends
    // with 5, which gives kCommandFailed and is passed on as exit_code.
    auto cmd = call("POST", "/api/v1/commands", R"({"command":"printf '\\377\\376 bytes'; exit 5","timeout":5})");
    EXPECT_EQ(cmd.code(), protocol::kCommandFailed); // binary output still gives valid JSON
    EXPECT_EQ(cmd.body["exit_code"], 5);
    auto script = call("POST", "/api/v1/scripts", json{{"script", "LogWrite( \"hello\" )"}}.dump());
    EXPECT_EQ(script.code(), protocol::kSuccess) << script.error();
    EXPECT_NE(script.body["output"].get<std::string>().find("hello"), std::string::npos);
    // The call is never closed, so the script cannot run; the error has to say on which of its
    // lines the trouble is.
    auto broken = call("POST", "/api/v1/scripts", json{{"script", "LogWrite( "}}.dump());
    EXPECT_EQ(broken.code(), protocol::kCommandFailed);
    EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
    // The same kind of script, now kept in a job: JOB_TYPE S makes a run execute SCRIPT instead of
    // COMMAND.
    std::string sid = create("NAME = s\nJOB_TYPE = S\nSCRIPT = LogWrite( \"from a job\" )");
    auto srun = call("POST", "/api/v1/jobs/" + sid + "/run", R"({"wait":true})");
    EXPECT_EQ(srun.code(), protocol::kSuccess) << srun.error();
    EXPECT_NE(srun.body["output"].get<std::string>().find("from a job"), std::string::npos);
}

TEST_F(ApiTest, OverLoopbackWithStatusCodesAndBodyLimit)
{
    ServerOptions opt;
    // Port 0 lets the system choose a free one, so test runs do not collide. The number is known
    // only after bind(), which is why the client is made later, from http.port().
    opt.port = 0;
    opt.maxBody = 1 << 20;
    HttpServer http(api, opt);
    ASSERT_TRUE(http.bind().ok());
    // run() serves until stop() is called, so it needs a thread of its own while the client works
    // in this one.
    std::thread t([&] { http.run(); });
    httplib::Client cli("127.0.0.1", http.port());
    cli.set_tcp_nodelay(true);
    auto login = cli.Post("/api/v1/sessions", json{{"user", "vic"}, {"password", "vic-pw"}}.dump(), "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    httplib::Headers h{{"Authorization", "Bearer " + json::parse(login->body)["token"].get<std::string>()}};
    auto list = cli.Get("/api/v1/jobs?columns=DISABLED,FOLDER_NAME", h);
    ASSERT_TRUE(list);
    EXPECT_EQ(json::parse(list->body)["code"], protocol::kSuccess);
    auto forbidden = cli.Post("/api/v1/commands", h, R"({"command":"true"})", "application/json");
    ASSERT_TRUE(forbidden);
    EXPECT_EQ(forbidden->status, 403);
    // The body has 2 MiB against a limit of 1 MiB. It is not JSON either, but the size decides,
    // with 413, and the refusal still carries a JSON body with a code.
    auto big = cli.Post("/api/v1/jobs", h, std::string(2 << 20, 'x'), "application/json");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(json::parse(big->body)["code"], protocol::kBadRequest);
    // Without credentials an unknown path gets 404, while a known one, asked for just below, gets
    // 401.
    auto missing = cli.Get("/nothing/here");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(json::parse(missing->body).contains("error"));
    auto noAuth = cli.Get("/api/v1/jobs");
    ASSERT_TRUE(noAuth);
    EXPECT_EQ(noAuth->status, 401);
    // stop() has to come before join(), which would otherwise wait for a run() that does not end.
    // The join in turn has to happen before `http` and the thread object go out of scope.
    http.stop();
    t.join();
}

TEST_F(ApiTest, ServesOverTls)
{
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    // The certificate is made on the spot, signed by its own key and valid for one day, so no key
    // has to be kept with the tests.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                      " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "no openssl command to make a test certificate";
    ServerOptions opt;
    opt.port = 0;
    opt.tlsCert = cert;
    opt.tlsKey = key;
    HttpServer http(api, opt);
    ASSERT_TRUE(http.bind().ok());
    std::thread t([&] { http.run(); });
    httplib::SSLClient cli("127.0.0.1", http.port());
    // As the certificate is self-signed, the client is given that same file as the authority to
    // trust. Verification is switched on, so a server that presented another certificate would
    // fail the request.
    cli.set_ca_cert_path(cert.c_str());
    cli.enable_server_certificate_verification(true);
    auto health = cli.Get("/api/v1/health");
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(json::parse(health->body)["code"], protocol::kSuccess);
    http.stop();
    t.join();

    // The options differ from the working ones only in the key's path, which names a file that
    // does not exist. The error has to come out of bind(), before anything is served, and has to
    // mention TLS.
    ServerOptions broken = opt;
    broken.tlsKey = dir.file("missing.pem");
    HttpServer bad(api, broken);
    EXPECT_NE(bad.bind().error().message.find("TLS"), std::string::npos);
}

TEST_F(ApiTest, EveryPropertyHasALengthItMayNotPass)
{
    std::string id = create("NAME = sized");
    // The limits count bytes and depend on the property: names, long texts, scripts and other
    // values each have a constant of their own. The test uses ASCII letters, where one character
    // is one byte.
    struct Case {
        const char* name;
        std::size_t max;
    } cases[] = {{"NAME", rules::kMaxNameBytes},        {"FOLDER_NAME", rules::kMaxNameBytes},
                 {"DESCRIPTION", rules::kMaxTextBytes}, {"COMMAND", rules::kMaxTextBytes},
                 {"SCRIPT", rules::kMaxScriptBytes},    {"HOST", rules::kMaxValueBytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = "/api/v1/jobs/" + id + "/properties/" + c.name;
        // The longest value allowed is made of 'a' and the one that is a byte too long is made of
        // 'b', so the read at the end of the loop shows which of the two was kept.
        EXPECT_EQ(call("PUT", target, json{{"value", std::string(c.max, 'a')}}.dump()).code(), protocol::kSuccess);
        auto refused = call("PUT", target, json{{"value", std::string(c.max + 1, 'b')}}.dump());
        EXPECT_EQ(refused.code(), protocol::kInvalidValue);
        EXPECT_NE(refused.error().find(c.name), std::string::npos) << refused.error();
        EXPECT_EQ(call("GET", target).body["value"], std::string(c.max, 'a')); // nothing of the refused one kept
    }
    // The same limit holds when the value comes in a definition. There the code is that of an
    // invalid definition, and the message names the line, here the second.
    auto big =
        call("POST", "/api/v1/jobs",
             json{{"definition", "NAME = x\nDESCRIPTION = " + std::string(rules::kMaxTextBytes + 1, 'd')}}.dump());
    EXPECT_EQ(big.code(), protocol::kInvalidDefinition);
    EXPECT_NE(big.error().find("line 2: DESCRIPTION"), std::string::npos) << big.error();
}

// A user removed, demoted or given a new password (here through a second opener of the same store, as
// `zarnexd user ...` beside the server does it) loses every session and every token they made.
TEST_F(ApiTest, AUserChangeEndsTheirSessionsAndTokens)
{
    struct Case {
        const char* what;
        std::function<Status(Users&)> change;
    };
    // Each change gets the Users of the second opener and not the server's own, so the server has
    // to find out about it through the store.
    const std::vector<Case> cases = {
        {"removed", [](Users& u) { return u.remove("bea"); }},
        {"demoted",
         [](Users& u) {
             // A demotion is a removal followed by adding the same name with the lesser role. The
             // old session must not come back to life because the name exists again.
             Status s = u.remove("bea");
             return s ? u.add("bea", Role::Viewer, "bea-pw") : s;
         }},
        {"re-passworded", [](Users& u) { return u.setPassword("bea", "other-pw"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts with a new bea as operator, which works because the last line of the
        // loop removes her whatever the case did. In the "removed" case she is already gone by
        // then, so that result is ignored.
        ASSERT_TRUE(users.add("bea", Role::Operator, "bea-pw").ok());
        auto login = call("POST", "/api/v1/sessions", json{{"user", "bea"}, {"password", "bea-pw"}}.dump(), "");
        ASSERT_EQ(login.code(), protocol::kSuccess) << login.error();
        const std::string session = "Bearer " + login.body["token"].get<std::string>();
        auto made = call("POST", "/api/v1/tokens", json{{"name", std::string("bea-") + c.what}}.dump(), session);
        ASSERT_EQ(made.code(), protocol::kSuccess) << made.error();
        const std::string token = "Bearer " + made.body["token"].get<std::string>();
        // The token is used once before the change, to show that it worked and that its refusal
        // later is due to the change.
        ASSERT_EQ(call("GET", "/api/v1/jobs", "", token).code(), protocol::kSuccess);

        // A second store object is opened on the database file the running server uses. It has to
        // outlive `outside`, which works on its user table.
        auto outsideStore = openStore(dir.file("jobs.db"));
        Users outside(outsideStore->userTable());
        ASSERT_TRUE(c.change(outside).ok());
        // Until the recheck interval has passed, the server may still go by what it last read, so
        // asking earlier could find the old session accepted. The 50 ms are a margin on top.
        std::this_thread::sleep_for(Users::kRecheck + 50ms); // the server looks at the users at most this often
        EXPECT_EQ(call("GET", "/api/v1/jobs", "", session).code(), protocol::kNotConnected);
        EXPECT_EQ(call("GET", "/api/v1/jobs", "", token).code(), protocol::kNotConnected);
        // Ann's session stands.
        EXPECT_EQ(call("GET", "/api/v1/jobs").code(), protocol::kSuccess);
        (void)users.remove("bea");
    }
}

// A list asks for at most 1000 columns (repeats count): more is the client's mistake, a clear 400.
TEST_F(ApiTest, ListColumnsAreCapped)
{
    create("NAME = one\nCOMMAND = true\n");
    // Repeats NAME n times with commas between: columns(3) gives "NAME,NAME,NAME". The name is
    // valid, so only the number of columns can be the cause of a refusal.
    auto columns = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += (i ? "," : "") + std::string("NAME");
        return s;
    };
    // 1000 is the last number accepted and 1001 the first refused, which pins the limit from both
    // sides.
    EXPECT_EQ(call("GET", "/api/v1/jobs?columns=" + columns(1000)).code(), protocol::kSuccess);
    for (std::size_t n : {1001u, 2500u}) {
        auto a = call("GET", "/api/v1/jobs?columns=" + columns(n));
        EXPECT_EQ(a.status, 400) << n;
        EXPECT_EQ(a.code(), protocol::kBadRequest) << a.error();
    }
}

// A refused login is a warning in the log, naming the user and the peer (never the password); a throttled
// one also answers 429.
TEST_F(ApiTest, RefusedLoginsAreLoggedAsWarnings)
{
    std::ostringstream lines;
    // The log writes to a local stream from here on. It has to be pointed elsewhere again before
    // the test returns, or later lines would go to a stream that no longer exists.
    log::configure(log::Format::Text, log::Level::Info, &lines);
    auto wrong = call("POST", "/api/v1/sessions", json{{"user", "ann"}, {"password", "guess-1"}}.dump(), "");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.code(), protocol::kLoginRefused);
    // The status starts at 0, so the loop runs at least once; it then tries until the throttle
    // answers 429, ten times at most. This keeps the test independent of how many failures are
    // free.
    Answer throttled{};
    for (int i = 0; i < 10 && throttled.status != 429; ++i)
        throttled = call("POST", "/api/v1/sessions", json{{"user", "ann"}, {"password", "guess-2"}}.dump(), "");
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(throttled.code(), protocol::kLoginRefused);
    // The flush comes before the stream is read and before the log is turned away from it, so that
    // no line still waiting is missed.
    log::flush();
    log::configure(log::Format::Text, log::Level::Info);
    const std::string text = lines.str();
    EXPECT_NE(text.find("warning login refused: wrong user name or password user=ann peer=127.0.0.1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("warning login refused: too many failed logins user=ann"), std::string::npos) << text;
    // Both passwords used here start with "guess-", so this one search covers them both.
    EXPECT_EQ(text.find("guess-"), std::string::npos) << text;
}

namespace {
// The names of an answer's warnings (the text before its first ':'), in order.
std::vector<std::string> warned(const json& answer)
{
    // A warning such as "LOG: kept, ..." gives "LOG". An answer without a warnings field gives an
    // empty list, and a warning without a colon would come back whole.
    std::vector<std::string> names;
    for (const auto& w : answer.value("warnings", json::array()))
        names.push_back(w.get<std::string>().substr(0, w.get<std::string>().find(':')));
    return names;
}
} // namespace

// A property the server keeps without acting on it is named in the answer of the write that sets it, with
// why; one that acts, is cleared, or is a flag set to N is not, and the write is carried out either way.
TEST_F(ApiTest, ACreateOrChangeNamesThePropertiesItSetsThatHaveNoEffect)
{
    struct Case {
        std::string name;
        std::string definition;
        std::vector<std::string> warned;
    };
    // The names are expected in alphabetical order and not in that of the definition: WINDOW is
    // set before PRIORITY but is listed after it. Many cases come in pairs that differ in one
    // condition. DELAY, for example, acts only together with a watched FILE, and FILE itself only
    // with an absolute path and no schedule.
    const std::vector<Case> cases = {
        {"acting only", "NAME = a\nCOMMAND = true\nTIMEOUT = 5\n", {}},
        {"never acts", "NAME = b\nWINDOW = Notepad\nPRIORITY = 3\nFILE = /tmp/x\n", {"PRIORITY", "WINDOW"}},
        {"FILE not absolute", "NAME = b2\nFILE = in/*.csv\nPOLLING_INTERVAL = 5\n", {"FILE", "POLLING_INTERVAL"}},
        {"FILE with a schedule", "NAME = b3\nFILE = /in/*.csv\nSCHEDULE_TYPE = D\nSTART_TIME = 09:00\n", {"FILE"}},
        {"DELAY alone", "NAME = b5\nDELAY = 30\n", {"DELAY"}},
        {"DELAY with a watched FILE", "NAME = b6\nFILE = /in/x\nDELAY = 30\n", {}},
        {"POLLING_INTERVAL not seconds", "NAME = b4\nFILE = /in/x\nPOLLING_INTERVAL = often\n", {"POLLING_INTERVAL"}},
        {"a flag set to N", "NAME = c\nREBOOT = N\nMSG_NOTFOUND = Y\n", {"MSG_NOTFOUND"}},
        {"INIT_TIMEOUT without HOST",
         "NAME = d\nINIT_TIMEOUT = 5\nBACKUP_HOST = db02\n",
         {"BACKUP_HOST", "INIT_TIMEOUT"}},
        {"INIT_TIMEOUT with HOST", "NAME = e\nHOST = db01\nINIT_TIMEOUT = 5\nBACKUP_HOST = db02\n", {}},
        {"DETACHED with HOST", "NAME = f\nHOST = db01\nDETACHED = Y\n", {"DETACHED"}},
        {"DELETE_RULE on a one-time job",
         "NAME = o\nSCHEDULE_TYPE = O\nSTART_DATE = 2099-01-01\nSTART_TIME = 09:00\nDELETE_RULE = Y\n",
         {}},
        {"DELETE_RULE on a daily job",
         "NAME = p\nSCHEDULE_TYPE = D\nSTART_TIME = 09:00\nDELETE_RULE = Y\n",
         {"DELETE_RULE"}},
        {"DELETE_RULE not Y",
         "NAME = q\nSCHEDULE_TYPE = O\nSTART_DATE = 2099-01-01\nSTART_TIME = 09:00\nDELETE_RULE = 1\n",
         {"DELETE_RULE"}},
        {"INIT_TIMEOUT on Slurm", "NAME = s\nAGENT = slurm\nINIT_TIMEOUT = 60\n", {}},
        {"INIT_TIMEOUT not seconds", "NAME = t\nHOST = db01\nINIT_TIMEOUT = soon\n", {"INIT_TIMEOUT"}},
        {"a type this server cannot run", "NAME = g\nJOB_TYPE = Q\n", {"JOB_TYPE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call("POST", "/api/v1/jobs", json{{"definition", c.definition}}.dump());
        ASSERT_EQ(a.code(), protocol::kSuccess) << a.error();
        EXPECT_EQ(warned(a.body), c.warned) << a.body.dump();
        EXPECT_EQ(a.body.contains("warnings"), !c.warned.empty())
            << "no empty list: the client's answers keep their bytes";
        for (const auto& w : a.body.value("warnings", json::array()))
            EXPECT_NE(w.get<std::string>().find(": kept, "), std::string::npos) << w;
    }

    // With HOST set, INIT_TIMEOUT acts, so this job starts without a warning and the warnings
    // below come from the later writes.
    const std::string id = create("NAME = h\nHOST = db01\nINIT_TIMEOUT = 5\n");
    const std::string prop = "/api/v1/jobs/" + id + "/properties/";
    // Setting a single property warns about that property and still stores it. Clearing it again,
    // or setting one that acts, leaves the warnings field out altogether.
    auto set = call("PUT", prop + "LOG", json{{"value", "/var/log/h.log"}}.dump());
    ASSERT_EQ(set.code(), protocol::kSuccess) << set.error();
    EXPECT_EQ(warned(set.body), std::vector<std::string>{"LOG"});
    EXPECT_EQ(call("GET", prop + "LOG").body.value("value", ""), "/var/log/h.log") << "kept all the same";
    EXPECT_FALSE(call("PUT", prop + "LOG", json{{"value", ""}}.dump()).body.contains("warnings"));
    EXPECT_FALSE(call("PUT", prop + "TIMEOUT", json{{"value", "9"}}.dump()).body.contains("warnings"));
    // A replacement is judged as the job it makes: without HOST, INIT_TIMEOUT no longer acts.
    auto replaced =
        call("PUT", "/api/v1/jobs/" + id, json{{"definition", "NAME = h\nINIT_TIMEOUT = 5\nSUBJECT = s\n"}}.dump());
    // The new definition replaces the job as a whole, so the earlier HOST no longer counts:
    // INIT_TIMEOUT, which was fine at the start, is now warned of.
    ASSERT_EQ(replaced.code(), protocol::kSuccess) << replaced.error();
    EXPECT_EQ(warned(replaced.body), (std::vector<std::string>{"INIT_TIMEOUT", "SUBJECT"}));
}

// The README's table of the 70 properties says which act; a create that sets every one of them is warned
// of exactly those it marks "no", and of those whose condition the job does not meet.
TEST_F(ApiTest, ACreateSettingEveryPropertyIsWarnedOfExactlyThoseTheReadmeMarks)
{
    // The path of the README is a macro that has to be defined when this test is built.
    std::ifstream in(ZARNEXD_README);
    ASSERT_TRUE(in) << ZARNEXD_README;
    std::map<std::string, std::string> acts;
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        // Rows are taken only between this heading and the next one of the same level, so other
        // tables in the README do not get in.
        if (line == "### What each property does")
            inTable = true;
        else if (inTable && line.rfind("### ", 0) == 0)
            break;
        else if (inTable && line.rfind("| `", 0) == 0) {
            // The name starts at index 3, after the bar, the blank and the backtick. For a row
            // with the name HOST and "yes" in its second cell, nameEnd is 7, the second cell
            // starts at 11 and actsEnd is 14, so 14 - 7 - 4 = 3 characters are taken.
            const auto nameEnd = line.find('`', 3);
            const auto actsEnd = line.find(" |", nameEnd + 4);
            acts[line.substr(3, nameEnd - 3)] = line.substr(nameEnd + 4, actsEnd - nameEnd - 4);
        }
    }
    // The count guards the parsing itself: if the heading were reworded, no row would be read at
    // all, and a row in another form would be missing from the total.
    ASSERT_EQ(acts.size(), 70u);
    for (auto name : jobPropertyNames())
        EXPECT_TRUE(acts.count(std::string(name))) << name << " is not in the README's table";

    // Values every check takes; the rest get "Y".
    const std::map<std::string, std::string> values = {{"SCHEDULE_TYPE", "W"},
                                                       {"START_TIME", "09:00"},
                                                       {"END_TIME", "10:00"},
                                                       {"START_DATE", "2026-01-01"},
                                                       {"END_DATE", "2030-01-01"},
                                                       {"INTERVAL", "5"},
                                                       {"MONTHLY_TYPE", "D"},
                                                       {"DAY_NUMBER", "1"},
                                                       {"DAY_NAME", "Monday"},
                                                       {"TIMEOUT", "60"},
                                                       {"INIT_TIMEOUT", "5"},
                                                       {"NUMBER_OF_RETRIES", "1"},
                                                       {"RETRY_INTERVAL", "1"},
                                                       {"JOB_TYPE", "P"},
                                                       {"MSG_RECIPIENT", "ops@example.org"},
                                                       {"NAME", "every"},
                                                       {"HOST", "db01"},
                                                       {"BACKUP_HOST", "db02"},
                                                       {"START_IN", "/tmp"},
                                                       {"DISABLED", "Y"}};
    // Two passes are needed because some properties act only with HOST: they must be free of a
    // warning in the first pass and be warned of in the second, where AGENT is set to slurm
    // instead.
    for (bool withHost : {true, false}) {
        SCOPED_TRACE(withHost ? "with HOST" : "without HOST");
        std::string definition;
        std::vector<std::string> expected;
        for (auto name : jobPropertyNames()) {
            const std::string n(name);
            // HOST and AGENT name two places to run: one of them is set.
            if (n == (withHost ? "AGENT" : "HOST"))
                continue;
            auto v = values.find(n);
            definition += n + " = " + (n == "AGENT" ? "slurm" : v != values.end() ? v->second : "Y") + "\n";
            // For a name missing from the table this gives an empty text, which is neither a
            // condition nor a "yes" and so fails the check in the else branch. The same happens
            // when the README words a condition in a way this test does not know, so new wording
            // has to be added here.
            const std::string& a = acts[n];
            // The job's schedule is weekly, so what acts only for one-time jobs is warned of too.
            if (a == "no" || (a == "with HOST" && !withHost) || a == "without HOST and AGENT" ||
                a == "with SCHEDULE_TYPE O" || a == "without SCHEDULE_TYPE and HOST" || a == "with FILE")
                expected.push_back(n);
            else
                EXPECT_TRUE(a == "yes" || a == "with HOST" || a == "with HOST or AGENT") << n << ": " << a;
        }
        auto made = call("POST", "/api/v1/jobs", json{{"definition", definition}}.dump());
        ASSERT_EQ(made.code(), protocol::kSuccess) << made.error();
        std::vector<std::string> got = warned(made.body);
        // Only `got` is sorted. `expected` keeps the order of jobPropertyNames(), so the
        // comparison also relies on those names being in alphabetical order.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
}
