/*
 * Keeps for each job when it last succeeded, when it last did not, how long its last ended run
 * took and how many runs are going, and writes this as labelled gauges. runRecorded() and
 * runEnded() update a job's entry as events come in, while seed() fills entries from the store's
 * history for jobs that have none yet. They share jobs_ under mutex_, and render() reads it under
 * the same lock. With enabled_ false, seeding, run events and rendering return at once.
 */
#include "server/ops/JobMetrics.h"

#include <cstdio>

namespace zarnexd {
namespace {
// A label value as the text format writes it: backslash, double quote and line feed escaped.
void escaped(std::string& out, const std::string& v)
{
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

std::string property(const Properties& job, const char* name)
{
    auto it = job.find(name);
    return it == job.end() ? std::string() : it->second;
}

// Three decimals keep the milliseconds: 1500 becomes "1.500", and a time never set reads "0.000".
std::string seconds(std::int64_t ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms) / 1000.0);
    return buf;
}
} // namespace

// Callers hold mutex_. Called at every run event, so a renamed or moved job shows its new labels
// from its next event on.
void JobMetrics::label(Job& j, const Properties& job)
{
    j.name = property(job, "NAME");
    j.folder = property(job, "FOLDER_NAME");
}

void JobMetrics::seed(Store& store)
{
    if (!enabled_)
        return;
    // The store is read without mutex_, so a long pass does not hold up run events; the lock is
    // taken for each insert alone.
    for (const auto& listed : store.list({"FOLDER_NAME"})) {
        Job seen;
        seen.name = listed.name;
        seen.folder = listed.values.empty() ? std::string() : listed.values[0];
        for (const auto& r : store.runs(RunQuery{listed.id, false, Store::kRunsKept, 0})) {
            if (r.status == RunStatus::Running)
                continue;
            // Relies on the store giving the newest run first: the first ended run sets the
            // duration, the first of each outcome its time.
            if (seen.lastDurationMs < 0)
                seen.lastDurationMs = r.endedMs - r.startedMs;
            if (r.status == RunStatus::Succeeded && !seen.lastSuccessMs)
                seen.lastSuccessMs = r.endedMs;
            if (r.status != RunStatus::Succeeded && !seen.lastFailureMs)
                seen.lastFailureMs = r.endedMs;
            if (seen.lastSuccessMs && seen.lastFailureMs)
                break;
        }
        if (seen.lastDurationMs < 0)
            continue; // no run kept: no series until it runs
        MutexLock lock(mutex_);
        // A run told meanwhile knows better than what was read.
        jobs_.try_emplace(listed.id, std::move(seen));
    }
}

void JobMetrics::runRecorded(const Properties& job, const RunRecord& run)
{
    if (!enabled_ || !run.jobId)
        return;
    MutexLock lock(mutex_);
    Job& j = jobs_[run.jobId];
    label(j, job);
    ++j.running;
}

void JobMetrics::runEnded(const Properties& job, const RunRecord& run)
{
    if (!enabled_ || !run.jobId || run.status == RunStatus::Running)
        return;
    MutexLock lock(mutex_);
    Job& j = jobs_[run.jobId];
    label(j, job);
    // A run whose start was not counted here can still end, so the count stops at zero.
    if (j.running > 0)
        --j.running;
    j.lastDurationMs = run.endedMs - run.startedMs;
    if (run.status == RunStatus::Succeeded)
        j.lastSuccessMs = std::max(j.lastSuccessMs, run.endedMs);
    else
        j.lastFailureMs = std::max(j.lastFailureMs, run.endedMs);
}

void JobMetrics::forget(JobId job)
{
    MutexLock lock(mutex_);
    jobs_.erase(job);
}

std::string JobMetrics::render() const
{
    if (!enabled_)
        return {};
    struct Family {
        const char* name;
        const char* help;
        std::string (*value)(const Job&);
    };
    static const Family families[] = {
        {"zarnexd_job_last_success_timestamp_seconds", "When the job's last successful run ended (0: none known).",
         [](const Job& j) { return seconds(j.lastSuccessMs); }},
        {"zarnexd_job_last_failure_timestamp_seconds",
         "When the job's last run that did not succeed ended (0: none known).",
         [](const Job& j) { return seconds(j.lastFailureMs); }},
        {"zarnexd_job_last_duration_seconds", "Start to end of the job's last run that ended.",
         [](const Job& j) { return j.lastDurationMs < 0 ? std::string() : seconds(j.lastDurationMs); }},
        {"zarnexd_job_running", "Runs of the job in progress.", [](const Job& j) { return std::to_string(j.running); }},
    };
    std::string out;
    MutexLock lock(mutex_);
    // Families outside, jobs inside: the text format wants a family's samples together under its
    // HELP and TYPE lines.
    for (const auto& f : families) {
        out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " gauge\n";
        for (const auto& [id, j] : jobs_) {
            // Empty means no sample: a job in its first run has a running count but no duration
            // yet.
            std::string v = f.value(j);
            if (v.empty())
                continue;
            out += f.name;
            out += "{job_id=\"" + std::to_string(id) + "\",name=\"";
            escaped(out, j.name);
            out += "\",folder=\"";
            escaped(out, j.folder);
            out += "\"} " + v + "\n";
        }
    }
    return out;
}

} // namespace zarnexd
