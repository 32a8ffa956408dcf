// The job list text built from the server's answer: record layout, field cleaning and refused shapes.
#include <gtest/gtest.h>

#include "component/JobListText.h"

namespace {

using component::buildJobListText;
using nlohmann::json;

// Ids 3, 1, 2 come out in that order, sorted neither by id nor by name. Fields are joined by tabs
// and each record ends with a line break, the last one included; the empty value of job 1 leaves
// two tabs side by side.
TEST(ComponentJobListText, RecordsKeepTheServersOrderAndTheColumnsOrder)
{
    json answer = json::parse(R"({"code":1,"jobs":[
        {"id":"3","name":"B","values":["Nightly","N"]},
        {"id":"1","name":"A","values":["","Y"]},
        {"id":"2","name":"C","values":["Nightly","y"]}]})");
    EXPECT_EQ(buildJobListText(answer, 2), "3\tB\tNightly\tN\r\n1\tA\t\tY\r\n2\tC\tNightly\ty\r\n");
}

// Each tab, carriage return or line feed becomes one blank, so the pair in "files\r\nnow" gives
// two blanks. Left as they are, these characters would read as extra fields or records.
TEST(ComponentJobListText, TabsAndLineBreaksInsideFieldsBecomeBlanks)
{
    json answer = {
        {"jobs", json::array({{{"id", "7"}, {"name", "Copy\tfiles\r\nnow"}, {"values", {"N\n", "Folder\rA\r\n"}}}})}};
    EXPECT_EQ(buildJobListText(answer, 2), "7\tCopy files  now\tN \tFolder A  \r\n");
}

// Quotes, semicolons, brackets and UTF-8 bytes separate nothing in this format and stay as they
// are. An empty last value still keeps its tab before the line break.
TEST(ComponentJobListText, OtherTextsPassUnchanged)
{
    json answer = {{"jobs", json::array({{{"id", "8"}, {"name", "Zürich \"daily\" ;=[]"}, {"values", {"N", ""}}}})}};
    EXPECT_EQ(buildJobListText(answer, 2), "8\tZürich \"daily\" ;=[]\tN\t\r\n");
}

// An id may be a JSON number as well as text, and with no columns asked for, a missing values list
// and an empty one are equally good.
TEST(ComponentJobListText, NoColumnsGivesIdAndNameOnly)
{
    json answer = {{"jobs", json::array({{{"id", 12}, {"name", "Backup"}},
                                         {{"id", "13"}, {"name", "R"}, {"values", json::array()}}})}};
    EXPECT_EQ(buildJobListText(answer, 0), "12\tBackup\r\n13\tR\r\n");
}

// A null keeps its place as an empty field, so the columns after it do not shift. A null id, by
// contrast, is refused below.
TEST(ComponentJobListText, NullValuesAreEmptyFields)
{
    json answer = {{"jobs", json::array({{{"id", "1"}, {"name", "A"}, {"values", {nullptr, "F"}}}})}};
    EXPECT_EQ(buildJobListText(answer, 2), "1\tA\t\tF\r\n");
}

// The count of values must equal the two columns asked for, and one bad record refuses the whole
// list, as in the last case, where the first record alone would have been fine.
TEST(ComponentJobListText, AnswersThatCannotMakeWholeRecordsAreRefused)
{
    const char* answers[] = {
        R"([])",
        R"({"code":1})",
        R"({"jobs":{}})",
        R"({"jobs":[1]})",
        R"({"jobs":[{"name":"A","values":["N","F"]}]})",
        R"({"jobs":[{"id":"","name":"A","values":["N","F"]}]})",
        R"({"jobs":[{"id":null,"name":"A","values":["N","F"]}]})",
        R"({"jobs":[{"id":"1","values":["N","F"]}]})",
        R"({"jobs":[{"id":"1","name":"A","values":["N"]}]})",
        R"({"jobs":[{"id":"1","name":"A","values":["N","F","X"]}]})",
        R"({"jobs":[{"id":"1","name":"A"}]})",
        R"({"jobs":[{"id":"1","name":"A","values":"N,F"}]})",
        R"({"jobs":[{"id":"1","name":"A","values":["N",{"f":1}]}]})",
        R"({"jobs":[{"id":"1","name":["A"],"values":["N","F"]}]})",
        R"({"jobs":[{"id":"1","name":"A","values":["N","F"]},{"id":"2","name":"B","values":["N"]}]})",
    };
    for (const char* text : answers)
        EXPECT_EQ(buildJobListText(json::parse(text), 2), std::nullopt) << text;
}

} // namespace

// The one-pass reading of the answer's bytes against the full parse: where it gives a text, that text is
// the full way's; where the answer is not one it takes, it gives nothing and the full way decides.
struct FastCase {
    const char* body;
    // True when the one-pass reading must give a text, false when it must give nothing.
    bool taken;
};

std::optional<std::string> fullWay(const std::string& body, std::size_t columns)
{
    // Malformed text gives a discarded value, which is not an object, so it ends as nullopt
    // instead of an exception.
    const json answer = json::parse(body, nullptr, false);
    if (!answer.is_object() || !answer.contains("code") || answer["code"] != 1)
        return std::nullopt;
    return buildJobListText(answer, columns);
}

TEST(ComponentJobListText, OnePassReadingGivesTheFullWaysTextOrNothing)
{
    // The taken cases include the code after the jobs, blanks around the object, nulls, the
    // largest unsigned 64-bit number as an id, escapes, and unknown fields that have to be skipped
    // over.
    const FastCase cases[] = {
        {R"({"code":1,"jobs":[{"id":"3","name":"B","values":["N","Nightly"]},{"id":"1","name":"A","values":["","Y"]}]})",
         true},
        {R"({"jobs":[{"id":"3","name":"B","values":["N","F"]}],"code":1})", true},
        {" {\"code\":1,\"jobs\":[]} \r\n", true},
        {R"({"code":1,"jobs":[{"id":12,"name":null,"values":[null,-0]},{"id":18446744073709551615,"name":"x","values":[7,"F"]}]})",
         true},
        {R"({"code":1,"jobs":[{"id":"7","name":"Copy\tfiles\r\nnow","values":["N\n","Z\u00fcrich \"d\" \\ /"]}]})",
         true},
        {R"({"code":1,"note":{"a":[1,2.5,true,null,"x"]},"jobs":[{"id":"1","extra":[],"name":"A","values":["N","F"]}]})",
         true},
        // Not taken: the full way refuses these too.
        {R"({"code":1,"jobs":[{"id":"1","name":"A","values":["N"]}]})", false},
        {R"({"code":1,"jobs":[{"id":"","name":"A","values":["N","F"]}]})", false},
        {R"({"code":1,"jobs":[{"id":1.5,"name":"A","values":["N","F"]}]})", false},
        {R"({"code":1,"jobs":[{"id":"1","name":"A","values":["N",true]}]})", false},
        {R"({"code":1,"jobs":[{"id":"1","name":"A","values":["N","F"]}]} x)", false},
        {R"({"code":1,"bad":tru,"jobs":[]})", false},
        {R"({"code":1,"bad":[1,],"jobs":[]})", false},
        {R"({"code":1,"jobs":[{"id":"1","name":"A","values":["N","F"]}])", false},
        {R"({"code":1,"jobs":[{"id":"1","name":"\ud800","values":["N","F"]}]})", false},
        {R"({"code":-105,"error":"no","jobs":[]})", false},
        {R"({"code":1.0,"jobs":[]})", false},
        {R"({"jobs":[]})", false},
        {R"([{"code":1,"jobs":[]}])", false},
        // Not taken although the full way reads them: fields in another order or twice.
        {R"({"code":1,"jobs":[{"name":"A","id":"1","values":["N","F"]}]})", false},
        {R"({"code":1,"jobs":[{"id":"1","values":["N","F"],"name":"A"}]})", false},
        {R"({"code":1,"jobs":[{"id":"1","name":"A","name":"B","values":["N","F"]}]})", false},
        {R"({"code":1,"code":1,"jobs":[]})", false},
    };
    for (const FastCase& c : cases) {
        std::string body = c.body;
        const std::optional<std::string> fast = component::readJobListAnswer(body, 2);
        EXPECT_EQ(fast.has_value(), c.taken) << c.body;
        if (fast) {
            // The full way gets the untouched literal and not body, so the comparison holds even
            // if the reader changes the buffer it was given.
            EXPECT_EQ(fast, fullWay(c.body, 2)) << c.body;
        }
    }
}

TEST(ComponentJobListText, OnePassReadingWithoutColumns)
{
    std::string body = R"({"code":1,"jobs":[{"id":"12","name":"Backup"},{"id":"13","name":"R","values":[]}]})";
    EXPECT_EQ(component::readJobListAnswer(body, 0), "12\tBackup\r\n13\tR\r\n");
    body = R"({"code":1,"jobs":[{"id":"12","name":"Backup"}]})";
    // One column asked for but no values given: the record would be a field short, so nothing is
    // returned.
    EXPECT_EQ(component::readJobListAnswer(body, 1), std::nullopt);
}
