/*
 * Looks job properties up by name; flag() and scheduled() go through value(), so an absent
 * property counts as no.
 */
#include "server/core/Job.h"

namespace zarnexd {

const std::string& Job::value(std::string_view name) const
{
    // Static, because value() returns a reference that must outlive the call.
    static const std::string none;
    auto it = p_.find(std::string(name));
    return it == p_.end() ? none : it->second;
}

bool Job::flag(std::string_view name) const
{
    const std::string& v = value(name);
    auto first = v.find_first_not_of(" \t\r\n");
    auto last = v.find_last_not_of(" \t\r\n");
    return first != std::string::npos && v.compare(first, last - first + 1, "Y") == 0;
}

bool Job::scheduled() const
{
    return value(prop::kScheduleType).find_first_not_of(' ') != std::string::npos;
}

} // namespace zarnexd
