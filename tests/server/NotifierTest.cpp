// The notifier against a real SMTP relay: aiosmtpd, started by the fixture, writes each message it takes
// to a folder as Python's e-mail parser reads it (tests/server/smtp_sink.py).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/core/Time.h"
#include "server/ops/Notifier.h"
#include "tests/server/ServerConfig.h"
#include "tests/server/TestSupport.h"

// POSIX leaves the declaration of environ to the program. SmtpSink walks this array to copy the
// environment into its child.
extern char** environ;

namespace zarnexd {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A socket on a free loopback port; listening when asked, never accepting.
struct LoopbackSocket {
    int fd = -1;
    int port = 0;
    // Binds to port 0, so the kernel picks a free port, and reads the choice back with
    // getsockname. Without listen() the port is held but refuses connections. With it the kernel
    // completes handshakes from the backlog on its own, so a client connects and then hears
    // nothing.
    explicit LoopbackSocket(bool listening)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The calls run in order and stop at the first failure. ADD_FAILURE records the failure
        // without returning, as the fatal ASSERT macros cannot be used in a constructor.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listening && ::listen(fd, 8) != 0))
            ADD_FAILURE() << "no loopback socket";
        port = ntohs(a.sin_port);
    }
    ~LoopbackSocket() { ::close(fd); }
};

// Probes with a full connect on a fresh socket and hangs up at once. The relay sees a client that
// leaves without sending a message, so probing adds nothing to messages().
bool accepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// aiosmtpd on a free loopback port, writing what it takes to a folder of its own.
class SmtpSink {
public:
    // Picks a port, starts aiosmtpd on it and returns once the port answers, so a test can send
    // straight away. `options` are further aiosmtpd arguments. They go in before the handler
    // class, because what follows the class is passed to the handler, here the folder it writes
    // to.
    explicit SmtpSink(std::vector<std::string> options = {})
    {
        std::filesystem::create_directory(folder());
        // The temporary socket is closed at the end of this statement, which leaves the port free
        // for aiosmtpd to bind.
        port_ = LoopbackSocket(false).port;
        std::vector<std::string> args = {
            "/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port_)};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-c", "smtp_sink.FolderHandler", folder()});
        // PYTHONPATH lets Python import smtp_sink, and the second variable keeps it from leaving
        // __pycache__ in that folder. The loop below drops the caller's own PYTHON* variables, so
        // these two are the only ones the child sees.
        std::vector<std::string> env = {std::string("PYTHONPATH=") + SMTP_SINK_DIR, "PYTHONDONTWRITEBYTECODE=1"};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "PYTHON", 6) != 0)
                env.emplace_back(*e);
        // Takes the vector by reference because the pointers lead into its strings: args and env
        // must stay alive and unchanged until posix_spawn has returned. The closing null marks the
        // end of the array, as exec requires.
        auto pointers = [](std::vector<std::string>& v) {
            std::vector<char*> p;
            for (auto& s : v)
                p.push_back(s.data());
            p.push_back(nullptr);
            return p;
        };
        auto argv = pointers(args), envp = pointers(env);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start aiosmtpd (Debian package python3-aiosmtpd)";
            return;
        }
        // Waits up to 300 times 50 ms, about 15 s, for Python to come up. The loop does not tell
        // success from giving up, so the probe after it decides.
        for (int i = 0; i < 300 && !accepts(port_); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(accepts(port_)) << "aiosmtpd did not start listening (is python3-aiosmtpd installed?)";
    }
    // Waits for the child after the signal, so no zombie is left and the relay has stopped writing
    // before dir_, destroyed after this body, goes.
    ~SmtpSink()
    {
        // Without this check a pid of -1 would make kill() signal every process the user may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    int port() const { return port_; }
    std::string folder() const { return dir_.file("mail"); }

    // Reads the folder afresh on each call. Call it once the notifier is idle, since a file still
    // being written would fail to parse and throw.
    std::vector<json> messages() const
    {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(folder()))
            if (e.path().extension() == ".json")
                files.push_back(e.path());
        // A directory is iterated in no set order; sorting by path makes the result repeatable.
        std::sort(files.begin(), files.end());
        std::vector<json> out;
        for (const auto& f : files)
            out.push_back(json::parse(std::ifstream(f)));
        return out;
    }

    // Answers a fresh copy each time, so a test may change its own, as the STARTTLS test does,
    // without touching the sink.
    SmtpSettings settings() const
    {
        SmtpSettings s;
        s.host = "127.0.0.1";
        s.port = port_;
        s.from = "zarnexd@sched.example.com";
        return s;
    }

private:
    // Declared first, so the folder's parent exists before the constructor's body runs and
    // outlasts the destructor's.
    test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Collects the values in message order, one for each time the header occurs, so a test can also
// check that it came once or not at all. The name must match exactly, case included.
std::vector<std::string> headers(const json& message, const std::string& name)
{
    std::vector<std::string> out;
    for (const auto& h : message["headers"])
        if (h[0].get<std::string>() == name)
            out.push_back(h[1].get<std::string>());
    return out;
}

// `more` is laid over the three base properties, so a test can replace one as well as add to them:
// {"MSG_EMAIL", "N"} switches off the mail that the base asks for.
Properties mailingJob(const std::string& name, Properties more = {})
{
    Properties job = {{"NAME", name}, {"MSG_EMAIL", "Y"}, {"MSG_RECIPIENT", "ops@example.com"}};
    for (auto& [k, v] : more)
        job[k] = v;
    return job;
}

// The fixed values come back in the expected texts: job 4 as "(id 4)", run 17 as "Run:        17",
// and the 2,500 ms between start and end as "(2.5 s)".
RunRecord endedRun(RunStatus status, std::optional<int> exitCode, std::string output = {})
{
    RunRecord run;
    run.id = 17;
    run.jobId = 4;
    run.startedMs = 1'770'000'000'000;
    run.endedMs = run.startedMs + 2'500;
    run.exitCode = exitCode;
    run.status = status;
    run.output = std::move(output);
    return run;
}

// Follows one failed run from the notifier to the parsed message. The recipient list mixes both
// separators, stray blanks and a trailing comma, and the job name holds a non-ASCII letter that
// must survive the encoding of both subject and body.
TEST(NotifierTest, AFailedRunMailsItsFactsToEveryRecipient)
{
    SmtpSink sink;
    // Output longer than a mail shows: its start arrives, its end does not.
    std::string output = "FIRST LINE of the output\n" + std::string(3 * Notifier::kOutputShown, 'x') + "\nLAST LINE\n";
    Properties job = mailingJob(
        "Nächtliche Sicherung",
        {{"MSG_ERROR", "Y"}, {"FOLDER_NAME", "Nightly"}, {"MSG_RECIPIENT", " ops@example.com; lead@example.com ,"}});
    RunRecord run = endedRun(RunStatus::Failed, 2, output);
    {
        Notifier notifier(sink.settings());
        ASSERT_TRUE(notifier.enabled());
        notifier.runEnded(job, run);
        // Delivery goes on in the background, so the counters and the folder mean something only
        // after this wait. It is an ASSERT because the checks below would otherwise fail for a
        // misleading reason.
        ASSERT_TRUE(notifier.waitIdle(30s));
        EXPECT_EQ(notifier.sentCount(), 1u);
        EXPECT_EQ(notifier.failedCount(), 0u);
    }
    auto mail = sink.messages();
    ASSERT_EQ(mail.size(), 1u);
    const json& m = mail[0];
    // mail_from and rcpt_tos are what the client said in the SMTP dialogue, apart from the From
    // and To headers checked below. The two could differ, so both are compared.
    EXPECT_EQ(m["mail_from"], "zarnexd@sched.example.com");
    EXPECT_EQ(m["rcpt_tos"], json::array({"ops@example.com", "lead@example.com"}));
    EXPECT_EQ(m["defects"], json::array());
    EXPECT_EQ(headers(m, "Subject"), std::vector<std::string>{"zarnexd: job \"Nächtliche Sicherung\" failed"});
    EXPECT_EQ(headers(m, "To"), std::vector<std::string>{"ops@example.com, lead@example.com"});
    EXPECT_EQ(headers(m, "From"), std::vector<std::string>{"zarnexd@sched.example.com"});
    EXPECT_EQ(headers(m, "Date").size(), 1u);
    // The output is 25 bytes of first line, 3 * kOutputShown of filler and 11 at the end, so its
    // last line starts well past the part that is shown. The size named in the mail is that of the
    // whole output, not of the excerpt.
    std::string body = m["body"];
    const std::vector<std::string> facts = {"Nächtliche Sicherung (id 4)",
                                            "Folder:     Nightly",
                                            "Run:        17",
                                            "Status:     failed",
                                            "Exit code:  2",
                                            "Started:    " + formatTime(run.startedMs),
                                            "Ended:      " + formatTime(run.endedMs) + " (2.5 s)",
                                            "FIRST LINE of the output",
                                            "the first " + std::to_string(Notifier::kOutputShown) + " of " +
                                                std::to_string(output.size()) + " bytes"};
    for (const auto& fact : facts)
        EXPECT_NE(body.find(fact), std::string::npos) << fact << "\nin:\n" << body.substr(0, 600);
    EXPECT_EQ(body.find("LAST LINE"), std::string::npos);
}

// Sends all cases through one notifier and one sink, then counts the mails by job name. Of the 14
// cases, 8 expect a mail, and the others must leave no trace, not even a failure.
TEST(NotifierTest, TheMessagePropertiesChooseWhichEventsSendMail)
{
    struct Case {
        const char* name;
        // Laid over mailingJob's base, which already has MSG_EMAIL = Y, so only the cases that
        // name MSG_EMAIL change that switch.
        Properties flags;
        RunStatus status; // Running: the start of a run
        int mails;
    } cases[] = {
        {"error-on-failure", {{"MSG_ERROR", "Y"}}, RunStatus::Failed, 1},
        {"error-on-timeout", {{"MSG_ERROR", "Y"}}, RunStatus::TimedOut, 1},
        {"error-on-interrupt", {{"MSG_ERROR", "Y"}}, RunStatus::Interrupted, 1},
        {"error-on-success", {{"MSG_ERROR", "Y"}}, RunStatus::Succeeded, 0},
        {"error-ignored", {{"MSG_ERROR", "Y"}, {"IGNORE_ERRORS", "Y"}}, RunStatus::Failed, 0},
        {"finish-on-success", {{"MSG_FINISH", "Y"}}, RunStatus::Succeeded, 1},
        {"finish-on-ignored-failure", {{"MSG_FINISH", "Y"}, {"IGNORE_ERRORS", "Y"}}, RunStatus::Failed, 1},
        {"finish-and-error-once", {{"MSG_FINISH", "Y"}, {"MSG_ERROR", "Y"}}, RunStatus::Failed, 1},
        {"start", {{"MSG_START", "Y"}}, RunStatus::Running, 1},
        {"start-not-asked", {{"MSG_FINISH", "Y"}, {"MSG_ERROR", "Y"}}, RunStatus::Running, 0},
        {"no-email", {{"MSG_EMAIL", "N"}, {"MSG_ERROR", "Y"}, {"MSG_FINISH", "Y"}}, RunStatus::Failed, 0},
        {"email-unset", {{"MSG_EMAIL", ""}, {"MSG_START", "Y"}}, RunStatus::Running, 0},
        {"lower-case-flag", {{"MSG_ERROR", "y"}}, RunStatus::Failed, 0},
        {"blanks-around-flag", {{"MSG_ERROR", " Y "}}, RunStatus::Failed, 1},
    };
    SmtpSink sink;
    {
        Notifier notifier(sink.settings());
        for (const auto& c : cases) {
            Properties job = mailingJob(c.name, c.flags);
            // The start of a run has a call of its own that takes the job id, run id and start
            // time, given here with the same values as endedRun uses.
            if (c.status == RunStatus::Running)
                notifier.runStarted(job, 4, 17, 1'770'000'000'000);
            else
                notifier.runEnded(job, endedRun(c.status, c.status == RunStatus::Failed ? 1 : 0));
        }
        ASSERT_TRUE(notifier.waitIdle(60s));
        EXPECT_EQ(notifier.failedCount(), 0u);
    }
    auto mail = sink.messages();
    for (const auto& c : cases) {
        int n = 0;
        // The quotes around the name keep one case from counting another's mail: a bare start
        // would also be found in "start-not-asked". A message without a Subject makes at(0) throw,
        // which fails the test.
        for (const auto& m : mail)
            n += headers(m, "Subject").at(0).find(std::string("\"") + c.name + "\"") != std::string::npos;
        EXPECT_EQ(n, c.mails) << c.name;
    }
    for (const auto& m : mail) {
        if (headers(m, "Subject").at(0).find("\"start\"") != std::string::npos) {
            EXPECT_EQ(headers(m, "Subject").at(0), "zarnexd: job \"start\" started");
        }
    }
}

// Line breaks in the two fields get different treatment. In the job name each CR and each LF
// becomes a blank, so "\r\n" leaves two and "\r\n\r\n" four, and the mail still goes out. In the
// recipients they cause the whole mail to be refused.
TEST(NotifierTest, NeitherTheJobNameNorTheRecipientsCanAddHeadersOrRecipients)
{
    SmtpSink sink;
    {
        Notifier notifier(sink.settings());
        // In SMTP a line holding a lone dot ends the message, so the client has to double it in
        // transit. If it did not, the rest of this output would be read as commands instead of
        // arriving as text.
        notifier.runEnded(mailingJob("Backup\r\nBcc: evil@example.net\r\n\r\nforged body", {{"MSG_FINISH", "Y"}}),
                          endedRun(RunStatus::Succeeded, 0, "ok\r\n.\r\nMAIL FROM:<evil@example.net>\r\n"));
        notifier.runEnded(
            mailingJob("Second", {{"MSG_FINISH", "Y"}, {"MSG_RECIPIENT", "ops@example.com\r\nBcc: evil@example.net"}}),
            endedRun(RunStatus::Succeeded, 0));
        EXPECT_EQ(notifier.failedCount(), 1u); // refused at once, never queued
        ASSERT_TRUE(notifier.waitIdle(30s));
        EXPECT_EQ(notifier.sentCount(), 1u);
    }
    auto mail = sink.messages();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0]["rcpt_tos"], json::array({"ops@example.com"}));
    EXPECT_TRUE(headers(mail[0], "Bcc").empty());
    EXPECT_EQ(headers(mail[0], "Subject"),
              std::vector<std::string>{"zarnexd: job \"Backup  Bcc: evil@example.net    forged body\" succeeded"});
    std::string body = mail[0]["body"];
    // Dropping the CRs lets the checks below look for plain \n, whichever line ending the parser
    // kept.
    std::erase(body, '\r');
    EXPECT_NE(body.find("Job:        Backup  Bcc: evil@example.net    forged body (id 4)\n"), std::string::npos)
        << body;
    // The output travels whole, a line of a lone dot and all.
    EXPECT_NE(body.find("\nok\n.\nMAIL FROM:<evil@example.net>\n"), std::string::npos) << body;
}

// Tests parseRecipients directly, without a relay. One bad entry refuses the whole value rather
// than being skipped, and so does a value that holds no address at all.
TEST(NotifierTest, OnlyPlainAddressesAreRecipients)
{
    struct Case {
        std::string value;
        std::vector<std::string> addresses; // empty: refused
    } cases[] = {
        {"ops@example.com", {"ops@example.com"}},
        {" a@example.com ;b.c+tag@mail.example.org, a@example.com", {"a@example.com", "b.c+tag@mail.example.org"}},
        {"", {}},
        {" ; , ", {}},
        {"email recipient here", {}}, // the placeholder of the client's sample definition
        {"Ops <ops@example.com>", {}},
        {"<ops@example.com>", {}},
        {"ops@example.com\r\nRCPT TO:<evil@example.net>", {}},
        {"ops@example.com\nevil@example.net", {}},
        {"a@@example.com", {}},
        {"a b@example.com", {}},
        {".a@example.com", {}},
        {"a@example..com", {}},
        {"a@-example.com", {}},
        {"jörg@example.com", {}},
        {"\"quoted\"@example.com", {}},
    };
    for (const auto& c : cases) {
        auto r = parseRecipients(c.value);
        // The expected outcome follows from whether any address is listed. The error is read only
        // when there is one, as the message is built on that branch alone.
        ASSERT_EQ(r.ok(), !c.addresses.empty()) << c.value << (r.ok() ? "" : ": " + r.error().message);
        if (r.ok()) {
            EXPECT_EQ(*r, c.addresses) << c.value;
        }
    }
    // The 51 addresses all differ, so dropping duplicates cannot shorten the list: it is the count
    // that is refused.
    std::string many;
    for (int i = 0; i < 51; ++i)
        many += "u" + std::to_string(i) + "@example.com,";
    EXPECT_FALSE(parseRecipients(many).ok());

    // With default settings the notifier is off. The job and run would otherwise send a mail, so a
    // sum of 0 shows that the event was neither sent nor counted as failed.
    Notifier off(SmtpSettings{});
    EXPECT_FALSE(off.enabled());
    off.runEnded(mailingJob("x", {{"MSG_ERROR", "Y"}}), endedRun(RunStatus::Failed, 1));
    EXPECT_EQ(off.sentCount() + off.failedCount(), 0u);
}

TEST(NotifierTest, ARefusedRelayIsCounted)
{
    // Must live as long as the notifier: holding the port keeps any other program from listening
    // there and answering.
    LoopbackSocket closed(false); // bound, not listening: connections are refused
    SmtpSettings s;
    s.host = "127.0.0.1";
    s.port = closed.port;
    Notifier notifier(s);
    notifier.runEnded(mailingJob("x", {{"MSG_ERROR", "Y"}}), endedRun(RunStatus::Failed, 1));
    ASSERT_TRUE(notifier.waitIdle(30s));
    EXPECT_EQ(notifier.sentCount(), 0u);
    EXPECT_EQ(notifier.failedCount(), 1u);
}

// Five runs end while the relay says nothing. With one mail in transfer and room for two more, 5 -
// 3 = 2 are dropped.
TEST(NotifierTest, ASilentRelayNeitherHoldsTheCallsNorGrowsTheQueue)
{
    LoopbackSocket silent(true); // takes connections and never greets
    SmtpSettings s;
    s.host = "127.0.0.1";
    s.port = silent.port;
    // The second argument is the number of mails that may wait behind the one in transfer.
    Notifier notifier(s, 2);
    Properties job = mailingJob("x", {{"MSG_FINISH", "Y"}});
    notifier.runEnded(job, endedRun(RunStatus::Succeeded, 0));
    // The call came back while its mail still waits for the relay.
    EXPECT_EQ(notifier.sentCount() + notifier.failedCount(), 0u);
    // Besides showing that the wait gives up, the 200 ms let the first mail move from the queue
    // into transfer. Were it still queued, the four calls below would find only one free place and
    // three mails would be dropped.
    EXPECT_FALSE(notifier.waitIdle(200ms));
    for (int i = 0; i < 4; ++i)
        notifier.runEnded(job, endedRun(RunStatus::Succeeded, 0));
    // One mail in flight, two queued: the other two are dropped and counted.
    EXPECT_EQ(notifier.failedCount(), 2u);
    EXPECT_EQ(notifier.sentCount(), 0u);
    // The destructor ends the stuck transfer rather than waiting out the relay's time-outs.
}

// Sends the same mail twice to a relay that demands TLS: without STARTTLS it must count as failed,
// with it the mail must arrive. The single message at the end is therefore the second one.
TEST(NotifierTest, StartTlsIsInsistedOnAndUsed)
{
    test::TempDir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                       "subjectAltName=IP:127.0.0.1 -keyout " +
                       key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "the openssl command makes the test's certificate";
    SmtpSink sink({"--tlscert", cert, "--tlskey", key}); // refuses mail before STARTTLS
    Properties job = mailingJob("tls", {{"MSG_FINISH", "Y"}});
    {
        SmtpSettings plain = sink.settings();
        Notifier notifier(plain);
        notifier.runEnded(job, endedRun(RunStatus::Succeeded, 0));
        ASSERT_TRUE(notifier.waitIdle(30s));
        EXPECT_EQ(notifier.failedCount(), 1u);
    }
    {
        SmtpSettings tls = sink.settings();
        tls.starttls = true;
        tls.caFile = cert;
        Notifier notifier(tls);
        notifier.runEnded(job, endedRun(RunStatus::Succeeded, 0));
        ASSERT_TRUE(notifier.waitIdle(30s));
        EXPECT_EQ(notifier.sentCount(), 1u);
    }
    auto mail = sink.messages();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_TRUE(mail[0]["tls"].get<bool>());
}

// The whole server: a job whose definition asks for mail on failure gets it when its run fails.
TEST(NotifierTest, AServerWithARelayMailsAboutItsJobsRuns)
{
    // Declared ahead of the server, so the relay outlives whatever the server still sends while it
    // shuts down.
    SmtpSink sink;
    test::TempDir dir;
    ServerConfig config = test::serverConfig(dir);
    config.smtp = sink.settings();
    std::string runId;
    {
        Server server(config);
        auto created = server.api().handle(
            {"POST", "/api/v1/jobs",
             json{{"definition", "NAME = broken\nCOMMAND = echo no disk; exit 4\nMSG_EMAIL = Y\nMSG_ERROR = Y\n"
                                 "MSG_RECIPIENT = ops@example.com"}}
                 .dump(),
             "Bearer " + *server.sessions().open("ann", Role::Operator), "127.0.0.1"});
        // value() with a default lets a refused request reach the ASSERT, which prints the answer,
        // where a missing key would throw.
        std::string id = json::parse(created.body).value("id", "");
        ASSERT_FALSE(id.empty()) << created.body;
        // With wait set, the answer comes after the run has ended and carries its exit code. The
        // mail may still be on its way then, hence the waitIdle below.
        auto run = server.api().handle({"POST", "/api/v1/jobs/" + id + "/run", R"({"wait":true})",
                                        "Bearer " + *server.sessions().open("ann", Role::Operator), "127.0.0.1"});
        EXPECT_EQ(json::parse(run.body).value("exit_code", 0), 4) << run.body;
        ASSERT_TRUE(server.notifier().waitIdle(30s));
        EXPECT_EQ(server.notifier().sentCount(), 1u);
    }
    auto mail = sink.messages();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0]["rcpt_tos"], json::array({"ops@example.com"}));
    EXPECT_EQ(headers(mail[0], "Subject"), std::vector<std::string>{"zarnexd: job \"broken\" failed"});
    EXPECT_NE(mail[0]["body"].get<std::string>().find("no disk"), std::string::npos);
}

} // namespace
} // namespace zarnexd
