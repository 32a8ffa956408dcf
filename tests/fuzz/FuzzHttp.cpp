// Raw bytes as an HTTP request: request line, headers, blank line, body. Parsed here without a socket and
// handed to the API layer, which must answer every input with a JSON body (the metrics with their text) and
// never crash. No process is
// ever started: the runner's limits are zero, so runs, commands and scripts answer "busy".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/Log.h"
#include "server/Server.h"

using namespace zarnexd;

namespace {
struct World {
    std::string dir;
    std::unique_ptr<Server> server;
    Api* api = nullptr;
    std::string operatorToken, viewerToken;

    World()
    {
        std::string base =
            std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string tmpl = base + "/zarnexd-fuzz-XXXXXX";
        dir = ::mkdtemp(tmpl.data());
        log::configure(log::Format::Text, log::Level::Warning); // not a request line per input
        ServerConfig config;
        config.store = dir + "/jobs.db";
        config.usersFile = dir + "/users";
        config.sessionIdle = std::chrono::seconds(3600);
        config.runner.maxBackground = 0;
        config.runner.maxWaitingCommands = 0;
        config.runner.allowRootJobs = true;
        config.runTag = "fuzz";
        server = std::make_unique<Server>(config);
        api = &server->api();
        (void)server->users().add("ann", Role::Operator, "pw");
        operatorToken = *server->sessions().open("ann", Role::Operator);
        viewerToken = *server->sessions().open("vic", Role::Viewer);
        server->store().createJob({{"NAME", "seed"}, {"FOLDER_NAME", "F"}});
    }
    ~World()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

World& world()
{
    static World w;
    return w;
}

std::string_view line(std::string_view& s)
{
    auto at = s.find('\n');
    std::string_view l = s.substr(0, at);
    s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
    if (!l.empty() && l.back() == '\r')
        l.remove_suffix(1);
    return l;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = world();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    HttpRequest req;
    std::string_view first = line(in);
    auto sp1 = first.find(' ');
    if (sp1 == std::string_view::npos)
        return 0;
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    req.target =
        std::string(first.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
    req.remoteAddr = "127.0.0.1";
    while (!in.empty()) {
        std::string_view h = line(in);
        if (h.empty())
            break;
        auto colon = h.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = h.substr(0, colon), value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (name == "Authorization") {
            // Placeholders stand for live sessions, so the fuzzer reaches past the session check.
            if (value == "Bearer OP")
                req.authorization = "Bearer " + w.operatorToken;
            else if (value == "Bearer VIEW")
                req.authorization = "Bearer " + w.viewerToken;
            else
                req.authorization = std::string(value);
        }
    }
    req.body = std::string(in);
    HttpResponse res = w.api->handle(req);
    if (res.contentType.rfind("text/plain; version=0.0.4", 0) == 0)
        return res.status == 200 && res.body.find("# TYPE ") != std::string::npos ? 0 : (std::abort(), 0);
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("code"))
        std::abort();
    if (j["code"] != 1 && !j.contains("error"))
        std::abort();
    if (res.status < 200 || res.status > 599)
        std::abort();
    return 0;
}
