// Shell commands and Quor scripts run on the server's machine.
#include "protocol/Protocol.h"
#include "server/api/Api.h"

namespace zarnexd {
using namespace api;
namespace f = protocol::field;

HttpResponse Api::runCommand(const Call& c)
{
    auto body = Body::parse(c.http.body, false);
    if (!body)
        return failure(body.error());
    auto command = body->text(f::kCommand);
    if (!command)
        return failure(command.error());
    auto startDir = body->text(f::kStartDir, {});
    if (!startDir)
        return failure(startDir.error());
    auto async = body->flag(f::kAsync, false);
    if (!async)
        return failure(async.error());
    auto timeout = body->int32(f::kTimeout, 0);
    if (!timeout)
        return failure(timeout.error());
    RunAnswer a = runner_.runCommand(*command, *startDir, *async, *timeout);
    json j;
    if (!*async) {
        if (a.exitCode)
            j[key(f::kExitCode)] = *a.exitCode;
        j[key(f::kOutput)] = a.output;
    } else if (a.runId) {
        j[key(f::kRunId)] = std::to_string(a.runId);
    }
    if (!a.status)
        return failure(a.status.error(), std::move(j));
    return ok(std::move(j));
}

HttpResponse Api::runScript(const Call& c)
{
    auto body = Body::parse(c.http.body, false);
    if (!body)
        return failure(body.error());
    auto script = body->text(f::kScript);
    if (!script)
        return failure(script.error());
    RunAnswer a = runner_.runScript(*script);
    json j;
    j[key(f::kOutput)] = a.output;
    if (!a.status)
        return failure(a.status.error(), std::move(j));
    return ok(std::move(j));
}

} // namespace zarnexd
