// Measures the job list parse against a plain memchr scan of the same bytes, and the whole Retrieve
// Jobs (component call, parse, tree with its key index) against a bare bulk insert of the same items
// into a QTreeWidget (plain items, and items built as light as the tree's own), at 1,000, 32,767 and
// 1,000,000 jobs. The offscreen platform is used when no display is set. Each figure depends on the heap
// that the benchmarks before it left, so compare them with the repetitions interleaved:
//   bench_jobs --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
//              --benchmark_report_aggregates_only=true
// At the end a table puts each figure's median beside its baseline's and gives the ratio.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTreeWidget>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jobs/ImageList.h"
#include "jobs/JobList.h"
#include "jobs/JobTree.h"
#include "jobs/TreeCommands.h"
#include "platform/Platform.h"
#include "remote/Dispatch.h"
#include "shell/Host.h"

namespace {

constexpr int kJobs = 32767;

// `jobs` jobs, about 33 to a folder, every seventh disabled, in folder runs as the server sends them.
const std::string& jobListText(int jobs = kJobs)
{
    static std::map<int, std::string> texts;
    std::string& t = texts[jobs];
    if (t.empty()) {
        const int folders = std::max(1, jobs / 33);
        for (int j = 0; j < jobs; ++j) {
            const int folder = int(static_cast<long long>(j) * folders / jobs);
            t += std::to_string(100000 + j) + "\tJob number " + std::to_string(j) + (j % 7 == 0 ? "\tY" : "\tN") +
                 "\tFolder " + std::to_string(folder) + "\r\n";
        }
    }
    return t;
}

// A component that answers GetJobListEx with the list, as a fresh text each time.
class ListComponent : public remote::Dispatch {
public:
    remote::Value invoke(std::string_view, remote::Args& args) override
    {
        args[0] = jobListText();
        return std::int32_t(1);
    }
    remote::Value property(std::string_view) override { return std::string(); }
};

class NullPlatform : public platform::Platform {
public:
    platform::Answer messageBox(QWidget*, const QString&, const QString&, platform::Buttons, platform::Icon,
                                bool) override
    {
        return platform::Answer::Ok;
    }
    void showModal(QDialog&, QWidget*) override {}
    std::optional<QString> openFile(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    bool winHelp(QWidget*, const QByteArray&, std::uint32_t, const QByteArray&) override { return false; }
    bool getUserName(char*, std::uint32_t*) override { return false; }
    void sendKeys(QWidget*, const QString&, bool) override {}
};

class BenchHost : public shell::Host {
public:
    void ShowStatus(std::int32_t, const QString&) override {}
    std::int32_t invoke(std::string_view method, remote::Args& args) override
    {
        return remote::asInt(component_.invoke(method, args));
    }
    std::int32_t lastResult() const override { return 1; }
    void reportFailure(const QString&) override {}
    void reportFailure(const QString&, const QString&) override {}
    platform::Platform& platform() override { return platform_; }
    QWidget* window() override { return nullptr; }
    void repaintNow() override {}
    void unloadWindow() override {}

private:
    ListComponent component_;
    NullPlatform platform_;
};

// Baseline: find every record's end with memchr, touching each byte once.
void BM_ScanMemchrRecords(benchmark::State& state)
{
    const std::string& text = jobListText();
    for (auto _ : state) {
        int records = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while (const void* hit = std::memchr(p, '\n', std::size_t(end - p))) {
            ++records;
            p = static_cast<const char*>(hit) + 1;
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ScanMemchrRecords)->Unit(benchmark::kMicrosecond);

// Baseline: one memchr over all the bytes for a byte that never occurs (memory speed).
void BM_ScanMemchrWhole(benchmark::State& state)
{
    const std::string& text = jobListText();
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memchr(text.data(), '\0', text.size()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ScanMemchrWhole)->Unit(benchmark::kMicrosecond);

// The parse as Retrieve Jobs runs it: every record read, nothing stored.
void BM_ParseJobList(benchmark::State& state)
{
    const std::string& text = jobListText();
    for (auto _ : state) {
        jobs::JobListReader reader(text);
        jobs::JobRecord record;
        std::size_t fields = 0;
        while (reader.next(record))
            fields += record.id.size() + record.name.size() + record.disabled.size() + record.folder.size();
        benchmark::DoNotOptimize(fields);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseJobList)->Unit(benchmark::kMicrosecond);

// The same parse collecting the records in a vector (what tests and the fuzzer use).
void BM_ParseJobListToVector(benchmark::State& state)
{
    const std::string& text = jobListText();
    for (auto _ : state) {
        jobs::JobList list = jobs::parseJobList(text);
        benchmark::DoNotOptimize(list.jobs.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseJobListToVector)->Unit(benchmark::kMicrosecond);

const jobs::ImageList& images()
{
    static const std::unique_ptr<jobs::ImageList> list = [] {
        auto l = std::make_unique<jobs::ImageList>();
        l->add(5, l->overlay(3, 4));
        return l;
    }();
    return *list;
}

// The whole Retrieve Jobs into an empty, shown tree.
// A node's picture and its selected picture as one icon, as the baselines give their items.
QIcon pictureIcon(int image, int selectedImage)
{
    QIcon icon;
    icon.addPixmap(images().image(image), QIcon::Normal);
    icon.addPixmap(images().image(selectedImage), QIcon::Selected);
    return icon;
}

// The baselines' tree: a plain QTreeWidget set up like ours, with no index.
std::unique_ptr<QTreeWidget> bareTree()
{
    auto tree = std::make_unique<QTreeWidget>();
    tree->setHeaderHidden(true);
    tree->setUniformRowHeights(true);
    tree->show();
    return tree;
}

void BM_RetrieveJobs(benchmark::State& state)
{
    BenchHost host;
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<jobs::JobTree>();
        tree->setImageList(&images());
        tree->widget()->show();
        jobs::TreeCommands commands(host, *tree);
        state.ResumeTiming();
        commands.RetrieveJobs();
        benchmark::DoNotOptimize(tree->nodeCount());
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RetrieveJobs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The tree build alone (parse, keys, index, items), without the component call.
void BM_ApplyJobList(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<jobs::JobTree>();
        tree->setImageList(&images());
        tree->widget()->show();
        state.ResumeTiming();
        tree->applyJobList(jobListText(int(state.range(0))));
        benchmark::DoNotOptimize(tree->nodeCount());
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ApplyJobList)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Arg(1000)->Arg(kJobs)->Arg(1000000);

// A second Retrieve Jobs of the same list: every job is found by key and left in place.
void BM_RefreshJobs(benchmark::State& state)
{
    BenchHost host;
    jobs::JobTree tree;
    tree.setImageList(&images());
    tree.widget()->show();
    jobs::TreeCommands commands(host, tree);
    commands.RetrieveJobs();
    for (auto _ : state) {
        commands.RetrieveJobs();
        benchmark::DoNotOptimize(tree.nodeCount());
    }
}
BENCHMARK(BM_RefreshJobs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Baseline: the same folder and job items, texts and pictures made beforehand, inserted in bulk into a
// plain QTreeWidget with no key index. With convert set, each text is made from the list's UTF-8 bytes
// inside the timed part, as any tree built from the list must.
void bareBulkInsert(benchmark::State& state, bool convert)
{
    struct Item {
        QString text;
        std::string_view utf8;
        bool disabled;
        int folder;
    };
    std::vector<Item> items;
    std::vector<QString> folders;
    for (const jobs::JobRecord& r : jobs::parseJobList(jobListText(int(state.range(0)))).jobs) {
        if (r.folderStarts)
            folders.push_back(QString::fromUtf8(r.folder.data(), qsizetype(r.folder.size())));
        items.push_back({QString::fromUtf8(r.name.data(), qsizetype(r.name.size())), r.name,
                         jobs::isDisabledFlag(r.disabled), int(folders.size()) - 1});
    }
    const QIcon folderIcon = pictureIcon(1, 2), jobIcon = pictureIcon(3, 3), disabledIcon = pictureIcon(5, 5);
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = bareTree();
        state.ResumeTiming();
        tree->setUpdatesEnabled(false);
        QList<QTreeWidgetItem*> tops;
        tops.reserve(qsizetype(folders.size()));
        std::vector<QList<QTreeWidgetItem*>> children(folders.size());
        for (const QString& f : folders) {
            auto* item = new QTreeWidgetItem;
            item->setText(0, f);
            item->setIcon(0, folderIcon);
            tops.append(item);
        }
        for (const Item& j : items) {
            auto* item = new QTreeWidgetItem;
            item->setText(0, convert ? QString::fromUtf8(j.utf8.data(), qsizetype(j.utf8.size())) : j.text);
            item->setIcon(0, j.disabled ? disabledIcon : jobIcon);
            children[std::size_t(j.folder)].append(item);
        }
        for (std::size_t f = 0; f < folders.size(); ++f)
            tops[qsizetype(f)]->addChildren(children[f]);
        tree->addTopLevelItems(tops);
        tree->setUpdatesEnabled(true);
        benchmark::DoNotOptimize(tree->topLevelItemCount());
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
}
void BM_BareBulkInsert(benchmark::State& state)
{
    bareBulkInsert(state, false);
}
BENCHMARK(BM_BareBulkInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Arg(1000)->Arg(kJobs)->Arg(1000000);
void BM_BareBulkInsertConverting(benchmark::State& state)
{
    bareBulkInsert(state, true);
}
BENCHMARK(BM_BareBulkInsertConverting)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Arg(kJobs);

// Baseline: as the bare insert with its texts made beforehand, but with items that hold their text and
// picture themselves and hand them out through data(), as the job tree's nodes do, instead of filling
// the item's role table. The job tree's distance from this is its own work: the component call, the
// parse, the keys and their index.
class LightItem : public QTreeWidgetItem {
public:
    LightItem(const QString& text, const QIcon& icon)
        : QTreeWidgetItem(QTreeWidgetItem::UserType), text_(text), icon_(icon)
    {
    }
    QVariant data(int column, int role) const override
    {
        if (column == 0 && (role == Qt::DisplayRole || role == Qt::EditRole))
            return text_;
        if (column == 0 && role == Qt::DecorationRole)
            return icon_;
        return QTreeWidgetItem::data(column, role);
    }

private:
    QString text_;
    QIcon icon_;
};

void BM_BareBulkInsertLightItems(benchmark::State& state)
{
    struct Item {
        QString text;
        bool disabled;
        int folder;
    };
    std::vector<Item> items;
    std::vector<QString> folders;
    for (const jobs::JobRecord& r : jobs::parseJobList(jobListText()).jobs) {
        if (r.folderStarts)
            folders.push_back(QString::fromUtf8(r.folder.data(), qsizetype(r.folder.size())));
        items.push_back({QString::fromUtf8(r.name.data(), qsizetype(r.name.size())), jobs::isDisabledFlag(r.disabled),
                         int(folders.size()) - 1});
    }
    const QIcon folderIcon = pictureIcon(1, 2), jobIcon = pictureIcon(3, 3), disabledIcon = pictureIcon(5, 5);
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = bareTree();
        state.ResumeTiming();
        tree->setUpdatesEnabled(false);
        QList<QTreeWidgetItem*> tops;
        tops.reserve(qsizetype(folders.size()));
        std::vector<QList<QTreeWidgetItem*>> children(folders.size());
        for (const QString& f : folders)
            tops.append(new LightItem(f, folderIcon));
        for (const Item& j : items)
            children[std::size_t(j.folder)].append(new LightItem(j.text, j.disabled ? disabledIcon : jobIcon));
        for (std::size_t f = 0; f < folders.size(); ++f)
            tops[qsizetype(f)]->addChildren(children[f]);
        tree->addTopLevelItems(tops);
        tree->setUpdatesEnabled(true);
        benchmark::DoNotOptimize(tree->topLevelItemCount());
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareBulkInsertLightItems)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the median of every benchmark (or its only run) and prints each figure beside its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || run.run_type == Run::RT_Iteration) {
                std::string name = run.run_name.str();
                if (const auto at = name.find("/min_time"); at != std::string::npos)
                    name.erase(at, name.find('/', at + 1) == std::string::npos ? std::string::npos
                                                                               : name.find('/', at + 1) - at);
                if (median || !medians_.count(name))
                    medians_[name] = run.GetAdjustedRealTime(); // in the benchmark's unit
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nEach figure beside its baseline (medians of the same run; the ratio's goal in brackets)\n");
        const struct {
            const char* what;
            std::string value, baseline;
            const char* goal;
        } rows[] = {
            {"job list parse / memchr scan of the records", "BM_ParseJobList", "BM_ScanMemchrRecords", "<= 2x"},
            {"tree, 1,000 jobs / bare bulk insert", "BM_ApplyJobList/1000", "BM_BareBulkInsert/1000", "<= 1x"},
            {"tree, 32,767 jobs / bare bulk insert", "BM_ApplyJobList/32767", "BM_BareBulkInsert/32767", "<= 1x"},
            {"tree, 1,000,000 jobs / bare bulk insert", "BM_ApplyJobList/1000000", "BM_BareBulkInsert/1000000",
             "<= 1x"},
            {"Retrieve Jobs, 32,767 jobs / bare bulk insert", "BM_RetrieveJobs", "BM_BareBulkInsert/32767", ""},
            {"tree, 32,767 jobs / light-item bulk insert", "BM_ApplyJobList/32767", "BM_BareBulkInsertLightItems", ""},
        };
        for (const auto& row : rows) {
            const auto v = medians_.find(row.value), b = medians_.find(row.baseline);
            if (v == medians_.end() || b == medians_.end())
                continue;
            std::printf("  %-48s %10.3f vs %10.3f   %5.2fx  %s\n", row.what, v->second, b->second,
                        v->second / b->second, row.goal);
        }
    }

private:
    std::map<std::string, double> medians_;
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
