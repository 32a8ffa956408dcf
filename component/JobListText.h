#pragma once
// Turns the server's job list answer into the job list text the client parses.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace component {

// Builds one record per job: id, name and the values of the asked-for columns in their order, separated
// by single TABs, each record ending with CR LF. A TAB, CR or LF inside a field becomes a blank, so no
// field can break its record. The jobs keep the server's order (it keeps the jobs of one folder together).
// `answer` is the whole JSON answer ({"jobs":[{"id":..,"name":..,"values":[..]}]}); every job must carry
// a non-empty id and exactly `columnCount` values. Gives nothing when the answer does not have that shape.
std::optional<std::string> buildJobListText(const nlohmann::json& answer, std::size_t columnCount);

// The same text read straight from the bytes of a successful answer in one forward pass, without
// building a document: the fast way for the lists of many thousand jobs. It gives a text only when the
// answer is well-formed JSON whose "code" is 1 and whose every job has its fields "id", "name" and
// "values" in that order and once each (as zarnexd writes them); that text is then exactly the one
// buildJobListText makes of the parsed answer. Anything else gives nothing, and the caller reads the
// answer the full way, which finds the failure and its text. `body` may gain spare capacity.
std::optional<std::string> readJobListAnswer(std::string& body, std::size_t columnCount);

} // namespace component
