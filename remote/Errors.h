#pragma once
// Failures a component raises instead of returning a result code.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace remote {

// The codes a raised failure comes back as, when the caller goes through remote::Object. They are the
// automation error codes (HRESULTs read as signed 32-bit numbers), so they never collide with a
// component's own result codes, which are 1 for success and small negative numbers otherwise.
inline constexpr std::int32_t kMemberNotFound = -2147352573; // 0x80020003: no such method or property
inline constexpr std::int32_t kTypeMismatch = -2147352571;   // 0x80020005: an argument of the wrong kind
inline constexpr std::int32_t kBadParamCount = -2147352562;  // 0x8002000E: wrong number of arguments
inline constexpr std::int32_t kFailed = -2147467259;         // 0x80004005: anything else the component threw

// Thrown by a component (or by the argument accessors) for a call it cannot carry out at all.
class Raised : public std::runtime_error {
public:
    Raised(std::int32_t code, const std::string& text) : std::runtime_error(text), code_(code) {}
    std::int32_t code() const noexcept { return code_; }

private:
    std::int32_t code_;
};

} // namespace remote

namespace remote {
// 0x800401F3: the ProgID names no component that can be created. The client's call wrapper answers every
// call with it while it holds no component.
inline constexpr std::int32_t kCannotCreate = -2147221005;
} // namespace remote
