// The tree's keys, pictures and bulk list building, and the image list.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QSignalSpy>
#include <QTreeWidgetItem>
#include <string>
#include <type_traits>

#include "jobs/ImageList.h"
#include "jobs/JobTree.h"
#include "tests/support/TreeView.h"

using jobs::ImageList;
using jobs::JobTree;

namespace {

QImage argb(const QPixmap& p)
{
    return p.toImage().convertToFormat(QImage::Format_ARGB32);
}

// Picture 5 as the main window's load composes it.
struct LoadedImages {
    ImageList list;
    LoadedImages() { list.add(5, list.overlay(3, 4)); }
};

TEST(ImageListPictures, FourDrawnAndTheFifthComposedFromThreeAndFour)
{
    ImageList list;
    ASSERT_EQ(list.count(), 4);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(list.image(n).size(), QSize(16, 16)) << n;
        for (int m = 1; m < n; ++m)
            EXPECT_NE(argb(list.image(n)), argb(list.image(m))) << n << " vs " << m;
    }
    EXPECT_TRUE(list.image(0).isNull());
    EXPECT_TRUE(list.image(5).isNull());

    list.add(5, list.overlay(3, 4));
    ASSERT_EQ(list.count(), 5);
    const QImage job = argb(list.image(3)), mark = argb(list.image(4)), disabled = argb(list.image(5));
    int marked = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const QRgb m = mark.pixel(x, y);
            // The mark is fully opaque or fully transparent (white is the mask colour).
            ASSERT_TRUE(qAlpha(m) == 0 || qAlpha(m) == 255) << x << "," << y;
            if (qAlpha(m) == 255) {
                ++marked;
                EXPECT_EQ(disabled.pixel(x, y), m) << x << "," << y;
                EXPECT_EQ(qRed(m), 255);
                EXPECT_EQ(qGreen(m), 0);
            } else {
                EXPECT_EQ(disabled.pixel(x, y), job.pixel(x, y)) << x << "," << y;
            }
        }
    }
    EXPECT_GT(marked, 30);
    EXPECT_LT(marked, 256 - 60); // "transparent elsewhere"
    // The mark runs from the upper left to the lower right, not the other diagonal's corners.
    EXPECT_EQ(qAlpha(mark.pixel(4, 4)), 255);
    EXPECT_EQ(qAlpha(mark.pixel(11, 11)), 255);
    EXPECT_EQ(qAlpha(mark.pixel(4, 11)), 0);
    EXPECT_EQ(qAlpha(mark.pixel(11, 4)), 0);
}

TEST(ImageListPictures, WhiteIsTransparent)
{
    ImageList list;
    QImage white(16, 16, QImage::Format_ARGB32);
    white.fill(Qt::white);
    white.setPixel(3, 3, qRgb(255, 0, 0));
    list.add(1, QPixmap::fromImage(white));
    const QImage stored = argb(list.image(1));
    EXPECT_EQ(qAlpha(stored.pixel(0, 0)), 0);
    EXPECT_EQ(stored.pixel(3, 3), qRgb(255, 0, 0));
    EXPECT_EQ(list.count(), 5); // inserted in front, the others moved up
    EXPECT_EQ(argb(list.image(2)), argb(ImageList().image(1)));
}

class JobTreeFixture : public ::testing::Test {
protected:
    LoadedImages images;
    JobTree tree;
    QTreeWidget& view = testsupport::treeView(tree);
    JobTreeFixture() { tree.setImageList(&images.list); }

    void apply(const std::string& text) { tree.applyJobList(text); }
    QTreeWidgetItem* item(const QString& key)
    {
        // Reaches the item through the selection, the way the view shows it.
        tree.selectNode(key);
        return view.currentItem();
    }
    // The texts of the nodes under one folder node, in the view's order.
    QStringList children(const QString& folderKey)
    {
        QStringList keys;
        for (int i = 0; i < view.topLevelItemCount(); ++i) {
            QTreeWidgetItem* top = view.topLevelItem(i);
            if (top->text(0) != folderKey.mid(7))
                continue;
            for (int c = 0; c < top->childCount(); ++c)
                keys << top->child(c)->text(0);
        }
        return keys;
    }
};

// Callers cannot reach QTreeWidget's own item calls (addTopLevelItem, takeTopLevelItem, clear...) on the
// tree, which would pass by its key index.
static_assert(!std::is_convertible_v<JobTree*, QTreeWidget*>);
static_assert(!std::is_convertible_v<JobTree*, QAbstractItemView*>);

TEST_F(JobTreeFixture, OnlyTheOperatorOpeningAFolderTellsItsExpansion)
{
    QSignalSpy expanded(&tree, &JobTree::nodeExpanded);
    view.show();
    apply("1\t1\tN\tA\r\n2\t2\tN\tB\r\n");
    tree.selectNode(QStringLiteral("job_1")); // opens folder A to show the job
    apply("1\t1\tN\tA\r\n2\t2\tN\tB\r\n");    // keeps it open
    EXPECT_EQ(expanded.count(), 0);
    view.expand(view.model()->index(1, 0)); // B, as a click on its mark does
    EXPECT_EQ(expanded.count(), 1);
}

TEST_F(JobTreeFixture, KeysAreUniqueAndFoundByKey)
{
    EXPECT_EQ(tree.nodeCount(), 0);
    EXPECT_TRUE(tree.addNode(QString(), QStringLiteral("folder_A"), QStringLiteral("A"), 1, 2));
    EXPECT_TRUE(tree.addNode(QStringLiteral("folder_A"), QStringLiteral("job_1"), QStringLiteral("one"), 3, 3));
    EXPECT_TRUE(tree.addNode(QString(), QStringLiteral("folder_B"), QStringLiteral("B"), 1, 2));
    EXPECT_TRUE(tree.addNode(QStringLiteral("folder_B"), QStringLiteral("job_2"), QStringLiteral("two"), 5, 5));
    EXPECT_FALSE(tree.addNode(QStringLiteral("folder_B"), QStringLiteral("job_1"), QStringLiteral("dup"), 3, 3));
    EXPECT_FALSE(tree.addNode(QStringLiteral("folder_Z"), QStringLiteral("job_9"), QStringLiteral("orphan"), 3, 3));
    EXPECT_FALSE(tree.addNode(QStringLiteral("folder_a"), QStringLiteral("job_9"), QStringLiteral("case"), 3, 3));
    EXPECT_EQ(tree.nodeCount(), 4);
    EXPECT_EQ(tree.node(QStringLiteral("job_1"))->text, QStringLiteral("one"));
    EXPECT_FALSE(tree.contains(QStringLiteral("job_9")));

    const QStringList order{QStringLiteral("folder_A"), QStringLiteral("job_1"), QStringLiteral("folder_B"),
                            QStringLiteral("job_2")};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tree.keyAt(i + 1), order[i]);
    EXPECT_TRUE(tree.keyAt(0).isNull());
    EXPECT_TRUE(tree.keyAt(5).isNull());

    // Removing a folder removes its job from the index too; positions close up.
    EXPECT_TRUE(tree.removeNode(QStringLiteral("folder_A")));
    EXPECT_FALSE(tree.removeNode(QStringLiteral("folder_A")));
    EXPECT_FALSE(tree.contains(QStringLiteral("job_1")));
    EXPECT_EQ(tree.nodeCount(), 2);
    EXPECT_EQ(tree.keyAt(1), QStringLiteral("folder_B"));
    EXPECT_TRUE(tree.addNode(QString(), QStringLiteral("job_1"), QStringLiteral("again"), 3, 3));
}

// The index places keys by the number they end with: keys that share that number, or whose numbers are too
// long for it, are still told apart, and a list of neighbouring ids finds each of its nodes.
TEST_F(JobTreeFixture, KeysEndingInTheSameOrLongNumbersStayApart)
{
    const QStringList keys{QStringLiteral("job_7"),
                           QStringLiteral("job_07"),
                           QStringLiteral("job_007"),
                           QStringLiteral("7"),
                           QStringLiteral("x7"),
                           QStringLiteral("job_123456789012345678901234567890"),
                           QStringLiteral("job_123456789012345678901234567891"),
                           QStringLiteral("job_99999999999999999999"),
                           QStringLiteral("job_")};
    for (const QString& key : keys)
        EXPECT_TRUE(tree.addNode(QString(), key, key, 3, 3)) << key.toStdString();
    for (const QString& key : keys)
        EXPECT_FALSE(tree.addNode(QString(), key, key, 3, 3)) << key.toStdString();
    EXPECT_EQ(tree.nodeCount(), int(keys.size()));
    EXPECT_TRUE(tree.removeNode(QStringLiteral("job_07")));
    for (const QString& key : keys)
        EXPECT_EQ(tree.contains(key), key != QStringLiteral("job_07")) << key.toStdString();

    std::string list;
    for (int id = 990; id < 1100; ++id)
        list += std::to_string(id) + "\tJob " + std::to_string(id) + "\tN\tF" + std::to_string(id / 40) + "\r\n";
    EXPECT_TRUE(tree.applyJobList(list));
    for (int id = 990; id < 1100; ++id)
        EXPECT_EQ(tree.node(QStringLiteral("job_%1").arg(id))->text, QStringLiteral("Job %1").arg(id));
    EXPECT_EQ(tree.nodeCount(), int(keys.size()) - 1 + 110 + 4);
}

TEST_F(JobTreeFixture, SelectedNodeShowsItsSelectedPicture)
{
    tree.addNode(QString(), QStringLiteral("folder_A"), QStringLiteral("A"), 1, 2);
    tree.addNode(QStringLiteral("folder_A"), QStringLiteral("job_1"), QStringLiteral("one"), 3, 3);
    EXPECT_FALSE(tree.selectedNode());

    QTreeWidgetItem* folder = item(QStringLiteral("folder_A"));
    const QIcon icon = folder->icon(0);
    EXPECT_EQ(argb(icon.pixmap(16, 16, QIcon::Normal)), argb(images.list.image(1)));
    EXPECT_EQ(argb(icon.pixmap(16, 16, QIcon::Selected)), argb(images.list.image(2)));

    tree.selectNode(QStringLiteral("job_1"));
    ASSERT_TRUE(tree.selectedNode());
    EXPECT_EQ(tree.selectedNode()->key, QStringLiteral("job_1"));
    EXPECT_TRUE(tree.isExpanded(QStringLiteral("folder_A"))); // the folder opens to show it
    tree.setSelectedImages(5, 5);
    tree.setSelectedText(QStringLiteral("renamed"));
    const auto job = tree.node(QStringLiteral("job_1"));
    EXPECT_EQ(job->image, 5);
    EXPECT_EQ(job->selectedImage, 5);
    EXPECT_EQ(job->text, QStringLiteral("renamed"));
    const QIcon jobIcon = view.currentItem()->icon(0);
    EXPECT_EQ(argb(jobIcon.pixmap(16, 16, QIcon::Normal)), argb(images.list.image(5)));
    EXPECT_EQ(argb(jobIcon.pixmap(16, 16, QIcon::Selected)), argb(images.list.image(5)));
}

TEST_F(JobTreeFixture, ListBuildsFoldersAndJobsInOrder)
{
    apply("12\tBackup\tN\tNightly\r\n15\tReport\tY\tNightly\r\n");
    ASSERT_EQ(tree.nodeCount(), 3);
    EXPECT_EQ(tree.keyAt(1), QStringLiteral("folder_Nightly"));
    EXPECT_EQ(tree.keyAt(2), QStringLiteral("job_12"));
    EXPECT_EQ(tree.keyAt(3), QStringLiteral("job_15"));
    const auto folder = tree.node(QStringLiteral("folder_Nightly"));
    EXPECT_EQ(folder->text, QStringLiteral("Nightly"));
    EXPECT_EQ(std::pair(folder->image, folder->selectedImage), std::pair(1, 2));
    EXPECT_EQ(tree.node(QStringLiteral("job_12"))->text, QStringLiteral("Backup"));
    EXPECT_EQ(tree.node(QStringLiteral("job_12"))->image, 3);
    EXPECT_EQ(tree.node(QStringLiteral("job_15"))->image, 5);
    EXPECT_EQ(tree.node(QStringLiteral("job_15"))->selectedImage, 5);
    ASSERT_EQ(view.topLevelItemCount(), 1);
    ASSERT_EQ(view.topLevelItem(0)->childCount(), 2);
    EXPECT_EQ(view.topLevelItem(0)->child(0)->text(0), QStringLiteral("Backup"));
    EXPECT_EQ(view.topLevelItem(0)->child(1)->text(0), QStringLiteral("Report"));
    EXPECT_FALSE(tree.selectedNode());
}

TEST_F(JobTreeFixture, FolderRunsAndDisabledFlags)
{
    // Folders A, A, B, then A, empty, A; flags Y, N, y, empty, N, Y.
    apply("1\ta\tY\tA\r\n2\tb\tN\tA\r\n3\tc\ty\tB\r\n4\td\t\tA\r\n5\te\tN\t\r\n6\tf\tY\tA\r\n");
    EXPECT_EQ(children(QStringLiteral("folder_A")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("d"), QStringLiteral("f")}));
    EXPECT_EQ(children(QStringLiteral("folder_B")), QStringList{QStringLiteral("c")});
    EXPECT_FALSE(tree.contains(QStringLiteral("job_5")));
    EXPECT_EQ(tree.nodeCount(), 7);
    const std::vector<std::pair<const char*, int>> images{
        {"job_1", 5}, {"job_2", 3}, {"job_3", 3}, {"job_4", 3}, {"job_6", 5}};
    for (const auto& [key, image] : images) {
        const auto n = tree.node(QString::fromLatin1(key));
        ASSERT_TRUE(n) << key;
        EXPECT_EQ(n->image, image) << key;
        EXPECT_EQ(n->selectedImage, image) << key;
    }
}

TEST_F(JobTreeFixture, AJobIdListedTwiceKeepsItsFirstRecord)
{
    // Into an empty tree and into a filled one (the index is built differently in each case).
    const std::string list = "1\tfirst\tN\tA\r\n2\tb\tN\tA\r\n1\tsecond\tY\tB\r\n";
    for (int round = 0; round < 2; ++round) {
        apply(list);
        EXPECT_EQ(tree.nodeCount(), 4) << round;
        EXPECT_EQ(tree.node(QStringLiteral("job_1"))->text, QStringLiteral("first")) << round;
        EXPECT_EQ(tree.node(QStringLiteral("job_1"))->image, 3) << round;
        EXPECT_EQ(children(QStringLiteral("folder_A")), (QStringList{QStringLiteral("first"), QStringLiteral("b")}))
            << round;
        EXPECT_TRUE(children(QStringLiteral("folder_B")).isEmpty()) << round;
    }
}

TEST_F(JobTreeFixture, AFolderComingBackReusesItsNode)
{
    apply("1\ta\tN\tA\r\n2\tb\tN\tB\r\n3\tc\tN\tA\r\n");
    EXPECT_EQ(tree.nodeCount(), 5);
    EXPECT_EQ(view.topLevelItemCount(), 2);
    EXPECT_EQ(view.topLevelItem(0)->childCount(), 2);
}

TEST_F(JobTreeFixture, RefreshKeepsOneNodePerJobAndTheViewState)
{
    view.show();
    apply("1\t1\tN\tA\r\n2\t2\tN\tA\r\n3\t3\tN\tB\r\n4\t4\tN\tC\r\n");
    // A job created in this run that no list holds.
    tree.addNode(QStringLiteral("folder_B"), QStringLiteral("job_77"), QStringLiteral("77"), 3, 3);
    tree.selectNode(QStringLiteral("job_2"));
    {
        const QSignalBlocker quiet(&view);
        view.topLevelItem(2)->setExpanded(true); // C
    }
    ASSERT_TRUE(tree.isExpanded(QStringLiteral("folder_A")));

    // 1 is renamed and disabled, 2 stays, 3 moves from B to A, 4 is gone, 5 is new, 6 is listed twice.
    apply("2\t2\tN\tA\r\n1\tone\tY\tA\r\n3\t3\tN\tA\r\n6\t6\tN\tD\r\n5\t5\tN\tC\r\n6\tlater\tY\tC\r\n");
    EXPECT_EQ(children(QStringLiteral("folder_A")),
              (QStringList{QStringLiteral("one"), QStringLiteral("2"), QStringLiteral("3")}));
    EXPECT_EQ(children(QStringLiteral("folder_B")), QStringList{QStringLiteral("77")});
    EXPECT_EQ(children(QStringLiteral("folder_C")), QStringList{QStringLiteral("5")});
    EXPECT_EQ(children(QStringLiteral("folder_D")), QStringList{QStringLiteral("6")});
    EXPECT_FALSE(tree.contains(QStringLiteral("job_4")));
    EXPECT_EQ(tree.node(QStringLiteral("job_1"))->image, 5);
    EXPECT_EQ(tree.node(QStringLiteral("job_6"))->text, QStringLiteral("6"));
    // Four folders (none ever leaves) and six jobs.
    EXPECT_EQ(tree.nodeCount(), 10);
    EXPECT_EQ(view.topLevelItemCount(), 4);
    ASSERT_TRUE(tree.selectedNode());
    EXPECT_EQ(tree.selectedNode()->key, QStringLiteral("job_2"));
    EXPECT_TRUE(tree.isExpanded(QStringLiteral("folder_A")));
    EXPECT_TRUE(tree.isExpanded(QStringLiteral("folder_C")));
    EXPECT_FALSE(tree.isExpanded(QStringLiteral("folder_B")));

    // The same list again changes nothing; an empty list leaves the folders and the created job.
    apply("2\t2\tN\tA\r\n1\tone\tY\tA\r\n3\t3\tN\tA\r\n6\t6\tN\tD\r\n5\t5\tN\tC\r\n");
    EXPECT_EQ(tree.nodeCount(), 10);
    apply("");
    EXPECT_EQ(tree.nodeCount(), 5);
    EXPECT_TRUE(tree.contains(QStringLiteral("job_77")));
    EXPECT_FALSE(tree.selectedNode()); // the selected job left with its list
}

TEST_F(JobTreeFixture, ADamagedRefreshAddsAndMovesButRemovesNothing)
{
    EXPECT_TRUE(tree.applyJobList("1\t1\tN\tA\r\n2\t2\tN\tA\r\n3\t3\tN\tB\r\n"));
    // 2 moves to B, 4 is new, and the text ends inside the next record: 1 and 3 are not listed, and stay.
    EXPECT_FALSE(tree.applyJobList("2\ttwo\tY\tB\r\n4\t4\tN\tB\r\n5\tfive\tN"));
    EXPECT_EQ(children(QStringLiteral("folder_A")), QStringList{QStringLiteral("1")});
    EXPECT_EQ(children(QStringLiteral("folder_B")),
              (QStringList{QStringLiteral("3"), QStringLiteral("two"), QStringLiteral("4")}));
    EXPECT_FALSE(tree.contains(QStringLiteral("job_5")));
    // The next complete list removes what it does not hold.
    EXPECT_TRUE(tree.applyJobList("4\t4\tN\tB\r\n"));
    EXPECT_EQ(children(QStringLiteral("folder_B")), QStringList{QStringLiteral("4")});
    EXPECT_EQ(tree.nodeCount(), 3);
}

TEST_F(JobTreeFixture, ASelectedJobThatMovesStaysSelected)
{
    view.show();
    apply("1\t1\tN\tA\r\n2\t2\tN\tA\r\n");
    tree.selectNode(QStringLiteral("job_1"));
    apply("2\t2\tN\tA\r\n1\t1\tN\tB\r\n");
    ASSERT_TRUE(tree.selectedNode());
    EXPECT_EQ(tree.selectedNode()->key, QStringLiteral("job_1"));
    EXPECT_EQ(children(QStringLiteral("folder_B")), QStringList{QStringLiteral("1")});
}

TEST_F(JobTreeFixture, HoldsMoreThanSixteenBitCountsOfNodes)
{
    std::string text;
    for (int i = 0; i < 40000; ++i)
        text += std::to_string(i) + "\tj" + std::to_string(i) + "\tN\tF" + std::to_string(i / 40) + "\r\n";
    apply(text);
    EXPECT_EQ(tree.nodeCount(), 41000);
    EXPECT_EQ(tree.keyAt(41000), QStringLiteral("job_39999"));
    apply(text); // a refresh of the same list adds nothing
    EXPECT_EQ(tree.nodeCount(), 41000);
}

} // namespace
