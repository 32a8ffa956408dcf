/*
 * Turns an answer's list of jobs from JSON into text: one record per job, made of id, name and
 * columnCount values, parted by TABs and ended by CR LF. readJobListAnswer works on the raw body
 * in a single forward pass and takes only a strict form. buildJobListText works on a parsed
 * document, finds the fields by name in any order and does not look at the code. Both put strings
 * through appendField, so none can bring in a separator of its own. Either returns nullopt instead
 * of a partial list, while an empty list gives an empty text.
 */
#include "component/JobListText.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <simdjson.h>

#include "protocol/Protocol.h"

namespace component {
namespace {

using nlohmann::json;

// A field's text: strings as they are, whole numbers in decimal (an id may come as a number), null as
// empty. Anything else is not a field.
const std::string* fieldText(const json& value, std::string& scratch)
{
    // The pointer leads into value for a string and to scratch otherwise, so it holds only until
    // scratch is used again; callers finish with one field before asking for the next.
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

inline void blankSeparator(char& c)
{
    if (c == '\t' || c == '\r' || c == '\n')
        c = ' ';
}

void appendField(std::string& out, std::string_view field)
{
    // Copies first, then blanks TAB, CR and LF in place, one space for one byte. The length stays
    // that of the field, which buildJobListText counts on when it sizes its text.
    const std::size_t start = out.size();
    out.append(field);
    char* text = out.data() + start;
    const std::size_t n = field.size();
    std::size_t i = 0;
    // Eight bytes at a time: only eight that hold a byte below 0x20 are looked at one by one.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, text + i, sizeof v);
        // A byte below 0x20 borrows and gets its top bit set: 0x09 - 0x20 gives 0xE9. ~v leaves
        // out bytes whose top bit was set before, so 0xC3, which gives 0xA3, does not count.
        if (((v - 0x2020202020202020ULL) & ~v & 0x8080808080808080ULL) == 0)
            continue;
        for (std::size_t j = i; j < i + 8; ++j)
            blankSeparator(text[j]);
    }
    for (; i < n; ++i)
        blankSeparator(text[i]);
}

namespace od = simdjson::ondemand;

// Reads a value the fast path does not use, so that it too is checked to be well-formed JSON: an answer
// the full parser would refuse must not pass here.
bool checkValue(od::value value, int depth = 0)
{
    od::json_type type;
    // A true result from get is an error code, not success. The depth limit bounds the recursion
    // on deeply nested input.
    if (depth > 64 || value.type().get(type))
        return false;
    switch (type) {
    case od::json_type::object: {
        od::object object;
        if (value.get_object().get(object))
            return false;
        for (auto field : object) {
            std::string_view key;
            od::value inner;
            if (field.unescaped_key().get(key) || field.value().get(inner) || !checkValue(inner, depth + 1))
                return false;
        }
        return true;
    }
    case od::json_type::array: {
        od::array array;
        if (value.get_array().get(array))
            return false;
        for (auto element : array) {
            od::value inner;
            if (element.get(inner) || !checkValue(inner, depth + 1))
                return false;
        }
        return true;
    }
    case od::json_type::string: {
        std::string_view text;
        return !value.get_string().get(text);
    }
    case od::json_type::number: {
        double number;
        return !value.get_double().get(number);
    }
    case od::json_type::boolean: {
        bool flag;
        return !value.get_bool().get(flag);
    }
    case od::json_type::null: {
        // type goes by the first character only, so the word itself still has to be read.
        bool isNull = false;
        return !value.is_null().get(isNull) && isNull;
    }
    }
    return false;
}

// Appends a field as fieldText would give it: strings as they are, whole numbers in decimal, null as
// nothing. `empty` tells whether the field's text was empty.
bool appendValue(std::string& out, od::value value, bool& empty)
{
    od::json_type type;
    if (value.type().get(type))
        return false;
    const std::size_t start = out.size();
    switch (type) {
    case od::json_type::string: {
        std::string_view text;
        if (value.get_string().get(text))
            return false;
        appendField(out, text);
        break;
    }
    case od::json_type::number: {
        od::number_type kind;
        if (value.get_number_type().get(kind))
            return false;
        // The longest 64-bit numbers, -9223372036854775808 and 18446744073709551615, take 20
        // characters. to_chars writes no terminator, so the end comes from written.ptr.
        char digits[24];
        std::to_chars_result written{};
        if (kind == od::number_type::signed_integer) {
            std::int64_t number;
            if (value.get_int64().get(number))
                return false;
            written = std::to_chars(digits, digits + sizeof digits, number);
        } else if (kind == od::number_type::unsigned_integer) {
            std::uint64_t number;
            if (value.get_uint64().get(number))
                return false;
            written = std::to_chars(digits, digits + sizeof digits, number);
        } else {
            // A number such as 1.5 is not a field, just as in fieldText.
            return false;
        }
        out.append(digits, written.ptr);
        break;
    }
    case od::json_type::null: {
        bool isNull = false;
        if (value.is_null().get(isNull) || !isNull)
            return false;
        break;
    }
    default:
        return false;
    }
    empty = out.size() == start;
    return true;
}

// One job object into one record; false for anything the fast path does not take.
bool appendJob(std::string& out, od::value value, std::size_t columnCount)
{
    // On failure out may already hold part of a record; readJobListAnswer then drops the whole
    // text.
    od::object job;
    if (value.get_object().get(job))
        return false;
    // The record is written while the job is read, so id, name and values must come in that order.
    // last holds the latest of them seen, which refuses repeated ones as well. Other keys may
    // stand anywhere between.
    enum { None, Id, Name, Values } last = None;
    for (auto field : job) {
        std::string_view key;
        od::value inner;
        if (field.unescaped_key().get(key) || field.value().get(inner))
            return false;
        bool empty = false;
        if (key == protocol::field::kId) {
            if (last != None || !appendValue(out, inner, empty) || empty)
                return false;
            last = Id;
        } else if (key == protocol::field::kName) {
            if (last != Id)
                return false;
            out.push_back('\t');
            if (!appendValue(out, inner, empty))
                return false;
            last = Name;
        } else if (key == protocol::field::kValues) {
            od::array values;
            if (last != Name || inner.get_array().get(values))
                return false;
            std::size_t count = 0;
            for (auto element : values) {
                od::value v;
                // Stops at the first value too many; too few show up after the loop.
                if (element.get(v) || ++count > columnCount)
                    return false;
                out.push_back('\t');
                if (!appendValue(out, v, empty))
                    return false;
            }
            if (count != columnCount)
                return false;
            last = Values;
        } else if (!checkValue(inner)) {
            return false;
        }
    }
    // values may be left out only when there are no columns.
    if (last != Values && !(last == Name && columnCount == 0))
        return false;
    out.append("\r\n");
    return true;
}

} // namespace

std::optional<std::string> readJobListAnswer(std::string& body, std::size_t columnCount)
{
    // The parser reads a little past the end of the text.
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    od::parser parser;
    od::document document;
    if (parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity())).get(document))
        return std::nullopt;
    od::object answer;
    if (document.get_object().get(answer))
        return std::nullopt;

    // The text is never longer than the JSON it comes from.
    std::string out;
    out.reserve(body.size());
    bool haveCode = false, haveJobs = false;
    // The code and the jobs may come in either order, as out is handed back only once both were
    // seen.
    for (auto field : answer) {
        std::string_view key;
        od::value value;
        if (field.unescaped_key().get(key) || field.value().get(value))
            return std::nullopt;
        if (key == protocol::field::kCode) {
            std::int64_t code = 0;
            // Only code 1 is taken. A repeated code or job list is refused, so neither copy
            // silently wins.
            if (haveCode || value.get_int64().get(code) || code != 1)
                return std::nullopt;
            haveCode = true;
        } else if (key == protocol::field::kJobs) {
            od::array jobs;
            if (haveJobs || value.get_array().get(jobs))
                return std::nullopt;
            for (auto element : jobs) {
                od::value job;
                if (element.get(job) || !appendJob(out, job, columnCount))
                    return std::nullopt;
            }
            haveJobs = true;
        } else if (!checkValue(value)) {
            return std::nullopt;
        }
    }
    // Nothing may follow the answer's object.
    const char* rest = nullptr;
    // After the closing brace the parser reports OUT_OF_BOUNDS only if the text is used up; a
    // location that can still be read means something follows.
    if (!haveCode || !haveJobs || document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS)
        return std::nullopt;
    return out;
}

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
        // A record needs an id, while an empty name is kept as an empty field.
        if (!idText || idText->empty() || id->is_null())
            return std::nullopt;
        // Counted at once, as the next fieldText call may overwrite scratch.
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
        // With two columns, id 7, name "ab" and the values "x" and "", the fields take 1 + 2 + 1 +
        // 0 bytes; 3 TABs and CR LF bring the record to 9.
        total += columnCount + 1 + 2; // TABs and CR LF
    }

    std::string out;
    out.reserve(total);
    for (const json& job : jobs) {
        // No checks here: the first pass has shown that id and name exist and that each field has
        // a text. The lookup by key on a const object must not miss.
        appendField(out, *fieldText(job[protocol::field::kId], scratch));
        out.push_back('\t');
        appendField(out, *fieldText(job[protocol::field::kName], scratch));
        auto values = job.find(protocol::field::kValues);
        // A job without values got past the first pass only with columnCount 0, so its record ends
        // after the name.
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
