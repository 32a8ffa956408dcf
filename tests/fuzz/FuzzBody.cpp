// One text field read straight from a request body answers as the whole document read does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/Protocol.h"
#include "server/api/ApiSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto name = protocol::field::kDefinition;
    auto whole = zarnexd::api::Body::parse(text, false);
    auto expected = whole ? whole->text(name) : zarnexd::Result<std::string>(whole.error());
    auto direct = zarnexd::api::Body::onlyText(text, name);
    if (direct.ok() != expected.ok())
        std::abort();
    if (expected ? *direct != *expected
                 : direct.error().code != expected.error().code || direct.error().message != expected.error().message)
        std::abort();
    return 0;
}
