#include "server/api/ApiSupport.h"

#include <simdjson.h>

#include <charconv>
#include <climits>

#include "protocol/Protocol.h"

namespace zarnexd::api {
namespace {
using namespace protocol;
namespace f = protocol::field;

// Server-side texts may hold any bytes (command output); invalid UTF-8 is replaced, never a throw.
HttpResponse answer(int status, const json& j)
{
    return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// A refusal's HTTP status, so `curl -f` and the request metrics tell it from a success; the body is the
// protocol's answer either way, and clients go by its code. A command or a run waited for that ran and
// failed or timed out is no refusal: the call was carried out, and its answer holds the outcome.
int httpStatusFor(std::int32_t code)
{
    switch (code) {
    case kSuccess:
    case kCommandFailed:
    case kTimedOut:
        return 200;
    case kNotConnected:
    case kLoginRefused:
        return 401;
    case kAccessDenied:
        return 403;
    case kNoSuchJob:
    case kNoSuchRun:
    case kUnknownProperty:
        return 404;
    case kInvalidDefinition:
    case kInvalidValue:
        return 422;
    case kNotAvailable:
        return 501;
    case kServerBusy:
        return 503;
    case kInternalError:
        return 500;
    default:
        return 400;
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size())
                return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            break;
        start = at + 1;
    }
    return parts;
}

Error badField(std::string_view name, std::string_view what)
{
    return fail(kBadRequest, "the field " + inQuotes(name) + " " + std::string(what));
}

// No text of a request may hold a NUL: a command would run cut short at it, and the stores could not keep
// it alike (PostgreSQL's texts cannot hold one at all).
Result<std::string> withoutNul(std::string_view name, std::string value)
{
    if (value.find('\0') != std::string::npos)
        return fail(kInvalidValue, "the field " + inQuotes(name) +
                                       " holds a NUL character (\\u0000), which no text the server keeps or runs "
                                       "may hold");
    return value;
}
} // namespace

void appendJsonString(std::string& out, std::string_view s)
{
    // Printable ASCII without quote or backslash stands as it is; anything else (escapes, UTF-8, bytes that
    // are not UTF-8) takes the library's way, so both ways write the same bytes.
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += s;
    out += '"';
}

HttpResponse ok(json j)
{
    j[key(f::kCode)] = kSuccess;
    return answer(200, j);
}

HttpResponse failure(const Error& e, json j)
{
    j[key(f::kCode)] = e.code;
    j[key(f::kError)] = e.message;
    return answer(httpStatusFor(e.code), j);
}

HttpResponse failure(std::int32_t code, const std::string& message, json j)
{
    return failure(Error{code, message}, std::move(j));
}

HttpResponse refusal(int httpStatus, const std::string& message)
{
    return answer(httpStatus, json{{key(f::kCode), kBadRequest}, {key(f::kError), message}});
}

Result<Target> parseTarget(std::string_view target)
{
    Target t;
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    t.rawPath = std::string(rawPath);
    if (q != std::string_view::npos) {
        for (auto part : split(target.substr(q + 1), '&')) {
            if (part.empty())
                continue;
            auto eq = part.find('=');
            auto name = percentDecode(part.substr(0, eq), true);
            auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
            if (!name || !value)
                return fail(kBadRequest, "the query holds a broken percent escape");
            t.query[*name] = *value;
        }
    }
    constexpr std::string_view prefix = path::kPrefix;
    if (rawPath.substr(0, prefix.size()) != prefix || (rawPath.size() > prefix.size() && rawPath[prefix.size()] != '/'))
        return t;
    t.underPrefix = true;
    std::string_view rest = rawPath.substr(prefix.size());
    if (!rest.empty())
        rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (!rest.empty()) {
        for (auto seg : split(rest, '/')) {
            auto d = percentDecode(seg, false);
            if (!d)
                return fail(kBadRequest, "the path holds a broken percent escape");
            t.segments.push_back(*d);
        }
    }
    return t;
}

std::optional<std::int64_t> parseId(std::string_view s)
{
    if (s.empty() || s.size() > 18)
        return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (v <= 0)
        return std::nullopt;
    return v;
}

Result<Body> Body::parse(const std::string& text, bool emptyOk)
{
    Body b;
    if (text.empty() && emptyOk) {
        b.j_ = json::object();
        return b;
    }
    b.j_ = json::parse(text, nullptr, false);
    if (b.j_.is_discarded())
        return fail(kBadRequest, "the request body is not valid JSON");
    if (!b.j_.is_object())
        return fail(kBadRequest, "the request body must be a JSON object");
    return b;
}

namespace {
// Reads one field of a top-level object as the document parser would leave it (the last of its name wins),
// keeping no other value.
class OneField final : public json::json_sax_t {
public:
    explicit OneField(std::string_view name) : name_(name) {}

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& s) override
    {
        if (depth_ == 1 && atField_) {
            value_ = std::move(s);
            state_ = State::Text;
            atField_ = false;
            return true;
        }
        return scalar();
    }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override
    {
        if (depth_ == 1)
            atField_ = k == name_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        invalid_ = true;
        return false;
    }

    bool invalid() const { return invalid_; }
    bool object() const { return object_; }
    enum class State { Missing, Text, Other };
    State state() const { return state_; }
    std::string& value() { return value_; }

private:
    bool scalar()
    {
        fieldSet();
        return true;
    }
    bool open(bool isObject)
    {
        if (depth_ == 0)
            object_ = isObject;
        fieldSet();
        ++depth_;
        return true;
    }
    bool close()
    {
        --depth_;
        return true;
    }
    void fieldSet()
    {
        if (depth_ == 1 && atField_) {
            state_ = State::Other;
            value_.clear();
            atField_ = false;
        }
    }

    std::string_view name_;
    int depth_ = 0;
    bool atField_ = false;
    bool invalid_ = false;
    bool object_ = false;
    State state_ = State::Missing;
    std::string value_;
};

// The body as a client writes it, {"<name>":"<text>"}, read by simdjson's on-demand parser, which takes it
// several times quicker than the streaming reader below: nullopt for anything else (another field, a key
// or text with a backslash-u escape or a control byte, anything after the object, any error), which that reader then
// takes. Whatever this takes, the streaming reader takes as the same text.
constexpr std::size_t kMaxPlainBody = 256 * 1024;

std::optional<std::string> plainField(std::string_view body, std::string_view name)
{
    namespace od = simdjson::ondemand;
    // A thread's parser keeps the room of the largest body it read: only small bodies come this way.
    if (body.size() > kMaxPlainBody)
        return std::nullopt;
    thread_local od::parser parser;
    simdjson::padded_string text(body);
    od::document document;
    od::object object;
    if (parser.iterate(text).get(document) || document.get_object().get(object))
        return std::nullopt;
    std::optional<std::string> out;
    for (auto field : object) {
        od::raw_json_string key;
        od::value value;
        // The key as written must be the name: an escaped spelling of it goes the long way.
        if (out || field.key().get(key) || !key.unsafe_is_equal(name) || field.value().get(value))
            return std::nullopt;
        std::string_view raw = value.raw_json_token();
        // The token runs on over the blanks after it.
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
            raw.remove_suffix(1);
        if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"' || raw.find("\\u") != std::string_view::npos)
            return std::nullopt;
        for (unsigned char c : raw)
            if (c < 0x20)
                return std::nullopt;
        std::string_view unescaped;
        if (value.get_string().get(unescaped))
            return std::nullopt;
        out.emplace(unescaped);
    }
    const char* rest = nullptr;
    if (!out || document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS)
        return std::nullopt;
    return out;
}
} // namespace

Result<std::string> Body::onlyText(const std::string& text, std::string_view name)
{
    if (auto plain = plainField(text, name))
        return withoutNul(name, std::move(*plain));
    OneField field(name);
    json::sax_parse(text, &field);
    if (field.invalid())
        return fail(kBadRequest, "the request body is not valid JSON");
    if (!field.object())
        return fail(kBadRequest, "the request body must be a JSON object");
    switch (field.state()) {
    case OneField::State::Missing:
        return fail(kBadRequest, "the field " + inQuotes(name) + " is missing");
    case OneField::State::Other:
        return badField(name, "must be a text");
    case OneField::State::Text:
        break;
    }
    return withoutNul(name, std::move(field.value()));
}

Result<std::string> Body::text(std::string_view name) const
{
    auto it = j_.find(key(name));
    if (it == j_.end())
        return fail(kBadRequest, "the field " + inQuotes(name) + " is missing");
    if (!it->is_string())
        return badField(name, "must be a text");
    return withoutNul(name, it->get<std::string>());
}

Result<std::string> Body::text(std::string_view name, const std::string& fallback) const
{
    auto it = j_.find(key(name));
    if (it == j_.end() || it->is_null())
        return fallback;
    return text(name);
}

Result<bool> Body::flag(std::string_view name, bool fallback) const
{
    auto it = j_.find(key(name));
    if (it == j_.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        return badField(name, "must be true or false");
    return it->get<bool>();
}

Result<int> Body::int32(std::string_view name, int fallback) const
{
    auto it = j_.find(key(name));
    if (it == j_.end() || it->is_null())
        return fallback;
    if (it->is_number_integer()) {
        auto v = it->get<long long>();
        if (v >= INT_MIN && v <= INT_MAX)
            return static_cast<int>(v);
    }
    return badField(name, "must be a whole number (32-bit)");
}

} // namespace zarnexd::api
