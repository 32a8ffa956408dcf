/*
 * Lays out a table in passes over a private copy of the header and rows: clean the cells, measure
 * each column, shrink the columns to the given width, then print. The header goes through the same
 * passes as the rows, so it counts towards the widths and is cut like them.
 */
#include "ctl/Table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

namespace ctl {
namespace {
constexpr std::size_t kGap = 2;
constexpr std::size_t kNarrowest = 4;

// Cells are shown on one line: line breaks and tabs would break the columns.
std::string oneLine(std::string s)
{
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return s;
}
} // namespace

std::size_t terminalWidth()
{
    winsize ws{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 0;
}

void printTable(std::ostream& out, const Row& header, const std::vector<Row>& rows, std::size_t width)
{
    std::vector<Row> all;
    all.reserve(rows.size() + 1);
    all.push_back(header);
    for (const Row& r : rows)
        all.push_back(r);
    for (Row& r : all) {
        // Gives each row the header's column count: missing cells become empty, extra ones are
        // dropped. The loops below index w by cell and rely on this.
        r.resize(header.size());
        for (auto& cell : r)
            cell = oneLine(std::move(cell));
    }
    std::vector<std::size_t> w(header.size(), 0);
    for (const Row& r : all)
        for (std::size_t i = 0; i < r.size(); ++i)
            w[i] = std::max(w[i], r[i].size());
    // Without columns, w.size() - 1 in total() would wrap around.
    if (width > 0 && !w.empty()) {
        // Take from the widest column until the line fits (or every column is down to its narrowest).
        auto total = [&] { return std::accumulate(w.begin(), w.end(), std::size_t{0}) + kGap * (w.size() - 1); };
        // Widths 10 and 6 with a limit of 14 start at 18 with the gap; the first column gives up
        // four and both end at 6.
        while (total() > width) {
            auto widest = std::max_element(w.begin(), w.end());
            if (*widest <= kNarrowest)
                break;
            --*widest;
        }
    }
    for (const Row& r : all) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
            // A cell can be wider than its column just where the loop above shrank it, and that
            // loop stops at kNarrowest, so w[i] - 1 cannot go below zero here.
            std::string cell = r[i].size() > w[i] ? r[i].substr(0, w[i] - 1) + "~" : r[i];
            line += cell;
            if (i + 1 < r.size())
                line += std::string(w[i] - cell.size() + kGap, ' ');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out << line << '\n';
    }
}

} // namespace ctl
