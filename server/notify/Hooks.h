#pragma once
// Outbound web hooks: each event of a run (started, succeeded, failed, timed out, cancelled, interrupted)
// and each deadline event (late, overran, missed) becomes one delivery per hook that hears it, posted as
// JSON (or, for a hook written `slack:URL`, as a chat incoming hook's {"text": ...}).
//
// The hooks of a job are its MSG_WEBHOOK URLs, which hear every event of that job; the server-wide hooks
// hear the events of every job that `WebhookSettings::events` names.
//
// A run never waits for a hook: its observer calls only put the deliveries in a memory buffer, which a
// thread of its own writes to the store's delivery queue (DeliveryQueue). Sender threads take what is due
// from there, post it with libcurl (TLS verified), and mark it sent, to be tried again after a back-off
// that doubles each time, or failed once the answer says it never will be taken or its time is up.
// What the store holds survives a crash, and servers sharing a store take each delivery once.
//
// Each post carries X-Zarnex-Event, X-Zarnex-Delivery (the delivery's id, the same for every attempt),
// X-Zarnex-Timestamp (seconds since the epoch at the attempt) and, with a secret, X-Zarnex-Signature:
// sha256=HEX, the HMAC-SHA256 of "TIMESTAMP.BODY" under the secret.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/core/WorkQueue.h"
#include "server/core/HookUrls.h"
#include "server/core/ThreadSafety.h"
#include "server/ops/Metrics.h"
#include "server/ops/WebhookSettings.h"
#include "server/run/RunObserver.h"
#include "server/store/Store.h"

namespace zarnexd {

// Every event a hook may hear, in the order they are documented.
const std::vector<std::string>& hookEvents();
// The event of a run that ended as `status`: "succeeded", "failed", "timed_out", ...
std::string hookEvent(RunStatus status);

// "sha256=HEX": the HMAC-SHA256 of "TIMESTAMP.BODY" under `secret`.
std::string hookSignature(const std::string& secret, const std::string& timestamp, const std::string& body);

class Hooks : public RunObserver {
public:
    // Deliveries waiting to be written to the store; more are dropped (counted and logged).
    static constexpr std::size_t kBufferLimit = 100'000;
    // The last bytes of a run's output an event carries.
    static constexpr std::size_t kOutputTail = 2048;

    // `registry` (may be null) gets the deliveries' counters and the queue's gauge.
    Hooks(Store& store, WebhookSettings settings, metrics::Registry* registry);
    // Writes what is buffered, ends the attempts under way (tried again at the next start) and stops.
    ~Hooks();
    Hooks(const Hooks&) = delete;
    Hooks& operator=(const Hooks&) = delete;

    // Starts the writer and the senders; false when the store keeps no delivery queue.
    bool start();
    void stop();

    void runRecorded(const Properties& job, const RunRecord& run) override;
    void runEnded(const Properties& job, const RunRecord& run) override;
    // An event of a job that is not a run's start or end (a deadline's): `what` says what happened, for
    // the chat form; `extra` holds JSON members of the event's body ("due": ..., "run": {...}), may be "".
    void jobEvent(const Properties& job, JobId jobId, const std::string& event, const std::string& what,
                  const std::string& extra);

    // Waits until nothing is buffered and no delivery is due or being sent; false when `timeout` came first.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    void queue(const Properties& job, JobId jobId, std::int64_t runId, const std::string& event,
               const std::string& json, const std::string& chat);
    void writeLoop();
    void sendLoop();
    DeliveryOutcome attempt(const Delivery& d);
    void countResult(const char* result);

    Store& store_;
    const WebhookSettings settings_;
    std::vector<HookTarget> serverHooks_;
    std::set<std::string> serverEvents_;
    metrics::Registry* registry_;

    Mutex mutex_;
    std::condition_variable wake_; // the writer: something to write, or stop
    std::condition_variable due_;  // the senders: something written, or stop
    std::vector<Delivery> buffer_ GUARDED_BY(mutex_);
    std::atomic<std::size_t> buffered_{0};
    std::atomic<int> sending_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> written_{false}; // the writer wrote since the senders last looked
    std::atomic<bool> started_{false};
    std::thread writer_;
    std::unique_ptr<WorkQueue> senders_; // the senders' loops, one a thread
};

} // namespace zarnexd
