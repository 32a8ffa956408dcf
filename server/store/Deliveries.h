#pragma once
// The queue of outbound web hook deliveries, kept in the store so that what is queued outlives a crash or
// a restart, and is sent by one server only when several share the store.
//
// A delivery is `pending` until it is sent (`sent`) or given up (`failed`). A server takes pending ones
// whose time has come for a while (the lease): no other server takes them meanwhile, and once the lease
// ends without an answer (the server died mid-send) they are due again.
#include <cstdint>
#include <string>
#include <vector>

namespace zarnexd {

struct Delivery {
    std::int64_t id = 0;
    std::string url;
    std::string form;  // "json" or "slack": how `body` is written
    std::string event; // "failed", "late", ...
    std::int64_t jobId = 0;
    std::int64_t runId = 0; // 0: the event is of no run (late, missed)
    std::string body;
    std::string state = "pending"; // pending, sent, failed
    int attempts = 0;
    std::int64_t createdMs = 0;
    std::int64_t nextMs = 0; // pending: when it is due (or its lease ends)
    std::int64_t doneMs = 0; // sent or failed: when
    int httpStatus = 0;      // the last answer's status; 0: none came
    std::string lastError;   // why the last attempt failed
};

// How one attempt at a delivery ended.
struct DeliveryOutcome {
    enum class Kind { Sent, Retry, Failed };
    std::int64_t id = 0;
    Kind kind = Kind::Sent;
    std::int64_t atMs = 0; // Sent, Failed: when it was done; Retry: when it is due again
    int httpStatus = 0;
    std::string error;
};

class DeliveryQueue {
public:
    virtual ~DeliveryQueue() = default;
    // Queues every delivery in one write, each pending and due at its nextMs.
    virtual void addDeliveries(const std::vector<Delivery>& deliveries) = 0;
    // Takes at most `limit` pending deliveries due at `nowMs`, oldest due first, for this server until
    // `leaseUntilMs`; each taken counts as one more attempt.
    virtual std::vector<Delivery> takeDeliveries(std::int64_t nowMs, std::int64_t leaseUntilMs, int limit) = 0;
    // The attempts' ends, in one write: sent (state sent), to be tried again, or given up (state failed).
    virtual void recordOutcomes(const std::vector<DeliveryOutcome>& outcomes) = 0;
    // The newest deliveries first, below the id `before` (0: from the newest), of one state or ("") any.
    virtual std::vector<Delivery> deliveries(const std::string& state, int limit, std::int64_t before) = 0;
    // Pending deliveries, for the metrics.
    virtual std::int64_t pendingDeliveries() = 0;
    // Sent and failed deliveries done before `beforeMs` are dropped; answers how many.
    virtual int pruneDeliveries(std::int64_t beforeMs) = 0;
};

// Inbound web hook triggers: secrets that each start one job, kept only as their hashes.
class HookTriggers {
public:
    virtual ~HookTriggers() = default;
    // False when there is no such job.
    virtual bool addTrigger(const std::string& hash, std::int64_t jobId, const std::string& createdBy,
                            std::int64_t createdMs) = 0;
    // The job the secret of `hash` starts (its last use moved to `usedMs`); 0: none.
    virtual std::int64_t triggerJob(const std::string& hash, std::int64_t usedMs) = 0;
    // Ends every trigger of the job; answers how many.
    virtual int removeTriggers(std::int64_t jobId) = 0;
};

} // namespace zarnexd
