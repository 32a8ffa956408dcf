#pragma once
// ProgID registry: components register a factory under their ProgID; clients create them by that name.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "remote/Dispatch.h"

namespace remote {

using Factory = std::function<std::unique_ptr<Dispatch>()>;

// Registers (or replaces) the factory for a ProgID. Thread-safe.
void registerProgId(const std::string& progId, Factory factory);
// Removes a ProgID; creating it afterwards fails.
void unregisterProgId(const std::string& progId);

struct CreateResult {
    std::unique_ptr<Dispatch> object; // empty when the component cannot be created
    std::string error;                // why not, when object is empty
};

// Creates the component registered under progId. Never throws: an unknown ProgID or a factory that
// throws or returns nothing gives an empty object and the reason.
CreateResult create(std::string_view progId);

} // namespace remote
