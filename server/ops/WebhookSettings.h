#pragma once
// How the server posts its events to web hooks: the secret it signs them with, the server-wide hooks and
// which events they hear, how long a delivery is tried, and the address its links point at.
#include <chrono>
#include <string>
#include <vector>

namespace zarnexd {

struct WebhookSettings {
    std::string secret; // HMAC-SHA256 key of X-Zarnex-Signature; empty: deliveries go unsigned
    std::string urls;   // the server-wide hooks: URLs (each may begin "slack:"), blank or comma separated
    std::string events = "failed,timed_out,cancelled,interrupted,late,overran,missed"; // heard by the server-wide hooks
    std::chrono::seconds retryFor{6 * 3600}; // a delivery not sent within this of its event is given up
    std::string publicUrl;                   // the server as the hooks' readers reach it (the links); empty: none
    // Waits between attempts: `backoff` after the first, doubling, at most `backoffMax`.
    std::chrono::milliseconds backoff{1000}, backoffMax{10 * 60 * 1000};
    int senders = 4; // deliveries sent at once
};

} // namespace zarnexd
