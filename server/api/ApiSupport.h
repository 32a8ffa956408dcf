#pragma once
// What every handler of the API uses: answers in the protocol's JSON form, the target's path and query
// taken apart, and the fields of a JSON body read with their types checked.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/api/Message.h"
#include "server/core/Result.h"
#include "server/core/Text.h"

namespace zarnexd::api {

using json = nlohmann::json;

// A field or key name as the JSON library takes it.
inline std::string key(std::string_view name)
{
    return std::string(name);
}

// `s` as a JSON string (quotes included) at the end of `out`, byte for byte as ok() writes it.
void appendJsonString(std::string& out, std::string_view s);

// Text quoted for an error message, cut after 80 characters.
using text::inQuotes;

// {"code": 1, ...} with HTTP 200.
HttpResponse ok(json j = json::object());
// {"code": <code>, "error": <message>, ...} with the HTTP status that goes with the code.
HttpResponse failure(const Error& e, json j = json::object());
HttpResponse failure(std::int32_t code, const std::string& message, json j = json::object());
// An answer with an HTTP status of its own (404, 405) and the protocol's kBadRequest.
HttpResponse refusal(int httpStatus, const std::string& message);

// A request target taken apart: the path's segments after /api/v1, percent-decoded, and the query.
struct Target {
    std::string rawPath;
    bool underPrefix = false; // the path is /api/v1 or below it
    std::vector<std::string> segments;
    std::map<std::string, std::string> query;
};
// Fails with kBadRequest on a broken percent escape.
Result<Target> parseTarget(std::string_view target);

// A job id of the path: a positive decimal of at most 18 digits.
std::optional<std::int64_t> parseId(std::string_view s);

// The request body as a JSON object. An empty body counts as {} where `emptyOk`.
class Body {
public:
    static Result<Body> parse(const std::string& text, bool emptyOk);
    // parse(text, false), then text(name), without keeping the body: the same answers and errors.
    static Result<std::string> onlyText(const std::string& text, std::string_view name);

    Result<std::string> text(std::string_view name) const;                              // required
    Result<std::string> text(std::string_view name, const std::string& fallback) const; // optional
    Result<bool> flag(std::string_view name, bool fallback) const;
    Result<int> int32(std::string_view name, int fallback) const;

private:
    json j_;
};

} // namespace zarnexd::api
