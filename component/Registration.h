#pragma once
// Makes the network component creatable by its ProgID.
#include <string_view>

namespace component {

inline constexpr std::string_view kProgId = "Zarnex Remote Control";

// Registers the factory of RemoteControl under kProgId. Called once by the program's main (and by tests);
// calling it again replaces the factory with the same one.
void registerComponent();

} // namespace component
