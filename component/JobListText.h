#pragma once
// Turns the server's job list answer into the job list text the client parses.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace component {

// Builds one record per job: id, name and the values of the asked-for columns in their order, separated
// by single TABs, each record ending with CR LF. A TAB, CR or LF inside a field becomes a blank, so no
// field can break its record. The jobs keep the server's order (it keeps the jobs of one folder together).
// `answer` is the whole JSON answer ({"jobs":[{"id":..,"name":..,"values":[..]}]}); every job must carry
// a non-empty id and exactly `columnCount` values. Gives nothing when the answer does not have that shape.
std::optional<std::string> buildJobListText(const nlohmann::json& answer, std::size_t columnCount);

} // namespace component
