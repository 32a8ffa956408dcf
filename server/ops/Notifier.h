#pragma once
// Mail about job runs, as each job's message properties ask for it:
//   MSG_EMAIL = Y      mail is wanted at all (the other flags choose when);
//   MSG_START = Y      when a run starts;
//   MSG_FINISH = Y     when a run ends, however it ended;
//   MSG_ERROR = Y      when a run fails (failed, timed out, interrupted), unless IGNORE_ERRORS = Y, and when
//                      a deadline passes (a late start, a run past MAX_DURATION, no success within SUCCESS_WITHIN);
//   MSG_RECIPIENT      the addresses, separated by commas or semicolons.
// An event sends one mail at most, even when both MSG_FINISH and MSG_ERROR ask for it.
//
// Mail goes out through one SMTP relay (libcurl) on a thread of its own, from a bounded queue: the run
// never waits for it, and a mail that cannot be sent (a bad recipient, a full queue, a relay that
// refuses) is logged on standard error and counted, never reported to the run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/Result.h"
#include "server/core/WorkQueue.h"
#include "server/run/RunObserver.h"
#include "server/store/Store.h"

namespace zarnexd {

struct SmtpSettings {
    std::string host; // the relay; empty: no mail is sent
    int port = 25;
    bool starttls = false;      // insist on STARTTLS before the login and the message
    std::string caFile;         // PEM file of the CAs the relay's certificate is checked against; empty: the system's
    std::string user, password; // the relay's login; empty user: none
    std::string from = "zarnexd@localhost"; // the sender of every mail
};

// The addresses in a MSG_RECIPIENT value: plain addresses (local@domain, ASCII) separated by commas or
// semicolons, blanks around them ignored. Anything else (a display name, a line break, an empty list)
// is refused, so a value can never add a header or a recipient of its own.
Result<std::vector<std::string>> parseRecipients(const std::string& value);

class Notifier : public RunObserver {
public:
    static constexpr std::size_t kQueueLimit = 100;
    // The first bytes of a run's output a mail shows.
    static constexpr std::size_t kOutputShown = 4096;

    explicit Notifier(SmtpSettings settings, std::size_t queueLimit = kQueueLimit);
    // Gives the queue a few seconds to drain, then ends the mail in flight and drops the rest (logged).
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // False when there is no relay (or its settings are unusable): the calls below then do nothing.
    bool enabled() const { return enabled_; }

    void runStarted(const Properties& job, JobId jobId, std::int64_t runId, std::int64_t startedMs) override;
    void runEnded(const Properties& job, const RunRecord& run) override;
    // A deadline's event (late, overran, missed): mailed as a failure is, with MSG_EMAIL and MSG_ERROR.
    // `what` says what happened, in one line.
    void jobEvent(const Properties& job, JobId jobId, const std::string& event, const std::string& what);

    std::uint64_t sentCount() const { return sent_; }
    // Mails not sent: refused recipients, a full queue, a failed delivery, dropped at the end.
    std::uint64_t failedCount() const { return failed_; }
    // Waits until every queued mail has been handled; false when `timeout` passed first.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    struct Mail {
        std::string what; // "job 4 run 7", for the log
        std::vector<std::string> recipients;
        std::string message; // headers and body, CRLF line ends
    };

    void enqueue(const Properties& job, const std::string& what, const std::string& subject, const std::string& body);
    void send(const Mail& mail);
    Status deliver(const Mail& mail);
    void failed(const std::string& what, const std::string& why);

    const SmtpSettings settings_;
    const std::size_t queueLimit_;
    bool enabled_ = false;
    std::atomic<std::uint64_t> sent_{0}, failed_{0};
    std::atomic<bool> abort_{false};

    std::atomic<bool> closing_{false};
    WorkQueue queue_; // one thread: the mails go out one after another
};

} // namespace zarnexd
