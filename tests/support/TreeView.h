#pragma once
// The job tree's view, for tests that look at its items as the operator sees them. Client code reaches
// the nodes only through jobs::JobTree.
#include <QTreeWidget>

#include "jobs/JobTree.h"

namespace testsupport {

inline QTreeWidget& treeView(const jobs::JobTree& tree)
{
    return *qobject_cast<QTreeWidget*>(tree.widget());
}

} // namespace testsupport
