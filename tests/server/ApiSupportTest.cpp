/*
 * Checks two shortcuts of the server against the slower or longer form they stand for. Reading one
 * text field straight from a request body is compared with parsing the whole body and then asking
 * for that field, over well-formed, odd and broken input. The check for a settable property name
 * is compared with the server's own lists of names. Neither test needs a running server or a
 * store.
 */
#include "server/api/ApiSupport.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/Protocol.h"
#include "server/core/Properties.h"

namespace {
using zarnexd::api::Body;

// The field read straight from the text answers exactly as the document read does: the same value, or the
// same error, for every shape of body.
TEST(Body, OneTextFieldAnswersAsTheWholeDocument)
{
    // The list holds no expected answers, since these are worked out from the whole document; a
    // new shape needs just its text. It covers repeated keys in both orders of type, the key
    // nested below the top, names one letter longer or shorter, bad escapes and bytes, numbers out
    // of range and text after the closing brace.
    const char* bodies[] = {
        R"({"definition":"NAME = a\nCOMMAND = b"})",
        R"( { "other" : [1, {"definition": 5}], "definition" : "x\u00e9\ud83d\ude00\"\\\/" } )",
        R"({"definition":"first","definition":"last"})",
        R"({"definition":"text","definition":7})",
        R"({"definition":7,"definition":"text"})",
        R"({"definition":{"definition":"inner"}})",
        R"({"inner":{"definition":"not at the top"}})",
        R"({"definition":["a"]})",
        R"({"definition":null})",
        R"({"definition":""})",
        R"({})",
        R"(["definition","x"])",
        R"("definition")",
        R"(12)",
        "",
        "   ",
        R"({"definition":"x"} trailing)",
        R"({"definition":"x",})",
        R"({"definition":"unterminated)",
        "{\"definition\":\"raw\ncontrol\"}",
        "{\"definition\":\"\xff\xfe not UTF-8\"}",
        "{\"definition\":\"\xc3\xa9 UTF-8\"}",
        R"({"definition":"\ud800 alone"})",
        R"({"definition":"x","n":1e999})",
        R"({"definition":"x","n":18446744073709551616})",
        R"({"definition":"x"} /* comment */)",
        "\t{\r\n\"definition\" :\n\"a\\b\\f\\n\\r\\t\\/\\\\\\\"z\" }\n",
        R"({"definition":"bad \q escape"})",
        R"({"definition":"cut \)",
        R"({"definitions":"longer name"})",
        R"({"definitio":"shorter name"})",
        R"({"definition":"x"})"
        "\x01",
        R"({"definition":"x"}})",
        R"({"definition":"x" "y"})",
        R"({definition:"x"})",
        R"({"definition":'x'})",
    };
    for (const char* text : bodies) {
        auto whole = Body::parse(text, false);
        zarnexd::Result<std::string> expected =
            whole ? whole->text(protocol::field::kDefinition) : zarnexd::Result<std::string>(whole.error());
        auto direct = Body::onlyText(text, protocol::field::kDefinition);
        // This has to stop the test on a mismatch, because the lines below read the value, or the
        // error, of both results.
        ASSERT_EQ(direct.ok(), expected.ok()) << text;
        if (expected)
            EXPECT_EQ(*direct, *expected) << text;
        else
            EXPECT_EQ(std::make_pair(direct.error().code, direct.error().message),
                      std::make_pair(expected.error().code, expected.error().message))
                << text;
    }
}

TEST(Properties, EveryListedNameIsSettableAndNoOther)
{
    for (auto name : zarnexd::jobPropertyNames())
        EXPECT_TRUE(zarnexd::isJobProperty(name)) << name;
    for (auto name : zarnexd::extraPropertyNames())
        EXPECT_TRUE(zarnexd::isJobProperty(name)) << name;
    for (auto name : zarnexd::readOnlyPropertyNames())
        EXPECT_FALSE(zarnexd::isJobProperty(name)) << name;
    // Near misses: the empty name, other case, names cut short or run on by a letter, names
    // sorting near either end of the alphabet, and a trailing blank.
    for (const char* name : {"", "name", "NAM", "NAMEX", "ACCOUN", "AAA", "ZZZ", "FOLDER", "WEDNESDAY "})
        EXPECT_FALSE(zarnexd::isJobProperty(name)) << name;
}
} // namespace
