/*
 * Checks, stores and matches grants of roles on folders. add() and remove() write to the table and
 * reset lastCheck_, which has current() read it again. of() picks a user's grants out of the copy
 * that current() keeps, and best() or Visible turns such a list into a role, or a yes or no, for a
 * folder. list() goes past the copy to the table.
 */
#include "server/auth/Grants.h"

#include "protocol/Protocol.h"
#include "server/auth/Users.h"
#include "server/core/Text.h"

namespace zarnexd {
namespace {
constexpr std::size_t kMaxPattern = 255;
constexpr std::size_t kMaxGroup = 255;

bool printable(std::string_view s)
{
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative
    // and count as control characters.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}
} // namespace

Grants::Grants(GrantTable& table) : table_(table) {}

Status Grants::checkWho(std::string_view who)
{
    if (who.starts_with('@')) {
        std::string_view group = who.substr(1);
        if (group.empty() || group.size() > kMaxGroup || !printable(group))
            return fail(protocol::kInvalidValue,
                        "invalid group " + text::quoted(who) + " (@ and a name of at most 255 characters)");
        return {};
    }
    if (!Users::validName(who))
        return fail(protocol::kInvalidValue,
                    "invalid user name " + text::quoted(who) + " (letters, digits, . _ - @; at most 64), or @GROUP");
    return {};
}

Status Grants::checkPattern(std::string_view pattern)
{
    const bool below = pattern.size() > 2 && pattern.ends_with("/*");
    std::string_view folder = below ? pattern.substr(0, pattern.size() - 2) : pattern;
    if (pattern == "*")
        return {};
    if (folder.empty() || pattern.size() > kMaxPattern || !printable(pattern) ||
        folder.find('*') != std::string_view::npos)
        return fail(protocol::kInvalidValue, "invalid folder pattern " + text::quoted(pattern) +
                                                 ": a folder (Finance), the folders below one (Finance/*) or *");
    return {};
}

bool Grants::matches(std::string_view pattern, std::string_view folder)
{
    if (pattern == "*")
        return true;
    if (pattern.size() > 2 && pattern.ends_with("/*")) {
        std::string_view parent = pattern.substr(0, pattern.size() - 1); // "Finance/"
        return folder.size() > parent.size() && folder.starts_with(parent);
    }
    return folder == pattern;
}

Role Grants::best(std::span<const GrantRecord> grants, std::string_view folder)
{
    Role role = Role::None;
    for (const GrantRecord& g : grants)
        if (rank(g.role) > rank(role) && matches(g.pattern, folder))
            role = g.role;
    return role;
}

bool Grants::Visible::operator()(std::string_view folder)
{
    auto it = seen_.find(folder);
    // An answer holds for the object's lifetime, since its grants are its own and don't change.
    // Nothing locks seen_, so only one thread at a time may use an object.
    if (it == seen_.end())
        it = seen_.emplace(std::string(folder), rank(best(grants_, folder)) > rank(Role::None)).first;
    return it->second;
}

Result<bool> Grants::add(const GrantRecord& grant)
{
    if (Status s = checkWho(grant.who); !s)
        return s.error();
    if (Status s = checkPattern(grant.pattern); !s)
        return s.error();
    if (grant.role == Role::None)
        return fail(protocol::kInvalidValue, "a grant's role is viewer or operator");
    const bool added = table_.putGrant(grant);
    lastCheck_ = 0;
    return added;
}

Status Grants::remove(const std::string& who, const std::string& pattern)
{
    if (!table_.removeGrant(who, pattern))
        return fail(protocol::kInvalidValue, "no grant to " + text::quoted(who) + " on " + text::quoted(pattern));
    lastCheck_ = 0;
    return {};
}

std::vector<GrantRecord> Grants::list()
{
    return table_.grants();
}

// Returns a shared snapshot that is replaced, never altered, so callers read it without the lock
// while another thread puts a newer one in kept_.
std::shared_ptr<const std::vector<GrantRecord>> Grants::current()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto last = lastCheck_.load();
    MutexLock lock(mutex_);
    if (!kept_ || last == 0 || now - last >= std::chrono::steady_clock::duration(kRecheck).count()) {
        kept_ = std::make_shared<const std::vector<GrantRecord>>(table_.grants());
        lastCheck_ = now;
    }
    return kept_;
}

std::vector<GrantRecord> Grants::of(std::string_view user, std::span<const std::string> groups)
{
    auto all = current();
    std::vector<GrantRecord> mine;
    for (const GrantRecord& g : *all) {
        bool forMe = g.who == user;
        // A grant to "@ops" matches the group "ops": one character longer, "@" first, the rest
        // equal. It is added once, however many groups match.
        for (const std::string& group : groups)
            forMe = forMe || (g.who.size() == group.size() + 1 && g.who.starts_with('@') &&
                              std::string_view(g.who).substr(1) == group);
        if (forMe)
            mine.push_back(g);
    }
    return mine;
}

} // namespace zarnexd
