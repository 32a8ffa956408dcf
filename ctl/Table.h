#pragma once
// Tables for people: a header and rows in aligned columns, cut to the terminal's width when one is given.
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace ctl {

using Row = std::vector<std::string>;

// `width` 0: no limit (output that is not a terminal). Cells wider than their share end in "~".
void printTable(std::ostream& out, const Row& header, const std::vector<Row>& rows, std::size_t width);
// The width of the terminal on standard output, or 0 when it is none.
std::size_t terminalWidth();

} // namespace ctl
