/*
 * Tests the layer through which the program calls remote components, using a scripted component in
 * place of a real one. A call goes from the object to the component's invoke(), and whatever comes
 * back, a value or an exception, must end as a signed 32-bit integer. The text of a failure is
 * kept aside for lastError(), which asks the component itself when the latest call was answered.
 * The registry tests cover the step before that, making a component from its registered name.
 */
#include <gtest/gtest.h>

#include "remote/Errors.h"
#include "remote/Object.h"
#include "remote/Registry.h"

namespace {

// A component that answers a few methods and raises for the rest.
class Scripted final : public remote::Dispatch {
public:
    remote::Value invoke(std::string_view method, remote::Args& args) override
    {
        if (method == "Fill") {
            // The count is checked before either argument is touched, since both are read by index
            // below.
            if (args.size() != 2)
                throw remote::Raised(remote::kBadParamCount, "Fill takes 2 arguments");
            // The first argument is an output and is replaced in the caller's list. asText()
            // raises a type mismatch for a value that is not text, which the failure test relies
            // on.
            args[0] = std::string("filled ") + remote::asText(args[1]);
            return std::int32_t(1);
        }
        if (method == "Text")
            return std::string(" 42 ");
        if (method == "Bool")
            return true;
        // An ordinary exception, not a Raised one, so it carries no code of its own and has to
        // come out as kFailed with its text kept.
        if (method == "Throw")
            throw std::runtime_error("transport gone");
        throw remote::Raised(remote::kMemberNotFound, "Unknown name: " + std::string(method));
    }
    remote::Value property(std::string_view name) override
    {
        if (name == "LastError")
            return std::string("component error");
        throw remote::Raised(remote::kMemberNotFound, "Unknown property");
    }
};

TEST(ValueConversion, ResultsBecomeSigned32BitIntegers)
{
    // True becomes -1, and text may have spaces around it and a leading sign. The lowest integer
    // is written as a subtraction because 2147483648 does not fit an int before the minus is
    // applied.
    struct Case {
        remote::Value value;
        std::int32_t expected;
    } cases[] = {
        {std::int32_t(1), 1},
        {std::int32_t(-2147483647 - 1), -2147483647 - 1},
        {true, -1},
        {false, 0},
        {std::string("17"), 17},
        {std::string(" -5 "), -5},
        {std::string("+2147483647"), 2147483647},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remote::toInt32(c.value), c.expected);
}

TEST(ValueConversion, TextThatIsNoNumberRaisesTypeMismatch)
{
    // The number must fill the whole text and fit the range: 2147483648 is one above the largest
    // value, and "12x" is not read as 12.
    for (const char* text : {"", "abc", "2147483648", "1.5", "12x"}) {
        try {
            remote::toInt32(std::string(text));
            ADD_FAILURE() << text;
        } catch (const remote::Raised& e) {
            EXPECT_EQ(e.code(), remote::kTypeMismatch) << text;
        }
    }
}

TEST(ObjectCall, OutArgumentsAreFilledAndResultsConverted)
{
    remote::Object object(std::make_unique<Scripted>());
    remote::Args args{std::string(), std::string("value")};
    EXPECT_EQ(object.call("Fill", args), 1);
    EXPECT_EQ(std::get<std::string>(args[0]), "filled value");
    remote::Args none;
    EXPECT_EQ(object.call("Text", none), 42);
    EXPECT_EQ(object.call("Bool", none), -1);
    EXPECT_EQ(object.lastError(), "component error");
}

TEST(ObjectCall, RaisedFailuresBecomeCodesWithTheirTextInLastError)
{
    remote::Object object(std::make_unique<Scripted>());
    struct Case {
        const char* method;
        // call() may write into the arguments, so they are not const and the loop below takes each
        // case by plain reference.
        remote::Args args;
        std::int32_t code;
        const char* error;
    } cases[] = {
        {"Nope", {}, remote::kMemberNotFound, "Unknown name: Nope"},
        {"Fill", {std::string()}, remote::kBadParamCount, "Fill takes 2 arguments"},
        {"Fill",
         {std::string(), std::int32_t(3)},
         remote::kTypeMismatch,
         "Type mismatch: a text argument was expected"},
        {"Throw", {}, remote::kFailed, "transport gone"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(object.call(c.method, c.args), c.code) << c.method;
        EXPECT_EQ(object.lastError(), c.error) << c.method;
        EXPECT_EQ(object.lastError(), c.error) << "a second read gives the same text";
    }
    remote::Args none;
    object.call("Text", none);
    // The answered call clears the text kept from the failure before it; otherwise "transport
    // gone" would still be reported here.
    EXPECT_EQ(object.lastError(), "component error") << "after an answered call LastError is the component's";
}

TEST(Registry, CreatesRegisteredComponentsAndTellsWhyNot)
{
    remote::registerProgId("Test.Scripted", [] { return std::make_unique<Scripted>(); });
    EXPECT_TRUE(remote::create("Test.Scripted").object);

    auto missing = remote::create("Test.Missing");
    EXPECT_FALSE(missing.object);
    EXPECT_NE(missing.error.find("Test.Missing"), std::string::npos);

    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    remote::registerProgId("Test.Throws",
                           []() -> std::unique_ptr<remote::Dispatch> { throw std::runtime_error("no licence"); });
    auto throws = remote::create("Test.Throws");
    EXPECT_FALSE(throws.object);
    EXPECT_NE(throws.error.find("no licence"), std::string::npos);

    remote::registerProgId("Test.Null", [] { return std::unique_ptr<remote::Dispatch>(); });
    // A factory that returns null counts as a failure to create, just like one that throws.
    EXPECT_FALSE(remote::create("Test.Null").object);

    remote::unregisterProgId("Test.Scripted");
    EXPECT_FALSE(remote::create("Test.Scripted").object);
}

} // namespace
