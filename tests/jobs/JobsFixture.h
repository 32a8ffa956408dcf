#pragma once
// The main window's stand-in for the job command tests: a window with a status bar, the job tree, the fake
// component loaded as RemoteControl and the fake platform.
#include <QStatusBar>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "jobs/ImageList.h"
#include "jobs/JobCommands.h"
#include "jobs/JobTree.h"
#include "jobs/TreeCommands.h"
#include "remote/Object.h"
#include "remote/ProgId.h"
#include "remote/Registry.h"
#include "shell/WindowHost.h"
#include "tests/support/FakeComponent.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/UiThread.h"

namespace jobstest {

inline QString q(const char* text)
{
    return QString::fromUtf8(text);
}

inline std::string text(const remote::Value& v)
{
    const auto* s = std::get_if<std::string>(&v);
    return s ? *s : std::string("<not text>");
}

struct JobsFixture : ::testing::Test {
    QWidget window;
    QStatusBar* statusBar = new QStatusBar(&window);
    jobs::ImageList images; // before the tree, which draws from it
    std::unique_ptr<jobs::JobTree> tree = std::make_unique<jobs::JobTree>(&window);
    testsupport::FakePlatform platform;
    testsupport::FakeComponent fake;
    shell::WindowHost host{window, *statusBar, platform};
    jobs::TreeCommands treeCommands{host, *tree};
    jobs::JobCommands commands{host, *tree, treeCommands};
    int unloads = 0;

    JobsFixture()
    {
        host.setComponent(std::make_unique<remote::Object>(remote::create(remote::kRemoteControlProgId).object));
        host.setUnloadHandler([this] { ++unloads; });
        images.add(5, images.overlay(3, 4));
        tree->setImageList(&images);
    }

    // Removes every node through the tree's own index.
    void emptyTree()
    {
        while (tree->nodeCount() > 0)
            tree->removeNode(tree->keyAt(1));
    }

    // A folder "Daily" with jobs 12 "Backup" (enabled) and 13 "Report" (disabled); job 12 selected.
    void fillTree()
    {
        emptyTree();
        tree->addNode(QString(), q("folder_Daily"), q("Daily"), 1, 2);
        tree->addNode(q("folder_Daily"), q("job_12"), q("Backup"), 3, 3);
        tree->addNode(q("folder_Daily"), q("job_13"), q("Report"), 5, 5);
        tree->selectNode(q("job_12"));
    }

    // The status line and pointer as a pair, for before/after checks.
    std::pair<QString, int> status() const { return {host.statusText(), host.pointer()}; }
};

} // namespace jobstest
