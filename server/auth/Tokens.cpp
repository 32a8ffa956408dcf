/*
 * Makes, checks and revokes API tokens against the store, which is searched by the hash of the
 * secret. Creating and using a token pass through the same hash function, so its output must stay
 * stable or stored tokens would no longer be found. The mutex guards just the map of last-use
 * writes; store calls are made outside it.
 */
#include "server/auth/Tokens.h"

#include <sodium.h>

namespace zarnexd {

// No key or salt goes in, so the same secret gives the same 64 hex digits each time and can be
// looked up; the 65th byte is the terminator.
std::string Tokens::hash(std::string_view secret)
{
    unsigned char h[32];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nullptr, 0);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, h, sizeof h);
    return hex;
}

Status Tokens::checkName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxName)
        return fail(protocol::kInvalidValue, "a token name has 1 to " + std::to_string(kMaxName) + " characters");
    for (char c : name) {
        bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '@';
        if (!fine)
            return fail(protocol::kInvalidValue, "a token name holds only letters, digits and - _ . @");
    }
    return {};
}

Result<std::string> Tokens::create(const std::string& name, Role role, std::int64_t expiresMs,
                                   const std::string& createdBy, std::int64_t nowMs)
{
    if (Status s = checkName(name); !s)
        return s.error();
    // Zero means no expiry. An expiry equal to nowMs is refused, as use would already count it as
    // expired.
    if (expiresMs != 0 && expiresMs <= nowMs)
        return fail(protocol::kInvalidValue, "the expiry must lie in the future");
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    std::string secret = std::string(kPrefix) + hex;
    TokenRecord t;
    t.name = name;
    t.hash = hash(secret);
    t.role = role;
    t.createdBy = createdBy;
    t.createdMs = nowMs;
    t.expiresMs = expiresMs;
    if (Status s = store_.addToken(t); !s)
        return s.error();
    return secret;
}

Status Tokens::revoke(const std::string& name)
{
    if (!store_.removeToken(name))
        return fail(protocol::kInvalidValue, "there is no token named \"" + name.substr(0, kMaxName) + "\"");
    // Forgetting the name lets a later token of the same name have its first use written without
    // waiting out the old one's interval.
    std::lock_guard g(mutex_);
    touched_.erase(name);
    return {};
}

std::vector<std::string> Tokens::revokeMadeBy(const std::string& user)
{
    std::vector<std::string> gone;
    for (const TokenRecord& t : store_.tokens())
        if (t.createdBy == user && revoke(t.name))
            gone.push_back(t.name);
    return gone;
}

std::optional<TokenRecord> Tokens::use(const std::string& secret, std::int64_t nowMs)
{
    // A string without the prefix is turned away before any hashing or store read.
    if (!looksLikeToken(secret))
        return std::nullopt;
    auto t = store_.tokenByHash(hash(secret));
    if (!t || (t->expiresMs != 0 && t->expiresMs <= nowMs))
        return std::nullopt;
    bool touch = false;
    {
        std::lock_guard g(mutex_);
        auto& last = touched_[t->name];
        // A name new to the map starts at 0, so its first use is written. After a write at 100,000
        // ms, a use at 159,999 is not written and one at 160,000 is. A clock set back also causes
        // a write, else none would follow until it caught up.
        if (nowMs - last >= kTouchEveryMs || nowMs < last) {
            last = nowMs;
            touch = true;
        }
    }
    if (touch) {
        store_.touchToken(t->name, nowMs);
        // The record was read before the touch, so the caller's copy is brought up to date by
        // hand.
        t->lastUsedMs = nowMs;
    }
    return t;
}

} // namespace zarnexd
