#include "server/RunEngine.h"

#include <cctype>

namespace zarnexd {

Result<Agent> parseAgent(const std::string& agent)
{
    if (agent.empty())
        return Agent{"local", ""};
    if (agent == "slurm")
        return Agent{"slurm", ""};
    const std::string prefix = "slurm:";
    // "slurm:gpu-a" gives the partition "gpu-a"; "slurm:" alone has nothing after the prefix and
    // falls through to the error.
    if (agent.rfind(prefix, 0) == 0 && agent.size() > prefix.size()) {
        std::string partition = agent.substr(prefix.size());
        bool plain = true;
        // Unsigned, because isalnum is undefined for negative values other than EOF.
        for (unsigned char ch : partition)
            plain = plain && (std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.');
        if (plain)
            return Agent{"slurm", partition};
    }
    return fail(protocol::kInvalidValue,
                "AGENT must be empty, \"slurm\" or \"slurm:PARTITION\" (a partition of letters, digits, "
                "\"_\", \"-\" and \".\"), not \"" +
                    agent + "\"");
}

} // namespace zarnexd
