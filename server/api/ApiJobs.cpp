// The job operations of the API: list, create, read, change, delete, run, log.
#include <atomic>
#include <charconv>
#include <cstdint>

#include "protocol/Protocol.h"
#include "server/api/Api.h"
#include "server/api/Definition.h"
#include "server/api/JobLog.h"
#include "server/core/Job.h"
#include "server/core/Properties.h"
#include "server/run/JobRules.h"
#include "server/run/PropertyEffects.h"
#include "server/schedule/Schedule.h"

namespace zarnexd {
namespace {
using namespace protocol;
using namespace api;
namespace f = protocol::field;

// Passwords are write-only: nobody reads them back, an operator neither; a set one reads as a mask, an
// unset one stays empty, so Describe Job still tells the two apart.
std::string shown(std::string_view name, std::string value)
{
    return isSecretProperty(name) && !value.empty() ? std::string(kMaskedSecret) : value;
}

Error noJob(std::string_view idText)
{
    return fail(kNoSuchJob, "no job with id " + inQuotes(idText));
}

// The job id in the path, first of the route's parameters.
Result<JobId> jobId(const std::vector<std::string_view>& params)
{
    auto id = parseId(params.at(0));
    if (!id)
        return noJob(params.at(0));
    return *id;
}
// The definition text of a create or replace body, parsed, each value checked (the error names its line),
// NAME defaulted.
Result<Definition> definitionOf(const std::string& bodyText, const Engines& engines)
{
    auto text = Body::onlyText(bodyText, f::kDefinition);
    if (!text)
        return text.error();
    auto d = parseDefinition(*text);
    if (!d)
        return d.error();
    for (const auto& [name, value] : d->properties) {
        if (Status s = rules::checkValue(name, value, engines); !s)
            return fail(kInvalidDefinition, "line " + std::to_string(d->lines[name]) + ": " + s.error().message);
    }
    if (!d->properties.count(std::string(prop::kName)))
        d->properties[std::string(prop::kName)] = std::string(kDefaultJobName);
    return d;
}
constexpr std::size_t kMaxListColumns = 1000;

// ,"warnings":["…",…] for the properties a create or change sets that the server keeps without effect;
// nothing when there are none, so the answers the client knows keep their bytes.
void appendWarnings(std::string& out, const std::vector<std::string>& warnings)
{
    if (warnings.empty())
        return;
    out += ",\"";
    out += f::kWarnings;
    out += "\":[";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        if (i)
            out += ',';
        appendJsonString(out, warnings[i]);
    }
    out += ']';
}

// The columns=A,B,... of a job list, each a known property.
Result<std::vector<std::string>> listColumns(std::string_view asked)
{
    std::vector<std::string> columns;
    if (asked.empty())
        return columns;
    std::string_view rest = asked;
    for (;;) {
        auto comma = rest.find(',');
        std::string_view col = rest.substr(0, comma);
        // Far more than there are properties; beyond it a store could not read them in one statement.
        if (columns.size() == kMaxListColumns)
            return fail(kBadRequest, "at most " + std::to_string(kMaxListColumns) + " columns may be listed");
        if (!isKnownProperty(col))
            return fail(kUnknownProperty, "unknown property " + inQuotes(col) + " in columns");
        columns.emplace_back(col);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return columns;
}
} // namespace

HttpResponse Api::listJobs(const Call& c)
{
    std::string_view asked;
    if (auto it = c.target.query.find(key(f::kColumnsQuery)); it != c.target.query.end())
        asked = it->second;
    auto listed = listColumns(asked);
    if (!listed)
        return failure(listed.error());
    const std::vector<std::string>& columns = *listed;
    // A caller without a role on the whole server sees only the jobs of folders granted to them: the folder
    // is read beside the asked columns, and such a list is never kept.
    const bool granted = rank(c.session->role) < rank(Role::Viewer);
    std::vector<std::string> read = columns;
    const std::size_t folderCol = read.size();
    Grants::Visible visible(granted ? grantsOf(*c.session) : std::vector<GrantRecord>());
    if (granted)
        read.emplace_back(prop::kFolderName);
    std::size_t nextCol = columns.size();
    std::vector<bool> secret(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == prop::kNextRunTime)
            nextCol = i;
        secret[i] = isSecretProperty(columns[i]);
    }
    HttpResponse res;
    // Taken before the rows are read, so an answer kept under it shows no less than every write it counts.
    // NEXT_RUN_TIME moves on with the clock, so an answer with it is never kept.
    std::optional<std::uint64_t> version;
    if (nextCol == columns.size() && !granted)
        version = store_.listVersion();
    const bool keepable = version.has_value();
    const std::uint64_t readAt = version.value_or(0);
    if (keepable) {
        if (auto kept = listAnswers_.find(asked, readAt)) {
            res.body = *kept;
            return res;
        }
    }
    // Written as text while the rows are read, the same bytes ok() would make of the document
    // {"code":1,"jobs":[{"id":"…","name":"…","values":["…",…]},…]}.
    std::string& out = res.body;
    // Room for an answer as long as the last one, so a long list is not copied as it grows.
    static std::atomic<std::size_t> lastSize{1u << 16};
    out.reserve(lastSize.load(std::memory_order_relaxed) + 4096);
    out += "{\"";
    out += f::kCode;
    out += "\":";
    out += std::to_string(kSuccess);
    out += ",\"";
    out += f::kJobs;
    out += "\":[";
    const std::string idKey = "{\"" + key(f::kId) + "\":\"";
    const std::string nameKey = "\",\"" + key(f::kName) + "\":";
    const std::string valuesKey = ",\"" + key(f::kValues) + "\":[";
    std::string next;
    bool first = true;
    store_.listEach(read, [&](const ListedRow& job) {
        if (granted && !visible(job.values[folderCol]))
            return;
        if (!first)
            out += ',';
        first = false;
        out += idKey;
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, job.id).ptr;
        out.append(digits, end);
        out += nameKey;
        appendJsonString(out, job.name);
        out += valuesKey;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i)
                out += ',';
            std::string_view v = job.values[i];
            if (i == nextCol) {
                next = scheduling_.nextRunTime(job.id);
                v = next;
            }
            if (secret[i] && !v.empty())
                v = kMaskedSecret;
            appendJsonString(out, v);
        }
        out += "]}";
    });
    out += "]}";
    lastSize.store(out.size(), std::memory_order_relaxed);
    if (keepable)
        listAnswers_.keep(asked, readAt, std::make_shared<const std::string>(out));
    return res;
}

std::shared_ptr<const std::string> Api::ListAnswers::find(std::string_view columns, std::uint64_t version)
{
    std::lock_guard g(mutex_);
    auto it = kept_.find(columns);
    return it != kept_.end() && it->second.version == version ? it->second.body : nullptr;
}

void Api::ListAnswers::keep(std::string_view columns, std::uint64_t version, std::shared_ptr<const std::string> body)
{
    if (body->size() > kMaxBytes)
        return;
    std::lock_guard g(mutex_);
    auto it = kept_.find(columns);
    if (it != kept_.end()) {
        // A reader that began before a later one may end after it: the newer answer stays.
        if (it->second.version > version)
            return;
        bytes_ -= it->second.body->size();
        kept_.erase(it);
    }
    if (kept_.size() >= kMaxAnswers || bytes_ + body->size() > kMaxBytes) {
        kept_.clear();
        bytes_ = 0;
    }
    bytes_ += body->size();
    kept_.emplace(std::string(columns), Kept{version, std::move(body)});
}

HttpResponse Api::createJob(const Call& c)
{
    auto d = definitionOf(c.http.body, runner_.engines());
    if (!d)
        return failure(d.error());
    schedule::Parsed plan;
    if (Status s = rules::checkJob(d->properties, &plan); !s)
        return failure(kInvalidDefinition, s.error().message);
    if (Status s = calendarKnown(d->properties); !s)
        return failure(kInvalidDefinition, s.error().message);
    if (Status s = checkRunAfter(0, d->properties); !s)
        return failure(s.error());
    if (rank(c.session->role) < rank(Role::Operator)) {
        auto folder = d->properties.find(std::string(prop::kFolderName));
        if (Status s = mayWriteIn(*c.session, grantsOf(*c.session),
                                  folder == d->properties.end() ? std::string_view() : folder->second);
            !s)
            return failure(s.error());
    }
    const std::uint64_t told = scheduling_.changesTold();
    JobId id = store_.createJob(d->properties);
    if (id > INT32_MAX) {
        store_.deleteJob(id);
        return failure(kInternalError, "job ids are used up (the id must fit in 32 bits)");
    }
    scheduling_.jobCreated(id, d->properties, plan, told);
    if (d->properties.count("RUN_AFTER"))
        flowWritten(id);
    // {"code":1,"id":"<id>"}, the bytes ok() writes for the same answer.
    HttpResponse res;
    res.body.reserve(40);
    res.body += "{\"";
    res.body += f::kCode;
    res.body += "\":";
    res.body += std::to_string(kSuccess);
    res.body += ",\"";
    res.body += f::kId;
    res.body += "\":\"";
    res.body += std::to_string(id);
    res.body += '"';
    appendWarnings(res.body, rules::withoutEffect(d->properties, rules::namesSet(d->properties)));
    res.body += '}';
    return res;
}

HttpResponse Api::getJob(const Call& c)
{
    auto id = jobId(c.params);
    if (!id)
        return failure(id.error());
    auto props = store_.properties(*id);
    if (!props)
        return failure(noJob(c.params[0]));
    (*props)[std::string(prop::kNextRunTime)] = scheduling_.nextRunTime(*id);
    for (auto& [name, value] : *props)
        value = shown(name, std::move(value));
    json j;
    j[key(f::kId)] = std::to_string(*id);
    j[key(path::kProperties)] = *props;
    return ok(std::move(j));
}

// The job becomes what a definition text says, in one checked write: the properties it sets take their
// values, the others are cleared; passwords it does not set are kept (an exported text never holds them).
HttpResponse Api::replaceJob(const Call& c)
{
    if (auto id = jobId(c.params); !id)
        return failure(id.error());
    auto d = definitionOf(c.http.body, runner_.engines());
    if (!d)
        return failure(d.error());
    Properties change;
    auto take = [&](std::string_view name) {
        auto it = d->properties.find(std::string(name));
        if (it != d->properties.end())
            change[std::string(name)] = it->second;
        else if (!isSecretProperty(name))
            change[std::string(name)] = "";
    };
    for (auto name : jobPropertyNames())
        take(name);
    for (auto name : extraPropertyNames())
        take(name);
    return updateJob(c, change, kInvalidDefinition);
}

HttpResponse Api::deleteJob(const Call& c)
{
    auto id = jobId(c.params);
    if (!id)
        return failure(id.error());
    if (!store_.deleteJob(*id))
        return failure(noJob(c.params[0]));
    scheduling_.jobRemoved(*id);
    flowWritten(*id);
    return ok();
}

// Writes `change` when the job as it would be passes the rules, in one store transaction.
HttpResponse Api::updateJob(const Call& c, const Properties& change, std::int32_t refusedCode)
{
    auto id = jobId(c.params);
    if (!id)
        return failure(id.error());
    if (Status flow = checkRunAfter(*id, change); !flow)
        return failure(flow.error());
    std::vector<std::string> warnings;
    // Read before the store's transaction, which the check runs in. The right on the folder the job is in
    // was checked before the call came here; the one it will be in (moved by this change) is checked on the
    // job as it would be after.
    const bool byGrant = rank(c.session->role) < rank(Role::Operator);
    const std::vector<GrantRecord> mine = byGrant ? grantsOf(*c.session) : std::vector<GrantRecord>();
    Status s = store_.updateJob(*id, change, [&](const Properties& after) -> Status {
        if (Status bad = rules::checkJob(after); !bad)
            return fail(refusedCode, bad.error().message);
        if (Status bad = calendarKnown(after); !bad)
            return fail(refusedCode, bad.error().message);
        warnings = rules::withoutEffect(after, rules::namesSet(change));
        if (byGrant) {
            auto folder = after.find(std::string(prop::kFolderName));
            return mayWriteIn(*c.session, mine, folder == after.end() ? std::string_view() : folder->second);
        }
        return {};
    });
    if (!s)
        return failure(s.error().code == kNoSuchJob ? noJob(c.params[0]) : s.error());
    scheduling_.jobChanged(*id);
    if (change.count("RUN_AFTER"))
        flowWritten(*id);
    json j = json::object();
    if (!warnings.empty())
        j[key(f::kWarnings)] = warnings;
    return ok(std::move(j));
}

HttpResponse Api::disableJob(const Call& c)
{
    return updateJob(c, {{std::string(prop::kDisabled), "Y"}}, kInvalidValue);
}

HttpResponse Api::enableJob(const Call& c)
{
    return updateJob(c, {{std::string(prop::kDisabled), "N"}}, kInvalidValue);
}

HttpResponse Api::setProperty(const Call& c)
{
    if (auto id = jobId(c.params); !id)
        return failure(id.error());
    const std::string name(c.params[1]);
    if (isReadOnlyProperty(name))
        return failure(kInvalidValue, "property " + inQuotes(name) + " is read-only: the server sets it");
    if (!isJobProperty(name))
        return failure(kUnknownProperty, "unknown property " + inQuotes(name));
    auto body = Body::parse(c.http.body, false);
    if (!body)
        return failure(body.error());
    auto value = body->text(f::kValue);
    if (!value)
        return failure(value.error());
    if (Status s = rules::checkValue(name, *value, runner_.engines()); !s)
        return failure(s.error());
    return updateJob(c, {{name, *value}}, kInvalidValue);
}

HttpResponse Api::getProperty(const Call& c)
{
    auto id = jobId(c.params);
    if (!id)
        return failure(id.error());
    const std::string name(c.params[1]);
    if (!isKnownProperty(name))
        return failure(kUnknownProperty, "unknown property " + inQuotes(name));
    std::optional<std::string> v;
    if (name == prop::kNextRunTime) {
        if (store_.exists(*id))
            v = scheduling_.nextRunTime(*id);
    } else {
        v = store_.property(*id, name);
    }
    if (!v)
        return failure(noJob(c.params[0]));
    json j;
    j[key(f::kValue)] = shown(name, *v);
    return ok(std::move(j));
}

HttpResponse Api::runJob(const Call& c)
{
    auto id = jobId(c.params);
    if (!id)
        return failure(id.error());
    auto body = Body::parse(c.http.body, true);
    if (!body)
        return failure(body.error());
    auto wait = body->flag(f::kWait, false);
    if (!wait)
        return failure(wait.error());
    // continue_flow: the run's end releases the jobs that follow it (RUN_AFTER), as a manual run's does not.
    auto continueFlow = body->flag("continue_flow", false);
    if (!continueFlow)
        return failure(continueFlow.error());
    RunAnswer a = runner_.runJob(*id, *wait, *continueFlow ? RunTrigger::Continue : RunTrigger::Manual);
    json j;
    if (a.runId)
        j[key(f::kRunId)] = std::to_string(a.runId);
    if (*wait && a.exitCode)
        j[key(f::kExitCode)] = *a.exitCode;
    if (*wait)
        j[key(f::kOutput)] = a.output;
    if (!a.status)
        return failure(a.status.error(), std::move(j));
    return ok(std::move(j));
}

HttpResponse Api::jobLog(const Call& c)
{
    auto id = jobId(c.params);
    if (!id)
        return failure(id.error());
    bool html = true;
    if (auto it = c.target.query.find(key(f::kHtmlQuery)); it != c.target.query.end()) {
        if (it->second == "true" || it->second == "1")
            html = true;
        else if (it->second == "false" || it->second == "0")
            html = false;
        else
            return failure(kBadRequest, "the query html must be true or false");
    }
    auto name = store_.property(*id, std::string(prop::kName));
    if (!name)
        return failure(noJob(c.params[0]));
    auto runs = store_.runs(*id, kLogRuns);
    json j;
    j[key(f::kLog)] = html ? logPage(*id, *name, runs) : logText(*id, *name, runs);
    return ok(std::move(j));
}

// The job as the definition text Create Job sends: CR LF lines under [Variables], NAME and FOLDER_NAME first,
// then the set properties in the dialogs' order. Read-only properties and passwords are never written; a
// value that one line cannot carry (a line break, or blanks the reader would trim) is left out with a note.
HttpResponse Api::jobDefinition(const Call& c)
{
    auto id = jobId(c.params);
    if (!id)
        return failure(id.error());
    auto props = store_.properties(*id);
    if (!props)
        return failure(noJob(c.params[0]));
    std::vector<std::string_view> order = {prop::kName, prop::kFolderName};
    for (auto name : jobPropertyNames())
        if (name != prop::kName)
            order.push_back(name);
    std::string text = "[Variables]\r\n";
    json omitted = json::array(), withheld = json::array();
    for (auto name : order) {
        const std::string& value = (*props)[std::string(name)];
        if (value.empty())
            continue;
        if (isSecretProperty(name)) {
            withheld.push_back(name);
            continue;
        }
        bool oneLine =
            value.find_first_of("\r\n") == std::string::npos && value.front() != ' ' && value.front() != '\t';
        if (!oneLine) {
            omitted.push_back(name);
            text += "; " + std::string(name) + " is left out: its value does not fit on one line\r\n";
            continue;
        }
        text += std::string(name) + " = " + value + "\r\n";
    }
    json j;
    j[key(f::kDefinition)] = std::move(text);
    j[key(f::kOmitted)] = std::move(omitted);
    j[key(f::kWithheld)] = std::move(withheld);
    return ok(std::move(j));
}

} // namespace zarnexd
