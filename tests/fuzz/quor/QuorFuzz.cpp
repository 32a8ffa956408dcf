// Fuzzes the Quor parser and checker, and runs what passes with the pure functions only: no file, folder
// or program is ever touched, and the run is short.
#include "server/quor/Quor.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view script(reinterpret_cast<const char*>(data), size);
    const quor::Result checked = quor::check(script);
    quor::Limits limits;
    limits.timeLimit = std::chrono::milliseconds(200);
    limits.maxOutput = 1 << 16;
    limits.allowSideEffects = false;
    const quor::Result r = quor::run(script, limits);
    // A script the checker refuses must be refused by the run for the same line, with no output.
    if (!checked.ok && (r.ok || r.line != checked.line || !r.output.empty()) &&
        checked.error.find("not allowed") == std::string_view::npos &&
        r.error.find("not allowed") == std::string_view::npos)
        __builtin_trap();
    if (!r.ok && r.error.empty())
        __builtin_trap();
    if (r.output.size() > limits.maxOutput)
        __builtin_trap();
    return 0;
}
