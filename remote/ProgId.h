#pragma once

namespace remote {
// The ProgID under which the scheduler's automation component is registered and created.
inline constexpr const char* kRemoteControlProgId = "Zarnex Remote Control";
} // namespace remote
