#pragma once
// TreeView1: the folder and job tree. Nodes are found by key through an index, never by a scan.
// The tree holds its view rather than being one, so that nodes are added and removed only through its
// own calls (addNode, removeNode, applyJobList): QTreeWidget's item calls would leave the index behind.
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/ImageList.h"

class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace jobs {

class TreeNode;

// A key of the tree's index. Keys that differ only in the number they end with hash to neighbouring
// buckets, sixteen numbers at a time: job ids follow each other, so the index entries of a list's
// neighbouring jobs share cache lines instead of each costing a miss in a large tree. The groups of
// sixteen are spread by the seeded hash of the rest of the key.
struct NodeKey {
    QStringView text;
    NodeKey(QStringView key) : text(key) {} // NOLINT: a view is a key
    friend bool operator==(NodeKey a, NodeKey b) noexcept { return a.text == b.text; }
};
std::size_t qHash(NodeKey key, std::size_t seed) noexcept;

struct NodeInfo {
    QString key;
    QString text;
    int image = 0;
    int selectedImage = 0;
};

class JobTree : public QObject {
    Q_OBJECT
public:
    // The view is made as a child widget of parent; the tree itself belongs to its creator (a member of
    // the window), and takes its view with it when it goes.
    explicit JobTree(QWidget* parent = nullptr);
    ~JobTree() override;

    // The view as a widget: its place, focus, tab order, showing. Its nodes change only through this class.
    QWidget* widget() const;
    void setToolTip(const QString& text);
    void clearSelection();

    // The image list the node pictures come from; must outlive the tree. Pictures are looked up when a
    // node is added or its images change.
    void setImageList(const ImageList* images);

    // Nodes.Count: every node, folders and jobs.
    int nodeCount() const;
    // Nodes.Item(position).Key for 1 <= position <= nodeCount(), in the order the nodes were added.
    // Walks every node (rarely used); a null text out of range.
    QString keyAt(int position) const;
    bool contains(const QString& key) const;
    // Nodes.Add: as a root when relativeKey is null, else as a child of that node. Refuses (false) a key
    // that is present or a relative that is not. A node added this way is one created in this run: a
    // later job list that does not place it leaves it in the tree.
    bool addNode(const QString& relativeKey, const QString& key, const QString& text, int image, int selectedImage);
    // Nodes.Remove: removes the node (and its children); false when no node has the key.
    bool removeNode(const QString& key);
    std::optional<NodeInfo> node(const QString& key) const;

    // SelectedItem.
    std::optional<NodeInfo> selectedNode() const;
    void setSelectedText(const QString& text);
    void setSelectedImages(int image, int selectedImage);
    // Node.Selected = True. The node's folder opens to show it, as the platform's tree does; the tree's
    // expand signals are not sent for that.
    void selectNode(const QString& key);

    // Expansion state, kept across a refresh.
    bool isExpanded(const QString& key) const;

    // Builds the nodes of a retrieved job list (the text as GetJobListEx fills it), in bulk. The tree then
    // holds one node per listed job under the one node of its folder (a folder node is reused wherever
    // its folder comes back; a job id listed twice keeps its first record); job nodes of an earlier list
    // that this list no longer places are removed, while nodes created in this run (addNode) stay.
    // Folder nodes never leave. Expanded folders and the selected node are kept; when the selected node
    // left, nothing is selected. A list that ends inside a record adds and updates the jobs it holds
    // but removes none, since the jobs after the damage are unknown; returns false for such a list.
    bool applyJobList(std::string_view listText);

Q_SIGNALS:
    // A folder was opened by the operator (not by selectNode or a refresh keeping it open).
    void nodeExpanded();

private:
    TreeNode* find(QStringView key) const { return index_.value(NodeKey(key), nullptr); }
    // Keys live in chunks owned by the tree, so the index and the nodes refer to them without a string
    // allocation per node. A key is written at the end of the last chunk; dropKey takes back the last one.
    QStringView storeKey(QLatin1StringView prefix, QStringView rest);
    QStringView storeKey(QLatin1StringView prefix, QLatin1StringView rest);
    char16_t* keySpace(qsizetype length);
    void dropKey(QStringView key);
    TreeNode* selectedTreeNode() const;
    TreeNode* makeNode(const QString& key, const QString& text, int image, int selectedImage);
    void setNodeImages(TreeNode& node, int image, int selectedImage);
    QIcon iconFor(int image, int selectedImage);
    void forget(QTreeWidgetItem* item); // drops a node and its children from the index

    const ImageList* images_ = nullptr;
    QHash<NodeKey, TreeNode*> index_;
    std::vector<std::unique_ptr<char16_t[]>> keyChunks_;
    qsizetype chunkUsed_ = 0;
    qsizetype chunkSize_ = 0;
    // Shared icons per (image, selected image); an entry remembers the pictures it was made from so a
    // picture added to the list later is picked up.
    struct CachedIcon {
        QIcon icon;
        qint64 imageKey = 0;
        qint64 selectedKey = 0;
    };
    std::map<std::pair<int, int>, CachedIcon> icons_;
    std::uint64_t nextSerial_ = 0; // order of addition, for keyAt
    qsizetype listedJobs_ = 0;     // job nodes that came from a job list
    std::uint64_t generation_ = 0; // the current applyJobList pass
    // Last, so that it goes first: its items refer to the key chunks.
    std::unique_ptr<QTreeWidget> view_;
};

} // namespace jobs
