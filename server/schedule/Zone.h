#pragma once
// The time zone a job's wall times are read in: the process's own zone (its TZ, through the C library), or a
// zone of the system's tz database by its IANA name (Europe/Berlin), read with the date/tz library.
// A Zone is a small value: copies share the zone's data, which lives as long as the process.

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace schedule {

class Zone {
public:
    // The process's zone, as localtime_r reads it (TZ, else /etc/localtime).
    static Zone local() { return Zone(); }
    // The zone of an IANA name; on failure a text naming it ("\"Mars/Base\" is not a time zone ...").
    static std::optional<std::string> find(std::string_view name, Zone& out);

    bool isLocal() const { return data_ == nullptr; }
    // The IANA name; "local" for the process's zone.
    std::string name() const;

    // Seconds the zone is ahead of UTC at instant t.
    long offsetAt(std::time_t t) const;
    // The instant of a wall time given as seconds since 1970-01-01 00:00 on the zone's clock. A wall time the
    // clocks pass twice (going back) gives its first pass; one they skip (going forward) gives the moment
    // of the change, the first instant after it. Wall times map to instants in order: it never goes back.
    std::time_t resolve(long long wall) const;
    // The zone's calendar day of instant t; nullopt where it cannot say.
    std::optional<std::chrono::sys_days> dayOf(std::time_t t) const;
    // "YYYY-MM-DD HH:MM" on the zone's clock, with " +HH:MM" (its offset then) when asked for; empty when
    // the instant cannot be shown.
    std::string format(std::chrono::system_clock::time_point t, bool withOffset = false) const;

    friend bool operator==(const Zone& a, const Zone& b) { return a.data_ == b.data_; }

    struct Data; // a named zone's tables, shared by every Zone of that name

private:
    Zone() = default;
    explicit Zone(const Data* data) : data_(data) {}
    const Data* data_ = nullptr; // nullptr: the process's zone
};

} // namespace schedule
