#pragma once
// API tokens: named, long-lived and revocable, each bound to a role, with an optional expiry. A token is
// "zxt_" and 32 random bytes in hex; the store keeps only its BLAKE2b hash, so the secret is shown once, at
// creation, and a stolen store holds no usable token. Every use looks the hash up in the store, so a revoked
// token is refused at once, by this server and any other on the same store.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/auth/Users.h"
#include "server/core/Result.h"
#include "server/store/Store.h"

namespace zarnexd {

class Tokens {
public:
    static constexpr std::string_view kPrefix = "zxt_";
    static constexpr std::size_t kMaxName = 64;
    // The last use is written at most this often per token, so a busy script does not write on every call.
    static constexpr std::int64_t kTouchEveryMs = 60 * 1000;

    explicit Tokens(Store& store) : store_(store) {}

    // A new token's secret. Fails with kInvalidValue on a bad or taken name, or an expiry not after `nowMs`.
    Result<std::string> create(const std::string& name, Role role, std::int64_t expiresMs, const std::string& createdBy,
                               std::int64_t nowMs);
    std::vector<TokenRecord> list() { return store_.tokens(); }
    // Fails with kInvalidValue when there is no such token.
    Status revoke(const std::string& name);
    // Revokes every token `user` made; answers their names.
    std::vector<std::string> revokeMadeBy(const std::string& user);
    // The token the secret belongs to, when it exists and has not expired by `nowMs`.
    std::optional<TokenRecord> use(const std::string& secret, std::int64_t nowMs);

    static bool looksLikeToken(std::string_view secret) { return secret.substr(0, kPrefix.size()) == kPrefix; }
    static Status checkName(std::string_view name);
    // The BLAKE2b hash of a secret in hex, the one form the store keeps of any secret it looks up (API
    // tokens, sessions in a shared table, web hook triggers).
    static std::string hash(std::string_view secret);

private:

    Store& store_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> touched_; // name -> last use written
};

} // namespace zarnexd
