#include "server/core/Log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace zarnexd::log {
namespace {
spdlog::level::level_enum toSpd(Level l)
{
    switch (l) {
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Info:
        return spdlog::level::info;
    case Level::Warning:
        return spdlog::level::warn;
    case Level::Error:
        return spdlog::level::err;
    }
    return spdlog::level::info;
}

std::string_view nameOf(Level l)
{
    switch (l) {
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Warning:
        return "warning";
    case Level::Error:
        return "error";
    }
    return "info";
}

// syslog priorities, which the journal reads from a "<N>" at the start of a line.
char priorityOf(Level l)
{
    switch (l) {
    case Level::Debug:
        return '7';
    case Level::Info:
        return '6';
    case Level::Warning:
        return '4';
    case Level::Error:
        return '3';
    }
    return '6';
}

// systemd sets JOURNAL_STREAM to the device and inode of the stream it connected to standard error.
bool stderrIsJournal()
{
    const char* js = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!js || ::fstat(2, &st) != 0)
        return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(js, "%llu:%llu", &dev, &ino) != 2)
        return false;
    return dev == static_cast<unsigned long long>(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino);
}

bool needsQuotes(std::string_view v)
{
    if (v.empty())
        return true;
    for (unsigned char c : v)
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f)
            return true;
    return false;
}

void appendText(std::string& out, std::string_view v)
{
    if (!needsQuotes(v)) {
        out += v;
        return;
    }
    out += '"';
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < ' ' || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string utcNow()
{
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// Standard error, gathered: lines collect in memory and go out in one write when 64 KiB have gathered, when
// a warning or an error comes (with every line before it), or at the latest a second after they came. So a
// busy server pays a copy per request line, not a system call: the 64 KiB are written by the sink's own
// thread, and only a writer that finds a whole MiB waiting (standard error is not keeping up) writes it itself.
// Writes go out in the order their lines came: mutex_ (the lines) is taken before writeMutex_ (the writing),
// and a batch taken from the buffer is written before anything after it.
class GatheredStderr final : public spdlog::sinks::base_sink<std::mutex> {
public:
    GatheredStderr() : flusher_([this] { flushInTime(); }) {}
    ~GatheredStderr() override
    {
        {
            std::lock_guard g(stopMutex_);
            stopping_ = true;
        }
        stopCv_.notify_one();
        flusher_.join();
        std::lock_guard g(mutex_);
        flush_();
    }

protected:
    static constexpr std::size_t kBatch = 64u << 10;
    static constexpr std::size_t kHeld = 1u << 20;

public:
    // A whole line, without its line break, straight into the buffer: the lock covers the copy alone.
    void add(std::string_view line, bool urgent)
    {
        std::lock_guard g(mutex_);
        buffer_.append(line.data(), line.size());
        buffer_ += '\n';
        added(urgent);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        buffer_.append(formatted.data(), formatted.size());
        added(msg.level >= spdlog::level::warn);
    }
    // Called with mutex_ held, after a line was added.
    void added(bool urgent)
    {
        if (urgent || buffer_.size() >= kHeld)
            return flush_();
        if (buffer_.size() >= kBatch && !batchAsked_) {
            batchAsked_ = true;
            {
                std::lock_guard g(stopMutex_);
                batchDue_ = true;
            }
            stopCv_.notify_one();
        }
    }
    // Called with mutex_ held.
    void flush_() override
    {
        std::lock_guard w(writeMutex_);
        writeAll(buffer_);
        buffer_.clear();
        batchAsked_ = false;
    }

private:
    static void writeAll(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(2, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // nowhere to write: drop rather than hold the server
            done += static_cast<std::size_t>(n);
        }
    }

    // Takes what has gathered and writes it outside mutex_, so writers go on adding lines meanwhile.
    void writeGathered()
    {
        std::unique_lock lines(mutex_);
        batch_.clear();
        batch_.swap(buffer_);
        batchAsked_ = false;
        std::lock_guard w(writeMutex_);
        lines.unlock();
        writeAll(batch_);
    }

    void flushInTime()
    {
        // Signals are for the thread that waits for them, never for this one.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock g(stopMutex_);
        while (!stopping_) {
            stopCv_.wait_for(g, std::chrono::seconds(1), [this] { return stopping_ || batchDue_; });
            batchDue_ = false;
            g.unlock();
            writeGathered();
            g.lock();
        }
    }

    std::string buffer_;      // under mutex_
    bool batchAsked_ = false; // under mutex_: the thread has been asked for the batch gathered
    std::mutex writeMutex_;   // held while writing; taken after mutex_
    std::string batch_;       // the flusher's, under writeMutex_
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    bool batchDue_ = false; // under stopMutex_
    std::thread flusher_;   // last: it starts once the rest is made
};

// One configuration: made whole, then published; write() reads it without a lock. Those replaced stay
// (a few, from configure()), so a writer that still holds one is never left with a dangling one.
struct Setup {
    Format format = Format::Text;
    bool journal = false;
    std::shared_ptr<spdlog::logger> logger;
    GatheredStderr* gathered = nullptr; // the logger's sink, when it is standard error gathered
};

struct State {
    std::mutex mutex; // configure() against configure()
    std::vector<std::unique_ptr<Setup>> setups;
    std::atomic<const Setup*> current{nullptr};
};

std::unique_ptr<Setup> makeSetup(Format format, Level level, std::ostream* out)
{
    auto setup = std::make_unique<Setup>();
    setup->format = format;
    setup->journal = !out && stderrIsJournal();
    std::shared_ptr<spdlog::logger>& logger = setup->logger;
    if (out)
        logger =
            std::make_shared<spdlog::logger>("zarnexd", std::make_shared<spdlog::sinks::ostream_sink_mt>(*out, true));
    else {
        auto sink = std::make_shared<GatheredStderr>();
        setup->gathered = sink.get();
        logger = std::make_shared<spdlog::logger>("zarnexd", std::move(sink));
    }
    // The line is whole when it reaches the sink (body() stamps it), so the sink's lock covers a copy only.
    logger->set_pattern("%v");
    logger->set_level(toSpd(level));
    if (out)
        logger->flush_on(spdlog::level::trace);
    return setup;
}

void publish(State& s, std::unique_ptr<Setup> setup)
{
    s.current.store(setup.get(), std::memory_order_release);
    s.setups.push_back(std::move(setup));
}

State& state()
{
    static State s;
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard g(s.mutex);
        publish(s, makeSetup(Format::Text, Level::Info, nullptr));
    });
    return s;
}

// "2026-12-22 09:00:00.123 ", local time; the part up to the seconds is made once a second per thread.
void appendLocalStamp(std::string& out)
{
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[32];
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    auto second = static_cast<std::time_t>(ms / 1000);
    if (second != cachedSecond) {
        std::tm tm{};
        ::localtime_r(&second, &tm);
        std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm);
        cachedSecond = second;
    }
    const int milli = static_cast<int>(ms % 1000);
    const char digits[] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                           static_cast<char>('0' + milli % 10), ' '};
    out += cached;
    out.append(digits, sizeof digits);
}

// The text of a field's value, whichever way it is held; nullptr for a number.
const std::string_view* textOf(const Field& f, std::string_view& scratch)
{
    if (auto* v = std::get_if<std::string_view>(&f.value))
        return v;
    if (auto* s = std::get_if<std::string>(&f.value)) {
        scratch = *s;
        return &scratch;
    }
    return nullptr;
}

// The line into `line` (emptied first).
void body(std::string& line, Format format, bool journal, Level level, std::string_view message, Fields fields,
          bool stamp)
{
    line.clear();
    if (format == Format::Json) {
        nlohmann::ordered_json j;
        if (stamp)
            j["time"] = utcNow();
        j["level"] = nameOf(level);
        j["msg"] = message;
        for (const Field& f : fields) {
            std::string k(f.key);
            std::visit([&](const auto& v) { j[k] = v; }, f.value);
        }
        line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    if (journal) {
        line += '<';
        line += priorityOf(level);
        line += '>';
    } else if (stamp) {
        appendLocalStamp(line);
        line += nameOf(level);
        line += ' ';
    }
    line += message;
    for (const Field& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        std::string_view scratch;
        if (auto* s = textOf(f, scratch)) {
            appendText(line, *s);
        } else if (auto* i = std::get_if<std::int64_t>(&f.value)) {
            line += std::to_string(*i);
        } else {
            char buf[64];
            auto end = std::to_chars(buf, buf + sizeof buf, std::get<double>(f.value), std::chars_format::fixed, 3);
            line.append(buf, end.ec == std::errc{} ? end.ptr : buf);
        }
    }
}
} // namespace

Result<Level> levelFrom(std::string_view name)
{
    for (Level l : {Level::Debug, Level::Info, Level::Warning, Level::Error})
        if (name == nameOf(l))
            return l;
    return fail(protocol::kBadRequest,
                "the log level \"" + std::string(name) + "\" is none of debug, info, warning, error");
}

Result<Format> formatFrom(std::string_view name)
{
    if (name == "text")
        return Format::Text;
    if (name == "json")
        return Format::Json;
    return fail(protocol::kBadRequest, "the log format \"" + std::string(name) + "\" is neither text nor json");
}

void configure(Format format, Level level, std::ostream* out)
{
    State& s = state();
    auto setup = makeSetup(format, level, out);
    std::lock_guard g(s.mutex);
    publish(s, std::move(setup));
}

void flush()
{
    state().current.load(std::memory_order_acquire)->logger->flush();
}

void write(Level level, std::string_view message, Fields fields)
{
    const Setup* setup = state().current.load(std::memory_order_acquire);
    if (!setup->logger->should_log(toSpd(level)))
        return;
    // Made in a buffer of the thread's own, which keeps its size from line to line.
    thread_local std::string line;
    body(line, setup->format, setup->journal, level, message, fields, true);
    if (setup->gathered)
        return setup->gathered->add(line, level >= Level::Warning);
    setup->logger->log(toSpd(level), spdlog::string_view_t(line.data(), line.size()));
}

std::string format(Format format, Level level, std::string_view message, Fields fields)
{
    std::string line;
    body(line, format, false, level, message, fields, false);
    return line;
}

} // namespace zarnexd::log
