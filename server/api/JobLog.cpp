#include "server/api/JobLog.h"

#include "server/core/Time.h"

namespace zarnexd {
namespace {
std::string duration(const RunRecord& r)
{
    if (!r.endedMs)
        return "";
    std::int64_t ms = r.endedMs - r.startedMs;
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
    s += std::to_string(r.output.size() - kOlderRunOutput + static_cast<std::size_t>(r.droppedBytes));
    s += " earlier bytes not shown]\n";
    s.append(r.output, r.output.size() - kOlderRunOutput, std::string::npos);
    return s;
}
} // namespace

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
        case '\0':
            out += "&#xFFFD;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string logPage(JobId id, const std::string& jobName, const std::vector<RunRecord>& runs)
{
    std::string title = "Job log: " + htmlEscape(jobName) + " (job " + std::to_string(id) + ")";
    std::string p =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
        "<title>" +
        title +
        "</title>\n<style>"
        "body{font-family:sans-serif;font-size:10pt;margin:8px}"
        "table{border-collapse:collapse;width:100%}"
        "th,td{border:1px solid #999;padding:2px 6px;text-align:left;vertical-align:top;white-space:nowrap}"
        "th{background:#ddd}"
        "pre{margin:0;white-space:pre-wrap;font-family:monospace}"
        ".succeeded{color:#060}.failed,.timed-out{color:#a00}.interrupted,.cancelled{color:#a60}.running{color:#006}"
        "</style></head><body>\n<h1>" +
        title + "</h1>\n";
    if (runs.empty()) {
        p += "<p>This job has not run yet.</p>\n";
    } else {
        p += "<p>The last " + std::to_string(runs.size()) +
             " run(s), newest first.</p>\n"
             "<table><tr><th>Started</th><th>Ended</th><th>Duration</th><th>Status</th><th>Exit code</th>"
             "<th>Output</th></tr>\n";
        for (const auto& r : runs) {
            bool newest = &r == &runs.front();
            std::string st = toString(r.status);
            std::string cls = st == "timed out" ? "timed-out" : st;
            p += "<tr><td>" + formatTime(r.startedMs) + "</td><td>" + (r.endedMs ? formatTime(r.endedMs) : "") +
                 "</td><td>" + duration(r) + "</td><td class=\"" + cls + "\">" + htmlEscape(st) + "</td><td>" +
                 exitText(r) + "</td><td><pre>" + htmlEscape(shownOutput(r, newest)) + "</pre></td></tr>\n";
        }
        p += "</table>\n";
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
        if (!out.empty() && out.back() != '\n')
            t += "\n";
    }
    return t;
}

} // namespace zarnexd
