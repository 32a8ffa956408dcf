// Time from a log page arriving to the viewer being painted: platform::HtmlView (which shows at most
// kShownBytes) against a bare QTextBrowser given the whole page. Run offscreen:
//   QT_QPA_PLATFORM=offscreen bench_jobops
#include <QApplication>
#include <QTextBrowser>
#include <benchmark/benchmark.h>

#include "platform/HtmlView.h"

namespace {

// One long line of text, as a runaway job writes it: words, or one unbreakable word.
QByteArray oneLine(qsizetype bytes, bool blanks)
{
    QByteArray html = "<html><body><p>";
    const QByteArray chunk = blanks ? "event 12 ran ok " : "event12ranok";
    while (html.size() < bytes)
        html += chunk;
    return html + "</p></body></html>";
}

// The server's page shape: a table of runs, each with its output in a <pre> cell.
QByteArray tableOfRuns(qsizetype bytes)
{
    QByteArray html = "<html><body><h1>Job log</h1><table><tr><th>Started</th><th>Output</th></tr>\n";
    const QByteArray row =
        "<tr><td>2026-12-22 09:00:00</td><td><pre>" + QByteArray(4000, 'y').replace(80, 1, "\n") + "</pre></td></tr>\n";
    while (html.size() < bytes)
        html += row;
    return html + "</table></body></html>";
}

template <class View> void show(benchmark::State& state, const QByteArray& page)
{
    View view;
    view.resize(640, 240);
    view.show();
    QApplication::processEvents();
    for (auto _ : state) {
        if constexpr (std::is_same_v<View, platform::HtmlView>)
            view.showPage(page);
        else
            view.setHtml(QString::fromUtf8(page));
        QApplication::processEvents();
        benchmark::DoNotOptimize(view.grab());
    }
    state.SetBytesProcessed(state.iterations() * page.size());
}

void BM_HtmlView_Words(benchmark::State& state)
{
    show<platform::HtmlView>(state, oneLine(state.range(0), true));
}
void BM_Bare_Words(benchmark::State& state)
{
    show<QTextBrowser>(state, oneLine(state.range(0), true));
}
void BM_HtmlView_OneWord(benchmark::State& state)
{
    show<platform::HtmlView>(state, oneLine(state.range(0), false));
}
void BM_Bare_OneWord(benchmark::State& state)
{
    show<QTextBrowser>(state, oneLine(state.range(0), false));
}
void BM_HtmlView_Table(benchmark::State& state)
{
    show<platform::HtmlView>(state, tableOfRuns(state.range(0)));
}
void BM_Bare_Table(benchmark::State& state)
{
    show<QTextBrowser>(state, tableOfRuns(state.range(0)));
}

constexpr qsizetype kLarge = 5 * 1024 * 1024;
constexpr qsizetype kShown = platform::HtmlView::kPartBytes;
BENCHMARK(BM_HtmlView_Words)->Arg(kShown)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_Words)->Arg(kLarge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlView_OneWord)->Arg(64 * 1024)->Arg(kShown)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_OneWord)->Arg(64 * 1024)->Arg(kShown)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlView_Table)->Arg(kShown)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_Table)->Arg(kLarge)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
