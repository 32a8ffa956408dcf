/*
 * Keeps a process-wide map from ProgID to factory behind one mutex. create() copies the factory
 * out under the lock, runs it unlocked, and turns a throw or a null result into an error text.
 */
#include "remote/Registry.h"

#include <map>
#include <mutex>

namespace remote {
namespace {

std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

std::map<std::string, Factory, std::less<>>& factories()
{
    // Built on first use, so a registration made while another file's statics are initialized
    // still finds a constructed map.
    static std::map<std::string, Factory, std::less<>> f;
    return f;
}

} // namespace

void registerProgId(const std::string& progId, Factory factory)
{
    std::lock_guard lock(registryMutex());
    factories()[progId] = std::move(factory);
}

void unregisterProgId(const std::string& progId)
{
    std::lock_guard lock(registryMutex());
    factories().erase(progId);
}

CreateResult create(std::string_view progId)
{
    // A copy, so the factory runs without the lock: one that used the registry itself would
    // otherwise lock the same std::mutex twice.
    Factory factory;
    {
        std::lock_guard lock(registryMutex());
        auto it = factories().find(progId);
        if (it == factories().end())
            return {nullptr, "No component is registered under \"" + std::string(progId) + "\""};
        factory = it->second;
    }
    try {
        auto object = factory();
        if (!object)
            return {nullptr, "The component \"" + std::string(progId) + "\" could not be created"};
        return {std::move(object), {}};
    } catch (const std::exception& e) {
        return {nullptr, "The component \"" + std::string(progId) + "\" could not be created: " + e.what()};
    } catch (...) {
        return {nullptr, "The component \"" + std::string(progId) + "\" could not be created"};
    }
}

} // namespace remote
