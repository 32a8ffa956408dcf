/*
 * Converts the values of late-bound calls between their three kinds. toInt32 is the lenient way,
 * which also parses text; the accessors are stricter, and whatever does not fit is thrown as a
 * type mismatch.
 */
#include "remote/Value.h"

#include <charconv>

#include "remote/Errors.h"

namespace remote {

std::int32_t toInt32(const Value& value)
{
    if (const auto* i = std::get_if<std::int32_t>(&value))
        return *i;
    if (const auto* b = std::get_if<bool>(&value))
        return *b ? -1 : 0;
    const std::string& text = std::get<std::string>(value);
    // Blanks around the number are allowed, as in an automation text-to-integer conversion.
    std::size_t begin = text.find_first_not_of(' ');
    std::size_t end = text.find_last_not_of(' ');
    if (begin != std::string::npos) {
        const char* first = text.data() + begin;
        const char* last = text.data() + end + 1;
        // from_chars accepts a minus sign but no plus, so " +42 " is read from the 4 onwards.
        if (first != last && *first == '+')
            ++first;
        std::int32_t result = 0;
        auto [ptr, ec] = std::from_chars(first, last, result);
        // Both tests are needed: "12a" parses but stops before the end, and "2147483648" is out of
        // range. Each goes on to the throw, as blank text does.
        if (ec == std::errc() && ptr == last)
            return result;
    }
    throw Raised(kTypeMismatch, "Type mismatch: \"" + text + "\" is not a 32-bit whole number");
}

const std::string& asText(const Value& value)
{
    if (const auto* s = std::get_if<std::string>(&value))
        return *s;
    throw Raised(kTypeMismatch, "Type mismatch: a text argument was expected");
}

bool asBool(const Value& value)
{
    if (const auto* b = std::get_if<bool>(&value))
        return *b;
    if (const auto* i = std::get_if<std::int32_t>(&value))
        return *i != 0;
    throw Raised(kTypeMismatch, "Type mismatch: a Boolean argument was expected");
}

std::int32_t asInt(const Value& value)
{
    // Text is refused first because toInt32 would parse it; a Boolean passes and becomes -1 or 0.
    if (std::holds_alternative<std::string>(value))
        throw Raised(kTypeMismatch, "Type mismatch: a whole-number argument was expected");
    return toInt32(value);
}

} // namespace remote
