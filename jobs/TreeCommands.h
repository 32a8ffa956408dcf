#pragma once
// The main window's private procedures on the job tree: the selection check, adding one job, and the
// retrieval of the job list.
#include <QString>

namespace shell {
class Host;
}

namespace jobs {

class JobTree;

class TreeCommands {
public:
    TreeCommands(shell::Host& host, JobTree& tree);

    // True when the tree holds a node and the selected node is a job; otherwise tells the user why.
    bool IsJobSelected();
    // Adds the job's node under its folder's node (adding that when missing) and selects it.
    void AddJobNode(const QString& jobId, const QString& jobName, const QString& disabled, const QString& folder);
    // Fetches the job list and builds the tree from it.
    void RetrieveJobs();
    // Click of Command_GetJobs: RetrieveJobs, then the tree's tooltip.
    void Command_GetJobs_Click();

    // The job id of the selected node: its key from the fifth character on.
    QString selectedJobId() const;

private:
    shell::Host& host_;
    JobTree& tree_;
};

} // namespace jobs
