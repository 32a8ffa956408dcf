// The real client windows with the real component against a real zarnexd on a free loopback port.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTextBrowser>
#include <QTextEdit>
#include <gtest/gtest.h>
#include <thread>

#include "app/CaptionButton.h"
#include "app/frmExamplesMenu.h"
#include "app/login/ClientSettings.h"
#include "app/login/mdlGlobals.h"
#include "component/Registration.h"
#include "tests/support/ApiClient.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/Widgets.h"
#include "tests/support/ZarnexdProcess.h"

namespace {

const char* const kOperatorPassword = "op-pass-1";
const char* const kViewerPassword = "view-pass-2";

using testsupport::child;

class ClientServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { component::registerComponent(); }

    void SetUp() override
    {
        mdlGlobals::reset();
        server = std::make_unique<testsupport::ZarnexdProcess>();
        ASSERT_TRUE(server->addUser("alice", kOperatorPassword, "operator")) << server->error();
        ASSERT_TRUE(server->addUser("victor", kViewerPassword, "viewer")) << server->error();
        ASSERT_TRUE(server->start()) << server->error();
    }
    void TearDown() override
    {
        window.reset();
        server.reset();
        QFile::remove(login::ClientSettings::filePath());
    }

    // Starts the client as main() does, logging in with the given account; the login dialog is answered
    // through the fake platform, the session opened by the real component.
    void startClient(const std::string& user, const std::string& password, int port = 0)
    {
        login::ClientSettings::setExpectedPassword(QString::fromStdString(password));
        window = std::make_unique<frmExamplesMenu>(platform);
        const QString portText = QString::number(port ? port : server->port());
        platform.drivers.push_back([user, portText](QDialog& d) {
            child<QLineEdit>(d, "txtHost")->setText(QStringLiteral("127.0.0.1"));
            child<QLineEdit>(d, "txtPort")->setText(portText);
            child<QLineEdit>(d, "txtUserName")->setText(QString::fromStdString(user));
            child<QPushButton>(d, "cmdOK")->click();
        });
        ASSERT_TRUE(window->Form_Load());
        window->show();
        window->Form_Activate();
    }

    QString status() const { return window->StatusBar1->currentMessage(); }
    QString lastBox() const { return platform.boxes.empty() ? QString() : platform.boxes.back().text; }

    // The tree's job node with the given text, selected; empty key when there is none.
    QString selectJob(const QString& name)
    {
        for (int i = 1; i <= window->TreeView1->nodeCount(); ++i) {
            const QString key = window->TreeView1->keyAt(i);
            auto node = window->TreeView1->node(key);
            if (key.startsWith(QStringLiteral("job_")) && node && node->text == name) {
                window->TreeView1->selectNode(key);
                return key;
            }
        }
        return QString();
    }

    QString describe(const char* property)
    {
        QString value;
        platform.drivers.push_back([&](QDialog& d) {
            child<QComboBox>(d, "ddlPropertyName")->setEditText(QString::fromLatin1(property));
            child<QPushButton>(d, "OKButton")->click();
            value = d.findChild<QWidget*>(QStringLiteral("txtValue"))->property("plainText").toString();
        });
        window->Command_DescribeJob->click();
        return value;
    }

    testsupport::FakePlatform platform;
    std::unique_ptr<testsupport::ZarnexdProcess> server;
    std::unique_ptr<frmExamplesMenu> window;
};

TEST_F(ClientServer, AnOperatorDrivesJobsThroughTheirWholeLife)
{
    startClient("alice", kOperatorPassword);
    ASSERT_TRUE(window->SessionOpen()) << lastBox().toStdString();
    EXPECT_EQ(status(), QStringLiteral("Press the Retrieve Jobs button to populate the treeview"));

    // Create from the built-in sample, with a command that exists here.
    platform.drivers.push_back([](QDialog& d) {
        auto* box = child<QPlainTextEdit>(d, "txtJobDefinition");
        QString text = box->toPlainText();
        text.replace(QStringLiteral("COMMAND = notepad.exe"), QStringLiteral("COMMAND = echo 'hello from the job'"));
        box->setPlainText(text);
        child<QPushButton>(d, "cmdOK")->click();
    });
    window->Command_CreateJob->click();
    ASSERT_EQ(status(), QStringLiteral("Job \"Dynamic COM+ job\" has been created")) << lastBox().toStdString();
    auto created = window->TreeView1->selectedNode();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->text, QStringLiteral("Dynamic COM+ job"));

    // Retrieve: the new job is listed once, under its folder (none: the sample has no folder, so it
    // stays as created).
    window->Command_GetJobs->click();
    EXPECT_EQ(status(), QStringLiteral("Ready. Expand job folders to see jobs"));
    EXPECT_FALSE(selectJob(QStringLiteral("Dynamic COM+ job")).isEmpty());

    // Disable and enable.
    window->Command_DisableJob->click();
    EXPECT_EQ(status(), QStringLiteral("Job has been disabled"));
    EXPECT_EQ(describe("DISABLED"), QStringLiteral("Y"));
    window->Command_EnableJob->click();
    EXPECT_EQ(status(), QStringLiteral("Job has been enabled"));
    EXPECT_EQ(describe("DISABLED"), QStringLiteral("N"));

    // Run it, wait for its run to end, and see it in the log.
    window->Command_RunJob->click();
    EXPECT_EQ(status(), QStringLiteral("Job has been executed")) << lastBox().toStdString();
    QString page;
    for (int i = 0; i < 50; ++i) {
        if (describe("LAST_RUN_STATUS") != QStringLiteral("running") &&
            describe("LAST_RUN_STATUS") != QStringLiteral("[N/A]"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    platform.drivers.push_back([&](QDialog& d) { page = child<QTextBrowser>(d, "brwWebBrowser")->toPlainText(); });
    window->Command_GetJobLog->click();
    EXPECT_TRUE(page.contains(QStringLiteral("hello from the job"))) << page.toStdString();
    EXPECT_EQ(status(), QStringLiteral("Ready."));

    // Rename through Modify Job.
    platform.drivers.push_back([](QDialog& d) {
        child<QComboBox>(d, "ddlPropertyName")->setEditText(QStringLiteral("NAME"));
        child<QPlainTextEdit>(d, "txtNewValue")->setPlainText(QStringLiteral("Renamed job"));
        child<QPushButton>(d, "OKButton")->click();
    });
    window->Command_ModifyJob->click();
    EXPECT_EQ(window->TreeView1->selectedNode()->text, QStringLiteral("Renamed job"));
    EXPECT_EQ(lastBox(), QStringLiteral("Job \"Renamed job\" has been modified"));
    EXPECT_EQ(describe("NAME"), QStringLiteral("Renamed job"));

    // An unknown property is the server's to refuse.
    const std::size_t boxes = platform.boxes.size();
    EXPECT_EQ(describe("NO_SUCH_PROPERTY"), QString());
    ASSERT_EQ(platform.boxes.size(), boxes + 1);
    EXPECT_TRUE(lastBox().startsWith(QStringLiteral("DescribeJob Error: -"))) << lastBox().toStdString();
    EXPECT_TRUE(lastBox().contains(QStringLiteral("NO_SUCH_PROPERTY"))) << lastBox().toStdString();

    // Delete it.
    platform.answers.push_back(platform::Answer::Yes);
    window->Command_DeleteJob->click();
    EXPECT_EQ(status(), QStringLiteral("Job has been deleted")) << lastBox().toStdString();
    EXPECT_TRUE(selectJob(QStringLiteral("Renamed job")).isEmpty());
    window->Command_GetJobs->click();
    EXPECT_TRUE(selectJob(QStringLiteral("Renamed job")).isEmpty());

    window->close();
}

TEST_F(ClientServer, RemoteCommandsRunWithAndWithoutWaiting)
{
    startClient("alice", kOperatorPassword);
    ASSERT_TRUE(window->SessionOpen());
    const std::string marker = server->dataFolder() + "/marker";
    const QString waited = QStringLiteral("echo done > '%1'").arg(QString::fromStdString(marker));
    platform.drivers.push_back([&](QDialog& d) {
        child<QLineEdit>(d, "txtCommand")->setText(waited);
        child<QCheckBox>(d, "chkWait")->setChecked(true);
        child<QPushButton>(d, "OKButton")->click();
        EXPECT_EQ(status(), QStringLiteral("Command completed")) << lastBox().toStdString();
        EXPECT_TRUE(QFile::exists(QString::fromStdString(marker))) << "waited for the command";

        child<QLineEdit>(d, "txtCommand")->setText(QStringLiteral("exit 3"));
        child<QPushButton>(d, "OKButton")->click();
        EXPECT_TRUE(lastBox().startsWith(QStringLiteral("RunCommand Error: -"))) << lastBox().toStdString();

        child<QCheckBox>(d, "chkWait")->setChecked(false);
        child<QLineEdit>(d, "txtCommand")->setText(QStringLiteral("sleep 5"));
        const auto started = std::chrono::steady_clock::now();
        child<QPushButton>(d, "OKButton")->click();
        EXPECT_EQ(status(), QStringLiteral("Command completed"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "did not wait";
    });
    window->Command_ExecuteCommand->click();
    window->close();
}

TEST_F(ClientServer, AQuorScriptRunsFromTheScriptDialog)
{
    startClient("alice", kOperatorPassword);
    ASSERT_TRUE(window->SessionOpen());
    const QString marker = QString::fromStdString(server->dataFolder()) + QStringLiteral("/from-quor.txt");
    platform.drivers.push_back([&](QDialog& d) {
        auto* box = child<QPlainTextEdit>(d, "txtScript");
        const QString sample = box->toPlainText();
        // The sample fails at its first function this server cannot provide.
        child<QPushButton>(d, "OKButton")->click();
        EXPECT_TRUE(lastBox().startsWith(QStringLiteral("RunScript Error: -"))) << lastBox().toStdString();
        EXPECT_TRUE(lastBox().contains(QStringLiteral("line 12: RASDial"))) << lastBox().toStdString();

        box->setPlainText(QStringLiteral("// a script of our own\n"
                                         "Dim( greeting, text )\n"
                                         "greeting = Concat( \"hello \", &\n"
                                         "                   \"from Quor\" )\n"
                                         "FileWrite( \"%1\", greeting )\n"
                                         "LogWrite( greeting )\n")
                              .arg(marker));
        child<QPushButton>(d, "OKButton")->click();
        EXPECT_EQ(status(), QStringLiteral("Script completed")) << lastBox().toStdString();
    });
    window->Command_ExecuteScript->click();
    QFile written(marker);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("hello from Quor"));
    window->close();
}

TEST_F(ClientServer, AViewerMayLookButNotDelete)
{
    startClient("victor", kViewerPassword);
    ASSERT_TRUE(window->SessionOpen()) << lastBox().toStdString();
    window->Command_GetJobs->click();
    EXPECT_EQ(status(), QStringLiteral("Ready. Expand job folders to see jobs"));
    // An operator's job to try on.
    window->TreeView1->addNode(QString(), QStringLiteral("folder_"), QString(), 1, 2);
    window->TreeView1->addNode(QStringLiteral("folder_"), QStringLiteral("job_1"), QStringLiteral("x"), 3, 3);
    window->TreeView1->selectNode(QStringLiteral("job_1"));
    platform.answers.push_back(platform::Answer::Yes);
    window->Command_DeleteJob->click();
    EXPECT_TRUE(lastBox().startsWith(QStringLiteral("DeleteJob Error: -"))) << lastBox().toStdString();
    EXPECT_TRUE(window->TreeView1->node(QStringLiteral("job_1")).has_value()) << "the tree is unchanged";
    window->close();
}

TEST_F(ClientServer, AWrongPasswordIsRefusedByTheServer)
{
    startClient("alice", "not-the-password");
    EXPECT_FALSE(window->SessionOpen());
    ASSERT_FALSE(platform.boxes.empty());
    EXPECT_TRUE(lastBox().startsWith(QStringLiteral("OpenSession Error: -"))) << lastBox().toStdString();
    window->close();
}

TEST_F(ClientServer, AServerThatIsDownIsReportedClearly)
{
    const int port = server->port();
    server->stop();
    startClient("alice", kOperatorPassword, port);
    EXPECT_FALSE(window->SessionOpen());
    EXPECT_TRUE(lastBox().startsWith(QStringLiteral("OpenSession Error: -"))) << lastBox().toStdString();
    EXPECT_TRUE(lastBox().contains(QStringLiteral("refused"))) << lastBox().toStdString();
    window->close();
}

} // namespace

// A user whose only right is operator on Finance/* disables a job there through the desktop client, and is
// refused one in another folder with the client's usual failure report.
TEST_F(ClientServer, AFolderOperatorDisablesOnlyTheJobsOfItsFolder)
{
    ASSERT_TRUE(server->addUser("fay", "fay-pass-3", "none")) << server->error();
    auto granted =
        testsupport::runZarnexd({"grant", "add", "fay", "Finance/*", "operator", "--data", server->dataFolder()});
    ASSERT_EQ(granted.exitCode, 0) << granted.output;
    testsupport::ApiClient alice(server->port(), "alice", kOperatorPassword);
    auto create = [&](const char* definition) {
        return alice.post("/api/v1/jobs", {{"definition", definition}}).value("id", "");
    };
    const std::string mine = create("NAME = pay\nFOLDER_NAME = Finance/Payroll\nCOMMAND = true");
    const std::string other = create("NAME = backup\nFOLDER_NAME = Ops\nCOMMAND = true");

    startClient("fay", "fay-pass-3");
    ASSERT_TRUE(window->SessionOpen()) << lastBox().toStdString();
    window->TreeView1->addNode(QString(), QStringLiteral("folder_"), QString(), 1, 2);
    for (const std::string& id : {mine, other})
        window->TreeView1->addNode(QStringLiteral("folder_"), QString::fromStdString("job_" + id),
                                   QString::fromStdString(id), 3, 3);
    window->TreeView1->selectNode(QString::fromStdString("job_" + mine));
    window->Command_DisableJob->click();
    EXPECT_TRUE(platform.boxes.empty()) << lastBox().toStdString();
    EXPECT_EQ(alice.get("/api/v1/jobs/" + mine + "/properties/DISABLED")["value"], "Y");

    window->TreeView1->selectNode(QString::fromStdString("job_" + other));
    window->Command_DisableJob->click();
    EXPECT_TRUE(lastBox().startsWith(QStringLiteral("DisableJob Error: -110"))) << lastBox().toStdString();
    EXPECT_TRUE(lastBox().contains(QStringLiteral("Ops"))) << lastBox().toStdString();
    EXPECT_EQ(alice.get("/api/v1/jobs/" + other + "/properties/DISABLED")["value"], "");
    window->close();
}
