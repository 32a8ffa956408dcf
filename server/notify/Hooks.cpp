/*
 * Turns run and deadline events into deliveries and carries them to their hooks. The observer
 * calls and jobEvent() build a JSON body and a chat text; queue() picks the targets and puts one
 * delivery per target in buffer_, under mutex_. The writer thread swaps the buffer out and adds it
 * to the store's queue, then wakes the senders through due_. They take what is due, post it in
 * attempt() and record the outcomes in the store, where a retry waits for its next time. stopping_
 * ends both loops and also aborts a transfer under way.
 */
#include "server/notify/Hooks.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "server/core/Log.h"
#include "server/core/Text.h"
#include "server/core/Time.h"
#include "server/notify/HookSend.h"

namespace zarnexd {
namespace {
// A taken delivery is this server's for this long; a server that died mid-attempt leaves it due again then.
constexpr std::int64_t kLeaseMs = 60'000;
constexpr auto kPoll = std::chrono::milliseconds(500); // how often the senders look for due deliveries
constexpr int kTakeLimit = 32;                         // deliveries a sender takes, and marks, in one write
constexpr auto kGaugeEvery = std::chrono::seconds(5);
constexpr std::int64_t kKeptMs = 7ll * 24 * 3600 * 1000; // sent and failed deliveries are kept this long
constexpr std::size_t kChatTail = 500;

// A property that is missing and one that holds just blanks both come back as "", so callers need
// a single test.
std::string property(const Properties& job, const char* name)
{
    auto it = job.find(name);
    return it == job.end() ? std::string() : text::trimmed(it->second, " \t");
}


// The last `bytes` of `s`, starting on a UTF-8 character's first byte.
std::string tail(const std::string& s, std::size_t bytes)
{
    if (s.size() <= bytes)
        return s;
    std::size_t from = s.size() - bytes;
    // Continuation bytes look like 10xxxxxx. If the cut falls on the second byte of a three-byte
    // character, two bytes are skipped and the result is two bytes shorter than asked.
    while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80)
        ++from;
    return s.substr(from);
}

std::string dump(const nlohmann::json& j)
{
    // A run's output may hold bytes that are not UTF-8, on which dump() throws by default; here
    // they become replacement characters.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Slack's (and Mattermost's) text escapes: &, < and > would otherwise make links and mentions.
std::string chatEscaped(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Gives "" without a public URL, which queue() takes as "no link". Slashes at the end of the base
// are dropped, so that the path does not begin with two.
std::string jobLink(const WebhookSettings& settings, JobId jobId)
{
    if (settings.publicUrl.empty())
        return {};
    std::string base = settings.publicUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/api/v1/jobs/" + std::to_string(jobId) + "/log";
}

nlohmann::json jobJson(const Properties& job, JobId jobId)
{
    return {{"id", jobId}, {"name", property(job, "NAME")}, {"folder", property(job, "FOLDER_NAME")}};
}
} // namespace

const std::vector<std::string>& hookEvents()
{
    static const std::vector<std::string> events = {"started",     "succeeded", "failed",  "timed_out", "cancelled",
                                                    "interrupted", "late",      "overran", "missed"};
    return events;
}

std::string hookEvent(RunStatus status)
{
    switch (status) {
    case RunStatus::Running:
        return "started";
    case RunStatus::Succeeded:
        return "succeeded";
    case RunStatus::Failed:
        return "failed";
    case RunStatus::TimedOut:
        return "timed_out";
    case RunStatus::Interrupted:
        return "interrupted";
    case RunStatus::Cancelled:
        return "cancelled";
    }
    // Reached just by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new status is not handled.
    return "failed";
}

std::string hookSignature(const std::string& secret, const std::string& timestamp, const std::string& body)
{
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    // The timestamp is part of what is signed, so a changed timestamp breaks the signature as a
    // changed body does.
    std::string signed_ = timestamp + "." + body;
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    // Two digits a byte and the closing zero: the 32 bytes of the MAC need 65 characters.
    char hex[2 * sizeof mac + 1];
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    return std::string("sha256=") + hex;
}

Hooks::Hooks(Store& store, WebhookSettings settings, metrics::Registry* registry)
    : store_(store), settings_(std::move(settings)), registry_(registry)
{
    // A list that does not parse leaves serverHooks_ empty; the jobs' own hooks go on working.
    if (auto hooks = parseHooks(settings_.urls))
        serverHooks_ = std::move(*hooks);
    else
        log::error("the server-wide hooks are off: " + hooks.error().message);
    // The commas around both sides make whole names match: ",failed,late," holds ",late,", while a
    // name that is part of a longer one is not found.
    for (const auto& e : hookEvents())
        if (settings_.events == "all" || ("," + settings_.events + ",").find("," + e + ",") != std::string::npos)
            serverEvents_.insert(e);
    // The help texts are given here, once; countResult() and writeLoop() later name the same
    // series with an empty text.
    if (registry_) {
        for (const char* r : {"sent", "retried", "failed", "dropped"})
            registry_->counter("zarnexd_webhook_deliveries_total",
                               "Web hook delivery attempts by result: sent, retried (to be tried again), failed "
                               "(given up), dropped (never queued)",
                               {{"result", r}});
        registry_->gauge("zarnexd_webhook_deliveries_pending", "Web hook deliveries queued and not yet sent");
    }
}

Hooks::~Hooks()
{
    stop();
}

// Called again while running, it changes nothing and returns true. The store must have a delivery
// queue, since both loops dereference it without a test.
bool Hooks::start()
{
    if (started_ || !store_.deliveryQueue())
        return started_;
    started_ = true;
    writer_ = std::thread([this] { writeLoop(); });
    // Each of the queue's threads runs one sender's loop, until the stop.
    const int n = std::max(1, settings_.senders);
    // As many threads as loops: sendLoop() does not return before the stop, so a loop without a
    // thread of its own would wait in the queue until then.
    senders_ = std::make_unique<WorkQueue>("web hook senders", n, static_cast<std::size_t>(n));
    senders_->start();
    for (int i = 0; i < n; ++i)
        senders_->submit([this] { sendLoop(); });
    return true;
}

void Hooks::stop()
{
    if (!started_)
        return;
    {
        // Set under the mutex, so that a thread which has just tested its wait condition and is
        // about to sleep cannot miss the wake that follows.
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    due_.notify_all();
    // The writer makes a last pass over the buffer before it ends. The senders' transfers are
    // aborted by stopping_, and their deliveries go back to the store as due.
    writer_.join();
    senders_->stop();
    senders_.reset();
    started_ = false;
}

void Hooks::countResult(const char* result)
{
    if (registry_)
        registry_->counter("zarnexd_webhook_deliveries_total", "", {{"result", result}}).inc();
}

void Hooks::runRecorded(const Properties& job, const RunRecord& run)
{
    nlohmann::json body = {{"event", "started"},
                           {"time", isoTime(run.startedMs)},
                           {"job", jobJson(job, run.jobId)},
                           {"run",
                            {{"id", run.id},
                             {"status", "running"},
                             {"trigger", toString(run.trigger)},
                             {"started", isoTime(run.startedMs)}}}};
    std::string chat = "run " + std::to_string(run.id) + " started";
    queue(job, run.jobId, run.id, "started", dump(body), chat);
}

void Hooks::runEnded(const Properties& job, const RunRecord& run)
{
    // A run still going has no end to report; its start went out through runRecorded().
    if (run.status == RunStatus::Running)
        return;
    const std::string event = hookEvent(run.status);
    // A run without an exit code carries null here, so the member is there in both cases.
    nlohmann::json r = {{"id", run.id},
                        {"status", toString(run.status)},
                        {"exit_code", run.exitCode ? nlohmann::json(*run.exitCode) : nlohmann::json()},
                        {"trigger", toString(run.trigger)},
                        {"started", isoTime(run.startedMs)},
                        {"ended", isoTime(run.endedMs)},
                        {"duration_ms", run.endedMs - run.startedMs},
                        {"output_tail", tail(run.output, kOutputTail)}};
    nlohmann::json body = {
        {"event", event}, {"time", isoTime(run.endedMs)}, {"job", jobJson(job, run.jobId)}, {"run", r}};
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f s", static_cast<double>(run.endedMs - run.startedMs) / 1000.0);
    std::string chat = "run " + std::to_string(run.id) + " " + toString(run.status) +
                       (run.exitCode ? ", exit code " + std::to_string(*run.exitCode) : std::string()) + ", " +
                       duration;
    // Chat gets the shorter tail, and none for a success. The closing fence needs a line of its
    // own, so a newline is added when the output does not end in one.
    if (std::string out = tail(run.output, kChatTail); !out.empty() && run.status != RunStatus::Succeeded)
        chat += "\n```\n" + out + (out.back() == '\n' ? "" : "\n") + "```";
    queue(job, run.jobId, run.id, event, dump(body), chat);
}

void Hooks::jobEvent(const Properties& job, JobId jobId, const std::string& event, const std::string& what,
                     const std::string& extra)
{
    nlohmann::json body = {{"event", event}, {"time", isoTime(nowMs())}, {"job", jobJson(job, jobId)}};
    // `extra` counts only as a whole JSON object, braces included; "" or text that does not parse
    // is ignored without an exception. The merge is recursive: members under "job" are added to
    // the job's id, name and folder instead of replacing them.
    if (auto more = nlohmann::json::parse(extra, nullptr, false); more.is_object())
        body.update(more, true);
    queue(job, jobId, 0, event, dump(body), what);
}

// One delivery per hook that hears `event`: the job's own, then the server-wide ones (a URL in both once).
void Hooks::queue(const Properties& job, JobId jobId, std::int64_t runId, const std::string& event,
                  const std::string& json, const std::string& chat)
{
    if (!started_)
        return;
    std::vector<HookTarget> targets;
    if (auto own = property(job, "MSG_WEBHOOK"); !own.empty()) {
        if (auto hooks = parseHooks(own))
            targets = std::move(*hooks);
        else
            log::warning("MSG_WEBHOOK of a job is not used: " + hooks.error().message, {{"job", jobId}});
    }
    if (serverEvents_.count(event))
        targets.insert(targets.end(), serverHooks_.begin(), serverHooks_.end());
    if (targets.empty())
        return;
    std::string link = jobLink(settings_, jobId);
    // The link goes in before the closing brace: {"event":"late"} becomes
    // {"event":"late","link":"..."}. The leading comma needs an object that is not empty, and both
    // kinds of body have "event".
    std::string jsonBody = json;
    if (!link.empty())
        jsonBody.insert(jsonBody.size() - 1, ",\"link\":" + dump(link));
    // Escaped before the link is added, because the link's own < and > are markup that has to
    // stay.
    std::string chatText =
        chatEscaped("zarnexd: job \"" + property(job, "NAME") + "\" (id " + std::to_string(jobId) + "): " + chat);
    if (!link.empty())
        chatText += "\n<" + link + "|the job's log>";
    const std::string chatBody = dump(nlohmann::json{{"text", chatText}});
    const std::int64_t now = nowMs();
    std::vector<Delivery> made;
    std::set<std::string> seen;
    for (const auto& t : targets) {
        // The form is part of the key: one URL written both plain and as slack: gets two
        // deliveries, since their bodies differ.
        if (!seen.insert(t.form + " " + t.url).second)
            continue;
        Delivery d;
        d.url = t.url;
        d.form = t.form;
        d.event = event;
        d.jobId = jobId;
        d.runId = runId;
        d.body = t.form == "slack" ? chatBody : jsonBody;
        // Due at once. The creation time also starts the retryFor period that attempt() measures.
        d.createdMs = now;
        d.nextMs = now;
        made.push_back(std::move(d));
    }
    std::size_t dropped = 0;
    {
        MutexLock lock(mutex_);
        for (auto& d : made) {
            if (buffer_.size() >= kBufferLimit) {
                ++dropped;
                continue;
            }
            buffer_.push_back(std::move(d));
        }
        // A copy of the size that can be read without the mutex, as waitIdle() does.
        buffered_ = buffer_.size();
    }
    wake_.notify_one();
    if (dropped) {
        for (std::size_t i = 0; i < dropped; ++i)
            countResult("dropped");
        log::warning("web hook deliveries dropped: the store does not keep up",
                     {{"job", jobId}, {"event", event}, {"deliveries", static_cast<long long>(dropped)}});
    }
}

// Writes the buffered deliveries to the store, many in one write, and keeps the queue's gauge and size.
void Hooks::writeLoop()
{
    DeliveryQueue& q = *store_.deliveryQueue();
    auto gaugeAt = std::chrono::steady_clock::now();
    // Zero makes the first pass prune; after that, at least an hour lies between two prunings.
    std::int64_t prunedAt = 0;
    for (;;) {
        std::vector<Delivery> batch;
        bool stop = false;
        {
            MutexLock lock(mutex_);
            // Wakes after kGaugeEvery even without deliveries, which keeps the gauge fresh and the
            // pruning going on a quiet server.
            waitFor(wake_, mutex_, kGaugeEvery, [this] { return buffered_ > 0 || stopping_; });
            // The swap keeps the lock short: the store is written after it is released, so a run
            // that queues an event does not wait for the database.
            batch.swap(buffer_);
            buffered_ = 0;
            // Read under the same lock as the swap, so what was buffered before the stop is in
            // this batch and goes to the store before the loop ends.
            stop = stopping_;
        }
        try {
            q.addDeliveries(batch);
            if (!batch.empty()) {
                // Set before the wake, so a sender that wakes finds it. One that was not yet
                // waiting finds it at its next test.
                written_ = true;
                due_.notify_all();
            }
            if (std::int64_t now = nowMs(); now - prunedAt > 3600'000) {
                prunedAt = now;
                q.pruneDeliveries(now - kKeptMs);
            }
            if (registry_ && std::chrono::steady_clock::now() >= gaugeAt) {
                gaugeAt = std::chrono::steady_clock::now() + kGaugeEvery;
                registry_->gauge("zarnexd_webhook_deliveries_pending", "")
                    .set(static_cast<double>(q.pendingDeliveries()));
            }
        } catch (const std::exception& e) {
            for (std::size_t i = 0; i < batch.size(); ++i)
                countResult("dropped");
            log::error("web hook deliveries not queued: " + std::string(e.what()),
                       {{"deliveries", static_cast<long long>(batch.size())}});
        }
        if (stop)
            return;
    }
}

void Hooks::sendLoop()
{
    DeliveryQueue& q = *store_.deliveryQueue();
    while (!stopping_) {
        std::vector<Delivery> taken;
        try {
            // Counted from before the take until the outcomes are recorded, so that waitIdle()
            // sees a sender at work.
            ++sending_;
            std::int64_t now = nowMs();
            taken = q.takeDeliveries(now, now + kLeaseMs, kTakeLimit);
            std::vector<DeliveryOutcome> outcomes;
            for (const auto& d : taken)
                outcomes.push_back(attempt(d));
            q.recordOutcomes(outcomes);
            --sending_;
        } catch (const std::exception& e) {
            --sending_;
            log::error("web hook deliveries cannot be read or marked: " + std::string(e.what()));
            // Emptied so that the loop goes on to the wait below; otherwise a failing store would
            // be asked again at once, over and over.
            taken.clear();
        }
        // A take that found something may have left more behind, so the next one follows without a
        // wait.
        if (!taken.empty())
            continue;
        MutexLock lock(mutex_);
        // The test clears the flag, so one sender goes on at once and the others wait for their
        // poll or the next write. The poll also finds retries that have come due, for which no
        // wake is sent.
        waitFor(due_, mutex_, kPoll, [this] { return written_.exchange(false) || stopping_; });
    }
}

DeliveryOutcome Hooks::attempt(const Delivery& d)
{
    using Kind = DeliveryOutcome::Kind;
    if (stopping_) // not tried: due again as soon as a server takes it up
        return {d.id, Kind::Retry, nowMs(), d.httpStatus, d.lastError};
    const std::string timestamp = std::to_string(nowMs() / 1000);
    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"},
                                                  {"User-Agent", "zarnexd"},
                                                  {"X-Zarnex-Event", d.event},
                                                  {"X-Zarnex-Delivery", std::to_string(d.id)},
                                                  {"X-Zarnex-Timestamp", timestamp}};
    // Made anew for each attempt, since the timestamp it covers changes; it has to be the same
    // string as in the header.
    if (!settings_.secret.empty())
        headers["X-Zarnex-Signature"] = hookSignature(settings_.secret, timestamp, d.body);
    HookAnswer a = postHook(d.url, headers, d.body, stopping_);
    const std::int64_t now = nowMs();
    if (a.error.empty()) {
        countResult("sent");
        return {d.id, Kind::Sent, now, a.status, ""};
    }
    // Tested before the failure is judged: a transfer cut off by the stop is due again at once,
    // without a back-off and even past its deadline.
    if (stopping_)
        return {d.id, Kind::Retry, now, a.status, "the server stopped during the attempt"};
    // The wait doubles with each attempt: backoff, 2 backoff, 4 backoff, ... at most backoffMax.
    std::int64_t wait = settings_.backoff.count();
    // With a backoff of 1000 and a maximum of 5000, attempt 1 waits 1000, attempt 2 2000, attempt
    // 3 4000, and attempt 4 reaches 8000, cut to 5000 below. The loop ends once the maximum is
    // reached, so many attempts cannot overflow.
    for (int i = 1; i < d.attempts && wait < settings_.backoffMax.count(); ++i)
        wait *= 2;
    wait = std::min<std::int64_t>(wait, settings_.backoffMax.count());
    const std::int64_t deadline = d.createdMs + std::chrono::milliseconds(settings_.retryFor).count();
    const log::Fields about = {{"delivery", d.id},      {"job", d.jobId},
                               {"event", d.event},      {"hook", shownHookUrl(d.url)},
                               {"attempt", d.attempts}, {"error", a.error}};
    // Measured at the next attempt, not at this one: if that would come after the deadline, the
    // delivery is given up now.
    if (a.retry && now + wait <= deadline) {
        countResult("retried");
        log::info("web hook delivery to be tried again", about);
        return {d.id, Kind::Retry, now + wait, a.status, a.error};
    }
    countResult("failed");
    log::warning("web hook delivery failed", about);
    return {d.id, Kind::Failed, now, a.status,
            a.retry ? a.error + " (given up after " + std::to_string(d.attempts) + " attempts)" : a.error};
}

// Looks every 20 ms; a store without a queue counts as having nothing pending. With a timeout of 0
// it returns false without a look.
bool Hooks::waitIdle(std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    DeliveryQueue* q = store_.deliveryQueue();
    while (std::chrono::steady_clock::now() < until) {
        if (buffered_ == 0 && sending_ == 0 && (!q || q->pendingDeliveries() == 0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace zarnexd
