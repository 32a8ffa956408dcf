#include "jobs/JobTree.h"

#include <QSignalBlocker>
#include <QTreeWidget>
#include <algorithm>
#include <vector>

#include "jobs/JobList.h"

namespace jobs {

std::size_t qHash(NodeKey key, std::size_t seed) noexcept
{
    // The number the key ends with (up to 18 digits), and what comes before it.
    const QStringView text = key.text;
    qsizetype head = text.size();
    std::uint64_t number = 0, scale = 1;
    int digits = 0;
    while (head > 0 && digits < 18 && text[head - 1] >= u'0' && text[head - 1] <= u'9') {
        number += std::uint64_t(text[head - 1].unicode() - u'0') * scale;
        scale *= 10;
        --head;
        ++digits;
    }
    // The count of digits is hashed too, so that "job_7" and "job_07" do not meet.
    const std::size_t group = qHashMulti(seed, text.first(head), digits, number >> 4);
    return (group << 4) | std::size_t(number & 15);
}

// A node of the tree: the item with its key and image numbers, plus the bookkeeping of a refresh.
// The text and picture a node is made with are held here rather than in the item's role table, the text
// in the tree's chunks like the key, so that building a node costs no allocation besides the item (a list
// of 32,767 jobs makes as many nodes); the view reads them through data() as from any item. The first
// later change of either hands it to the item's own table, which then keeps the item's usual change
// signals and comparisons.
class TreeNode : public QTreeWidgetItem {
public:
    static constexpr int Type = QTreeWidgetItem::UserType + 1;

    TreeNode(QStringView nodeKey, QStringView nodeText, const QIcon& nodeIcon)
        : QTreeWidgetItem(Type), key(nodeKey), text_(nodeText), icon_(nodeIcon)
    {
    }

    // text(0) == text, without making a copy of the node's text.
    bool hasText(QStringView text) const { return ownText_ ? text_ == text : QTreeWidgetItem::text(0) == text; }

    QVariant data(int column, int role) const override
    {
        if (column == 0) {
            if (ownText_ && (role == Qt::DisplayRole || role == Qt::EditRole))
                return text_.toString(); // a copy: the chunks go with the tree
            if (ownIcon_ && role == Qt::DecorationRole)
                return icon_;
        }
        return QTreeWidgetItem::data(column, role);
    }

    void setData(int column, int role, const QVariant& value) override
    {
        if (column == 0) {
            if (ownText_ && (role == Qt::DisplayRole || role == Qt::EditRole)) {
                if (QVariant(text_.toString()) == value)
                    return; // unchanged: no change signal, as for any item
                ownText_ = false;
            } else if (ownIcon_ && role == Qt::DecorationRole) {
                ownIcon_ = false;
                icon_ = QIcon();
            }
        }
        QTreeWidgetItem::setData(column, role, value);
    }

    QStringView key; // in the tree's key chunks
    int image = 0;
    int selectedImage = 0;
    std::uint64_t serial = 0;
    // A job node that came from a job list (not created in this run), and the last list pass that placed it.
    bool listed = false;
    std::uint64_t seen = 0;
    // Scratch of one applyJobList pass.
    bool doomed = false;
    bool moving = false;
    bool losing = false;
    bool hasPending = false;
    QList<QTreeWidgetItem*> pending;

private:
    bool ownText_ = true;
    bool ownIcon_ = true;
    QStringView text_; // in the tree's key chunks
    QIcon icon_;
};

namespace {

TreeNode* asNode(QTreeWidgetItem* item)
{
    return item && item->type() == TreeNode::Type ? static_cast<TreeNode*>(item) : nullptr;
}

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

NodeInfo infoOf(const TreeNode& node)
{
    return NodeInfo{node.key.toString(), node.text(0), node.image, node.selectedImage};
}

constexpr qsizetype kKeyChunk = 32 * 1024; // characters

} // namespace

JobTree::JobTree(QWidget* parent) : view_(std::make_unique<QTreeWidget>(parent))
{
    view_->setColumnCount(1);
    view_->setHeaderHidden(true);
    view_->setUniformRowHeights(true); // keeps layout linear in the node count
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSortingEnabled(false); // nodes stay in the order they were added
    view_->setIconSize(QSize(16, 16));
    connect(view_.get(), &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem*) { Q_EMIT nodeExpanded(); });
}

JobTree::~JobTree()
{
    // The items refer to the key chunks: they go first.
    view_->clear();
}

QWidget* JobTree::widget() const
{
    return view_.get();
}

void JobTree::setToolTip(const QString& text)
{
    view_->setToolTip(text);
}

void JobTree::clearSelection()
{
    view_->clearSelection();
}

char16_t* JobTree::keySpace(qsizetype length)
{
    if (keyChunks_.empty() || chunkSize_ - chunkUsed_ < length) {
        chunkSize_ = std::max(kKeyChunk, length);
        keyChunks_.push_back(std::make_unique<char16_t[]>(std::size_t(chunkSize_)));
        chunkUsed_ = 0;
    }
    char16_t* at = keyChunks_.back().get() + chunkUsed_;
    chunkUsed_ += length;
    return at;
}

QStringView JobTree::storeKey(QLatin1StringView prefix, QStringView rest)
{
    const qsizetype length = prefix.size() + rest.size();
    char16_t* const begin = keySpace(length);
    char16_t* out = begin;
    for (char c : prefix)
        *out++ = char16_t(static_cast<unsigned char>(c));
    std::copy(rest.utf16(), rest.utf16() + rest.size(), out);
    return QStringView(begin, length);
}

QStringView JobTree::storeKey(QLatin1StringView prefix, QLatin1StringView rest)
{
    const qsizetype length = prefix.size() + rest.size();
    char16_t* const begin = keySpace(length);
    char16_t* out = begin;
    for (char c : prefix)
        *out++ = char16_t(static_cast<unsigned char>(c));
    for (char c : rest)
        *out++ = char16_t(static_cast<unsigned char>(c));
    return QStringView(begin, length);
}

void JobTree::dropKey(QStringView key)
{
    if (!keyChunks_.empty() && key.utf16() + key.size() == keyChunks_.back().get() + chunkUsed_)
        chunkUsed_ -= key.size();
}

void JobTree::setImageList(const ImageList* images)
{
    images_ = images;
    icons_.clear();
}

int JobTree::nodeCount() const
{
    return int(index_.size());
}

QString JobTree::keyAt(int position) const
{
    if (position < 1 || position > nodeCount())
        return QString();
    std::vector<TreeNode*> nodes(index_.cbegin(), index_.cend());
    const auto nth = nodes.begin() + (position - 1);
    std::nth_element(nodes.begin(), nth, nodes.end(),
                     [](const TreeNode* a, const TreeNode* b) { return a->serial < b->serial; });
    return (*nth)->key.toString();
}

bool JobTree::contains(const QString& key) const
{
    return index_.contains(QStringView(key));
}

QIcon JobTree::iconFor(int image, int selectedImage)
{
    const QPixmap normal = images_ ? images_->image(image) : QPixmap();
    const QPixmap selected = images_ ? images_->image(selectedImage) : QPixmap();
    CachedIcon& cached = icons_[{image, selectedImage}];
    if (cached.icon.isNull() || cached.imageKey != normal.cacheKey() || cached.selectedKey != selected.cacheKey()) {
        QIcon icon;
        // The view draws the Selected mode while the node is selected: the node's selected image.
        icon.addPixmap(normal, QIcon::Normal);
        icon.addPixmap(selected, QIcon::Selected);
        cached = CachedIcon{icon, normal.cacheKey(), selected.cacheKey()};
    }
    return cached.icon;
}

TreeNode* JobTree::makeNode(const QString& key, const QString& text, int image, int selectedImage)
{
    const QStringView stored = storeKey(QLatin1StringView(), key);
    // A null text stays null, as the item would keep it.
    const QStringView storedText = text.isNull() ? QStringView() : storeKey(QLatin1StringView(), text);
    auto* node = new TreeNode(stored, storedText, iconFor(image, selectedImage));
    node->serial = nextSerial_++;
    node->image = image;
    node->selectedImage = selectedImage;
    index_.insert(stored, node);
    return node;
}

void JobTree::setNodeImages(TreeNode& node, int image, int selectedImage)
{
    node.image = image;
    node.selectedImage = selectedImage;
    node.setIcon(0, iconFor(image, selectedImage));
}

bool JobTree::addNode(const QString& relativeKey, const QString& key, const QString& text, int image, int selectedImage)
{
    if (index_.contains(QStringView(key)))
        return false;
    TreeNode* relative = nullptr;
    if (!relativeKey.isNull()) {
        relative = find(relativeKey);
        if (!relative)
            return false;
    }
    TreeNode* node = makeNode(key, text, image, selectedImage);
    if (relative)
        relative->addChild(node);
    else
        view_->addTopLevelItem(node);
    return true;
}

void JobTree::forget(QTreeWidgetItem* item)
{
    for (int i = 0; i < item->childCount(); ++i)
        forget(item->child(i));
    if (TreeNode* node = asNode(item)) {
        index_.remove(node->key);
        if (node->listed)
            --listedJobs_;
    }
}

bool JobTree::removeNode(const QString& key)
{
    TreeNode* node = find(key);
    if (!node)
        return false;
    forget(node);
    delete node; // leaves its parent and the view
    return true;
}

std::optional<NodeInfo> JobTree::node(const QString& key) const
{
    if (const TreeNode* n = find(key))
        return infoOf(*n);
    return std::nullopt;
}

TreeNode* JobTree::selectedTreeNode() const
{
    const QList<QTreeWidgetItem*> items = view_->selectedItems();
    for (QTreeWidgetItem* item : items)
        if (TreeNode* node = asNode(item))
            return node;
    return nullptr;
}

std::optional<NodeInfo> JobTree::selectedNode() const
{
    if (const TreeNode* n = selectedTreeNode())
        return infoOf(*n);
    return std::nullopt;
}

void JobTree::setSelectedText(const QString& text)
{
    if (TreeNode* n = selectedTreeNode())
        n->setText(0, text);
}

void JobTree::setSelectedImages(int image, int selectedImage)
{
    if (TreeNode* n = selectedTreeNode())
        setNodeImages(*n, image, selectedImage);
}

void JobTree::selectNode(const QString& key)
{
    TreeNode* n = find(key);
    if (!n)
        return;
    {
        const QSignalBlocker quiet(view_.get());
        for (QTreeWidgetItem* up = n->parent(); up; up = up->parent())
            up->setExpanded(true);
    }
    view_->setCurrentItem(n);
    view_->scrollToItem(n);
}

bool JobTree::isExpanded(const QString& key) const
{
    const TreeNode* n = find(key);
    return n && n->isExpanded();
}

bool JobTree::applyJobList(std::string_view listText)
{
    const std::uint64_t pass = ++generation_;
    const TreeNode* selectedBefore = selectedTreeNode();
    const QString selectedKey = selectedBefore ? selectedBefore->key.toString() : QString();
    std::vector<TreeNode*> expanded;
    for (int i = 0; i < view_->topLevelItemCount(); ++i)
        if (TreeNode* n = asNode(view_->topLevelItem(i)); n && n->isExpanded())
            expanded.push_back(n);

    const bool updates = view_->updatesEnabled();
    view_->setUpdatesEnabled(false); // one repaint at the end
    const QIcon folderIcon = iconFor(ImageList::FolderClosed, ImageList::FolderOpen);
    const QIcon enabledIcon = iconFor(ImageList::Job, ImageList::Job);
    const QIcon disabledIcon = iconFor(ImageList::JobDisabled, ImageList::JobDisabled);

    QList<QTreeWidgetItem*> newFolders;
    std::vector<TreeNode*> withPending; // folders that get children at the end
    std::vector<TreeNode*> losing;      // folders in the tree that lose or give away children
    std::vector<TreeNode*> moved;
    auto addPending = [&](TreeNode* folder, TreeNode* child) {
        if (!folder->hasPending) {
            folder->hasPending = true;
            withPending.push_back(folder);
        }
        folder->pending.append(child);
    };
    auto markLosing = [&](TreeNode* folder) {
        if (!folder->losing) {
            folder->losing = true;
            losing.push_back(folder);
        }
    };

    // Room for a new list's nodes, about one record every 32 bytes, so the index grows at most once.
    index_.reserve(index_.size() + qsizetype(listText.size() / 32) + 1);

    // "job_" + id, and a job's name, straight into the key chunks; ids and names are plain ASCII as a rule.
    QString wide;
    auto store = [&](QLatin1StringView prefix, std::string_view utf8) {
        const bool ascii =
            std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii) {
            wide = fromUtf8(utf8);
            return storeKey(prefix, wide);
        }
        return storeKey(prefix, QLatin1StringView(utf8.data(), qsizetype(utf8.size())));
    };
    const QLatin1StringView jobPrefix("job_");
    const QLatin1StringView folderPrefix("folder_");

    // Listed jobs of earlier lists met again; when all are, none has to leave and no node is walked.
    const qsizetype listedBefore = listedJobs_;
    qsizetype stillListed = 0;

    // Into a tree without nodes no job can be present yet: the job keys go into the index in one batch
    // after the pass, which keeps the index warm in the cache instead of touching it between the items.
    const bool fresh = index_.isEmpty();
    std::vector<std::pair<QStringView, TreeNode*>> freshJobs;
    if (fresh)
        freshJobs.reserve(listText.size() / 32 + 1);

    TreeNode* folder = nullptr;
    JobListReader reader(listText);
    JobRecord record;
    while (reader.next(record)) {
        if (record.folderStarts || !folder) {
            const QStringView key = store(folderPrefix, record.folder);
            TreeNode*& slot = index_[key];
            folder = slot;
            if (folder)
                dropKey(key); // the node keeps its own copy
            else {
                folder = slot = new TreeNode(key, key.sliced(folderPrefix.size()), folderIcon);
                folder->serial = nextSerial_++;
                folder->image = ImageList::FolderClosed;
                folder->selectedImage = ImageList::FolderOpen;
                newFolders.append(folder);
            }
        }
        const bool disabled = isDisabledFlag(record.disabled);
        const int image = disabled ? ImageList::JobDisabled : ImageList::Job;
        const QStringView key = store(jobPrefix, record.id);
        if (fresh) {
            auto* job = new TreeNode(key, store({}, record.name), disabled ? disabledIcon : enabledIcon);
            job->serial = nextSerial_++;
            job->listed = true;
            job->seen = pass;
            job->image = job->selectedImage = image;
            addPending(folder, job);
            freshJobs.emplace_back(key, job);
            continue;
        }
        TreeNode*& slot = index_[key]; // one lookup, inserting when new
        TreeNode* job = slot;
        if (job)
            dropKey(key);
        if (!job) {
            job = slot = new TreeNode(key, store({}, record.name), disabled ? disabledIcon : enabledIcon);
            job->serial = nextSerial_++;
            job->listed = true;
            ++listedJobs_;
            job->seen = pass;
            job->image = job->selectedImage = image;
            addPending(folder, job);
            continue;
        }
        if (job->seen == pass)
            continue; // a job id listed twice keeps its first record
        job->seen = pass;
        if (job->listed) {
            ++stillListed;
        } else {
            job->listed = true; // created in this run, now listed by the server too
            ++listedJobs_;
        }
        const QString name = fromUtf8(record.name);
        if (!job->hasText(name))
            job->setText(0, name);
        if (job->image != image || job->selectedImage != image) {
            job->image = job->selectedImage = image;
            job->setIcon(0, disabled ? disabledIcon : enabledIcon);
        }
        if (job->parent() != folder) {
            // The job changed folder on the server: it moves to its folder's node.
            if (TreeNode* old = asNode(job->parent())) {
                job->moving = true;
                markLosing(old);
            } else if (!job->parent()) {
                view_->takeTopLevelItem(view_->indexOfTopLevelItem(job));
            }
            moved.push_back(job);
            addPending(folder, job);
        }
    }

    if (fresh) {
        bool repeated = false;
        for (const auto& [key, job] : freshJobs) {
            TreeNode*& slot = index_[key];
            if (slot) {
                job->doomed = true; // a job id listed twice keeps its first record
                repeated = true;
            } else {
                slot = job;
                ++listedJobs_;
            }
        }
        if (repeated) {
            for (TreeNode* f : withPending) {
                QList<QTreeWidgetItem*> kept;
                for (QTreeWidgetItem* child : std::as_const(f->pending)) {
                    if (static_cast<TreeNode*>(child)->doomed)
                        delete child;
                    else
                        kept.append(child);
                }
                f->pending = std::move(kept);
            }
        }
    }

    // Jobs of an earlier list that this one no longer places leave; nodes created in this run stay. Only a
    // complete list tells which jobs are gone.
    const bool complete = !reader.truncated();
    std::vector<TreeNode*> doomed;
    if (complete && stillListed < listedBefore)
        for (TreeNode* n : std::as_const(index_))
            if (n->listed && n->seen != pass && n->childCount() == 0)
                doomed.push_back(n);
    for (TreeNode* n : doomed) {
        index_.remove(n->key);
        --listedJobs_;
        n->doomed = true;
        if (TreeNode* parentNode = asNode(n->parent()))
            markLosing(parentNode);
        else
            delete n;
    }

    // One removal and one insertion per folder that loses children, instead of one per child.
    for (TreeNode* f : losing) {
        f->losing = false;
        const QList<QTreeWidgetItem*> children = f->takeChildren();
        QList<QTreeWidgetItem*> kept;
        kept.reserve(children.size() + f->pending.size());
        for (QTreeWidgetItem* child : children) {
            TreeNode* n = asNode(child);
            if (n && n->doomed)
                delete n;
            else if (!(n && n->moving))
                kept.append(child);
        }
        kept.append(f->pending);
        f->pending = std::move(kept);
        if (!f->hasPending) {
            f->hasPending = true;
            withPending.push_back(f);
        }
    }
    for (TreeNode* n : moved)
        n->moving = false;
    for (TreeNode* f : withPending) {
        if (!f->pending.isEmpty())
            f->addChildren(f->pending);
        f->pending.clear();
        f->hasPending = false;
    }
    if (!newFolders.isEmpty())
        view_->addTopLevelItems(newFolders);

    {
        const QSignalBlocker quiet(view_.get());
        for (TreeNode* f : expanded)
            if (!f->isExpanded())
                f->setExpanded(true);
    }
    // The selection stays on its node. When that node left, or nothing was selected, nothing is: the view
    // would otherwise move the selection to a neighbour, and a command could act on a job not chosen.
    TreeNode* keep = selectedKey.isNull() ? nullptr : find(selectedKey);
    if (keep) {
        if (!keep->isSelected())
            view_->setCurrentItem(keep);
    } else if (selectedTreeNode()) {
        view_->clearSelection();
    }
    view_->setUpdatesEnabled(updates);
    return complete;
}

} // namespace jobs
