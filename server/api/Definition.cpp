/*
 * Turns a job definition into a map of property values in one pass over the text, stopping at the
 * first line it refuses. Each line is cut out, stripped of its line end and then taken as blank,
 * comment, section or property, in that order. The line number kept beside each property lets a
 * caller point back at the text.
 */
#include "server/api/Definition.h"

#include "server/core/Properties.h"
#include "server/core/Text.h"

namespace zarnexd {
namespace {
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s)
{
    return text::trim(s, " \t");
}

// Names are quoted in error texts; keep them printable and short so a binary line cannot flood the answer.
std::string inQuotes(std::string_view s)
{
    return text::quoted(s, {64, true});
}

Error refused(int line, const std::string& what)
{
    return fail(protocol::kInvalidDefinition, "line " + std::to_string(line) + ": " + what);
}
} // namespace

Result<Definition> parseDefinition(std::string_view text)
{
    Definition result;
    int lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        // Counted before anything is skipped, so blank and comment lines count too and errors give
        // the line as an editor numbers it.
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        std::string_view t = trim(line);
        if (t.empty() || t.front() == ';')
            continue;
        if (t.front() == '[') {
            if (t == "[Variables]")
                continue;
            return refused(lineNo, "unknown section " + inQuotes(t) + " (only [Variables] is understood)");
        }
        // The first "=" splits the untrimmed line, so "A = b=c " gives the name "A" and the value
        // "b=c " with its last blank.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return refused(lineNo, "expected NAME = value, found " + inQuotes(t));
        std::string_view name = trim(line.substr(0, eq));
        if (name.empty())
            return refused(lineNo, "property name missing before \"=\"");
        if (isReadOnlyProperty(name))
            return refused(lineNo, "property " + inQuotes(name) + " is read-only");
        if (!isJobProperty(name))
            return refused(lineNo, "unknown property " + inQuotes(name));
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && isBlank(value.front()))
            value.remove_prefix(1);
        std::string key(name);
        // `lines` copies the key before `properties` takes it over; in the other order the move
        // would leave `lines` an emptied key.
        result.lines.insert_or_assign(key, lineNo);
        result.properties.insert_or_assign(std::move(key), std::string(value));
    }
    return result;
}

} // namespace zarnexd
