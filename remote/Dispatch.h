#pragma once
// The late-bound interface of an automation component: methods and properties reached by name.
#include <string_view>

#include "remote/Value.h"

namespace remote {

class Dispatch {
public:
    virtual ~Dispatch() = default;
    // Invokes a method by name. Out arguments are filled in place in `args`. May throw remote::Raised
    // (or any std::exception) for a call the component cannot carry out.
    virtual Value invoke(std::string_view method, Args& args) = 0;
    // Reads a property by name; may throw like invoke.
    virtual Value property(std::string_view name) = 0;
};

} // namespace remote
