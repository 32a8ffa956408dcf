// The command line and the configuration file, parsed without running zarnexd.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "TestSupport.h"
#include "server/ops/Config.h"

using namespace zarnexd;

namespace {

TEST(ConfigValues, DurationsAreWholeTextsWithAUnit)
{
    const std::pair<const char*, long> good[] = {{"90", 90},   {"90s", 90},   {"5min", 300},
                                                 {"2h", 7200}, {"1d", 86400}, {" 30s ", 30}};
    for (auto [text, secs] : good) {
        auto d = parseDuration(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(d->count(), secs) << text;
    }
    for (const char* bad : {"", "5mins", "5 min", "1097x", "-5", "+5", "1e3", "s", "0x10", "9999999999"})
        EXPECT_FALSE(parseDuration(bad)) << bad;
}

TEST(ConfigValues, PortsAndEndpoints)
{
    for (auto [text, port] : {std::pair{"0", 0}, {"1096", 1096}, {"65535", 65535}, {"010", 10}})
        EXPECT_EQ(*parsePort(text), port) << text;
    for (const char* bad : {"", "65536", "1097x", "-1", "+80", "0x50", " 80", "100000"})
        EXPECT_FALSE(parsePort(bad)) << bad;

    auto v4 = parseEndpoint("0.0.0.0:1096");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->host, "0.0.0.0");
    EXPECT_EQ(v4->port, 1096);
    auto v6 = parseEndpoint("[::1]:0");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 0);
    for (const char* bad : {"::1:5", "localhost", ":80", "[::1]", "[::1:80", "host:80x"})
        EXPECT_FALSE(parseEndpoint(bad)) << bad;

    // What the server prints pastes into a URL.
    EXPECT_EQ(formatEndpoint("::1", 33647), "[::1]:33647");
    EXPECT_EQ(formatEndpoint("127.0.0.1", 1096), "127.0.0.1:1096");
}

TEST(ConfigValues, AddressListsMatchAddressesAndPrefixes)
{
    auto list = AddressList::parse("127.0.0.1, ::1, 10.1.0.0/16, fd00::/8");
    ASSERT_TRUE(list);
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},  {"::ffff:127.0.0.1", true}, {"::1", true},
        {"10.1.200.3", true}, {"10.2.0.1", false},        {"127.0.0.2", false},
        {"fd12::5", true},    {"fe80::1", false},         {"garbage", false},
        {"", false},          {"::ffff:10.1.0.9", true}};
    for (auto [addr, allowed] : cases)
        EXPECT_EQ(list->allows(addr), allowed) << addr;
    EXPECT_TRUE(AddressList::parse("")->empty());
    EXPECT_FALSE(AddressList::parse("")->allows("127.0.0.1"));
    for (const char* bad : {"localhost", "10.0.0.0/33", "::/129", "1.2.3.4/x"})
        EXPECT_FALSE(AddressList::parse(bad)) << bad;
}

class CommandLineTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string conf = dir.file("zarnexd.conf");

    void SetUp() override
    {
        ::unsetenv("ZARNEXD_DATA");
        ::setenv("XDG_DATA_HOME", dir.file("xdg").c_str(), 1);
    }
    void writeConf(const std::string& text) { std::ofstream(conf) << text; }
    Parsed parse(std::vector<std::string> args) { return parseCommandLine(args, conf); }
};

TEST_F(CommandLineTest, DefaultsWithoutFileOrOptions)
{
    auto p = parse({});
    ASSERT_TRUE(p.run) << p.text;
    const Settings& s = p.run->settings;
    EXPECT_EQ(p.run->command, "serve");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 1096);
    EXPECT_EQ(s.sessionIdle.count(), 1800);
    EXPECT_EQ(s.data, dir.file("xdg") + "/zarnexd");
    EXPECT_TRUE(s.configFile.empty());
    EXPECT_TRUE(s.metricsAllow.allows("::1"));
    EXPECT_FALSE(s.metricsAllow.allows("10.0.0.1"));
}

TEST_F(CommandLineTest, JunkIsRefusedWithAShortError)
{
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"--port", "1097x"},
                                                                              {"--session-idle", "5mins"},
                                                                              {"--session-idle", "0"},
                                                                              {"--listen", "::1:80"},
                                                                              {"--tls-cert", "c.pem"},
                                                                              {"--log-format", "xml"},
                                                                              {"--bogus"},
                                                                              {"user", "add"},
                                                                              {"user", "add", "a", "--role", "root"},
                                                                              {"backup"},
                                                                              {"init", "--user", "bad name"},
                                                                              {"--config", "/nonexistent/z.conf"}}) {
        auto p = parse(bad);
        EXPECT_FALSE(p.run) << bad[0];
        EXPECT_EQ(p.exitCode, 2) << bad[0];
        EXPECT_EQ(p.text.rfind("zarnexd: ", 0), 0u) << p.text;
        EXPECT_NE(p.text.find("\nRun with --help for more information.\n"), std::string::npos) << p.text;
        EXPECT_EQ(p.text.find("Usage"), std::string::npos) << p.text; // no whole usage on an error
    }
}

TEST_F(CommandLineTest, HelpPerCommandAndVersion)
{
    auto top = parse({"--help"});
    EXPECT_FALSE(top.run);
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.text.find("--session-idle"), std::string::npos);
    auto add = parse({"user", "add", "-h"});
    EXPECT_EQ(add.exitCode, 0);
    EXPECT_NE(add.text.find("zarnexd user add"), std::string::npos) << add.text;
    EXPECT_NE(add.text.find("--role"), std::string::npos);
    auto version = parse({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.text.rfind("zarnexd ", 0), 0u) << version.text;
}

TEST_F(CommandLineTest, CommandsTakeSettingsAnywhere)
{
    auto p = parse({"user", "add", "bob", "--role", "viewer", "--data", "/srv/z"});
    ASSERT_TRUE(p.run) << p.text;
    EXPECT_EQ(p.run->command, "user add");
    EXPECT_EQ(p.run->userName, "bob");
    EXPECT_EQ(p.run->role, "viewer");
    EXPECT_EQ(p.run->settings.data, "/srv/z");

    auto serve = parse({"serve", "--session-idle", "5min", "--listen", "[::1]:0"});
    ASSERT_TRUE(serve.run) << serve.text;
    EXPECT_EQ(serve.run->command, "serve");
    EXPECT_EQ(serve.run->settings.sessionIdle.count(), 300);
    EXPECT_EQ(serve.run->settings.host, "::1");
    EXPECT_EQ(serve.run->settings.port, 0);

    auto backup = parse({"--data", "/srv/z", "backup", "--to", "/b/jobs.db"});
    ASSERT_TRUE(backup.run) << backup.text;
    EXPECT_EQ(backup.run->command, "backup");
    EXPECT_EQ(backup.run->backupTo, "/b/jobs.db");
    auto init = parse({"init", "--password-file", "-"});
    ASSERT_TRUE(init.run) << init.text;
    EXPECT_EQ(init.run->initUser, "admin");
    EXPECT_EQ(init.run->passwordFile, "-");
}

TEST_F(CommandLineTest, TheFileSetsEverySettingAndTheCommandLineWins)
{
    writeConf("# the service's settings\n"
              "\n"
              "data = /var/lib/zarnexd\n"
              "listen = 0.0.0.0:2000\n"
              "session-idle = 2h\n"
              "  allow-root-jobs = true\n"
              "run-as = nobody\n"
              "log-format = json\n"
              "metrics-allow = 10.0.0.0/8\n"
              "tls-cert = \"/etc/zarnex/cert.pem\"\n"
              "tls-key = /etc/zarnex/key.pem\n");
    auto fromFile = parse({});
    ASSERT_TRUE(fromFile.run) << fromFile.text;
    const Settings& f = fromFile.run->settings;
    EXPECT_EQ(f.configFile, conf);
    EXPECT_EQ(f.data, "/var/lib/zarnexd");
    EXPECT_EQ(f.host, "0.0.0.0");
    EXPECT_EQ(f.port, 2000);
    EXPECT_EQ(f.sessionIdle.count(), 7200);
    EXPECT_TRUE(f.allowRootJobs);
    EXPECT_EQ(f.runAs, "nobody");
    EXPECT_EQ(f.logFormat, log::Format::Json);
    EXPECT_TRUE(f.metricsAllow.allows("10.9.9.9"));
    EXPECT_FALSE(f.metricsAllow.allows("127.0.0.1"));
    EXPECT_EQ(f.tlsCert, "/etc/zarnex/cert.pem");

    auto over = parse({"--data", "/tmp/d", "--port", "3000", "--session-idle", "90", "--run-as", "daemon"});
    ASSERT_TRUE(over.run) << over.text;
    const Settings& o = over.run->settings;
    EXPECT_EQ(o.data, "/tmp/d");
    EXPECT_EQ(o.host, "0.0.0.0");
    EXPECT_EQ(o.port, 3000);
    EXPECT_EQ(o.sessionIdle.count(), 90);
    EXPECT_EQ(o.runAs, "daemon");

    writeConf("allow-root-jobs = false\n");
    EXPECT_FALSE(parse({}).run->settings.allowRootJobs);
    EXPECT_TRUE(parse({"--allow-root-jobs"}).run->settings.allowRootJobs);

    // $ZARNEXD_DATA is chosen in this shell: it stands over the file, not over --data.
    ::setenv("ZARNEXD_DATA", "/from/env", 1);
    EXPECT_EQ(parse({}).run->settings.data, "/from/env");
    EXPECT_EQ(parse({"--data", "/tmp/d"}).run->settings.data, "/tmp/d");
}

TEST_F(CommandLineTest, ACommandLineListenKeepsItsPortOverTheFilesPort)
{
    writeConf("port = 2000\n");
    EXPECT_EQ(parse({"--listen", "127.0.0.1:3000"}).run->settings.port, 3000);
    EXPECT_EQ(parse({}).run->settings.port, 2000);
    writeConf("listen = 127.0.0.1:2000\n");
    EXPECT_EQ(parse({"--port", "0"}).run->settings.port, 0);
}

TEST_F(CommandLineTest, FileErrorsNameTheLine)
{
    const std::pair<const char*, const char*> cases[] = {
        {"data = /x\nlisten 0.0.0.0:1\n", "line 2: expected key = value"},
        {"# ok\nport = 1\nprot = 2\n", "line 3: unknown setting \"prot\""},
        {"port = 1\nport = 2\n", "line 2: port is set already on line 1"},
        {"session-idle = 5mins\n", "is not a duration"},
        {"port = 1097x\n", "is not a port"},
        {"config = /other\n", "unknown setting \"config\""},
    };
    for (auto [text, expected] : cases) {
        writeConf(text);
        auto p = parse({});
        EXPECT_FALSE(p.run) << text;
        EXPECT_EQ(p.exitCode, 2) << text;
        EXPECT_NE(p.text.find(expected), std::string::npos) << text << " -> " << p.text;
    }
    // An empty --config reads no file at all; help and the version show whatever the file holds.
    EXPECT_TRUE(parse({"--config", ""}).run);
    for (const char* ask : {"--help", "--version"}) {
        auto p = parse({"user", "list", ask});
        EXPECT_FALSE(p.run);
        EXPECT_EQ(p.exitCode, 0) << p.text;
    }
}

} // namespace

// A TLS key, or a configuration file with the relay's password, readable by every user draws a warning;
// 0600 and 0640 draw none, nor a readable file without a secret.
TEST_F(CommandLineTest, SecretsReadableByOthersAreNamed)
{
    const std::string key = dir.file("key.pem");
    std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\n";
    struct Case {
        const char* what;
        std::string conf;
        mode_t confMode, keyMode;
        std::size_t warnings;
    } cases[] = {
        {"both private", "smtp-password = s3cret\n", 0600, 0600, 0},
        {"group only", "smtp-password = s3cret\n", 0640, 0640, 0},
        {"key open", "smtp-password = s3cret\n", 0600, 0644, 1},
        {"file with the password open", "  smtp-password=s3cret\n", 0644, 0600, 1},
        {"file without a secret open", "smtp-host = mail\n", 0644, 0600, 0},
        {"both open", "smtp-password = s3cret\n", 0604, 0604, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeConf(c.conf);
        ASSERT_EQ(::chmod(conf.c_str(), c.confMode), 0);
        ASSERT_EQ(::chmod(key.c_str(), c.keyMode), 0);
        auto p = parse({"--tls-cert", key, "--tls-key", key});
        ASSERT_TRUE(p.run) << p.text;
        auto warnings = exposedSecrets(p.run->settings);
        EXPECT_EQ(warnings.size(), c.warnings);
        for (const auto& w : warnings)
            EXPECT_NE(w.find("readable by every user"), std::string::npos) << w;
    }
}
