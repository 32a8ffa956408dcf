#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/Protocol.h"
#include "server/api/Definition.h"
#include "server/core/Properties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto d = zarnexd::parseDefinition(text);
    if (d) {
        // Every accepted name is a settable property, with the line it came from.
        for (const auto& [name, value] : d->properties) {
            if (!zarnexd::isJobProperty(name) || d->lines.count(name) != 1)
                std::abort();
            if (value.find('\n') != std::string::npos)
                std::abort();
        }
    } else if (d.error().code != protocol::kInvalidDefinition || d.error().message.rfind("line ", 0) != 0) {
        // A refusal needs this code and a message that begins with "line "; rfind from 0 looks at
        // the start only.
        std::abort();
    }
    return 0;
}
