#pragma once
// The main window: the job tree, twelve command buttons and the status line. It owns the component
// and the session with the scheduler server for the whole run.
#include <QWidget>
#include <array>
#include <memory>

#include "exec/ExecCommands.h"
#include "jobs/ImageList.h"
#include "jobs/JobCommands.h"
#include "jobs/JobTree.h"
#include "jobs/TreeCommands.h"
#include "shell/WindowHost.h"

class CaptionButton;
class QStatusBar;

namespace platform {
class Platform;
}

class frmExamplesMenu : public QWidget {
    Q_OBJECT
public:
    explicit frmExamplesMenu(platform::Platform& platform, QWidget* parent = nullptr);
    ~frmExamplesMenu() override;

    // Load: captions, picture 5, the login. False when the login was cancelled; the window has then
    // unloaded itself and must not be shown.
    bool Form_Load();
    // Activation: only the first one creates the component and opens the session.
    void Form_Activate();
    // Unload: closes the session when one is open and releases the component. Runs once.
    void Form_Unload();

    // Public methods the dialogs call back.
    void ExecuteCommand(QString& Command, QString& StartDir, bool& Async, std::int32_t& Timeout);
    void ExecuteScript(QString& QuorScript);
    void ModifyJob(QString& PropertyName, QString& NewValue, bool& ConfirmMessage);
    QString DescribeJob(QString& PropertyName);

    // State, as tests and the dialogs see it.
    bool SessionOpen() const { return SessionOpen_; }
    bool Activated() const { return Activated_; }
    std::int32_t LastResult() const { return host_->lastResult(); }
    bool hasComponent() const { return host_->component() != nullptr; }
    shell::WindowHost& host() { return *host_; }
    jobs::ImageList& imageList() { return ImageList1_; }

    jobs::JobTree* TreeView1;
    QStatusBar* StatusBar1;
    CaptionButton* Command_GetJobs;
    CaptionButton* Command_DisableJob;
    CaptionButton* Command_EnableJob;
    CaptionButton* Command_CreateJob;
    CaptionButton* Command_DeleteJob;
    CaptionButton* Command_GetJobLog;
    CaptionButton* Command_ModifyJob;
    CaptionButton* Command_DescribeJob;
    CaptionButton* Command_RunJob;
    CaptionButton* Command_ExecuteCommand;
    CaptionButton* Command_ExecuteScript;
    CaptionButton* Command_AdvancedJobs;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void ShowStatus(std::int32_t pointer, const QString& text) { host_->ShowStatus(pointer, text); }
    void TreeView1_Expand();

    platform::Platform& platform_;
    jobs::ImageList ImageList1_;
    std::unique_ptr<jobs::JobTree> tree_; // after ImageList1_, which its nodes draw from
    std::unique_ptr<shell::WindowHost> host_;
    std::unique_ptr<jobs::TreeCommands> treeCommands_;
    std::unique_ptr<jobs::JobCommands> jobCommands_;
    std::unique_ptr<exec::ExecCommands> execCommands_;
    bool SessionOpen_ = false;
    bool Activated_ = false;
    bool unloaded_ = false;
};
