/*
 * Turns run and job events into mails and hands them to an SMTP relay through libcurl.
 * runStarted(), runEnded() and jobEvent() check the job's MSG_ flags and write subject and body;
 * enqueue() checks the recipients, builds the complete message and submits it to queue_, whose
 * task calls send() and so deliver(). A mail that cannot go ends in failed(), which counts and
 * logs it without another try. The events do nothing unless the constructor accepted the settings
 * and set enabled_. During shutdown closing_ refuses new mails, and abort_ gives up the waiting
 * ones and the transfer in hand.
 */
#include "server/ops/Notifier.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

#include "server/core/Log.h"
#include "server/core/Text.h"
#include "server/core/Time.h"

namespace zarnexd {

namespace {

constexpr auto kDrain = std::chrono::seconds(5);
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kSendTimeoutMs = 60'000;
constexpr std::size_t kMaxRecipients = 50;
constexpr std::size_t kNameShown = 200; // characters of the job's name in a subject

std::string property(const Properties& job, const char* name)
{
    auto it = job.find(name);
    return it == job.end() ? std::string() : text::trimmed(it->second, " \t");
}

// Flags are exact and upper case, as everywhere else in a job.
bool flag(const Properties& job, const char* name)
{
    return property(job, name) == "Y";
}

// The text as valid UTF-8: every byte that does not begin a well-formed sequence becomes U+FFFD.
std::string validUtf8(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        // The first byte tells the length: 110xxxxx begins 2 bytes, 1110xxxx 3 and 11110xxx 4. A
        // stray continuation byte or any other value gives 0 and is replaced.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are not characters.
            std::uint32_t cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (p[i + k] & 0x3F);
            static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            // Only one byte is skipped, so a good character right after a bad byte is kept; C0 80
            // becomes two U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The longest start of valid UTF-8 `s` of at most `bytes` bytes that ends on a character boundary.
std::size_t utf8Prefix(const std::string& s, std::size_t bytes)
{
    if (bytes >= s.size())
        return s.size();
    // s[bytes] is the first byte left out; while it continues a character, the cut moves back. For
    // "a" followed by C3 A9 and a limit of 2 the result is 1.
    while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80)
        --bytes;
    return bytes;
}

std::string base64(const std::string& in)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // Three bytes make a 24-bit number, read as four 6-bit digits; missing bytes count as zero
        // and their digits become "=". "M" (0x4D) gives the digits 19 and 16, so "TQ==". The
        // unsigned casts keep a byte from 0x80 up from being sign-extended into the higher bits.
        std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
    }
    return out;
}

// One line of valid UTF-8: control characters, line breaks among them, become blanks.
std::string oneLine(const std::string& raw)
{
    std::string text = validUtf8(raw);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return text;
}

// A header's text on one line, so nothing in it can end the header; text beyond ASCII goes as RFC 2047
// encoded words, folded onto continuation lines.
std::string headerText(const std::string& raw)
{
    std::string text = oneLine(raw);
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
        return text;
    std::string out;
    // 45 bytes make 60 base64 digits: with "=?UTF-8?B?" and "?=" a word stays within 75 characters.
    for (std::size_t i = 0; i < text.size();) {
        // Each word is decoded by itself and so must hold whole characters. A character has at
        // most 4 bytes, so the cut moves back by 3 at most and the loop always advances.
        std::size_t len = utf8Prefix(text.substr(i), 45);
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + base64(text.substr(i, len)) + "?=";
        i += len;
    }
    return out;
}

bool atomChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+/=?^_`{|}~-", c) != nullptr;
}

// local@domain: a dot-atom before the @ and host name labels after it.
bool isAddress(const std::string& a)
{
    // Narrower than the mail standards: quoted local parts and bracketed IP addresses are refused.
    // A domain of a single label is accepted, so a plain host name works.
    auto at = a.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= a.size() || a.size() > 254 || at > 64)
        return false;
    std::string local = a.substr(0, at), domain = a.substr(at + 1);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos)
        return false;
    if (!std::all_of(local.begin(), local.end(), [](char c) { return atomChar(c) || c == '.'; }))
        return false;
    std::size_t start = 0;
    while (true) {
        auto dot = domain.find('.', start);
        std::string label = domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

// RFC 5322's date, in English whatever the locale.
std::string mailDate(std::int64_t ms)
{
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // localtime_r fills the caller's struct, where localtime shares one among threads. Day and
    // month names come from the tables because strftime would take them from the locale; only the
    // numeric offset, such as +0200, is left to it.
    localtime_r(&t, &tm);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d %s", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
    return out;
}

std::string randomHex()
{
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard g(m);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

std::string domainOf(const std::string& address)
{
    return address.substr(address.find('@') + 1);
}

// Whether the run's end counts as a failure for MSG_ERROR.
bool runFailed(const Properties& job, RunStatus status)
{
    return status != RunStatus::Succeeded && status != RunStatus::Running && !flag(job, "IGNORE_ERRORS");
}

std::string durationText(std::int64_t ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

std::string jobHeading(const Properties& job, JobId jobId)
{
    // One line each, so a name cannot forge lines of the mail's own.
    std::string text = "Job:        " + oneLine(property(job, "NAME")) + " (id " + std::to_string(jobId) + ")\n";
    if (auto folder = property(job, "FOLDER_NAME"); !folder.empty())
        text += "Folder:     " + oneLine(folder) + "\n";
    return text;
}

std::string subjectFor(const Properties& job, const std::string& happened)
{
    std::string name = validUtf8(property(job, "NAME"));
    // utf8Prefix() counts bytes and needs valid UTF-8, hence validUtf8() before it. Line breaks in
    // the name are left to headerText(), which enqueue() applies to the subject.
    if (std::size_t cut = utf8Prefix(name, kNameShown); cut < name.size())
        name = name.substr(0, cut) + "...";
    return "zarnexd: job \"" + name + "\" " + happened;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

} // namespace

Result<std::vector<std::string>> parseRecipients(const std::string& value)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // With <=, a value that ends in a separator yields one last, empty piece, skipped like the
    // others: "a;;b;" splits into a, b and two empty pieces.
    while (start <= value.size()) {
        auto end = value.find_first_of(",;", start);
        std::string piece =
            text::trimmed(value.substr(start, end == std::string::npos ? std::string::npos : end - start), " \t");
        if (!piece.empty()) {
            if (!isAddress(piece))
                return fail(protocol::kInvalidValue,
                            "MSG_RECIPIENT \"" + oneLine(piece) + "\" is not an e-mail address (local@domain)");
            if (std::find(out.begin(), out.end(), piece) == out.end())
                out.push_back(piece);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (out.empty())
        return fail(protocol::kInvalidValue, "MSG_RECIPIENT is empty");
    // Checked after the loop, so repeated addresses do not count towards the limit: 50 distinct
    // ones pass, 51 fail.
    if (out.size() > kMaxRecipients)
        return fail(protocol::kInvalidValue,
                    "MSG_RECIPIENT names more than " + std::to_string(kMaxRecipients) + " addresses");
    return out;
}

Notifier::Notifier(SmtpSettings settings, std::size_t queueLimit)
    : settings_(std::move(settings)), queueLimit_(queueLimit), queue_("mail", 1, queueLimit)
{
    // An empty host turns mail off without a log line, unlike the two checks below. Each early
    // return leaves enabled_ false and the queue unstarted.
    if (settings_.host.empty())
        return;
    if (!isAddress(settings_.from)) {
        log::error("mail is off: the sender is not an e-mail address (local@domain)",
                   {{"sender", oneLine(settings_.from)}});
        return;
    }
    if (settings_.port <= 0 || settings_.port > 65535) {
        log::error("mail is off: the relay's port is not 1 to 65535", {{"port", settings_.port}});
        return;
    }
    if (!settings_.user.empty() && !settings_.starttls)
        log::warning("the relay's login goes without STARTTLS, readable on the network");
    static CurlGlobal global; // once, before the first transfer and before any other thread uses curl
    enabled_ = true;
    queue_.start();
}

Notifier::~Notifier()
{
    if (!enabled_)
        return;
    // The order matters: closing_ first, so new mails do not prolong the drain; abort_ only once
    // kDrain has passed, so waiting mails get their chance; stop() last. The queued tasks use this
    // object, so the destructor has to wait for them.
    closing_ = true;
    // What is still queued after the drain goes unsent, each counted and logged as it comes up.
    if (!queue_.waitIdle(kDrain))
        abort_ = true;
    queue_.waitIdle(std::chrono::hours(1));
    queue_.stop();
}

bool Notifier::waitIdle(std::chrono::milliseconds timeout)
{
    return queue_.waitIdle(timeout);
}

void Notifier::runStarted(const Properties& job, JobId jobId, std::int64_t runId, std::int64_t startedMs)
{
    if (!enabled_ || !flag(job, "MSG_EMAIL") || !flag(job, "MSG_START"))
        return;
    std::string body = jobHeading(job, jobId) + "Run:        " + std::to_string(runId) +
                       "\nStatus:     running\nStarted:    " + formatTime(startedMs) + "\n";
    enqueue(job, "job " + std::to_string(jobId) + " run " + std::to_string(runId), subjectFor(job, "started"), body);
}

void Notifier::runEnded(const Properties& job, const RunRecord& run)
{
    if (!enabled_ || !flag(job, "MSG_EMAIL") || run.status == RunStatus::Running)
        return;
    // MSG_FINISH reports every end, MSG_ERROR only those runFailed() counts; with both set a
    // failed run still gives a single mail.
    if (!flag(job, "MSG_FINISH") && !(flag(job, "MSG_ERROR") && runFailed(job, run.status)))
        return;
    std::string status = toString(run.status);
    std::string body = jobHeading(job, run.jobId) + "Run:        " + std::to_string(run.id) +
                       "\nStatus:     " + status +
                       "\nExit code:  " + (run.exitCode ? std::to_string(*run.exitCode) : std::string("none")) +
                       "\nStarted:    " + formatTime(run.startedMs) + "\nEnded:      " + formatTime(run.endedMs) +
                       " (" + durationText(run.endedMs - run.startedMs) + ")\n\n";
    // Cleaned before it is cut, because utf8Prefix() needs valid UTF-8. The sizes in the heading
    // are those of the cleaned text, where each bad byte has grown to three.
    std::string output = validUtf8(run.output);
    if (output.empty()) {
        body += "The run wrote no output.\n";
    } else {
        std::size_t shown = utf8Prefix(output, kOutputShown);
        body += shown < output.size() ? "Output (the first " + std::to_string(shown) + " of " +
                                            std::to_string(output.size()) + " bytes):\n"
                                      : std::string("Output:\n");
        body += output.substr(0, shown);
        if (body.back() != '\n')
            body += '\n';
    }
    enqueue(job, "job " + std::to_string(run.jobId) + " run " + std::to_string(run.id), subjectFor(job, status), body);
}

void Notifier::jobEvent(const Properties& job, JobId jobId, const std::string& event, const std::string& what)
{
    // Events go by the MSG_ERROR flag alone; IGNORE_ERRORS is not looked at here.
    if (!enabled_ || !flag(job, "MSG_EMAIL") || !flag(job, "MSG_ERROR"))
        return;
    std::string body = jobHeading(job, jobId) + "Event:      " + event + "\n\n" + oneLine(what) + "\n";
    enqueue(job, "job " + std::to_string(jobId) + " " + event, subjectFor(job, event), body);
}

void Notifier::enqueue(const Properties& job, const std::string& what, const std::string& subject,
                       const std::string& body)
{
    auto recipients = parseRecipients(property(job, "MSG_RECIPIENT"));
    if (!recipients)
        return failed(what, recipients.error().message);

    // Built before the addresses are moved into the mail below. Each address after the first goes
    // on a continuation line, so a long list does not make one overlong header line.
    std::string to;
    for (const auto& r : *recipients)
        to += (to.empty() ? "" : ",\r\n ") + r;
    std::string text = body;
    // CRLF line ends throughout; the body travels as base64, so no line of it can be too long for SMTP or
    // read as the end of the message.
    std::string crlf;
    // Carriage returns already there are dropped and one is put before each line feed, so text
    // with either kind of line end comes out the same and none is doubled.
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        if (c != '\r')
            crlf += c;
    }
    std::string encoded = base64(crlf), folded;
    // 76 digits is the longest base64 line MIME allows; they carry 57 bytes.
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        folded += encoded.substr(i, 76) + "\r\n";
    std::int64_t now = nowMs();
    // Date and Message-ID are fixed here, when the mail is queued, and not when the relay is
    // reached. The sender goes in as it stands because the constructor has checked its form, while
    // the subject passes through headerText().
    Mail mail{what, std::move(*recipients),
              "Date: " + mailDate(now) + "\r\nFrom: " + settings_.from + "\r\nTo: " + to +
                  "\r\nSubject: " + headerText(subject) + "\r\nMessage-ID: <" + std::to_string(now) + "." +
                  randomHex() + "@" + domainOf(settings_.from) +
                  ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Transfer-Encoding: base64\r\nAuto-Submitted: auto-generated\r\n\r\n" +
                  folded};

    if (closing_)
        return failed(what, "the server is stopping");
    // The task owns its mail, so nothing of the caller's needs to outlive this call.
    if (!queue_.submit([this, mail = std::move(mail)] { send(mail); }))
        return failed(what, std::to_string(queueLimit_) + " mails already wait for the relay");
}

void Notifier::failed(const std::string& what, const std::string& why)
{
    ++failed_;
    log::warning("mail not sent", {{"about", what}, {"error", why}});
}

void Notifier::send(const Mail& mail)
{
    if (abort_)
        return failed(mail.what, "the server stopped first");
    Status done = deliver(mail);
    if (done)
        ++sent_;
    else
        failed(mail.what, done.error().message);
}

Status Notifier::deliver(const Mail& mail)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return fail(protocol::kInternalError, "libcurl cannot start a transfer");
    CURL* c = curl.get();
    // An IPv6 address needs brackets in a URL, or its colons would be taken for the port's: "::1"
    // becomes "[::1]".
    std::string host = settings_.host.find(':') != std::string::npos && settings_.host.front() != '['
                           ? "[" + settings_.host + "]"
                           : settings_.host;
    // libcurl takes the path of an smtp URL as the name it greets the relay with, here the
    // sender's domain.
    std::string url = "smtp://" + host + ":" + std::to_string(settings_.port) + "/" + domainOf(settings_.from);
    std::string from = "<" + settings_.from + ">";
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(nullptr, curl_slist_free_all);
    for (const auto& r : mail.recipients)
        rcpt.reset(curl_slist_append(rcpt.release(), ("<" + r + ">").c_str()));

    struct Reader {
        const std::string* text;
        std::size_t at = 0;
    } reader{&mail.message};
    // The plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt() needs. Returning 0 once the text is used up tells libcurl that the
    // message is complete.
    auto read = +[](char* buffer, std::size_t size, std::size_t count, void* data) -> std::size_t {
        auto* r = static_cast<Reader*>(data);
        std::size_t n = std::min(size * count, r->text->size() - r->at);
        std::memcpy(buffer, r->text->data() + r->at, n);
        r->at += n;
        return n;
    };
    // Called about once a second during the transfer: a non-zero answer ends it.
    auto progress = +[](void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        return static_cast<std::atomic<bool>*>(data)->load() ? 1 : 0;
    };
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kSendTimeoutMs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // CURLUSESSL_ALL makes the transfer fail when the relay offers no TLS, instead of going on
    // unencrypted.
    if (settings_.starttls)
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!settings_.caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, settings_.caFile.c_str());
    if (!settings_.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, settings_.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    // libcurl keeps only the pointer to this list, as it does for the reader, so both must live
    // until curl_easy_perform() returns.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read);
    curl_easy_setopt(c, CURLOPT_READDATA, &reader);
    // Progress calls are off by default; without this line abort_ could not end a transfer under
    // way.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abort_);

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK)
        return {};
    // The buffer starts zeroed, so when libcurl wrote no detail into it the general text for the
    // code is used.
    std::string why = *error ? error : curl_easy_strerror(rc);
    return fail(protocol::kCommandFailed,
                "sending through " + settings_.host + ":" + std::to_string(settings_.port) + " failed: " + why);
}

} // namespace zarnexd
