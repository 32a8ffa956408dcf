// Disable, Enable, Delete and Run on the selected job.
#include <functional>

#include "tests/jobs/JobsFixture.h"

namespace jobstest {
namespace {

using Handler = void (jobs::JobCommands::*)();

// One row per command. The tests loop over these rows, so a fifth command of the same shape needs
// only a new row in kMembers.
struct Member {
    const char* name;
    Handler click;
    const char* method;
    // Holds the text up to and including the opening quote. The job's name and the closing quote
    // with its question mark follow it in the box.
    const char* question; // nullptr: no confirmation
    const char* busy;
    const char* success;
    // Ends in a space. The code's number, a CR LF and the error message follow it in the box.
    const char* prefix;
};

const Member kMembers[] = {
    {"Disable", &jobs::JobCommands::Command_DisableJob_Click, "DisableJob", nullptr, "Disabling job...",
     "Job has been disabled", "DisableJob Error: "},
    {"Enable", &jobs::JobCommands::Command_EnableJob_Click, "EnableJob", nullptr, "Enabling job...",
     "Job has been enabled", "EnableJob Error: "},
    {"Delete", &jobs::JobCommands::Command_DeleteJob_Click, "DeleteJob", "Are you sure you want to delete job \"",
     "Deleting job...", "Job has been deleted", "DeleteJob Error: "},
    {"Run", &jobs::JobCommands::Command_RunJob_Click, "RunJob", "Are you sure you want to manually trigger job \"",
     "Running job...", "Job has been executed", "RunJob Error: "},
};

struct StateCommandsTest : JobsFixture {
    // Calls through the member pointer on the fixture's commands object, so a row can be clicked
    // without knowing which command it holds.
    void click(const Member& m) { (commands.*m.click)(); }
};

TEST_F(StateCommandsTest, NothingIsCalledWithoutASelectedJob)
{
    for (const Member& m : kMembers) {
        SCOPED_TRACE(m.name);
        // An empty tree, then a folder node selected.
        emptyTree();
        // The boxes pile up over the loop; clearing them just before a click makes the count below
        // belong to that click alone.
        platform.boxes.clear();
        click(m);
        if (tree->nodeCount() == 0) {
            ASSERT_EQ(platform.boxes.size(), 1u);
            EXPECT_EQ(platform.boxes[0].text,
                      q("The job treeview is empty! Use the Retrieve Jobs button to populate the list."));
        }
        fillTree();
        // A folder is a selected node but no job, so it must end in the selection message. For
        // Delete and Run a single box also proves that the selection is checked before the
        // question is asked.
        tree->selectNode(q("folder_Daily"));
        platform.boxes.clear();
        click(m);
        ASSERT_EQ(platform.boxes.size(), 1u) << "only the selection message, no confirmation";
        EXPECT_EQ(platform.boxes[0].text, q("No job is selected! Select the desired job then try again."));
        emptyTree();
    }
    // Checked once after the loop, so it covers both clicks of each row. The empty status text
    // shows that the command stops before it announces any work.
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(host.statusText().isEmpty());
}

TEST_F(StateCommandsTest, SuccessCallsTheMethodWithTheJobIdAndReports)
{
    for (const Member& m : kMembers) {
        SCOPED_TRACE(m.name);
        // Each row needs job_12 back and selected: the Delete row takes it out of the tree, and
        // Run comes after it.
        emptyTree();
        fillTree();
        // The fake's calls add up over the rows, so only the difference counts for this click.
        const auto before = fake.calls().size();
        std::pair<QString, int> duringCall;
        testsupport::Answer answer;
        // The busy text and hourglass are replaced by the time the click returns, so they are
        // sampled while the call is running. The lambda writes to a local that outlives the click.
        answer.action = testsupport::lookDuringCall([&] { duringCall = {host.statusText(), host.pointer()}; });
        fake.answer(m.method, answer);
        click(m);

        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), before + 1);
        const testsupport::Call& call = calls.back();
        EXPECT_EQ(call.method, m.method);
        // RunJob takes a second argument after the id, which must be false; the other methods take
        // the id alone.
        const bool run = std::string(m.method) == "RunJob";
        ASSERT_EQ(call.args.size(), run ? 2u : 1u);
        EXPECT_EQ(text(call.args[0]), "12") << "the key without its job_ prefix, as text";
        if (run) {
            EXPECT_EQ(call.args[1], remote::Value(false));
        }
        EXPECT_EQ(duringCall, std::make_pair(q(m.busy), int(shell::vbHourglass)));
        EXPECT_EQ(status(), std::make_pair(q(m.success), int(shell::vbArrow)));
        // The error text is fetched only after a failure, so a successful call must not cost an
        // extra read.
        EXPECT_EQ(fake.lastErrorReads(), 0);
    }
}

TEST_F(StateCommandsTest, TreeUpdatesOnSuccess)
{
    fillTree();
    commands.Command_DisableJob_Click();
    // Picture 3 marks an enabled job and 5 a disabled one. Both the normal and the selected
    // picture have to change, or the job would look different once selected.
    EXPECT_EQ(tree->node(q("job_12"))->image, 5);
    EXPECT_EQ(tree->node(q("job_12"))->selectedImage, 5);
    EXPECT_EQ(tree->node(q("job_12"))->text, q("Backup"));
    // Disabling again calls again and leaves the disabled picture.
    commands.Command_DisableJob_Click();
    EXPECT_EQ(fake.callsTo("DisableJob").size(), 2u);
    EXPECT_EQ(tree->node(q("job_12"))->image, 5);

    commands.Command_EnableJob_Click();
    EXPECT_EQ(tree->node(q("job_12"))->image, 3);
    EXPECT_EQ(tree->node(q("job_12"))->selectedImage, 3);

    const int count = tree->nodeCount();
    commands.Command_RunJob_Click();
    EXPECT_EQ(tree->nodeCount(), count);
    EXPECT_EQ(tree->node(q("job_12"))->image, 3);

    commands.Command_DeleteJob_Click();
    EXPECT_FALSE(tree->contains(q("job_12")));
    EXPECT_TRUE(tree->contains(q("job_13")));
    EXPECT_FALSE(tree->selectedNode()) << "no neighbour is selected in its place";
    // The first delete left nothing selected, so a second click must end in the selection message
    // and this count must stay as it is.
    const std::size_t calls = fake.callsTo("DeleteJob").size();
    commands.Command_DeleteJob_Click();
    EXPECT_EQ(fake.callsTo("DeleteJob").size(), calls);
    EXPECT_EQ(platform.boxes.back().text, q("No job is selected! Select the desired job then try again."));
    // The folder stays, even once its last job is gone.
    tree->selectNode(q("job_13"));
    commands.Command_DeleteJob_Click();
    EXPECT_FALSE(tree->contains(q("job_13")));
    EXPECT_TRUE(tree->contains(q("folder_Daily")));
    // The tree began with one folder and two jobs; both jobs are gone.
    EXPECT_EQ(tree->nodeCount(), 1);
}

TEST_F(StateCommandsTest, FailureCodesReportWithThePrefixAndLeaveTheTree)
{
    for (const Member& m : kMembers) {
        // Zero counts as a failure just like a positive or a negative code.
        for (std::int32_t code : {0, 2, -1}) {
            SCOPED_TRACE(std::string(m.name) + " " + std::to_string(code));
            emptyTree();
            fillTree();
            platform.boxes.clear();
            fake.answerCode(m.method, code, "job is locked");
            click(m);
            // Delete and Run show their question first, so their error is the second box; for
            // Disable and Enable it is the only one.
            const std::size_t confirmations = m.question ? 1 : 0;
            ASSERT_EQ(platform.boxes.size(), confirmations + 1);
            // A number that is not negative gets a leading space in place of the sign. Code 2
            // after "DisableJob Error: " therefore shows two spaces before the 2, while -1 shows
            // one space before the minus.
            const QString number = code < 0 ? QString::number(code) : q(" ") + QString::number(code);
            EXPECT_EQ(platform.boxes.back().text, q(m.prefix) + number + q("\r\njob is locked"));
            // The status line gets the bare message, without prefix or number, and the pointer
            // goes back to the arrow.
            EXPECT_EQ(status(), std::make_pair(q("job is locked"), int(shell::vbArrow)));
            ASSERT_TRUE(tree->contains(q("job_12")));
            EXPECT_EQ(tree->node(q("job_12"))->image, 3);
            EXPECT_EQ(tree->nodeCount(), 3);
        }
    }
}

TEST_F(StateCommandsTest, ConfirmationQuestionCarriesTheNameUnchanged)
{
    tree->addNode(QString(), q("folder_F"), q("F"), 1, 2);
    // Quotes, a double space and a trailing space would each reveal any escaping, trimming or
    // collapsing of the name. The folder is added first because a node needs an existing parent.
    tree->addNode(q("folder_F"), q("job_7"), q("say \"hi\"  now "), 3, 3);
    tree->selectNode(q("job_7"));
    for (const Member& m : kMembers) {
        if (!m.question)
            continue;
        SCOPED_TRACE(m.name);
        platform.boxes.clear();
        // Answering No keeps job_7 in the tree and selected for the next row.
        platform.answers.push_back(platform::Answer::No);
        click(m);
        ASSERT_EQ(platform.boxes.size(), 1u);
        const testsupport::ShownBox& box = platform.boxes[0];
        EXPECT_EQ(box.text, q(m.question) + q("say \"hi\"  now ") + q("\" ?"));
        EXPECT_EQ(box.title, q("Warning"));
        EXPECT_EQ(box.buttons, platform::Buttons::YesNo);
        EXPECT_EQ(box.icon, platform::Icon::Question);
        EXPECT_TRUE(box.defaultYes);
    }
}

TEST_F(StateCommandsTest, NoToTheConfirmationChangesNothing)
{
    fillTree();
    // Sets a status no command would produce itself, with the hourglass on. A command that touched
    // the text or reset the pointer after a No would then show up.
    host.ShowStatus(shell::vbHourglass, q("something before"));
    for (const Member& m : kMembers) {
        if (!m.question)
            continue;
        SCOPED_TRACE(m.name);
        platform.answers.push_back(platform::Answer::No);
        click(m);
        EXPECT_EQ(status(), std::make_pair(q("something before"), int(shell::vbHourglass)));
        EXPECT_EQ(window.cursor().shape(), Qt::WaitCursor);
    }
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(tree->nodeCount(), 3);
}

TEST_F(StateCommandsTest, RaisedFailureIsReportedNotThrown)
{
    fillTree();
    testsupport::Answer raised;
    // The call fails by raising instead of returning a code, and must still end in the usual error
    // box.
    raised.raise = true;
    raised.lastError = "connection lost";
    fake.answer("DisableJob", raised);
    commands.Command_DisableJob_Click();
    ASSERT_EQ(platform.boxes.size(), 1u);
    // Only the minus sign is pinned, not the number after it.
    EXPECT_TRUE(platform.boxes[0].text.startsWith(q("DisableJob Error: -")));
    EXPECT_TRUE(platform.boxes[0].text.endsWith(q("\r\nconnection lost")));
    EXPECT_EQ(tree->node(q("job_12"))->image, 3);
}

} // namespace
} // namespace jobstest
