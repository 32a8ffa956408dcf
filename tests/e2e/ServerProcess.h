#pragma once
// The name tests/ctl knows the zarnexd harness by; new tests use testsupport::ZarnexdProcess itself.
#include <string>

#include "tests/support/ZarnexdProcess.h"

namespace e2e {

class ServerProcess : public testsupport::ZarnexdProcess {
public:
    explicit ServerProcess(const std::string& binary) : ZarnexdProcess(withBinary(binary)) {}

private:
    static testsupport::ZarnexdOptions withBinary(const std::string& binary)
    {
        testsupport::ZarnexdOptions o;
        o.binary = binary;
        return o;
    }
};

} // namespace e2e
