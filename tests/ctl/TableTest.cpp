/*
 * Checks the exact text printTable writes, unlimited at width 0 and limited at 20. The full table
 * needs 2+2+14+2+6 = 26 columns, so NAME gives up 6 and cuts to 8, "~" included.
 */
#include "ctl/Table.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(Table, ColumnsAlignAndShrinkToTheWidthGiven)
{
    struct Case {
        std::size_t width;
        std::string expected;
    };
    const ctl::Row header = {"ID", "NAME", "FOLDER"};
    const std::vector<ctl::Row> rows = {{"1", "Nightly backup", "Ops"}, {"12", "two\nlines", ""}};
    for (const Case& c : {Case{0, "ID  NAME            FOLDER\n1   Nightly backup  Ops\n12  two lines\n"},
                          Case{20, "ID  NAME      FOLDER\n1   Nightly~  Ops\n12  two lin~\n"}}) {
        std::ostringstream out;
        ctl::printTable(out, header, rows, c.width);
        EXPECT_EQ(out.str(), c.expected) << c.width;
    }
}
