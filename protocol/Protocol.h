#pragma once
// What the component and zarnexd share: the REST paths under /api/v1, the JSON field names and the
// result codes. Every answer is a JSON object holding "code" (a result code below) and, when the code is
// not kSuccess, "error" (the text that becomes the component's LastError). The bearer token of the session
// travels in the Authorization header, never in a URL.
#include <cstdint>
#include <string_view>

namespace protocol {

inline constexpr int kDefaultPort = 1096;
inline constexpr std::string_view kDefaultHost = "127.0.0.1";

// ---- Result codes ------------------------------------------------------------------------------------
// 1 is success. Failures are negative and below -100, so that CreateJob's "negative means failed, else the
// new job's id" stays true for every failure.
inline constexpr std::int32_t kSuccess = 1;
inline constexpr std::int32_t kNotConnected = -101;      // no session: OpenSession first (or it expired)
inline constexpr std::int32_t kLoginRefused = -102;      // wrong user name or password, or throttled
inline constexpr std::int32_t kNoSuchJob = -103;         // the job id names no job
inline constexpr std::int32_t kUnknownProperty = -104;   // not a job property name
inline constexpr std::int32_t kInvalidDefinition = -105; // definition text refused; error names the line
inline constexpr std::int32_t kCommandFailed = -106;     // command or script ran and failed, or could not start
inline constexpr std::int32_t kTimedOut = -107;          // command, script or connection ran out of time
inline constexpr std::int32_t kServerBusy = -108;        // too many requests or runs at once; try again
inline constexpr std::int32_t kTransportFailure = -109;  // connection refused, lost, TLS or HTTP failure
inline constexpr std::int32_t kAccessDenied = -110;      // the user's role does not allow this
inline constexpr std::int32_t kInvalidValue = -111;      // a property value the server does not understand
inline constexpr std::int32_t kBadRequest = -112;        // malformed request (bad JSON, missing field)
inline constexpr std::int32_t kNotAvailable = -113;      // the server does not provide this (yet)
inline constexpr std::int32_t kInternalError = -114;     // the server failed; its log says more
inline constexpr std::int32_t kInvalidArgument = -115;   // the component refused an argument before sending
inline constexpr std::int32_t kNoSuchRun = -116;         // the run id names no run

// ---- Paths -------------------------------------------------------------------------------------------
// {id} and {name} are path segments, percent-encoded by the sender.
namespace path {
inline constexpr std::string_view kPrefix = "/api/v1";
inline constexpr std::string_view kSessions = "/api/v1/sessions";               // POST: login
inline constexpr std::string_view kCurrentSession = "/api/v1/sessions/current"; // DELETE: logout
inline constexpr std::string_view kJobs = "/api/v1/jobs";                       // GET: list, POST: create
// GET/DELETE /api/v1/jobs/{id}
// POST /api/v1/jobs/{id}/disable, /enable, /run
// GET /api/v1/jobs/{id}/log
// GET/PUT /api/v1/jobs/{id}/properties/{name}
inline constexpr std::string_view kDisable = "disable";
inline constexpr std::string_view kEnable = "enable";
inline constexpr std::string_view kRun = "run";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kProperties = "properties";
inline constexpr std::string_view kCommands = "/api/v1/commands"; // POST: run a shell command
inline constexpr std::string_view kScripts = "/api/v1/scripts";   // POST: run a Quor script
inline constexpr std::string_view kHealth = "/api/v1/health";     // GET: no session needed
// GET /api/v1/jobs/{id}/definition: the job as definition text
// GET /api/v1/jobs/{id}/runs, GET /api/v1/runs?kind=job|command: run history, newest first, paged
// GET /api/v1/runs/{id}, GET /api/v1/runs/{id}/output[?follow=true], POST /api/v1/runs/{id}/cancel
inline constexpr std::string_view kDefinitionOf = "definition";
inline constexpr std::string_view kRunsOf = "runs";
inline constexpr std::string_view kRuns = "/api/v1/runs";
inline constexpr std::string_view kOutputOf = "output";
inline constexpr std::string_view kCancel = "cancel";
// GET: list, POST: create; DELETE /api/v1/tokens/{name}: revoke
inline constexpr std::string_view kTokens = "/api/v1/tokens";
} // namespace path

// ---- JSON fields -------------------------------------------------------------------------------------
namespace field {
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kError = "error";
// login request / answer
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kPassword = "password";
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kRole = "role";
// job list: GET /api/v1/jobs?columns=A,B answers {"jobs":[{"id":"12","name":"Backup","values":["N","Nightly"]}]}
// in folder order (the jobs of one folder together), values in the order the columns were asked for.
inline constexpr std::string_view kColumnsQuery = "columns";
inline constexpr std::string_view kJobs = "jobs";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kValues = "values";
// create: {"definition": "..."} answers {"id": "17"}
inline constexpr std::string_view kDefinition = "definition";
// property read answers {"value": "..."}; write sends {"value": "..."}
inline constexpr std::string_view kValue = "value";
// run: {"wait": false}
inline constexpr std::string_view kWait = "wait";
// log answers {"log": "<html>..."}; the query html=true|false asks for a page or plain text
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kHtmlQuery = "html";
// commands: {"command": "...", "start_dir": "...", "async": true, "timeout": 30}
// answers {"exit_code": 0, "output": "..."} when it waited
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kStartDir = "start_dir";
inline constexpr std::string_view kAsync = "async";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kExitCode = "exit_code";
inline constexpr std::string_view kOutput = "output";
// scripts: {"script": "..."} answers {"output": "..."}
inline constexpr std::string_view kScript = "script";
// definition answers {"definition": "...", "omitted": [names], "withheld": [names]}: what could not be
// written on one line, and the passwords that are set but never leave the server
inline constexpr std::string_view kOmitted = "omitted";
inline constexpr std::string_view kWithheld = "withheld";
// runs: {"runs": [run...], "next": "<before>"}; ?limit=N (1 to 500) and ?before=<run id> page back
// a run: {"id", "kind": "job"|"command", "job" or "command", "trigger": "manual"|"schedule"|"catch-up"|"file",
//         "status", "exit_code" (null unless it exited), "started", "ended", "started_ms", "ended_ms",
//         "duration_ms", "output_size"}; an async command answers {"run_id": "..."}
inline constexpr std::string_view kRuns = "runs";
inline constexpr std::string_view kRun = "run";
inline constexpr std::string_view kNext = "next";
inline constexpr std::string_view kRunId = "run_id";
inline constexpr std::string_view kKind = "kind";
inline constexpr std::string_view kJob = "job";
inline constexpr std::string_view kTrigger = "trigger";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kEnded = "ended";
inline constexpr std::string_view kStartedMs = "started_ms";
inline constexpr std::string_view kEndedMs = "ended_ms";
inline constexpr std::string_view kDurationMs = "duration_ms";
inline constexpr std::string_view kOutputSize = "output_size";
inline constexpr std::string_view kDropped = "dropped";
// a run's "host": where it ran when not on the server's machine ("user@name:port" over SSH), else ""
inline constexpr std::string_view kRunHost = "host";
// a create or change that sets properties the server keeps without acting on them answers
// "warnings": ["NAME: why", ...] beside its usual fields
inline constexpr std::string_view kWarnings = "warnings";
inline constexpr std::string_view kKindQuery = "kind";
inline constexpr std::string_view kLimitQuery = "limit";
inline constexpr std::string_view kBeforeQuery = "before";
// output answers {"output": "...", "dropped": N, "status": "..."}; with follow=true the output itself,
// as text/plain, chunk by chunk until the run ends
inline constexpr std::string_view kFollowQuery = "follow";
// tokens: create {"name", "role", "expires_in": seconds (0 or none: never)} answers {"token": "zxt_..."};
// list answers {"tokens": [{"name", "role", "created_by", "created", "last_used", "expires", ..._ms}]}
inline constexpr std::string_view kTokens = "tokens";
inline constexpr std::string_view kExpiresIn = "expires_in";
inline constexpr std::string_view kExpires = "expires";
inline constexpr std::string_view kExpiresMs = "expires_ms";
inline constexpr std::string_view kCreated = "created";
inline constexpr std::string_view kCreatedMs = "created_ms";
inline constexpr std::string_view kCreatedBy = "created_by";
inline constexpr std::string_view kLastUsed = "last_used";
inline constexpr std::string_view kLastUsedMs = "last_used_ms";
} // namespace field

} // namespace protocol
