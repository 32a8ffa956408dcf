#include "server/schedule/Zone.h"

#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace schedule {

// The system's zone files; date/tz reads the same folder (the Debian package is built with USE_OS_TZDB).
constexpr const char* kZoneFolder = "/usr/share/zoneinfo/";

namespace {

using namespace std::chrono;

// A POSIX TZ rule as at the end of a zone file: "CET-1CEST,M3.5.0,M10.5.0/3", "JST-9", "<+0330>-3:30".
struct PosixRule {
    // A day of the year: Mm.w.d (week 5: the last), Jn (1..365, never 29 February) or n (0..365).
    struct When {
        char kind = 'M';
        int month = 0, week = 0, weekday = 0, number = 0;
        long time = 7200; // seconds after local midnight of that day, on the clock then in effect
    };
    long stdOffset = 0; // seconds ahead of UTC
    std::optional<long> dstOffset;
    When start, end;

    static std::optional<PosixRule> parse(std::string_view s);
    long offsetAt(long long t) const;
};

// A zone name: letters, or anything but '>' within <...>.
bool skipName(std::string_view& s)
{
    std::size_t n = 0;
    if (!s.empty() && s[0] == '<') {
        n = s.find('>');
        if (n == std::string_view::npos || n < 2)
            return false;
        ++n;
    } else {
        while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n])))
            ++n;
        if (n < 3)
            return false;
    }
    s.remove_prefix(n);
    return true;
}

// [+-]hh[:mm[:ss]], hours up to 167.
std::optional<long> readClock(std::string_view& s)
{
    long sign = 1;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        sign = s[0] == '-' ? -1 : 1;
        s.remove_prefix(1);
    }
    long total = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (s.empty() || s[0] != ':')
                break;
            s.remove_prefix(1);
        }
        long v = 0;
        std::size_t n = 0;
        while (n < s.size() && n < 3 && std::isdigit(static_cast<unsigned char>(s[n])))
            v = v * 10 + (s[n++] - '0');
        if (n == 0 || (part == 0 && v > 167) || (part > 0 && v > 59))
            return std::nullopt;
        s.remove_prefix(n);
        total += v * (part == 0 ? 3600 : part == 1 ? 60 : 1);
    }
    return sign * total;
}

std::optional<int> readNumber(std::string_view& s)
{
    int v = 0;
    std::size_t n = 0;
    while (n < s.size() && n < 3 && std::isdigit(static_cast<unsigned char>(s[n])))
        v = v * 10 + (s[n++] - '0');
    if (n == 0)
        return std::nullopt;
    s.remove_prefix(n);
    return v;
}

std::optional<PosixRule::When> readWhen(std::string_view& s)
{
    PosixRule::When w;
    if (s.empty())
        return std::nullopt;
    if (s[0] == 'M') {
        s.remove_prefix(1);
        const auto m = readNumber(s);
        if (!m || s.empty() || s[0] != '.')
            return std::nullopt;
        s.remove_prefix(1);
        const auto week = readNumber(s);
        if (!week || s.empty() || s[0] != '.')
            return std::nullopt;
        s.remove_prefix(1);
        const auto d = readNumber(s);
        if (!d || *m < 1 || *m > 12 || *week < 1 || *week > 5 || *d > 6)
            return std::nullopt;
        w.month = *m;
        w.week = *week;
        w.weekday = *d;
    } else {
        w.kind = s[0] == 'J' ? 'J' : 'n';
        if (w.kind == 'J')
            s.remove_prefix(1);
        const auto n = readNumber(s);
        if (!n || *n > 365 || (w.kind == 'J' && *n < 1))
            return std::nullopt;
        w.number = *n;
    }
    if (!s.empty() && s[0] == '/') {
        s.remove_prefix(1);
        const auto t = readClock(s);
        if (!t)
            return std::nullopt;
        w.time = *t;
    }
    return w;
}

std::optional<PosixRule> PosixRule::parse(std::string_view s)
{
    PosixRule r;
    if (!skipName(s))
        return std::nullopt;
    const auto std = readClock(s);
    if (!std)
        return std::nullopt;
    r.stdOffset = -*std; // POSIX counts west of Greenwich
    if (s.empty())
        return r;
    if (!skipName(s))
        return std::nullopt;
    r.dstOffset = r.stdOffset + 3600;
    if (!s.empty() && s[0] != ',') {
        const auto dst = readClock(s);
        if (!dst)
            return std::nullopt;
        r.dstOffset = -*dst;
    }
    if (s.empty()) // no rule given: the customary one, as the C library takes
        s = ",M3.2.0,M11.1.0";
    if (s[0] != ',')
        return std::nullopt;
    s.remove_prefix(1);
    const auto start = readWhen(s);
    if (!start || s.empty() || s[0] != ',')
        return std::nullopt;
    s.remove_prefix(1);
    const auto end = readWhen(s);
    if (!end || !s.empty())
        return std::nullopt;
    r.start = *start;
    r.end = *end;
    return r;
}

// The local midnight (seconds since 1970 on the wall clock) of a rule's day in year y.
long long dayOfRule(const PosixRule::When& w, int y)
{
    const year yy{y};
    sys_days d;
    if (w.kind == 'M') {
        const sys_days first{yy / month{static_cast<unsigned>(w.month)} / 1};
        const unsigned firstWeekday = weekday{first}.c_encoding();
        d = first + days{(w.weekday - static_cast<int>(firstWeekday) + 7) % 7 + 7 * (w.week - 1)};
        const sys_days last{yy / month{static_cast<unsigned>(w.month)} / std::chrono::last};
        while (d > last)
            d -= days{7};
    } else if (w.kind == 'J') {
        d = sys_days{yy / 1 / 1} + days{w.number - 1 + (yy.is_leap() && w.number >= 60 ? 1 : 0)};
    } else {
        d = sys_days{yy / 1 / 1} + days{w.number};
    }
    return static_cast<long long>(d.time_since_epoch().count()) * 86400;
}

long PosixRule::offsetAt(long long t) const
{
    if (!dstOffset)
        return stdOffset;
    const int y = static_cast<int>(year_month_day{floor<days>(sys_seconds{seconds{t + stdOffset}})}.year());
    const long long on = dayOfRule(start, y) + start.time - stdOffset; // the change comes on standard time
    const long long off = dayOfRule(end, y) + end.time - *dstOffset;   // and goes on summer time
    const bool summer = on < off ? (t >= on && t < off) : !(t >= off && t < on);
    return summer ? *dstOffset : stdOffset;
}

} // namespace

// A zone file's tables end with its last transition, in 2037 at the latest; after it the POSIX rule at
// the file's end (its footer) gives the offsets. date/tz over the system's files reads only the tables and
// would keep the last offset for ever (Berlin in standard time every summer from 2038), so the footer is
// read here and takes over from the last transition on.
struct Zone::Data {
    std::string name;
    const date::time_zone* tz = nullptr;
    std::optional<PosixRule> rule; // the footer; none in a file without one
    long long ruleFrom = 0;        // the start of the tables' last, open-ended span
};

namespace {

// An IANA name: letters, digits and - _ + in parts joined by '/', none of them "." or "..", so a name
// never reads a file outside the zone folder.
bool wellFormed(std::string_view name)
{
    if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/')
        return false;
    std::size_t partStart = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            const std::string_view part = name.substr(partStart, i - partStart);
            if (part.empty() || part == "." || part == "..")
                return false;
            partStart = i + 1;
            continue;
        }
        const char c = name[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '+' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// The POSIX rule at the end of a version 2+ zone file ("CET-1CEST,M3.5.0,M10.5.0/3"), or empty.
std::string footerOf(const std::string& name)
{
    std::ifstream in(kZoneFolder + name, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    if (text.size() < 6 || text.compare(0, 4, "TZif") != 0 || text[4] < '2' || text.back() != '\n')
        return {};
    const auto start = text.rfind('\n', text.size() - 2);
    if (start == std::string::npos)
        return {};
    return text.substr(start + 1, text.size() - start - 2);
}

std::unique_ptr<Zone::Data> load(const std::string& name)
{
    auto data = std::make_unique<Zone::Data>();
    data->name = name;
    data->tz = date::locate_zone(name);            // throws for a name the database does not hold
    data->rule = PosixRule::parse(footerOf(name)); // none, or one this reader does not know: the tables alone
    const auto last = data->tz->get_info(date::sys_days{date::year{2200} / 1 / 1});
    data->ruleFrom = last.begin.time_since_epoch().count();
    return data;
}

// Named zones, loaded once each and kept for the life of the process, so a Zone may hold a plain pointer.
std::mutex zonesMutex;
std::map<std::string, std::unique_ptr<Zone::Data>, std::less<>> zones;

long localOffset(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

// Floor division, for instants before 1970 too.
long long floorDiv(long long a, long long b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

} // namespace

std::optional<std::string> Zone::find(std::string_view name, Zone& out)
{
    const auto notAZone = [&](const char* why) { return "\"" + std::string(name) + "\" is not a time zone " + why; };
    if (!wellFormed(name))
        return notAZone("(an IANA name such as Europe/Berlin, America/New_York or UTC)");
    std::lock_guard lock(zonesMutex);
    if (const auto it = zones.find(name); it != zones.end()) {
        out = Zone(it->second.get());
        return std::nullopt;
    }
    try {
        auto data = load(std::string(name));
        out = Zone(data.get());
        zones.emplace(std::string(name), std::move(data));
        return std::nullopt;
    } catch (const std::exception&) {
        return notAZone("of this system's tz database (an IANA name such as Europe/Berlin, America/New_York or "
                        "UTC)");
    }
}

std::string Zone::name() const
{
    return data_ ? data_->name : "local";
}

long Zone::offsetAt(std::time_t t) const
{
    if (!data_)
        return localOffset(t);
    if (data_->rule && t >= data_->ruleFrom)
        return data_->rule->offsetAt(t);
    return static_cast<long>(data_->tz->get_info(date::sys_seconds{seconds(t)}).offset.count());
}

std::time_t Zone::resolve(long long wall) const
{
    const long before = offsetAt(static_cast<std::time_t>(wall - 26 * 3600));
    const long after = offsetAt(static_cast<std::time_t>(wall + 26 * 3600));
    std::optional<std::time_t> best;
    for (const long off : {before, after}) {
        const auto t = static_cast<std::time_t>(wall - off);
        if (t + offsetAt(t) == wall && (!best || t < *best))
            best = t;
    }
    if (best)
        return *best;
    // In a gap: the change lies between the two candidates; find its first second.
    auto lo = static_cast<std::time_t>(wall - std::max(before, after)); // still the old offset
    auto hi = static_cast<std::time_t>(wall - std::min(before, after)); // already the new offset
    if (lo > hi)
        std::swap(lo, hi);
    const long oldOffset = offsetAt(lo);
    while (hi - lo > 1) {
        const std::time_t mid = lo + (hi - lo) / 2;
        if (offsetAt(mid) == oldOffset)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

std::optional<sys_days> Zone::dayOf(std::time_t t) const
{
    if (data_)
        return sys_days{days{floorDiv(static_cast<long long>(t) + offsetAt(t), 86400)}};
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return std::nullopt;
    const year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                             day{static_cast<unsigned>(tm.tm_mday)}};
    if (!ymd.ok())
        return std::nullopt;
    return sys_days{ymd};
}

std::string Zone::format(system_clock::time_point t, bool withOffset) const
{
    const std::time_t tt = floor<seconds>(t).time_since_epoch().count();
    const long off = offsetAt(tt);
    const long long wall = static_cast<long long>(tt) + off;
    const long long day = floorDiv(wall, 86400);
    const long long minute = (wall - day * 86400) / 60;
    const year_month_day ymd{sys_days{days{day}}};
    if (!ymd.ok())
        return {};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), minute / 60, minute % 60);
    std::string s = buf;
    if (withOffset) {
        const long a = off < 0 ? -off : off;
        std::snprintf(buf, sizeof buf, " %c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
        s += buf;
    }
    return s;
}

} // namespace schedule
