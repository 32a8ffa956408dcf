/*
 * Hands the registry a factory, so each creation by ProgID makes a new, unconnected RemoteControl.
 */
#include "component/Registration.h"

#include <memory>
#include <string>

#include "component/RemoteControl.h"
#include "remote/Registry.h"

namespace component {

void registerComponent()
{
    remote::registerProgId(std::string(kProgId), [] { return std::make_unique<RemoteControl>(); });
}

} // namespace component
