// The job list text built from the server's answer: record layout, field cleaning and refused shapes.
#include <gtest/gtest.h>

#include "component/JobListText.h"

namespace {

using component::buildJobListText;
using nlohmann::json;

TEST(ComponentJobListText, RecordsKeepTheServersOrderAndTheColumnsOrder)
{
    json answer = json::parse(R"({"code":1,"jobs":[
        {"id":"3","name":"B","values":["Nightly","N"]},
        {"id":"1","name":"A","values":["","Y"]},
        {"id":"2","name":"C","values":["Nightly","y"]}]})");
    EXPECT_EQ(buildJobListText(answer, 2), "3\tB\tNightly\tN\r\n1\tA\t\tY\r\n2\tC\tNightly\ty\r\n");
}

TEST(ComponentJobListText, TabsAndLineBreaksInsideFieldsBecomeBlanks)
{
    json answer = {
        {"jobs", json::array({{{"id", "7"}, {"name", "Copy\tfiles\r\nnow"}, {"values", {"N\n", "Folder\rA\r\n"}}}})}};
    EXPECT_EQ(buildJobListText(answer, 2), "7\tCopy files  now\tN \tFolder A  \r\n");
}

TEST(ComponentJobListText, OtherTextsPassUnchanged)
{
    json answer = {{"jobs", json::array({{{"id", "8"}, {"name", "Zürich \"daily\" ;=[]"}, {"values", {"N", ""}}}})}};
    EXPECT_EQ(buildJobListText(answer, 2), "8\tZürich \"daily\" ;=[]\tN\t\r\n");
}

TEST(ComponentJobListText, NoColumnsGivesIdAndNameOnly)
{
    json answer = {{"jobs", json::array({{{"id", 12}, {"name", "Backup"}},
                                         {{"id", "13"}, {"name", "R"}, {"values", json::array()}}})}};
    EXPECT_EQ(buildJobListText(answer, 0), "12\tBackup\r\n13\tR\r\n");
}

TEST(ComponentJobListText, NullValuesAreEmptyFields)
{
    json answer = {{"jobs", json::array({{{"id", "1"}, {"name", "A"}, {"values", {nullptr, "F"}}}})}};
    EXPECT_EQ(buildJobListText(answer, 2), "1\tA\t\tF\r\n");
}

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
