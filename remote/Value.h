#pragma once
// Argument and result values of a late-bound call: text, Boolean or signed 32-bit integer.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace remote {

// Text is UTF-8. A method fills an out argument by assigning to its slot in the argument vector.
using Value = std::variant<std::string, bool, std::int32_t>;
using Args = std::vector<Value>;

// Converts a result to a signed 32-bit integer the way an automation client does: an integer as it is,
// a Boolean as -1 (true) or 0 (false), a text holding a decimal whole number in range as that number.
// Anything else cannot be converted and raises TypeMismatch (see Errors.h).
std::int32_t toInt32(const Value& value);

// Accessors that raise TypeMismatch when the slot holds another kind.
const std::string& asText(const Value& value);
bool asBool(const Value& value);
std::int32_t asInt(const Value& value);

} // namespace remote
