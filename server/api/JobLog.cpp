/*
 * Renders a job's runs as an HTML page or as plain text from the same records. Both take the first
 * run as the newest, so the caller must pass them newest first. Output goes through shownOutput(),
 * which shortens older runs and notes how much is missing; the page then puts it through
 * htmlEscape(), while the text form writes it as it is.
 */
#include "server/api/JobLog.h"

#include "server/core/Time.h"

namespace zarnexd {
namespace {
// Seconds with three decimals: 12345 ms gives "12.345 s". Empty while the run has no end time.
std::string duration(const RunRecord& r)
{
    if (!r.endedMs)
        return "";
    std::int64_t ms = r.endedMs - r.startedMs;
    // A wall clock set back during the run can put the end before the start; this shows 0.000 s
    // instead of a negative time.
    if (ms < 0)
        ms = 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%03lld s", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return buf;
}

std::string exitText(const RunRecord& r)
{
    return r.exitCode ? std::to_string(*r.exitCode) : "";
}

std::string shownOutput(const RunRecord& r, bool newest)
{
    std::string dropped;
    if (r.droppedBytes > 0) {
        dropped = "[";
        dropped += std::to_string(r.droppedBytes);
        dropped += " bytes of earlier output dropped]\n";
    }
    if (newest || r.output.size() <= kOlderRunOutput)
        return dropped + r.output;
    std::string s = "[";
    // One note covers both losses. With 70000 bytes in the record and 1000 dropped earlier it says
    // 70000 - 65536 + 1000 = 5464. The subtraction can't wrap, as the size is above
    // kOlderRunOutput here.
    s += std::to_string(r.output.size() - kOlderRunOutput + static_cast<std::size_t>(r.droppedBytes));
    s += " earlier bytes not shown]\n";
    s.append(r.output, r.output.size() - kOlderRunOutput, std::string::npos);
    return s;
}
} // namespace

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a<b" becomes "a&lt;b".
std::string htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        // HTML doesn't allow a NUL character, so the replacement character stands in for it.
        case '\0':
            out += "&#xFFFD;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Each run reads top to bottom at any width: its header (times, duration, status, exit code), each item
// kept whole and wrapping between items, above its output in a block that wraps its lines, so no viewer
// needs to scroll sideways.
std::string logPage(JobId id, const std::string& jobName, const std::vector<RunRecord>& runs)
{
    std::string title = "Job log: " + htmlEscape(jobName) + " (job " + std::to_string(id) + ")";
    std::string p =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
        "<title>" +
        title +
        "</title>\n<style>"
        "body{font-family:sans-serif;font-size:10pt;margin:8px}"
        "h1{font-size:14pt;overflow-wrap:anywhere}"
        "h2{font-size:10pt;font-weight:normal;margin:16px 0 4px 0;padding-top:4px;border-top:1px solid #999}"
        ".item{white-space:nowrap;margin-right:16px}"
        "pre{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;font-family:monospace;background:#f4f4f4;"
        "padding:4px}"
        ".succeeded{color:#060}.failed,.timed-out{color:#a00}.interrupted,.cancelled{color:#a60}.running{color:#006}"
        "</style></head><body>\n<h1>" +
        title + "</h1>\n";
    if (runs.empty())
        return p + "<p>This job has not run yet.</p>\n</body></html>\n";
    p += "<p>The last " + std::to_string(runs.size()) + " run(s), newest first.</p>\n";
    auto item = [](const char* label, const std::string& value) {
        return std::string("<span class=\"item\"><strong>") + label + "</strong> " + value + "</span> ";
    };
    for (const auto& r : runs) {
        // Compares addresses, not contents, so `r` must stay a reference: a copy would never
        // match, and the newest run would be cut like the others.
        bool newest = &r == &runs.front();
        std::string st = toString(r.status);
        // A space in a class attribute would make two classes, and the style sheet has
        // "timed-out"; other statuses serve as class names unchanged.
        std::string cls = st == "timed out" ? "timed-out" : st;
        p += "<h2>" + item("Started", formatTime(r.startedMs)) +
             item("Ended", r.endedMs ? formatTime(r.endedMs) : std::string("-")) +
             item("Duration", r.endedMs ? duration(r) : std::string("-")) +
             item("Status", "<span class=\"" + cls + "\">" + htmlEscape(st) + "</span>") +
             item("Exit code", r.exitCode ? exitText(r) : std::string("-")) + "</h2>\n<pre>" +
             htmlEscape(shownOutput(r, newest)) + "</pre>\n";
    }
    return p + "</body></html>\n";
}

std::string logText(JobId id, const std::string& jobName, const std::vector<RunRecord>& runs)
{
    std::string t = "Job log: " + jobName + " (job " + std::to_string(id) + ")\n";
    if (runs.empty())
        return t + "This job has not run yet.\n";
    for (const auto& r : runs) {
        bool newest = &r == &runs.front();
        t += '\n';
        t += formatTime(r.startedMs);
        t += "  ";
        t += toString(r.status);
        if (r.exitCode)
            t += "  exit code " + exitText(r);
        if (r.endedMs)
            t += "  " + duration(r);
        std::string out = shownOutput(r, newest);
        t += "\n" + out;
        // Ends an unfinished last line, so that the line break opening the next run leaves a blank
        // line between them. Empty output needs nothing, as the header's line break was just
        // written.
        if (!out.empty() && out.back() != '\n')
            t += "\n";
    }
    return t;
}

} // namespace zarnexd
