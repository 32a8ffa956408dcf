// The web console's files: its one page, style sheet and script, as built into the server (server/web). The
// page logs in through the API like any client, so the files themselves are for anyone; each answer says
// that the page loads nothing from elsewhere, runs only its own script and is shown in no other site's frame.
#include "server/api/Api.h"
#include "server/web/Assets.h"

namespace zarnexd {

namespace {
std::string consoleHeaders()
{
    return "Content-Security-Policy: " + std::string(web::kContentSecurityPolicy) +
           "\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "X-Frame-Options: DENY\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Cache-Control: no-cache\r\n";
}

HttpResponse plain(int status, std::string text, std::string extra = {})
{
    HttpResponse r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(text);
    r.extraHeaders = consoleHeaders() + extra;
    return r;
}
} // namespace

HttpResponse Api::console(const HttpRequest& req, const std::string& path)
{
    if (req.method != "GET" && req.method != "HEAD")
        return plain(405, "the console's files are only read\n", "Allow: GET, HEAD\r\n");
    if (path == "/ui")
        return plain(301, "the console is at /ui/\n", "Location: /ui/\r\n");
    auto file = web::asset(std::string_view(path).substr(4));
    if (!file)
        return plain(404, "the console has no file " + path.substr(4) + "\n");
    HttpResponse r;
    r.contentType = std::string(file->type);
    r.body = std::string(file->bytes);
    r.extraHeaders = consoleHeaders();
    return r;
}

} // namespace zarnexd
