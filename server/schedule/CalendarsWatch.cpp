// The scheduler's holiday calendars and default zone: read from the store at start and after every change,
// and on a shared store watched for the changes other servers make.
#include "server/core/Log.h"
#include "server/schedule/DueTimes.h"
#include "server/schedule/Schedule.h"
#include "server/schedule/Scheduling.h"

namespace zarnexd {
namespace {
// How often a shared store is asked whether the calendars changed: one small read.
constexpr std::chrono::seconds kCalendarsCheck{5};
} // namespace

std::shared_ptr<const schedule::Calendars> Scheduling::readCalendars(std::int64_t& stamp)
{
    stamp = store_.calendarsStamp(); // before the read: a change meanwhile is read again at the next look
    auto out = std::make_shared<schedule::Calendars>();
    if (const std::string zone = store_.setting(Store::kZoneSetting); !zone.empty()) {
        if (auto bad = schedule::Zone::find(zone, out->defaultZone))
            log::error("the store's time zone is not known here; jobs without TIME_ZONE use this server's own",
                       {{"zone", zone}, {"error", *bad}});
    }
    for (const auto& stored : store_.calendars()) {
        schedule::Calendar& c = out->byName[stored.name];
        for (const auto& text : stored.days)
            if (const auto day = schedule::Calendar::parseDay(text))
                c.add(*day);
    }
    return out;
}

void Scheduling::calendarsChanged()
{
    std::int64_t stamp = 0;
    auto fresh = readCalendars(stamp);
    {
        std::lock_guard g(calendarsMutex_);
        calendars_ = fresh;
        calendarsStamp_ = stamp;
    }
    scheduler_->setCalendars(std::move(fresh));
}

schedule::TimePoint Scheduling::now() const
{
    return time_->now();
}

std::shared_ptr<const schedule::Calendars> Scheduling::calendars()
{
    std::lock_guard g(calendarsMutex_);
    return calendars_;
}

void Scheduling::watchCalendars()
{
    std::unique_lock lock(calendarsMutex_);
    while (!calendarsCv_.wait_for(lock, kCalendarsCheck, [this] { return calendarsStopping_; })) {
        const std::int64_t known = calendarsStamp_;
        lock.unlock();
        try {
            if (store_.calendarsStamp() != known)
                calendarsChanged();
        } catch (const std::exception& e) {
            log::warning("the holiday calendars could not be read; tried again", {{"error", e.what()}});
        }
        lock.lock();
    }
}

} // namespace zarnexd
