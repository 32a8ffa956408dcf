#include "component/JobListText.h"

#include <string_view>

#include "protocol/Protocol.h"

namespace component {
namespace {

using nlohmann::json;

// A field's text: strings as they are, whole numbers in decimal (an id may come as a number), null as
// empty. Anything else is not a field.
const std::string* fieldText(const json& value, std::string& scratch)
{
    if (value.is_string())
        return value.get_ptr<const std::string*>();
    if (value.is_number_integer()) {
        scratch = value.dump();
        return &scratch;
    }
    if (value.is_null()) {
        scratch.clear();
        return &scratch;
    }
    return nullptr;
}

void appendField(std::string& out, const std::string& field)
{
    std::size_t start = out.size();
    out.append(field);
    for (std::size_t i = start; i < out.size(); ++i) {
        char c = out[i];
        if (c == '\t' || c == '\r' || c == '\n')
            out[i] = ' ';
    }
}

} // namespace

std::optional<std::string> buildJobListText(const json& answer, std::size_t columnCount)
{
    if (!answer.is_object())
        return std::nullopt;
    auto jobsIt = answer.find(protocol::field::kJobs);
    if (jobsIt == answer.end() || !jobsIt->is_array())
        return std::nullopt;
    const json& jobs = *jobsIt;

    // First pass checks the shape and sizes the text, so the second appends without reallocating.
    std::size_t total = 0;
    std::string scratch;
    for (const json& job : jobs) {
        if (!job.is_object())
            return std::nullopt;
        auto id = job.find(protocol::field::kId);
        auto name = job.find(protocol::field::kName);
        auto values = job.find(protocol::field::kValues);
        if (id == job.end() || name == job.end())
            return std::nullopt;
        const std::string* idText = fieldText(*id, scratch);
        if (!idText || idText->empty() || id->is_null())
            return std::nullopt;
        total += idText->size();
        const std::string* nameText = fieldText(*name, scratch);
        if (!nameText)
            return std::nullopt;
        total += nameText->size();
        if (values == job.end()) {
            if (columnCount != 0)
                return std::nullopt;
        } else {
            if (!values->is_array() || values->size() != columnCount)
                return std::nullopt;
            for (const json& v : *values) {
                const std::string* text = fieldText(v, scratch);
                if (!text)
                    return std::nullopt;
                total += text->size();
            }
        }
        total += columnCount + 1 + 2; // TABs and CR LF
    }

    std::string out;
    out.reserve(total);
    for (const json& job : jobs) {
        appendField(out, *fieldText(job[protocol::field::kId], scratch));
        out.push_back('\t');
        appendField(out, *fieldText(job[protocol::field::kName], scratch));
        auto values = job.find(protocol::field::kValues);
        if (values != job.end()) {
            for (const json& v : *values) {
                out.push_back('\t');
                appendField(out, *fieldText(v, scratch));
            }
        }
        out.append("\r\n");
    }
    return out;
}

} // namespace component
