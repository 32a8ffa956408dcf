// The job log viewer on large logs, in the server's page shape (a table of runs, newest first, each run's
// output in a <pre> cell of up to 1 MiB): time from the log file to the first painted view, and from
// Ctrl+End to the painted end of the log. platform::HtmlView against a plain QTextBrowser given the same
// text. Run offscreen in a release build:
//   QT_QPA_PLATFORM=offscreen bench_jobops
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <benchmark/benchmark.h>
#include <chrono>

#include "platform/HtmlView.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs of 1 MiB of output lines each, up to `bytes`.
QByteArray tableOfRuns(qsizetype bytes)
{
    QByteArray html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>pre{white-space:pre-wrap}</style>"
                      "</head><body><h1>Job log</h1><table><tr><th>Started</th><th>Status</th><th>Output</th></tr>\n";
    QByteArray run = "<tr><td>2026-12-22 09:00:00</td><td>succeeded</td><td><pre>";
    for (int line = 0; run.size() < 1024 * 1024; ++line)
        run += "2026-12-22 09:00:01 step " + QByteArray::number(line) + " copied 4096 blocks &amp; verified\n";
    run += "</pre></td></tr>\n";
    do
        html += run;
    while (html.size() + run.size() <= bytes);
    return html + "</table></body></html>\n";
}

QString logFile(qsizetype bytes)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("joblog-%1.htm").arg(bytes));
    if (!QFile::exists(path)) {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(tableOfRuns(bytes));
    }
    return path;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// One view: first paint (the file read and shown), then the end (Ctrl+End, painted).
template <class View> void firstPaintAndEnd(benchmark::State& state)
{
    const QString path = logFile(state.range(0));
    double paint = 0, end = 0;
    for (auto _ : state) {
        View view;
        view.resize(640, 240);
        view.show();
        QApplication::processEvents();
        const auto t0 = Clock::now();
        if constexpr (std::is_same_v<View, platform::HtmlView>) {
            view.openFile(path);
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            view.setHtml(QString::fromUtf8(file.readAll()));
        }
        benchmark::DoNotOptimize(view.grab());
        const auto t1 = Clock::now();
        QKeyEvent ctrlEnd(QEvent::KeyPress, Qt::Key_End, Qt::ControlModifier);
        QApplication::sendEvent(&view, &ctrlEnd);
        if constexpr (!std::is_same_v<View, platform::HtmlView>) {
            // A plain browser lays out in the background: finish it, then go to the end.
            view.document()->size();
            view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        }
        benchmark::DoNotOptimize(view.grab());
        const auto t2 = Clock::now();
        if (view.verticalScrollBar()->value() != view.verticalScrollBar()->maximum())
            state.SkipWithError("the end was not reached");
        paint += ms(t1 - t0);
        end += ms(t2 - t1);
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    state.counters["first_paint_ms"] = paint / double(state.iterations());
    state.counters["end_ms"] = end / double(state.iterations());
}

void BM_HtmlView(benchmark::State& state)
{
    firstPaintAndEnd<platform::HtmlView>(state);
}
void BM_PlainTextBrowser(benchmark::State& state)
{
    firstPaintAndEnd<QTextBrowser>(state);
}

constexpr qsizetype kMB = 1024 * 1024;
BENCHMARK(BM_HtmlView)
    ->Arg(kMB)
    ->Arg(20 * kMB)
    ->Arg(100 * kMB)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The baseline lays out the whole text at once: one run at 1 MB (at 20 MB it takes more than 4 minutes).
BENCHMARK(BM_PlainTextBrowser)->Arg(kMB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
