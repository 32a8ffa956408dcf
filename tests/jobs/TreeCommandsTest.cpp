// The selection check, adding a created job, and Retrieve Jobs against a scripted component.
#include <gtest/gtest.h>

#include <QStatusBar>
#include <QVBoxLayout>
#include <QWidget>
#include <string>
#include <vector>

#include "jobs/ImageList.h"
#include "jobs/JobTree.h"
#include "jobs/TreeCommands.h"
#include "remote/Object.h"
#include "remote/ProgId.h"
#include "remote/Registry.h"
#include "shell/WindowHost.h"
#include "tests/support/FakeComponent.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/TreeView.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// IsJobSelected has two refusals. This one is for a tree with no nodes at all; kNoJob is for a
// tree with nodes where nothing is selected or the selected node is not a job.
const QString kEmptyTree =
    QStringLiteral("The job treeview is empty! Use the Retrieve Jobs button to populate the list.");
const QString kNoJob = QStringLiteral("No job is selected! Select the desired job then try again.");
// The fixture puts this tip on the tree, so a test can tell whether a retrieval replaced it with
// kFilledTip or left it alone.
const QString kFirstTip = QStringLiteral("first tip");
const QString kFilledTip = QStringLiteral(
    "This treeview is populated with jobs and job folders on the remote computer running Zarnex Scheduler.");
const QString kReady = QStringLiteral("Ready. Expand job folders to see jobs");
// Two records, each with tab-separated id, name, disabled flag and folder, ended by CR LF. Both
// jobs share one folder, so on an empty tree this list gives three nodes: folder_Nightly, job_12
// and job_15.
const std::string kExample = "12\tBackup\tN\tNightly\r\n15\tReport\tY\tNightly\r\n";

// Passes everything to the window's host and keeps every status shown, in order.
class RecordingHost : public shell::Host {
public:
    // Holds a plain reference, so the wrapped host must outlive this object; in the fixture
    // windowHost is declared before host for that reason.
    explicit RecordingHost(shell::WindowHost& inner) : inner_(inner) {}
    void ShowStatus(std::int32_t pointer, const QString& text) override
    {
        statuses.push_back({pointer, text});
        inner_.ShowStatus(pointer, text);
    }
    std::int32_t invoke(std::string_view method, remote::Args& args) override { return inner_.invoke(method, args); }
    std::int32_t lastResult() const override { return inner_.lastResult(); }
    // The status text a failure report sets is put up by the inner host itself and does not come
    // back through ShowStatus here. It is therefore missing from statuses, and tests read it from
    // windowHost.statusText().
    void reportFailure(const QString& prefix) override { inner_.reportFailure(prefix); }
    void reportFailure(const QString& prefix, const QString& errorText) override
    {
        inner_.reportFailure(prefix, errorText);
    }
    platform::Platform& platform() override { return inner_.platform(); }
    QWidget* window() override { return inner_.window(); }
    void repaintNow() override { inner_.repaintNow(); }
    void unloadWindow() override { inner_.unloadWindow(); }

    std::vector<std::pair<std::int32_t, QString>> statuses;

private:
    shell::WindowHost& inner_;
};

// Member order matters. component comes first because the constructor body creates a remote object
// that ends in it, and host and commands keep references to the members above them, so they are
// destroyed before what they use.
class TreeCommandsFixture : public ::testing::Test {
protected:
    testsupport::FakeComponent component;
    testsupport::FakePlatform platform;
    QWidget window;
    jobs::ImageList images;
    // Declared after window, so the tree is destroyed while the parent widget it was given still
    // exists.
    std::unique_ptr<jobs::JobTree> tree = std::make_unique<jobs::JobTree>(&window);
    QTreeWidget& view = testsupport::treeView(*tree);
    // Owned by window through Qt's parent link, so no member deletes it.
    QStatusBar* statusBar = new QStatusBar(&window);
    shell::WindowHost windowHost{window, *statusBar, platform};
    RecordingHost host{windowHost};
    jobs::TreeCommands commands{host, *tree};

    TreeCommandsFixture()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(tree->widget());
        layout->addWidget(statusBar);
        // Picture 5 is combined from 3 and 4. The tests expect 5 on disabled jobs and plain 3 on
        // enabled ones.
        images.add(5, images.overlay(3, 4));
        tree->setImageList(&images);
        tree->setToolTip(kFirstTip);
        // The fake is not passed in here. The object is created by its program id, and the calls
        // made on it still arrive at component, where tests script the answers and read the
        // arguments.
        windowHost.setComponent(std::make_unique<remote::Object>(remote::create(remote::kRemoteControlProgId).object));
    }

    // Scripts the next list: text comes back through argument 0 and code is the call's result. The
    // default 1 counts as success; the failing case uses -3.
    void listAnswers(const std::string& text, std::int32_t code = 1)
    {
        testsupport::Answer a;
        a.result = code;
        a.outs[0] = text;
        component.answer("GetJobListEx", a);
    }
    // Removing a folder takes its jobs along, so this empties a tree holding just these two
    // folders. Loops also call it in their first round, when the folders do not exist yet, so
    // removing an absent key must do nothing.
    void emptyTree()
    {
        for (const QString& folder : {QStringLiteral("folder_Nightly"), QStringLiteral("folder_Weekly")})
            tree->removeNode(folder);
        tree->setToolTip(kFirstTip);
    }
    std::vector<QString> boxTexts() const
    {
        std::vector<QString> texts;
        for (const auto& b : platform.boxes)
            texts.push_back(b.text);
        return texts;
    }
};

// Goes through the refusals in order: no nodes, nodes without a selection, a selected folder. The
// first check has to run before any addNode, or the empty-tree text could not appear.
TEST_F(TreeCommandsFixture, IsJobSelectedTellsWhyNot)
{
    EXPECT_FALSE(commands.IsJobSelected());
    tree->addNode(QString(), QStringLiteral("folder_A"), QStringLiteral("A"), 1, 2);
    tree->addNode(QStringLiteral("folder_A"), QStringLiteral("job_7"), QStringLiteral("seven"), 3, 3);
    EXPECT_FALSE(commands.IsJobSelected()); // nothing selected
    tree->selectNode(QStringLiteral("folder_A"));
    EXPECT_FALSE(commands.IsJobSelected()); // a folder
    tree->selectNode(QStringLiteral("job_7"));
    EXPECT_TRUE(commands.IsJobSelected());
    // The id is the key without its "job_" prefix: job_7 gives 7.
    EXPECT_EQ(commands.selectedJobId(), QStringLiteral("7"));

    EXPECT_EQ(boxTexts(), (std::vector<QString>{kEmptyTree, kNoJob, kNoJob}));
    for (const auto& box : platform.boxes) {
        EXPECT_TRUE(box.title.isNull());
        EXPECT_EQ(box.buttons, platform::Buttons::Ok);
        EXPECT_EQ(box.icon, platform::Icon::None);
        EXPECT_EQ(box.owner, &window);
    }
    // A refusal is told in a message box alone; the status line stays as it was.
    EXPECT_TRUE(host.statuses.empty());
}

TEST_F(TreeCommandsFixture, IsJobSelectedLooksAtTheKeysFirstThreeCharacters)
{
    // A folder named "job..." has the key folder_job... and is no job; only a key beginning "job" is.
    tree->addNode(QString(), QStringLiteral("folder_jobs"), QStringLiteral("jobs"), 1, 2);
    // The comparison is case-sensitive, so "Job_1" is refused although it differs in one capital
    // letter.
    tree->addNode(QString(), QStringLiteral("Job_1"), QStringLiteral("upper"), 3, 3);
    // Has no underscore and still counts as a job, because the test stops after "job".
    tree->addNode(QString(), QStringLiteral("jobless"), QStringLiteral("odd"), 3, 3);
    tree->selectNode(QStringLiteral("folder_jobs"));
    EXPECT_FALSE(commands.IsJobSelected());
    tree->selectNode(QStringLiteral("Job_1"));
    EXPECT_FALSE(commands.IsJobSelected());
    tree->selectNode(QStringLiteral("jobless"));
    EXPECT_TRUE(commands.IsJobSelected());
    // Two boxes for three checks: the accepted "jobless" raises none.
    EXPECT_EQ(boxTexts(), (std::vector<QString>{kNoJob, kNoJob}));
}

// One call makes two nodes here, since the missing folder is created first as the job's parent.
// The folder's key is "folder_" plus its name, the job's is "job_" plus its id.
TEST_F(TreeCommandsFixture, AddJobNodeOnAnEmptyTree)
{
    commands.AddJobNode(QStringLiteral("417"), QStringLiteral("Backup"), QStringLiteral("Y"),
                        QStringLiteral("Nightly"));
    ASSERT_EQ(tree->nodeCount(), 2);
    const auto folder = tree->node(QStringLiteral("folder_Nightly"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->text, QStringLiteral("Nightly"));
    EXPECT_EQ(std::pair(folder->image, folder->selectedImage), std::pair(1, 2));
    // AddJobNode leaves the new job selected, unlike a retrieval, which selects nothing by itself.
    const auto job = tree->selectedNode();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->key, QStringLiteral("job_417"));
    EXPECT_EQ(job->text, QStringLiteral("Backup"));
    EXPECT_EQ(std::pair(job->image, job->selectedImage), std::pair(5, 5));
    EXPECT_EQ(commands.selectedJobId(), QStringLiteral("417"));
    EXPECT_EQ(view.topLevelItem(0)->child(0)->text(0), QStringLiteral("Backup"));
    // Status texts, the new tip and message boxes belong to the retrieval; adding a single job
    // touches none of them.
    EXPECT_TRUE(host.statuses.empty());
    EXPECT_EQ(view.toolTip(), kFirstTip);
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(TreeCommandsFixture, AddJobNodeReusesTheFolderAndReadsOnlyYAsDisabled)
{
    // The flag is compared exactly: "Y" gives the disabled picture 5, while lower case, a longer
    // word and a null string all give 3.
    const std::vector<std::pair<QString, int>> flags{{QStringLiteral("Y"), 5},
                                                     {QStringLiteral("N"), 3},
                                                     {QStringLiteral("y"), 3},
                                                     {QStringLiteral("YES"), 3},
                                                     {QString(), 3}};
    int id = 0;
    for (const auto& [flag, image] : flags) {
        // Counts from 1 to 5, so each flag gets its own job key and the five jobs can stand side
        // by side in one folder.
        const QString jobId = QString::number(++id);
        commands.AddJobNode(jobId, QStringLiteral("j"), flag, QStringLiteral("F"));
        EXPECT_EQ(tree->node(QStringLiteral("job_") + jobId)->image, image) << flag.toStdString();
        EXPECT_EQ(tree->selectedNode()->key, QStringLiteral("job_") + jobId);
    }
    EXPECT_EQ(view.topLevelItemCount(), 1);
    EXPECT_EQ(view.topLevelItem(0)->childCount(), 5);

    // A null folder name is not refused: it makes a folder with the key "folder_" and an empty
    // text, placed after F as top-level item 1. Records in a retrieved list with an empty folder
    // field are treated differently and add nothing.
    commands.AddJobNode(QStringLiteral("99"), QStringLiteral("loose"), QStringLiteral("N"), QString());
    const auto loose = tree->node(QStringLiteral("folder_"));
    ASSERT_TRUE(loose);
    EXPECT_TRUE(loose->text.isEmpty());
    EXPECT_EQ(view.topLevelItem(1)->child(0)->text(0), QStringLiteral("loose"));
}

TEST_F(TreeCommandsFixture, RetrieveJobsBuildsTheTreeFromTheList)
{
    listAnswers(kExample);
    commands.Command_GetJobs_Click();

    const auto calls = component.callsTo("GetJobListEx");
    ASSERT_EQ(calls.size(), 1u);
    // Argument 0 is recorded as it was sent, empty, though the answer fills it. The last argument
    // names the extra columns, which arrive as the third and fourth fields of a record.
    EXPECT_EQ(calls[0].args, (remote::Args{std::string(), false, std::string("DISABLED,FOLDER_NAME")}));
    // The hourglass stays up through both the call and the building of the tree, and the arrow
    // returns with the final text.
    EXPECT_EQ(host.statuses, (std::vector<std::pair<std::int32_t, QString>>{
                                 {shell::vbHourglass, QStringLiteral("Retrieving jobs...")},
                                 {shell::vbHourglass, QStringLiteral("Building treeview...")},
                                 {shell::vbArrow, kReady}}));
    EXPECT_EQ(windowHost.statusText(), kReady);
    EXPECT_EQ(tree->nodeCount(), 3);
    // keyAt counts from 1. The folder comes before its jobs because it must exist to be their
    // parent.
    EXPECT_EQ(tree->keyAt(1), QStringLiteral("folder_Nightly"));
    EXPECT_EQ(tree->keyAt(2), QStringLiteral("job_12"));
    EXPECT_EQ(tree->keyAt(3), QStringLiteral("job_15"));
    EXPECT_EQ(tree->node(QStringLiteral("job_15"))->image, 5);
    EXPECT_FALSE(tree->selectedNode());
    EXPECT_EQ(view.toolTip(), kFilledTip);
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(TreeCommandsFixture, TextAfterTheLastRecordWithoutATabIsIgnored)
{
    // A leftover counts as a begun record only when a non-empty first field is followed by a tab.
    // "7" has no tab, and "\tjunk" has nothing before its tab, so both are dropped silently,
    // whereas "1\t" is reported as damage in a later test.
    for (const std::string tail : {"7", "garbage", "\t", "\tjunk", "\r"}) {
        SCOPED_TRACE(tail);
        // Starts each round from nothing, so the count of 3 proves that this round's list was
        // read, not an earlier one.
        emptyTree();
        platform.boxes.clear();
        host.statuses.clear();
        listAnswers(kExample + tail);
        commands.Command_GetJobs_Click();
        EXPECT_EQ(tree->nodeCount(), 3);
        EXPECT_EQ(host.statuses.back(), (std::pair<std::int32_t, QString>{shell::vbArrow, kReady}));
        EXPECT_TRUE(platform.boxes.empty());
    }
}

TEST_F(TreeCommandsFixture, ListsThatShowNothingKeepTheFirstTip)
{
    // The second list holds two whole records whose folder field is empty. They are skipped
    // without a report, so the tree stays empty and the tip does not claim that it is filled.
    for (const std::string& text : {std::string(), std::string("1\ta\tN\t\r\n2\tb\tY\t\r\n")}) {
        listAnswers(text);
        commands.Command_GetJobs_Click();
        EXPECT_EQ(tree->nodeCount(), 0);
        EXPECT_EQ(windowHost.statusText(), kReady);
        EXPECT_EQ(view.toolTip(), kFirstTip);
    }
}

TEST_F(TreeCommandsFixture, ADamagedListOverAFilledTreeAddsWhatParsedRemovesNothingAndIsReported)
{
    // Three jobs in two folders, hence the five nodes checked before each damaged refresh.
    const std::string full = "12\tBackup\tN\tNightly\r\n15\tReport\tY\tNightly\r\n20\tClean\tN\tWeekly\r\n";
    // 21 characters long. A cut at 3 leaves "15\t", at 10 it ends after the tab behind Report, at
    // 12 after the tab behind Y, and at 20 after the CR with the LF missing.
    const std::string record15 = "15\tReport\tY\tNightly\r\n";
    const QString damaged = QStringLiteral(
        "The job list ended inside a record, so it is incomplete: the jobs before that point were added and "
        "no job was removed from the tree.");
    // The refresh lists a new job 30, then job 12, and is cut inside job 15's record: after each of its
    // separators, and between its CR and LF.
    for (const std::size_t cut :
         {std::size_t(3), std::size_t(4), std::size_t(10), std::size_t(12), std::size_t(20), record15.size() - 1}) {
        SCOPED_TRACE(cut);
        emptyTree();
        listAnswers(full);
        commands.Command_GetJobs_Click();
        ASSERT_EQ(tree->nodeCount(), 5);
        // Job 20 is absent from the cut list that follows, so it shows both that an unlisted job
        // stays and that the selection survives.
        tree->selectNode(QStringLiteral("job_20"));
        platform.boxes.clear();
        host.statuses.clear();

        // Two whole records come before the cut one. Job 30 is new and is added, job 12 is already
        // there, and job 15 keeps its old node.
        listAnswers("30\tFresh\tN\tNightly\r\n12\tBackup\tN\tNightly\r\n" + record15.substr(0, cut));
        commands.Command_GetJobs_Click();
        for (const char* key : {"job_12", "job_15", "job_20", "job_30", "folder_Nightly", "folder_Weekly"})
            EXPECT_TRUE(tree->contains(QString::fromLatin1(key))) << key;
        // The five nodes from the full list plus job_30.
        EXPECT_EQ(tree->nodeCount(), 6);
        EXPECT_EQ(tree->selectedNode()->key, QStringLiteral("job_20"));
        // The standard failure report's form: the error text on the status line with the normal pointer,
        // the prefix, the code and the text in the box; "Ready." never appears.
        EXPECT_EQ(windowHost.statusText(), damaged);
        EXPECT_EQ(windowHost.pointer(), shell::vbArrow);
        // The 1 is the call's own success result, since the damage lies in the text. A positive
        // number carries a blank in place of its sign, hence two spaces here and one before -3.
        EXPECT_EQ(boxTexts(), std::vector<QString>{QStringLiteral("GetJobList Error:  1\r\n") + damaged});
        for (const auto& status : host.statuses)
            EXPECT_NE(status.second, kReady);
        EXPECT_EQ(tree->widget()->toolTip(), kFilledTip);
    }

    // Damaged lists on an empty tree, a record's start only: reported as well.
    for (const std::string& text : {std::string("1\ta\tN\tF"), std::string("1\t")}) {
        emptyTree();
        platform.boxes.clear();
        listAnswers(text);
        commands.Command_GetJobs_Click();
        EXPECT_EQ(tree->nodeCount(), 0);
        EXPECT_EQ(windowHost.statusText(), damaged);
        EXPECT_EQ(platform.boxes.size(), 1u);
    }
}

TEST_F(TreeCommandsFixture, AFailingRetrievalLeavesTheTreeAndStillReplacesTheTip)
{
    // Gives the tree a selected job, so the test can show that a failure changes neither nodes nor
    // selection.
    commands.AddJobNode(QStringLiteral("417"), QStringLiteral("Backup"), QStringLiteral("N"),
                        QStringLiteral("Nightly"));
    testsupport::Answer failure;
    failure.result = std::int32_t(-3);
    failure.outs[0] = kExample; // whatever it filled is not used
    failure.lastError = "server gone";
    component.answer("GetJobListEx", failure);
    commands.Command_GetJobs_Click();

    // The failure report (the window's own) leaves the error text and the arrow; nothing after it.
    EXPECT_EQ(host.statuses, (std::vector<std::pair<std::int32_t, QString>>{
                                 {shell::vbHourglass, QStringLiteral("Retrieving jobs...")}}));
    EXPECT_EQ(windowHost.statusText(), QStringLiteral("server gone"));
    EXPECT_EQ(windowHost.pointer(), shell::vbArrow);
    EXPECT_EQ(boxTexts(), std::vector<QString>{QStringLiteral("GetJobList Error: -3\r\nserver gone")});
    // Still the folder and job_417. Had the list in the failed answer been used, job_12 and job_15
    // would be here too.
    EXPECT_EQ(tree->nodeCount(), 2);
    EXPECT_EQ(tree->selectedNode()->key, QStringLiteral("job_417"));
    // The tip changes although nothing was retrieved; the tree is not empty here, unlike with the
    // lists that keep the first tip.
    EXPECT_EQ(view.toolTip(), kFilledTip);
}

TEST_F(TreeCommandsFixture, ASecondRetrievalRefreshesWithoutRepeatedKeys)
{
    // Job 12 is already in the tree when the list brings it, so a blind insert would repeat its
    // key. Job 500 is in neither list and is added last, which leaves it selected.
    commands.AddJobNode(QStringLiteral("12"), QStringLiteral("Backup"), QStringLiteral("N"), QStringLiteral("Nightly"));
    commands.AddJobNode(QStringLiteral("500"), QStringLiteral("Fresh"), QStringLiteral("N"), QStringLiteral("New"));
    listAnswers(kExample);
    commands.Command_GetJobs_Click();
    // Changes the order, turns job 15's flag from Y to N, repeats job 12 and brings job 20 with a
    // new folder, so one refresh covers updating, keeping and adding.
    listAnswers("15\tReport\tN\tNightly\r\n20\tOther\tN\tWeekly\r\n12\tBackup\tN\tNightly\r\n");
    commands.Command_GetJobs_Click();

    QStringList keys;
    for (int i = 1; i <= tree->nodeCount(); ++i)
        keys << tree->keyAt(i);
    // Sorted so that the check is about which keys exist, not where new nodes were placed. A
    // repeated key would show up as an extra entry.
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("folder_New"), QStringLiteral("folder_Nightly"),
                                 QStringLiteral("folder_Weekly"), QStringLiteral("job_12"), QStringLiteral("job_15"),
                                 QStringLiteral("job_20"), QStringLiteral("job_500")}));
    EXPECT_EQ(view.topLevelItemCount(), 3);
    EXPECT_EQ(tree->node(QStringLiteral("job_15"))->image, 3); // enabled meanwhile
    // Job 500 is missing from both lists, yet it keeps its node and its selection through both
    // retrievals.
    EXPECT_EQ(tree->selectedNode()->key, QStringLiteral("job_500"));
}

} // namespace
