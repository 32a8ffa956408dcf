#pragma once
// The REST API under /api/v1, free of any HTTP library: a request in, a status and a JSON body out. The
// HTTP server, the tests and the fuzz target all call handle().
#include <chrono>
#include <functional>
#include <map>
#include <semaphore>
#include <string>

#include "server/Runner.h"
#include "server/Sessions.h"
#include "server/Store.h"
#include "server/Users.h"

namespace zarnexd {

struct HttpRequest {
    std::string method; // "GET", "POST", ...
    std::string target; // raw path and query, still percent-encoded
    std::string body;
    std::string authorization; // the Authorization header
    std::string remoteAddr;
};

struct HttpResponse {
    int status = 200;
    std::string body;
};

// Where schedules hook in. Each may be left empty.
struct JobHooks {
    // Checks a job's properties after a create or set; an empty text accepts them. `changed` names the
    // property just set (empty for a create).
    std::function<std::string(const std::map<std::string, std::string>& props, const std::string& changed)> validate;
    std::function<void(JobId)> changed; // created, set, enabled or disabled
    std::function<void(JobId)> removed;
    std::function<std::string(JobId)> nextRunTime; // NEXT_RUN_TIME, "" when none
};

class Api {
public:
    Api(Store& store, Users& users, Sessions& sessions, LoginThrottle& throttle, Runner& runner);

    HttpResponse handle(const HttpRequest& req);
    JobHooks hooks;

    // Checks a value for the properties the server itself interprets; empty text when acceptable.
    static std::string checkValue(const std::string& name, const std::string& value);

private:
    struct Context;
    HttpResponse route(const HttpRequest& req);
    HttpResponse login(const HttpRequest& req);

    Store& store_;
    Users& users_;
    Sessions& sessions_;
    LoginThrottle& throttle_;
    Runner& runner_;
    std::counting_semaphore<64> hashing_{4}; // Argon2id takes 64 MiB and real CPU per check
};

} // namespace zarnexd
