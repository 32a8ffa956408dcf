#pragma once
// The REST API under /api/v1, free of any HTTP library: a request in, a status and a JSON body out. The
// HTTP server, the tests and the fuzz target all call handle().
//
// Each operation is one row of the route table (Api.cpp): method, path pattern, the role it needs, and its
// handler, a member function of its own. The dispatcher answers unknown paths (404), wrong methods (405),
// missing sessions (401) and roles (403) once for all of them, so a handler starts where its work starts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/ApiSupport.h"
#include "server/api/Message.h"
#include "server/auth/Grants.h"
#include "server/auth/Sessions.h"
#include "server/auth/Tokens.h"
#include "server/auth/Users.h"
#include "server/flow/Flows.h"
#include "server/ops/Config.h"
#include "server/ops/Metrics.h"
#include "server/run/Runner.h"
#include "server/schedule/Scheduling.h"
#include "server/store/Store.h"

namespace zarnexd {

class Api {
public:
    // `metricsAllow`: the peers that may read /metrics without a session.
    Api(Store& store, Users& users, Sessions& sessions, LoginThrottle& throttle, Tokens& tokens, Runner& runner,
        Scheduling& scheduling, Metrics& metrics, AddressList metricsAllow);

    ~Api();
    // The flows RUN_AFTER is checked against and told of every job written; without, RUN_AFTER is not checked.
    void setFlows(Flows& flows) { flows_ = &flows; }
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Answers the request, counts it in the metrics and writes its line in the log.
    HttpResponse handle(const HttpRequest& req);
    // True for a request whose answer needs no more than memory and one read of the store (health, a job, one
    // of its properties, a run) and whose credentials are checked in memory (a login session; an API token
    // may record its use): the transport answers it on the thread that read it, with no hand-over.
    bool answersAtOnce(const HttpRequest& req) const;
    bool followsLiveRun(std::string_view run, std::string_view target) const;
    // Which workers a request goes to: Long for calls that hold theirs while a run or a command goes on
    // (following a run's output, a command or a script, a run waited for), Login for a login, Short for
    // every other.
    enum class Lane { Short, Long, Login };
    static Lane laneOf(const HttpRequest& req);

    // The most a request's body may hold, from its head alone: a route open to anyone (the login) takes a
    // small body only, so a client without a session cannot make the server hold a large one.
    static constexpr std::size_t kOpenBodyLimit = 64u << 10;
    std::size_t bodyLimit(const HttpRequest& head, std::size_t limit) const;
    // For a request whose head is read and whose body is not: the answer (as handle() gives it) when its path
    // or method is unknown, or its route needs a session and the head brings none that is valid; nullopt
    // when the body may be read. `head.body` is empty.
    std::optional<HttpResponse> refuseUnread(const HttpRequest& head);
    // True when refuseUnread() needs no more than memory and one read of the store (not an API token, whose
    // use may be written), so the transport may ask it on the thread that read the head.
    bool checksUnreadAtOnce(const HttpRequest& head) const;

private:
    // One request as its handler sees it.
    struct Call {
        const HttpRequest& http;
        const api::Target& target;
        std::vector<std::string_view> params; // the path's {…} segments, in order
        std::optional<Session> session;       // set for every route that needs one
        std::string token;
        bool apiToken = false; // the token is an API token, not a login session's
    };
    // Metrics: a peer of the allow list without a session, anyone else as a Viewer.
    enum class Access { Anyone, Viewer, Operator, Metrics };
    using Handler = HttpResponse (Api::*)(const Call&);
    // Where a user without the route's role on the whole server may still be let in by grants on folders:
    // Server nowhere; Job and Run when a grant gives it on the folder of the job in the path (or of the run's
    // job); Listed always, the handler showing or doing only what the caller's grants allow.
    enum class Scope { Server, Job, Run, Listed };
    struct Route {
        std::string_view method;
        std::string_view pattern; // below /api/v1; "{id}" stands for any one segment; "/x": the path /x itself
        Access access;
        Handler handler;
        Scope scope = Scope::Server;
    };
    static const std::vector<Route>& routes();
    static std::string_view routeLabel(const Route& route);
    // What the request log and the metrics learn of a request while it is dispatched.
    struct Seen {
        const Route* route = nullptr;
        std::string user;
    };
    HttpResponse dispatch(const HttpRequest& req, Seen& seen);
    // The web console's files under /ui/ (ApiConsole.cpp): for anyone, since the console logs in itself.
    static HttpResponse console(const HttpRequest& req, const std::string& path);
    // The route of a target and method; nullptr when there is none (unknown path or method).
    const Route* routeFor(const api::Target& target, std::string_view method,
                          std::vector<std::string_view>* params = nullptr) const;
    bool openTo(const Route& route, const HttpRequest& req) const;
    // The caller's session or API token for a route that needs one, in call.session.
    Status authenticate(const HttpRequest& req, Call& call);
    // A user's entry went or changed: their sessions and the tokens they made end.
    void userChanged(const std::string& name);

    // Grants on folders (ApiGrants.cpp). Whether the caller has the route's role, on the whole server or
    // through a grant on the folder of the job the route touches.
    Status allowed(const Route& route, const Call& call);
    // The grants the caller has (none for an API token).
    std::vector<GrantRecord> grantsOf(const Session& session);
    // The caller's role on the jobs of `folder`: the higher of their own and their grants'.
    Role roleOn(const Session& session, std::span<const GrantRecord> grants, std::string_view folder) const;
    // Refuses a caller below `need` on `folder` (a job created or moved there).
    Status mayWriteIn(const Session& session, std::span<const GrantRecord> grants, std::string_view folder) const;
    HttpResponse listGrants(const Call& c);
    HttpResponse addGrant(const Call& c);
    HttpResponse removeGrant(const Call& c);
    HttpResponse whoami(const Call& c);

    // Sessions and health (Api.cpp).
    HttpResponse health(const Call& c);
    HttpResponse login(const Call& c);
    HttpResponse logout(const Call& c);
    HttpResponse metrics(const Call& c);
    // Jobs (ApiJobs.cpp).
    HttpResponse listJobs(const Call& c);
    HttpResponse createJob(const Call& c);
    HttpResponse getJob(const Call& c);
    HttpResponse replaceJob(const Call& c);
    HttpResponse deleteJob(const Call& c);
    HttpResponse disableJob(const Call& c);
    HttpResponse enableJob(const Call& c);
    HttpResponse runJob(const Call& c);
    HttpResponse jobLog(const Call& c);
    HttpResponse jobDefinition(const Call& c);
    // Runs (ApiRuns.cpp).
    HttpResponse jobRuns(const Call& c);
    HttpResponse listRuns(const Call& c);
    HttpResponse getRun(const Call& c);
    HttpResponse runOutput(const Call& c);
    HttpResponse followLive(std::shared_ptr<LiveRun> live, const RunOutput& stored);
    HttpResponse cancelRun(const Call& c);
    HttpResponse runPage(const Call& c, RunQuery query);
    // API tokens (ApiTokens.cpp).
    HttpResponse createToken(const Call& c);
    HttpResponse listTokens(const Call& c);
    HttpResponse listDeliveries(const Call& c); // ApiHooks.cpp
    HttpResponse addHookTrigger(const Call& c);
    HttpResponse revokeHookTriggers(const Call& c);
    HttpResponse runHookTrigger(const Call& c);
    HttpResponse revokeToken(const Call& c);
    HttpResponse getProperty(const Call& c);
    HttpResponse setProperty(const Call& c);
    // Holiday calendars, the default time zone and a job's next due times (ApiCalendars.cpp).
    HttpResponse listCalendars(const Call& c);
    HttpResponse createCalendar(const Call& c);
    HttpResponse getCalendar(const Call& c);
    HttpResponse deleteCalendar(const Call& c);
    HttpResponse changeCalendarDays(const Call& c);
    HttpResponse importCalendar(const Call& c);
    HttpResponse getTimeZone(const Call& c);
    HttpResponse setTimeZone(const Call& c);
    HttpResponse jobNext(const Call& c);
    HttpResponse jobDue(const Call& c); // the due-time ledger (ApiDue.cpp)
    // Refuses a CALENDAR that names no calendar.
    Status calendarKnown(const Properties& job);
    // Commands and scripts on the server (ApiExec.cpp).
    HttpResponse runCommand(const Call& c);
    HttpResponse runScript(const Call& c);

    HttpResponse updateJob(const Call& c, const Properties& change, std::int32_t refusedCode);
    // Flows (ApiFlows.cpp): RUN_AFTER of job `id` (0: one being created) in `change` checked against the
    // graph; the flows told of a job written; a run's flow and a job's place in the graph.
    Status checkRunAfter(JobId id, const Properties& change);
    void flowWritten(JobId id);
    HttpResponse runFlow(const Call& c);
    HttpResponse jobFlow(const Call& c);

    // The last job list answers, one per column set, each with the store's listVersion it was read at; one
    // is given again only while that version holds. Bounded in count and bytes.
    class ListAnswers {
    public:
        std::shared_ptr<const std::string> find(std::string_view columns, std::uint64_t version);
        void keep(std::string_view columns, std::uint64_t version, std::shared_ptr<const std::string> body);

    private:
        static constexpr std::size_t kMaxAnswers = 8;
        static constexpr std::size_t kMaxBytes = 128u << 20;
        struct Kept {
            std::uint64_t version = 0;
            std::shared_ptr<const std::string> body;
        };
        std::mutex mutex_;
        std::map<std::string, Kept, std::less<>> kept_;
        std::size_t bytes_ = 0;
    };

    Store& store_;
    Users& users_;
    Sessions& sessions_;
    LoginThrottle& throttle_;
    Tokens& tokens_;
    Runner& runner_;
    Scheduling& scheduling_;
    Flows* flows_ = nullptr;
    Metrics& metrics_;
    Grants grants_;
    AddressList metricsAllow_;
    ListAnswers listAnswers_;
    std::string requestPrefix_; // random, so request ids differ across restarts
    std::atomic<std::uint64_t> requests_{0};
    std::counting_semaphore<64> hashing_{4}; // Argon2id takes 64 MiB and real CPU per check
    // Each follower holds a transport worker for as long as its run goes on; they are capped, so
    // followers alone cannot take every worker.
    static constexpr int kMaxFollowers = 16;
    std::shared_ptr<std::atomic<int>> followers_ = std::make_shared<std::atomic<int>>(0);
    // Followers of runs in progress here read the runner's live output and hold no worker: they cost an
    // offset and a write each, and are capped only as connections are.
    static constexpr int kMaxLiveFollowers = 8192;
    std::shared_ptr<std::atomic<int>> liveFollowers_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace zarnexd
