#pragma once
// Parser of the job definition text sent to CreateJob.
//
// Lines end with CR LF or LF. Blank lines and lines starting with ";" are comments. "[Variables]" opens the
// property section; any other [section] is refused, so a typo in a section name cannot silently drop the
// properties below it. Property lines before any section are accepted as if [Variables] had opened, which
// lets a partial definition be just "NAME = x". A property line is NAME=value; blanks around the name and
// before the value are trimmed, the rest of the value is kept as written (a trailing CR is part of the line
// end, not of the value). A property given twice keeps its last value.
#include <map>
#include <string>
#include <string_view>

#include "server/core/Result.h"

namespace zarnexd {

struct Definition {
    std::map<std::string, std::string> properties;
    std::map<std::string, int> lines; // line of each property's (last) setting
};

// Fails with kInvalidDefinition and a text that starts with the line: "line 7: unknown property \"FOO\"".
Result<Definition> parseDefinition(std::string_view text);

} // namespace zarnexd
