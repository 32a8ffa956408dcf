/*
 * Checks the tree's selection, adds single jobs and loads the whole job list through the host.
 * Node keys link these tasks: AddJobNode writes "folder_" and "job_" keys, IsJobSelected
 * recognises a job by its key's start, and selectedJobId cuts the id back out. Retrieval runs from
 * the remote call through its first argument into the tree, with the status line updated before
 * each slow step.
 */
#include "jobs/TreeCommands.h"

#include <string>

#include "jobs/JobTree.h"
#include "platform/Platform.h"
#include "shell/Host.h"

namespace jobs {

TreeCommands::TreeCommands(shell::Host& host, JobTree& tree) : host_(host), tree_(tree) {}

bool TreeCommands::IsJobSelected()
{
    auto tell = [this](const QString& text) {
        host_.platform().messageBox(host_.window(), text, QString(), platform::Buttons::Ok, platform::Icon::None);
    };
    const QString noSelection = QStringLiteral("No job is selected! Select the desired job then try again.");
    // The empty tree is tested first, so that the user is told to retrieve jobs and not to select
    // one that cannot exist.
    if (tree_.nodeCount() <= 0) {
        tell(QStringLiteral("The job treeview is empty! Use the Retrieve Jobs button to populate the list."));
        return false;
    }
    const std::optional<NodeInfo> selected = tree_.selectedNode();
    if (!selected || !selected->key.startsWith(QStringLiteral("job"))) {
        tell(noSelection);
        return false;
    }
    return true;
}

void TreeCommands::AddJobNode(const QString& jobId, const QString& jobName, const QString& disabled,
                              const QString& folder)
{
    // The index finds the folder node; no walk over the nodes.
    const QString folderKey = QStringLiteral("folder_") + folder;
    // The folder has to exist before the job is added, because the job names folderKey as its
    // parent.
    if (!tree_.contains(folderKey))
        tree_.addNode(QString(), folderKey, folder, ImageList::FolderClosed, ImageList::FolderOpen);
    // Only an exact "Y" gives the disabled picture; any other text gives the normal one.
    const int image = disabled == QStringLiteral("Y") ? ImageList::JobDisabled : ImageList::Job;
    const QString jobKey = QStringLiteral("job_") + jobId;
    // A key already present keeps its node (keys stay unique); it is still the one selected.
    tree_.addNode(folderKey, jobKey, jobName, image, image);
    tree_.selectNode(jobKey);
}

void TreeCommands::RetrieveJobs()
{
    host_.ShowStatus(shell::vbHourglass, QStringLiteral("Retrieving jobs..."));
    host_.repaintNow();
    // The first argument carries the list back, so it is read from args[0] after the call. A
    // result other than 1 is a failure and leaves the tree untouched.
    remote::Args args{std::string(), false, std::string("DISABLED,FOLDER_NAME")};
    if (host_.invoke("GetJobListEx", args) != 1) {
        host_.reportFailure(QStringLiteral("GetJobList Error: "));
        return;
    }
    host_.ShowStatus(shell::vbHourglass, QStringLiteral("Building treeview..."));
    host_.repaintNow();
    // A component that filled no text delivered no jobs.
    const std::string* text = args.empty() ? nullptr : std::get_if<std::string>(&args[0]);
    // The pointer is null when args is empty or its first entry is not a string; applyJobList is
    // then skipped and the tree keeps its nodes.
    if (text && !tree_.applyJobList(*text)) {
        host_.reportFailure(QStringLiteral("GetJobList Error: "),
                            QStringLiteral("The job list ended inside a record, so it is incomplete: the jobs before "
                                           "that point were added and no job was removed from the tree."));
        return;
    }
    host_.ShowStatus(shell::vbArrow, QStringLiteral("Ready. Expand job folders to see jobs"));
}

void TreeCommands::Command_GetJobs_Click()
{
    RetrieveJobs();
    // The node count decides, not the outcome of the retrieval, so nodes from an earlier list are
    // enough.
    if (tree_.nodeCount() > 0)
        tree_.setToolTip(QStringLiteral(
            "This treeview is populated with jobs and job folders on the remote computer running Zarnex Scheduler."));
}

QString TreeCommands::selectedJobId() const
{
    const std::optional<NodeInfo> selected = tree_.selectedNode();
    // "job_42" gives "42", and no selection gives a null string. The prefix is not checked here,
    // so IsJobSelected must hold first.
    return selected ? selected->key.mid(4) : QString();
}

} // namespace jobs
