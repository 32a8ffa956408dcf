#pragma once
// The run engines of a server, registered once by the composition root: the runner finds a run's engine
// here, and a job's AGENT is read by asking them. An empty AGENT names the default engine; "NAME" and
// "NAME:TARGET" name a registered engine, which says which targets it takes.
#include <memory>
#include <string>
#include <vector>

#include "server/core/Result.h"
#include "server/run/RunEngine.h"

namespace zarnexd {

struct Agent {
    std::string engine; // the engine's name: "local", "slurm"
    std::string target; // the part after "NAME:" (the Slurm partition); empty: the engine's default
};

class Engines {
public:
    Engines() = default;
    Engines(Engines&&) = default;
    Engines& operator=(Engines&&) = default;

    // The engine of an empty AGENT (runs on this machine); commands run through it too. No AGENT names it.
    Engines& addDefault(std::unique_ptr<RunEngine> engine);
    // An engine that AGENT names: "NAME" or "NAME:TARGET". A name given twice is a programming error.
    Engines& add(std::unique_ptr<RunEngine> engine);

    // The job's AGENT read: which engine, and where in it. kInvalidValue for one that names none.
    Result<Agent> parseAgent(const std::string& agent) const;
    // The engine of that name, the default one included; nullptr when none has it.
    RunEngine* find(const std::string& name) const;
    // The default engine; there must be one.
    RunEngine& byDefault() const;
    // Every engine is told that the server stops.
    void close();

private:
    std::unique_ptr<RunEngine> default_;
    std::vector<std::unique_ptr<RunEngine>> named_;
};

} // namespace zarnexd
