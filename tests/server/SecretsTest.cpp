// Job passwords at rest: sealed in the store with a key kept outside it, on each backend, read back as they
// were given; the key file itself.
#include "server/store/Open.h"
#include "server/store/SecretBox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "PgCluster.h"
#include "TestSupport.h"
#include "server/core/Properties.h"

using namespace zarnexd;
namespace fs = std::filesystem;

namespace {
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// How many of the store's files, read raw, hold `needle`: the SQLite file and its log, or every file of
// the PostgreSQL cluster (tables and write-ahead log) once a checkpoint has written the pages out.
struct Backend {
    const char* name;
    std::function<std::string(const test::TempDir&)> location;
    std::function<int(const std::string& location, const std::string& needle)> filesHolding;
};

void PrintTo(const Backend& b, std::ostream* os)
{
    *os << b.name;
}

int filesUnder(const std::string& root, const std::string& needle)
{
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied))
        if (e.is_regular_file() && slurp(e.path().string()).find(needle) != std::string::npos)
            ++n;
    return n;
}

const Backend kBackends[] = {
    {"Sqlite", [](const test::TempDir& dir) { return dir.file("jobs.db"); },
     [](const std::string& location, const std::string& needle) {
         int n = 0;
         for (const std::string& f : {location, location + "-wal"})
             n += slurp(f).find(needle) != std::string::npos;
         return n;
     }},
    {"Postgresql", [](const test::TempDir&) { return test::PgCluster::shared().createDatabase(); },
     [](const std::string&, const std::string& needle) {
         test::PgCluster::shared().admin("CHECKPOINT");
         return filesUnder(test::PgCluster::shared().folder() + "/data", needle);
     }},
};

std::shared_ptr<const SecretBox> keyAt(const std::string& path)
{
    auto box = SecretBox::load(path, true);
    EXPECT_TRUE(box) << (box ? "" : box.error().message);
    return box ? *box : nullptr;
}

struct SecretsTest : ::testing::TestWithParam<Backend> {
    test::TempDir dir;
    std::string location = GetParam().location(dir);
    std::shared_ptr<const SecretBox> key = keyAt(dir.file("secrets.key"));
    std::unique_ptr<Store> open(std::shared_ptr<const SecretBox> box, int expectSealed = 0)
    {
        auto store = openStore(location);
        EXPECT_EQ(store->useSecretBox(std::move(box)), expectSealed);
        return store;
    }
    int filesHolding(const std::string& needle) { return GetParam().filesHolding(location, needle); }
};

INSTANTIATE_TEST_SUITE_P(Backends, SecretsTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return info.param.name; });

// Every way a job's properties are read.
void expectReadsBack(Store& store, JobId id, const Properties& expected)
{
    auto props = store.properties(id);
    ASSERT_TRUE(props);
    auto copy = store.jobProperties(id);
    ASSERT_TRUE(copy);
    std::vector<std::string> columns;
    for (const auto& [name, value] : expected)
        columns.push_back(name);
    auto listed = store.list(columns);
    auto all = store.allJobs();
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(store.property(id, name), value) << name;
        EXPECT_EQ(props->at(name), value) << name;
        EXPECT_EQ(copy->at(name), value) << name;
    }
    std::vector<std::string> values;
    for (const auto& [name, value] : expected)
        values.push_back(value);
    for (const auto& job : listed) {
        if (job.id == id) {
            EXPECT_EQ(job.values, values);
        }
    }
    for (const auto& [jobId, p] : all) {
        if (jobId != id)
            continue;
        for (const auto& [name, value] : expected)
            EXPECT_EQ(p.at(name), value) << name;
    }
}
} // namespace

TEST_P(SecretsTest, PasswordsAreSealedInTheFilesAndReadBackAsGiven)
{
    auto store = open(key);
    const Properties given = {{"NAME", "backup"},
                              {"PASSWORD", "pw-Kq8sZ1-first"},
                              {"JOB_PASSWORD", "pw-Kq8sZ1-job"},
                              {"MSG_PASSWORD", "pw-Kq8sZ1-mail"}};
    JobId id = store->createJob(given);
    JobId many = store->createJobs({{{"NAME", "b"}, {"JOB_PASSWORD", "pw-Kq8sZ1-batch"}}}).front();
    expectReadsBack(*store, id, given);
    // A change, through a check that sees the job's passwords as they were given.
    Properties seen;
    ASSERT_TRUE(store->updateJob(id, {{"JOB_PASSWORD", "pw-Kq8sZ1-changed"}, {"COMMAND", "true"}},
                                 [&](const Properties& after) {
                                     seen = after;
                                     return Status{};
                                 }));
    EXPECT_EQ(seen.at("MSG_PASSWORD"), "pw-Kq8sZ1-mail");
    EXPECT_EQ(seen.at("JOB_PASSWORD"), "pw-Kq8sZ1-changed");
    EXPECT_EQ(store->property(many, "JOB_PASSWORD"), "pw-Kq8sZ1-batch");
    store.reset();
    EXPECT_EQ(filesHolding("pw-Kq8sZ1"), 0);
    // Opened again with the same key, everything reads back; an empty password stays empty.
    store = open(key);
    expectReadsBack(*store, id, {{"JOB_PASSWORD", "pw-Kq8sZ1-changed"}, {"MSG_PASSWORD", "pw-Kq8sZ1-mail"}});
    ASSERT_TRUE(store->updateJob(id, {{"PASSWORD", ""}}, {}));
    EXPECT_EQ(store->property(id, "PASSWORD"), "");
}

TEST_P(SecretsTest, ClearPasswordsOfAnOlderStoreAreSealedWhenAKeyComes)
{
    JobId id = 0;
    {
        auto old = open(nullptr);
        id = old->createJob({{"NAME", "old"}, {"JOB_PASSWORD", "pw-Ow3x-job"}, {"MSG_PASSWORD", "pw-Ow3x-mail"}});
        old->createJob({{"NAME", "none"}});
    }
    ASSERT_GE(filesHolding("pw-Ow3x"), 1); // the raw check does see a clear value
    {
        auto store = open(key, 2);
        expectReadsBack(*store, id, {{"JOB_PASSWORD", "pw-Ow3x-job"}, {"MSG_PASSWORD", "pw-Ow3x-mail"}});
    }
    // Sealed once: opened again, there is nothing left to seal, and nothing of it in clear. (PostgreSQL's own
    // history, its write-ahead log, keeps what was written before; the rows hold only sealed values.)
    open(key, 0);
    if (std::string(GetParam().name) == "Sqlite") {
        EXPECT_EQ(filesHolding("pw-Ow3x"), 0);
    } else {
        const std::string db = location.substr(location.rfind('/') + 1);
        EXPECT_EQ(test::PgCluster::shared().admin("SELECT count(*) FROM jobs WHERE \"JOB_PASSWORD\" LIKE '%Ow3x%' "
                                                  "OR \"MSG_PASSWORD\" LIKE '%Ow3x%'",
                                                  db),
                  "0");
    }
}

TEST_P(SecretsTest, AValueAnotherKeySealedIsKeptAsItIs)
{
    JobId id = 0;
    {
        auto store = open(key);
        id = store->createJob({{"NAME", "a"}, {"JOB_PASSWORD", "pw-Ak-job"}});
    }
    test::TempDir other;
    {
        auto store = open(keyAt(other.file("secrets.key")));
        auto stored = store->property(id, "JOB_PASSWORD");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(SecretBox::isSealed(*stored)) << *stored;
        ASSERT_TRUE(store->updateJob(id, {{"COMMAND", "true"}}, [](const Properties&) { return Status{}; }));
    }
    EXPECT_EQ(open(key)->property(id, "JOB_PASSWORD"), "pw-Ak-job");
}

// The key file: made private, read again as the same key, refused when others may read it or it holds none.
TEST(SecretKeyFile, IsMadePrivateAndRefusedWhenOthersMayReadItOrItHoldsNoKey)
{
    test::TempDir dir;
    const std::string path = dir.file("secrets.key");
    EXPECT_FALSE(SecretBox::load(path, false));
    auto made = SecretBox::load(path, true);
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = SecretBox::load(path, true);
    ASSERT_TRUE(again);
    const std::string sealed = (*made)->seal("JOB_PASSWORD", "pw");
    EXPECT_EQ((*again)->open("JOB_PASSWORD", sealed), "pw");
    // Bound to its property: the same text does not open as another one.
    EXPECT_EQ((*again)->open("MSG_PASSWORD", sealed), sealed);
    EXPECT_NE((*made)->seal("JOB_PASSWORD", "pw"), sealed); // a nonce of its own each time

    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        const char* refusal;
    };
    const std::string hex(64, 'a');
    const Case cases[] = {
        {"readable by the group", hex + "\n", 0640, "can be read by other users"},
        {"readable by all", hex + "\n", 0604, "can be read by other users"},
        {"too short", hex.substr(0, 40) + "\n", 0600, "does not hold a key"},
        {"not hexadecimal", std::string(64, 'z') + "\n", 0600, "does not hold a key"},
        {"more after the key", hex + "ab\n", 0600, "does not hold a key"},
    };
    for (const auto& c : cases) {
        const std::string bad = dir.file(std::string("bad-") + c.what);
        std::ofstream(bad) << c.text;
        ::chmod(bad.c_str(), c.mode);
        auto box = SecretBox::load(bad, true);
        ASSERT_FALSE(box) << c.what;
        EXPECT_NE(box.error().message.find(c.refusal), std::string::npos) << c.what << ": " << box.error().message;
        EXPECT_NE(box.error().message.find(bad), std::string::npos) << c.what;
    }
    EXPECT_TRUE(SecretBox::load(dir.file("ok"), true)); // a key file is made beside the refused ones
}
