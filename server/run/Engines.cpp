#include "server/run/Engines.h"

#include <stdexcept>

#include "protocol/Protocol.h"

namespace zarnexd {

Engines& Engines::addDefault(std::unique_ptr<RunEngine> engine)
{
    default_ = std::move(engine);
    return *this;
}

Engines& Engines::add(std::unique_ptr<RunEngine> engine)
{
    if (find(engine->name()))
        throw std::logic_error("two run engines are named \"" + engine->name() + "\"");
    named_.push_back(std::move(engine));
    return *this;
}

Result<Agent> Engines::parseAgent(const std::string& agent) const
{
    if (agent.empty() && default_)
        return Agent{default_->name(), ""};
    const std::size_t colon = agent.find(':');
    const std::string name = agent.substr(0, colon);
    const std::string target = colon == std::string::npos ? std::string() : agent.substr(colon + 1);
    std::string forms;
    for (const auto& e : named_) {
        if (e->name() == name && (colon == std::string::npos || !target.empty())) {
            if (Status s = e->checkTarget(target); !s)
                break;
            return Agent{name, target};
        }
    }
    for (const auto& e : named_)
        forms += ", " + e->agentForms();
    return fail(protocol::kInvalidValue, "AGENT must be empty" + forms + ", not \"" + agent + "\"");
}

RunEngine* Engines::find(const std::string& name) const
{
    if (default_ && default_->name() == name)
        return default_.get();
    for (const auto& e : named_)
        if (e->name() == name)
            return e.get();
    return nullptr;
}

RunEngine& Engines::byDefault() const
{
    if (!default_)
        throw std::logic_error("no default run engine is registered");
    return *default_;
}

void Engines::close()
{
    if (default_)
        default_->close();
    for (const auto& e : named_)
        e->close();
}

} // namespace zarnexd
