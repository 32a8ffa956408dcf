// The library of Quor functions, with the texts of the help book beside each one so the two cannot drift.
#include "server/quor/Internal.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quor::detail {
namespace {

namespace fs = std::filesystem;

// Quotes a script's value for an error message. Anything over 200 bytes is cut there and ends in
// "...", so a large text passed by mistake does not fill the message.
std::string shown(const std::string& s)
{
    constexpr std::size_t kShown = 200;
    return "\"" + (s.size() > kShown ? s.substr(0, kShown) + "..." : s) + "\"";
}

// Ends the run with a message that begins with the Quor name of the function, as in "Divide:
// division by zero". Being noreturn, it lets callers test a condition and carry on below without
// an else branch.
[[noreturn]] void fail(std::string_view fn, const std::string& what)
{
    throw RunError{std::string(fn) + ": " + what};
}

// Two overloads give the system's wording: this one for std::filesystem calls, which report
// through an error_code, and the one below for streams, where the caller passes errno.
std::string reason(const std::error_code& ec)
{
    return ec.message();
}
std::string reason(int err)
{
    // The errno values are POSIX codes, which the generic category words. Callers must pass errno
    // straight after the failed call, before another library call can change it.
    return std::generic_category().message(err);
}

// Passes d through when it is whole and at most 1e15 either way, and fails otherwise. `what` names
// the argument in the message, as in "SubString: the start must be a whole number".
double wholeNumber(std::string_view fn, const char* what, double d)
{
    // NaN is caught by the first test because it differs from itself. Infinity equals its own
    // floor, so it is the size limit that refuses it.
    if (d != std::floor(d) || std::fabs(d) > 1e15)
        fail(fn, std::string(what) + " must be a whole number");
    return d;
}

// Keeps infinity and NaN out of the script's numbers: the four arithmetic functions return through
// here. Multiplying 1e308 by 10 gives infinity in a double and so ends the run.
Value checkedNumber(std::string_view fn, double d)
{
    if (!std::isfinite(d))
        fail(fn, "the result is out of range");
    return Value::ofNumber(d);
}

// ---- UTF-8 positions: a character starts at every byte that is not a continuation byte.

bool startsChar(char c)
{
    // Continuation bytes have the form 10xxxxxx, so masking the top two bits and comparing with
    // 0x80 picks them out. The cast avoids a negative value where char is signed.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// Counts characters by their first bytes, without checking that the text is valid UTF-8. "é" is
// two bytes, the second a continuation byte, so it counts as one.
std::size_t charCount(std::string_view s)
{
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), startsChar));
}

// Byte offset of character number n (from 0); s.size() when past the end.
std::size_t byteOfChar(std::string_view s, double n)
{
    // `seen` is the number of characters that began before byte i, so the character starting at i
    // has the number `seen`.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!startsChar(s[i]))
            continue;
        // n must be whole and not negative: a fraction would match no character and give s.size().
        // SubString checks this before it calls.
        if (static_cast<double>(seen) == n)
            return i;
        ++seen;
    }
    // Running off the end is not an error here. It is what lets SubString leave out the part of a
    // range that lies beyond the text.
    return s.size();
}

// ---- Log and control

Value logWrite(Call& c)
{
    // The parameter is declared Param::Text, so a number, Boolean or date is already in its text
    // form and `text` can be used without looking at the kind.
    c.ctx.write(c.args[0].text);
    c.ctx.write("\n");
    // An empty Value stands for "no result". The table entries of such functions leave hasResult
    // false.
    return {};
}

Value failFn(Call& c)
{
    // Throws directly and not through fail(), so the script's own words arrive without a "Fail: "
    // in front. An empty text gets a stock message, so the error is not blank.
    throw RunError{c.args[0].text.empty() ? std::string("the script failed") : c.args[0].text};
}

Value sleepFn(Call& c)
{
    const double s = c.args[0].number;
    // Written as !(s >= 0) and not as s < 0 because NaN fails each comparison: this form refuses
    // it, the other would let it through.
    if (!(s >= 0) || !std::isfinite(s))
        fail("Sleep", "the number of seconds must be 0 or more");
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration<double>(c.ctx.deadline - now).count();
    // The wait is cut at the deadline. With 10 seconds left, Sleep(60) waits those 10 and then
    // ends the run through timeUp(), which does not return. A deadline already past makes
    // sleep_until return at once.
    if (s >= left) {
        std::this_thread::sleep_until(c.ctx.deadline);
        c.ctx.timeUp();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
    return {};
}

// ---- Texts

Value concat(Call& c)
{
    // Adds up the sizes before building anything, so a result over the limit is refused before its
    // memory is taken, and reserve() then needs just one allocation.
    std::size_t n = 0;
    for (const Value& v : c.args)
        n += v.text.size();
    if (n > kMaxText)
        fail("Concat", "the text would be longer than 16 MiB");
    std::string r;
    r.reserve(n);
    for (const Value& v : c.args)
        r += v.text;
    return Value::ofText(std::move(r));
}

Value length(Call& c)
{
    // Gives characters, not bytes, so that the result fits the positions SubString and Find use.
    return Value::ofNumber(static_cast<double>(charCount(c.args[0].text)));
}

Value upper(Call& c)
{
    // Works on a copy, since the arguments belong to the caller. The plain ASCII test does not
    // depend on the locale and leaves the bytes of multi-byte UTF-8 characters alone, as these all
    // lie above 0x7F.
    std::string s = c.args[0].text;
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    return Value::ofText(std::move(s));
}

Value lowerFn(Call& c)
{
    // Uses the same lower() that DateAdd applies to its unit.
    return Value::ofText(lower(c.args[0].text));
}

Value trim(Call& c)
{
    const std::string& s = c.args[0].text;
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    // b and e close in on the text from both sides and stop when they meet, so a text of blanks
    // alone gives an empty result.
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        ++b;
    while (e > b && blank(s[e - 1]))
        --e;
    return Value::ofText(s.substr(b, e - b));
}

Value subString(Call& c)
{
    // Turns the character range into the byte range [b, e). For "aéb" with start 2 and length 1, b
    // is 1. The rest "éb" has its character number 1 at byte 2, so e is 3 and the result is the
    // two bytes of "é".
    const std::string& s = c.args[0].text;
    const double start = wholeNumber("SubString", "the start", c.args[1].number);
    const double len = wholeNumber("SubString", "the length", c.args[2].number);
    if (start < 1)
        fail("SubString", "the start counts from 1");
    if (len < 0)
        fail("SubString", "the length must be 0 or more");
    // The script counts from 1 and byteOfChar from 0, hence start - 1. A start beyond the text
    // gives b = s.size(), the rest is then empty, and so is the result.
    const std::size_t b = byteOfChar(s, start - 1);
    // The length is counted in what follows b, so the offset found is relative to b and b is added
    // back.
    const std::size_t e = byteOfChar(std::string_view(s).substr(b), len) + b;
    return Value::ofText(s.substr(b, e - b));
}

Value replace(Call& c)
{
    const std::string& s = c.args[0].text;
    const std::string& find = c.args[1].text;
    const std::string& with = c.args[2].text;
    // An empty text would be found at each position without moving `at` forward, so the loop below
    // would not get past it.
    if (find.empty())
        fail("Replace", "the text to find is empty");
    std::string r;
    std::size_t at = 0;
    for (;;) {
        // Searches the source from `at` on and not the result, so inserted text is not searched
        // again. Replace("aaa", "aa", "a") finds one match at 0, goes on at 2, copies the last "a"
        // and gives "aa".
        const std::size_t hit = s.find(find, at);
        // The stretch to copy runs up to the match or, after the last match, to the end of the
        // text.
        const std::size_t end = hit == std::string::npos ? s.size() : hit;
        // Both size checks come before their append, so r stays within the limit even when a short
        // `find` is replaced many times by a long text.
        if (r.size() + (end - at) > kMaxText)
            fail("Replace", "the text would be longer than 16 MiB");
        r.append(s, at, end - at);
        if (hit == std::string::npos)
            break;
        if (r.size() + with.size() > kMaxText)
            fail("Replace", "the text would be longer than 16 MiB");
        r += with;
        at = hit + find.size();
    }
    return Value::ofText(std::move(r));
}

Value findFn(Call& c)
{
    const std::string& s = c.args[0].text;
    const std::string& what = c.args[1].text;
    // The byte search is sound for characters too: in valid UTF-8 no character's bytes occur
    // inside another's. An empty `what` is found at once and gives position 1.
    const std::size_t hit = s.find(what);
    if (hit == std::string::npos)
        return Value::ofNumber(0);
    // Turns the byte offset into a position from 1 by counting the characters before the match. In
    // "é.x" the "." is at byte 2 with one character before it, so the result is 2.
    return Value::ofNumber(static_cast<double>(charCount(std::string_view(s).substr(0, hit)) + 1));
}

Value toNumber(Call& c)
{
    const std::string& s = c.args[0].text;
    std::size_t b = 0, e = s.size();
    // Blanks and tabs are skipped on both sides, line breaks at the end only. A number read from a
    // file with a final line break is therefore accepted.
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    double d = 0;
    // from_chars ignores the locale, so the decimal sign is a point on any server. It takes no
    // leading "+", so "+5" is refused.
    const auto r = std::from_chars(s.data() + b, s.data() + e, d);
    // The whole trimmed text must be used up, or "42abc" would pass as 42. from_chars also reads
    // "inf" and "nan", which the isfinite test refuses, and a number too large for a double is
    // reported in ec.
    if (b == e || r.ec != std::errc() || r.ptr != s.data() + e || !std::isfinite(d))
        fail("ToNumber", shown(s) + " is not a number");
    return Value::ofNumber(d);
}

// ---- Numbers, comparisons, logic

Value add(Call& c)
{
    // Add, Subtract, Multiply and Divide leave overflow to checkedNumber, so none of them hands an
    // infinite result to the script.
    return checkedNumber("Add", c.args[0].number + c.args[1].number);
}
Value subtract(Call& c)
{
    return checkedNumber("Subtract", c.args[0].number - c.args[1].number);
}
Value multiply(Call& c)
{
    return checkedNumber("Multiply", c.args[0].number * c.args[1].number);
}
Value divide(Call& c)
{
    // Tested first to give a message of its own; without it 1 / 0 would become infinity and be
    // reported as out of range. Negative zero equals 0 and is caught as well.
    if (c.args[1].number == 0)
        fail("Divide", "division by zero");
    return checkedNumber("Divide", c.args[0].number / c.args[1].number);
}

// Gives -1, 0 or 1. It goes by a's kind alone, so both values must have the same kind: Equals
// checks this itself, while Less and Greater rely on orderedKinds.
int compare(const Value& a, const Value& b)
{
    switch (a.kind) {
    case Kind::Number:
        return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
    case Kind::Date:
        return a.date < b.date ? -1 : a.date > b.date ? 1 : 0;
    case Kind::Text:
        // Compares byte by byte, without the locale. For UTF-8 this is the order of the character
        // codes, so "Z" comes before "a".
        return a.text.compare(b.text) < 0 ? -1 : a.text.compare(b.text) > 0 ? 1 : 0;
    case Kind::Boolean:
        return static_cast<int>(a.flag) - static_cast<int>(b.flag);
    }
    return 0;
}

Value equals(Call& c)
{
    const Value& a = c.args[0];
    const Value& b = c.args[1];
    // Values of one kind compare by value. The text forms are used for mixed kinds only, so a
    // number and a text are equal when the text is written exactly as the number would be shown.
    if (a.kind == b.kind)
        return Value::ofBoolean(compare(a, b) == 0);
    return Value::ofBoolean(toText(a) == toText(b));
}

// The kindCheck of Less and Greater. It reads k[0] and k[1], so it fits only functions with two
// parameters. Booleans are refused because they have no order a script could mean.
const char* orderedKinds(const std::vector<Kind>& k)
{
    if (k[0] != k[1] || k[0] == Kind::Boolean)
        return "compares two numbers, two texts or two dates";
    return nullptr;
}

Value less(Call& c)
{
    return Value::ofBoolean(compare(c.args[0], c.args[1]) < 0);
}
Value greater(Call& c)
{
    return Value::ofBoolean(compare(c.args[0], c.args[1]) > 0);
}
Value notFn(Call& c)
{
    return Value::ofBoolean(!c.args[0].flag);
}
Value andFn(Call& c)
{
    // Both arguments were evaluated before the call, so the && here does not spare the script's
    // second expression; the same holds for Or.
    return Value::ofBoolean(c.args[0].flag && c.args[1].flag);
}
Value orFn(Call& c)
{
    return Value::ofBoolean(c.args[0].flag || c.args[1].flag);
}

// ---- Dates, kept as seconds since 1970 and shown in the server's local time

bool localTm(std::int64_t t, std::tm& tm)
{
    // The bounds are 0001-01-01 00:00:00 and 9999-12-31 23:59:59 in UTC, the same two values
    // DateAdd uses for its limits.
    if (t < -62135596800LL || t > 253402300799LL)
        return false; // years 1 to 9999
    const std::time_t tt = static_cast<std::time_t>(t);
    return localtime_r(&tt, &tm) != nullptr;
}

// Turns local calendar fields into seconds. It takes tm by value because mktime rewrites the
// fields it is given, and callers may pass fields outside their range, such as day 0 or day 40,
// for mktime to carry.
std::int64_t fromTm(std::tm tm, std::string_view fn)
{
    // -1 makes mktime work out whether summer time applies on that day. A flag left over from
    // localtime_r would shift the result by an hour when the new date lies on the other side of a
    // clock change.
    tm.tm_isdst = -1;
    // mktime returns -1 on failure, but -1 is also the valid second before 1970 began in UTC.
    // errno, cleared first, tells the two apart.
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0)
        fail(fn, "the date is out of range");
    // Checked after mktime, which has by then carried days into months and years, so the year
    // tested is the real one.
    if (tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999)
        fail(fn, "the date is out of range");
    return static_cast<std::int64_t>(t);
}

Value now(Call&)
{
    return Value::ofDate(static_cast<std::int64_t>(std::time(nullptr)));
}

Value today(Call&)
{
    // Midnight is found through the calendar fields, since cutting the seconds to a multiple of
    // 86400 would give midnight in UTC and not in the server's time zone.
    std::tm tm{};
    if (!localTm(static_cast<std::int64_t>(std::time(nullptr)), tm))
        fail("Today", "the clock is out of range");
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    return Value::ofDate(fromTm(tm, "Today"));
}

// month0 counts from 0 as tm_mon does, and must be 0 to 11 because it indexes the table. By the
// leap rule 2024 and 2000 have a 29 February and 1900 has not.
int daysInMonth(int year, int month0)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month0 == 1 && leap ? 29 : days[month0];
}

// Works in two ways. Seconds, minutes and hours are a fixed length and are added to the stored
// seconds. Days, months and years move the local calendar fields, which keeps the time of day
// across a clock change.
Value dateAdd(Call& c)
{
    const std::int64_t t = c.args[0].date;
    const double amount = c.args[1].number;
    const std::string unit = lower(c.args[2].text);
    const auto is = [&](const char* singular) { return unit == singular || unit == std::string(singular) + "s"; };
    // Bounds the amount before any arithmetic. Even 1e12 hours is 3.6e15 seconds, which a double
    // still holds exactly.
    if (!std::isfinite(amount) || std::fabs(amount) > 1e12)
        fail("DateAdd", "the amount is out of range");
    // Stays at -1 for units without a fixed length, which sends them, and unknown units too, to
    // the calendar part below.
    double seconds = -1;
    if (is("second"))
        seconds = 1;
    if (is("minute"))
        seconds = 60;
    if (is("hour"))
        seconds = 3600;
    if (seconds > 0) {
        // Fractions are allowed here and rounded to whole seconds: 1.5 minutes moves the date by
        // 90 seconds.
        const double r = static_cast<double>(t) + std::round(amount * seconds);
        if (r < -62135596800.0 || r > 253402300799.0)
            fail("DateAdd", "the date is out of range");
        return Value::ofDate(static_cast<std::int64_t>(r));
    }
    std::tm tm{};
    if (!localTm(t, tm))
        fail("DateAdd", "the date is out of range");
    // Called for its check alone; the value it returns is the amount itself. It runs before the
    // unit is looked at, so a fractional amount with an unknown unit is reported as a fraction.
    wholeNumber("DateAdd", "an amount of days, months or years", amount);
    // Years 1 to 9999 span about 3.65 million days, so a larger move cannot end in range in any of
    // the three units. It also keeps the casts and n * 12 below from overflowing.
    if (std::fabs(amount) > 4e6)
        fail("DateAdd", "the date is out of range");
    const long n = static_cast<long>(amount);
    if (is("day")) {
        // Day 1 March less one day becomes day 0 of March, which mktime turns into the last day of
        // February.
        tm.tm_mday += static_cast<int>(n); // mktime carries days over months and keeps the time of day
    } else if (is("month") || is("year")) {
        // Counts months from January 1900, as tm_year does years. 31 January 2026 is 126 * 12 + 0
        // = 1512; one month more is 1513, which splits into year 126 and month 1, February 2026.
        long months = static_cast<long>(tm.tm_year) * 12 + tm.tm_mon + (is("year") ? n * 12 : n);
        // The limits are January of year 1 and December of year 9999. Checking them here also
        // keeps the year passed to daysInMonth in range.
        if (months < (1 - 1900) * 12L || months > (9999 - 1900) * 12L + 11)
            fail("DateAdd", "the date is out of range");
        // C++ division rounds towards zero, so months before 1900 need rounding down by hand. For
        // December 1899 months is -1: -((1 + 11) / 12) is year -1, and -1 + 12 gives month 11.
        tm.tm_year = static_cast<int>(months >= 0 ? months / 12 : -((-months + 11) / 12));
        tm.tm_mon = static_cast<int>(months - static_cast<long>(tm.tm_year) * 12);
        // The 31st plus one month is the last day of the next month, not a day of the one after.
        tm.tm_mday = std::min(tm.tm_mday, daysInMonth(tm.tm_year + 1900, tm.tm_mon));
    } else {
        fail("DateAdd",
             "unknown unit " + shown(c.args[2].text) + " (use seconds, minutes, hours, days, months or years)");
    }
    return Value::ofDate(fromTm(tm, "DateAdd"));
}

Value dateFormat(Call& c)
{
    return Value::ofText(formatDate(c.args[0].date, c.args[1].text));
}

// Reads the fields in order with widths[] and seps[], collecting them in f[]. `fields` ends as 3,
// 5 or 6 for the three accepted forms and is set to -1 as soon as something does not fit.
Value toDate(Call& c)
{
    const std::string& s = c.args[0].text;
    int f[6] = {0, 0, 0, 0, 0, 0};
    // yyyy-MM-dd, then optionally " HH:mm" and ":ss".
    static const int widths[6] = {4, 2, 2, 2, 2, 2};
    // Each separator stands before the field of the same index. The first field has none, so
    // seps[0] is not looked at.
    static const char seps[6] = {0, '-', '-', ' ', ':', ':'};
    std::size_t i = 0;
    int fields = 0;
    for (; fields < 6; ++fields) {
        if (fields > 0) {
            // The text may end before the hour (field 3) or before the seconds (field 5).
            // "2026-12-24 18" ends before field 4, finds no ":" there and is refused.
            if (i == s.size() && (fields == 3 || fields == 5))
                break;
            if (i >= s.size() || s[i] != seps[fields])
                fields = -1;
            if (fields < 0)
                break;
            ++i;
        }
        // Demands the full number of digits, so "2026-1-5" is refused. The fixed widths also keep
        // f[] at 9999 or less, so the sum cannot overflow.
        for (int w = 0; w < widths[fields]; ++w, ++i) {
            if (i >= s.size() || s[i] < '0' || s[i] > '9') {
                fields = -1;
                break;
            }
            f[fields] = f[fields] * 10 + (s[i] - '0');
        }
        if (fields < 0)
            break;
    }
    // The order matters: the month is checked before daysInMonth uses it as an index. i !=
    // s.size() refuses anything after the last field, and second 60 is not accepted.
    if (fields < 0 || i != s.size() || f[0] < 1 || f[1] < 1 || f[1] > 12 || f[2] < 1 ||
        f[2] > daysInMonth(f[0], f[1] - 1) || f[3] > 23 || f[4] > 59 || f[5] > 59)
        fail("ToDate", shown(s) + " is not a date of the form yyyy-MM-dd or yyyy-MM-dd HH:mm:ss");
    // The fields not given are still 0, so a date alone means midnight in the server's time zone.
    std::tm tm{};
    tm.tm_year = f[0] - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    return Value::ofDate(fromTm(tm, "ToDate"));
}

// ---- Files and folders. Relative paths are taken from the server's working folder.

fs::path pathOf(std::string_view fn, const std::string& p)
{
    if (p.empty())
        fail(fn, "the path is empty");
    if (p.find('\0') != std::string::npos)
        fail(fn, "the path contains a NUL character");
    return fs::path(p);
}

Value fileExists(Call& c)
{
    std::error_code ec;
    // An empty path gives False without reaching pathOf, which would fail. Errors go into ec and
    // are dropped, so a path that cannot be examined also gives False, as do pipes and devices.
    // Links are followed.
    return Value::ofBoolean(!c.args[0].text.empty() && fs::is_regular_file(pathOf("FileExists", c.args[0].text), ec));
}

Value folderExists(Call& c)
{
    std::error_code ec;
    // Follows the same rules as FileExists: empty or unreadable paths are False, a path with a NUL
    // ends the run, and a link to a folder counts as a folder.
    return Value::ofBoolean(!c.args[0].text.empty() && fs::is_directory(pathOf("FolderExists", c.args[0].text), ec));
}

Value fileRead(Call& c)
{
    const std::string& p = c.args[0].text;
    const fs::path path = pathOf("FileRead", p);
    std::error_code ec;
    // ec is not tested: a missing file passes both type checks below and fails at the open, where
    // errno gives the reason.
    const auto st = fs::status(path, ec);
    if (st.type() == fs::file_type::directory)
        fail("FileRead", shown(p) + " is a folder");
    // A pipe or device could block the run past its time limit, or never end.
    if (fs::exists(st) && st.type() != fs::file_type::regular)
        fail("FileRead", shown(p) + " is not a plain file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("FileRead", "cannot open " + shown(p) + ": " + reason(errno));
    std::string r;
    char buf[65536];
    // The last read is usually short and sets the stream to failed, though its bytes are in buf.
    // The gcount() test keeps them: a file of 70000 bytes comes as 65536 and then 4464.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        // Checked before each append and not from the file's size beforehand, so a file that grows
        // while it is read is stopped too.
        if (r.size() + static_cast<std::size_t>(in.gcount()) > kMaxText)
            fail("FileRead", shown(p) + " is larger than 16 MiB");
        r.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    // The loop ends in the same way at the end of the file and on a read error; only bad() tells
    // them apart, so part of a file is not returned as the whole.
    if (in.bad())
        fail("FileRead", "cannot read " + shown(p));
    return Value::ofText(std::move(r));
}

// The common part of FileWrite and FileAppend. The caller gives its own name for the messages and
// the mode, trunc or app. A missing file is created, but not the folders above it.
void writeFile(std::string_view fn, const std::string& p, const std::string& text, std::ios::openmode mode)
{
    const fs::path path = pathOf(fn, p);
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (st.type() == fs::file_type::directory)
        fail(fn, shown(p) + " is a folder");
    // As in FileRead, opening a pipe could block until somebody reads from it. A missing file does
    // not count as existing and goes on to be created.
    if (fs::exists(st) && st.type() != fs::file_type::regular)
        fail(fn, shown(p) + " is not a plain file");
    std::ofstream out(path, std::ios::binary | mode);
    if (!out)
        fail(fn, "cannot open " + shown(p) + " for writing: " + reason(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing writes out what is still buffered, so the test comes after it. An error such as a
    // full disk may show up only at this point.
    out.close();
    if (!out)
        fail(fn, "cannot write " + shown(p));
}

Value fileWrite(Call& c)
{
    writeFile("FileWrite", c.args[0].text, c.args[1].text, std::ios::trunc);
    return {};
}

Value fileAppend(Call& c)
{
    writeFile("FileAppend", c.args[0].text, c.args[1].text, std::ios::app);
    return {};
}

Value fileCopy(Call& c)
{
    const std::string &from = c.args[0].text, &to = c.args[1].text;
    const fs::path src = pathOf("FileCopy", from), dst = pathOf("FileCopy", to);
    std::error_code ec;
    // Follows links, so a link to a plain file may be copied; a folder, a pipe or a missing source
    // ends the run.
    if (!fs::is_regular_file(src, ec))
        fail("FileCopy", shown(from) + " is not an existing file");
    if (fs::is_directory(dst, ec))
        fail("FileCopy", "the target " + shown(to) + " is a folder");
    // Compares the files themselves, not the spelling, so "a.txt" and "./a.txt" or two links to
    // one file are caught. exists() comes first because equivalent() reports an error when a path
    // is missing.
    if (fs::exists(dst, ec) && fs::equivalent(src, dst, ec))
        fail("FileCopy", shown(from) + " and " + shown(to) + " are the same file");
    // Without overwrite_existing, a target that is already there would make the copy fail.
    if (!fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec) || ec)
        fail("FileCopy", "cannot copy " + shown(from) + " to " + shown(to) + ": " + reason(ec));
    return {};
}

Value fileMove(Call& c)
{
    const std::string &from = c.args[0].text, &to = c.args[1].text;
    const fs::path src = pathOf("FileMove", from), dst = pathOf("FileMove", to);
    std::error_code ec;
    if (!fs::is_regular_file(src, ec))
        fail("FileMove", shown(from) + " is not an existing file");
    if (fs::is_directory(dst, ec))
        fail("FileMove", "the target " + shown(to) + " is a folder");
    // Within one file system the rename replaces an existing target in one step, so others see
    // either the old file or the new one.
    fs::rename(src, dst, ec);
    if (ec == std::errc::cross_device_link) {
        // Another file system: copy, and remove the source only once the copy is complete.
        ec.clear();
        if (!fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec) || ec)
            fail("FileMove", "cannot copy " + shown(from) + " to " + shown(to) + ": " + reason(ec));
        // When this removal fails, the copy is already in place: the run ends with the error below
        // and both files exist.
        fs::remove(src, ec);
    }
    if (ec)
        fail("FileMove", "cannot move " + shown(from) + " to " + shown(to) + ": " + reason(ec));
    return {};
}

Value fileDelete(Call& c)
{
    const std::string& p = c.args[0].text;
    const fs::path path = pathOf("FileDelete", p);
    std::error_code ec;
    // Looks at the path itself, not at what a link points to. A link to a folder is therefore
    // deleted as a link, and a link whose target is gone can still be deleted.
    const auto st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found)
        return {}; // already gone: what the script wanted
    if (st.type() == fs::file_type::directory)
        fail("FileDelete", shown(p) + " is a folder (use FolderDelete)");
    // remove() returns false without an error when the file vanished since the check above; that
    // counts as deleted.
    if (!fs::remove(path, ec) && ec)
        fail("FileDelete", "cannot delete " + shown(p) + ": " + reason(ec));
    return {};
}

Value folderCreate(Call& c)
{
    const std::string& p = c.args[0].text;
    const fs::path path = pathOf("FolderCreate", p);
    std::error_code ec;
    // Returns false for a folder that already exists, so neither its result nor ec decides. What
    // counts is that a folder is there afterwards.
    fs::create_directories(path, ec);
    if (!fs::is_directory(path))
        fail("FolderCreate", "cannot create " + shown(p) + (ec ? ": " + reason(ec) : ": a file has that name"));
    return {};
}

Value folderDelete(Call& c)
{
    const std::string& p = c.args[0].text;
    const fs::path path = pathOf("FolderDelete", p);
    std::error_code ec;
    // As links are not followed, a link to a folder is refused as "not a folder" and the contents
    // of its target stay untouched.
    const auto st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found)
        return {};
    if (st.type() != fs::file_type::directory)
        fail("FolderDelete", shown(p) + " is not a folder");
    // Removes the tree from the bottom up, so an error part of the way leaves the folder there
    // with some of its contents gone.
    fs::remove_all(path, ec);
    if (ec)
        fail("FolderDelete", "cannot delete " + shown(p) + ": " + reason(ec));
    return {};
}

Value dirList(Call& c)
{
    const std::string& p = c.args[0].text;
    const std::string& pattern = c.args[1].text;
    const fs::path path = pathOf("DirList", p);
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        fail("DirList", shown(p) + " is not an existing folder");
    std::vector<std::string> names;
    // Counts each name with its line break, and so bounds the joined text while the names are
    // still being collected.
    std::size_t total = 0;
    // An error while reading stops the loop through ec and is reported after it, so a list cut
    // short is not returned as complete. The iterator leaves out "." and "..".
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // FNM_PERIOD keeps "*" and "?" from matching a leading dot, so "*.log" skips ".old.log".
        // fnmatch also understands sets such as "[ab]*".
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0)
            continue;
        total += name.size() + 1;
        if (total > kMaxText)
            fail("DirList", "the list would be longer than 16 MiB");
        names.push_back(std::move(name));
    }
    if (ec)
        fail("DirList", "cannot read " + shown(p) + ": " + reason(ec));
    // The system gives the names in no particular order. Sorting by bytes makes the list the same
    // on each run; capitals come before small letters.
    std::sort(names.begin(), names.end());
    std::string r;
    // Puts line breaks between the names only, so the text has none at its end. When nothing
    // matches, the result is an empty text and not an error.
    for (std::size_t i = 0; i < names.size(); ++i)
        r += (i ? "\n" : "") + names[i];
    return Value::ofText(std::move(r));
}

Value runFn(Call& c)
{
    const std::string& cmd = c.args[0].text;
    if (cmd.find_first_not_of(" \t") == std::string::npos)
        fail("Run", "the command is empty");
    // The shell receives the command as a C string, which ends at the first NUL, so the rest would
    // be lost without notice.
    if (cmd.find('\0') != std::string::npos)
        fail("Run", "the command contains a NUL character");
    const int code = runProgram(c.ctx, cmd);
    // A script that drops the code would not notice a failure, so the run ends here. For "exit 3",
    // Run as a bare statement fails, while Run with a variable for the code stores 3 and goes on.
    if (!c.resultKept && code != 0)
        fail("Run", "the command ended with exit code " + std::to_string(code));
    return Value::ofNumber(code);
}

using P = Param;

// Fills the fields each table entry has; the others keep the defaults of Builtin: no result, not
// variadic, pure, no kindCheck. The texts are held as views, so they must be string literals or
// live just as long.
Builtin fn(std::string_view name, std::vector<Param> params, Impl impl, std::string_view args,
           std::string_view description, std::string_view example)
{
    Builtin b;
    b.name = name;
    b.params = std::move(params);
    b.impl = impl;
    b.arguments = args;
    b.description = description;
    b.example = example;
    return b;
}

// Marks an entry as giving a value of kind k. Like impure(), it takes the entry by value and
// returns it changed, so the calls can be nested in either order.
Builtin result(Builtin b, Kind k)
{
    b.hasResult = true;
    b.result = k;
    return b;
}

Builtin impure(Builtin b)
{
    b.pure = false;
    return b;
}

// Writing to the log, failing and waiting.
void addLogAndControl(std::vector<Builtin>& v)
{

    v.push_back(fn("LogWrite", {P::Text}, logWrite, "text",
                   "Writes the text and a line break to the job log. A number, Boolean or date is written in its "
                   "text form.",
                   "LogWrite( \"Backup started\" )"));
    v.push_back(fn("Fail", {P::Text}, failFn, "text",
                   "Ends the script at once as failed, with the text (and the line of the Fail) as its error.",
                   "If( Not( FolderExists( \"/srv/data\" ) ) )\n  Fail( \"the data folder is missing\" )\nEndIf"));
    v.push_back(impure(fn("Sleep", {P::Number}, sleepFn, "seconds (number, 0 or more, fractions allowed)",
                          "Waits the given number of seconds. A wait that would pass the script's time limit "
                          "ends the script as failed when the limit is reached.",
                          "Sleep( 2.5 )")));
}

// Texts.
void addText(std::vector<Builtin>& v)
{
    // The list has a single Text parameter; variadic, set below, lets it repeat, which makes one
    // argument the least a call can have.
    Builtin b = result(fn("Concat", {P::Text}, concat, "text, text, ... (one or more values)",
                          "Gives the texts joined in order. Numbers, Booleans and dates are taken in their text "
                          "form. Called as a statement, its last argument is the variable that receives the "
                          "result.",
                          "Dim( name, text )\nname = Concat( \"report-\", 2026, \".txt\" )"),
                       Kind::Text);
    b.variadic = true;
    v.push_back(b);
    v.push_back(result(fn("Length", {P::Text}, length, "text",
                          "Gives the number of characters of the text (UTF-8 characters, not bytes).",
                          "Dim( n, number )\nn = Length( \"Zarnex\" ) // 6"),
                       Kind::Number));
    v.push_back(result(fn("Upper", {P::Text}, upper, "text",
                          "Gives the text with the letters a to z made capitals; other characters stay.",
                          "LogWrite( Upper( \"done\" ) ) // DONE"),
                       Kind::Text));
    v.push_back(result(fn("Lower", {P::Text}, lowerFn, "text",
                          "Gives the text with the letters A to Z made small; other characters stay.",
                          "LogWrite( Lower( \"DONE\" ) ) // done"),
                       Kind::Text));
    v.push_back(result(fn("Trim", {P::Text}, trim, "text",
                          "Gives the text without the blanks, tabs and line breaks at its start and end.",
                          "LogWrite( Trim( \"  ok  \" ) ) // ok"),
                       Kind::Text));
    v.push_back(result(fn("SubString", {P::Text, P::Number, P::Number}, subString,
                          "text, start (number, from 1), length (number)",
                          "Gives length characters of the text from position start, counted from 1. A part "
                          "past the end of the text is left out, so the result may be shorter.",
                          "LogWrite( SubString( \"2026-12-22\", 1, 4 ) ) // 2026"),
                       Kind::Text));
    v.push_back(result(fn("Replace", {P::Text, P::Text, P::Text}, replace, "text, find (text), with (text)",
                          "Gives the text with every occurrence of find replaced by with. Letters compare "
                          "exactly (case matters); find must not be empty.",
                          "LogWrite( Replace( \"a-b-c\", \"-\", \"/\" ) ) // a/b/c"),
                       Kind::Text));
    v.push_back(result(fn("Find", {P::Text, P::Text}, findFn, "text, find (text)",
                          "Gives the position (from 1) of the first occurrence of find in the text, or 0 when it "
                          "does not occur. Case matters.",
                          "Dim( at, number )\nat = Find( \"job.log\", \".\" ) // 4"),
                       Kind::Number));
    v.push_back(result(fn("ToNumber", {P::Text}, toNumber, "text",
                          "Gives the number the text spells (such as 42, -3.5 or 1e3; blanks around it are "
                          "allowed). A text that is not a number ends the script as failed.",
                          "Dim( n, number )\nn = ToNumber( \" 42 \" )"),
                       Kind::Number));
}

// Numbers, comparisons and Booleans.
void addNumbersAndLogic(std::vector<Builtin>& v)
{
    v.push_back(result(
        fn("Add", {P::Number, P::Number}, add, "number, number", "Gives the sum.", "Dim( n, number )\nn = Add( n, 1 )"),
        Kind::Number));
    v.push_back(result(fn("Subtract", {P::Number, P::Number}, subtract, "number, number",
                          "Gives the first number less the second.", "LogWrite( Subtract( 10, 3 ) ) // 7"),
                       Kind::Number));
    v.push_back(result(fn("Multiply", {P::Number, P::Number}, multiply, "number, number", "Gives the product.",
                          "LogWrite( Multiply( 6, 7 ) ) // 42"),
                       Kind::Number));
    v.push_back(result(fn("Divide", {P::Number, P::Number}, divide, "number, number",
                          "Gives the first number divided by the second. Division by zero ends the script as "
                          "failed.",
                          "LogWrite( Divide( 7, 2 ) ) // 3.5"),
                       Kind::Number));

    // Param::Any keeps the kinds, which equals() needs to choose between comparing values and
    // comparing texts. It has no kindCheck because mixed kinds are allowed.
    v.push_back(result(fn("Equals", {P::Any, P::Any}, equals, "value, value",
                          "True when the two values are equal. Values of different kinds compare by their text "
                          "forms; texts compare exactly (case matters).",
                          "Dim( code, number )\nIf( Equals( code, 0 ) )\n  LogWrite( \"ok\" )\nEndIf"),
                       Kind::Boolean));
    Builtin b = result(fn("Less", {P::Any, P::Any}, less, "value, value (two numbers, two texts or two dates)",
                          "True when the first value comes before the second: the smaller number, the earlier date, "
                          "or the text first in character-code order.",
                          "If( Less( Now(), ToDate( \"2027-01-01\" ) ) )\n  LogWrite( \"still 2026\" )\nEndIf"),
                       Kind::Boolean);
    // The parameters are declared Any so that numbers, texts and dates all fit; this check then
    // narrows them to two of the same kind, which compare() depends on.
    b.kindCheck = orderedKinds;
    v.push_back(b);
    // Reuses b by assigning a whole new entry, which clears its kindCheck. That is why it is set
    // again below.
    b = result(fn("Greater", {P::Any, P::Any}, greater, "value, value (two numbers, two texts or two dates)",
                  "True when the first value comes after the second.",
                  "If( Greater( Length( \"abc\" ), 2 ) )\n  LogWrite( \"long\" )\nEndIf"),
               Kind::Boolean);
    b.kindCheck = orderedKinds;
    v.push_back(b);
    v.push_back(result(fn("Not", {P::Boolean}, notFn, "Boolean", "True when the value is False.",
                          "If( Not( FileExists( \"/tmp/zarnex.lock\" ) ) )\n  LogWrite( \"free\" )\nEndIf"),
                       Kind::Boolean));
    v.push_back(result(fn("And", {P::Boolean, P::Boolean}, andFn, "Boolean, Boolean", "True when both are True.",
                          "Dim( ready, boolean, And( True, Not( False ) ) )"),
                       Kind::Boolean));
    v.push_back(result(fn("Or", {P::Boolean, P::Boolean}, orFn, "Boolean, Boolean", "True when either is True.",
                          "Dim( any, boolean, Or( False, True ) )"),
                       Kind::Boolean));
}

// Dates, files and folders, and commands.
void addDatesFilesAndCommands(std::vector<Builtin>& v)
{
    v.push_back(result(fn("Now", {}, now, "none", "Gives the current date and time of the server.",
                          "LogWrite( Concat( \"started at \", Now() ) )"),
                       Kind::Date));
    v.push_back(result(fn("Today", {}, today, "none", "Gives the current date at midnight, server time.",
                          "Dim( d, date )\nd = Today()"),
                       Kind::Date));
    v.push_back(result(fn("DateAdd", {P::Date, P::Number, P::Text}, dateAdd,
                          "date, amount (number, may be negative), unit (text)",
                          "Gives the date moved by amount units: \"seconds\", \"minutes\", \"hours\", \"days\", "
                          "\"months\" or \"years\" (the singular is accepted too). Days, months and years must be "
                          "whole and keep the time of day; a day past the end of the new month becomes its last "
                          "day.",
                          "Dim( yesterday, date )\nyesterday = DateAdd( Today(), -1, \"days\" )"),
                       Kind::Date));
    v.push_back(result(fn("DateFormat", {P::Date, P::Text}, dateFormat, "date, format (text)",
                          "Gives the date as text by the format, in server time: yyyy is the year, yy its last two "
                          "digits, MM the month, dd the day, HH the hour (00 to 23), mm the minutes, ss the "
                          "seconds; every other character is copied.",
                          "LogWrite( DateFormat( Now(), \"yyyyMMdd-HHmm\" ) )"),
                       Kind::Text));
    v.push_back(result(fn("ToDate", {P::Text}, toDate, "text",
                          "Gives the date the text spells in server time, written yyyy-MM-dd, yyyy-MM-dd HH:mm or "
                          "yyyy-MM-dd HH:mm:ss. Any other text ends the script as failed.",
                          "Dim( d, date )\nd = ToDate( \"2026-12-24 18:00\" )"),
                       Kind::Date));

    v.push_back(impure(result(fn("FileExists", {P::Text}, fileExists, "path (text)",
                                 "True when the path names an existing file (not a folder).",
                                 "If( FileExists( \"/var/log/app.log\" ) )\n  LogWrite( \"found\" )\nEndIf"),
                              Kind::Boolean)));
    v.push_back(impure(result(fn("FileRead", {P::Text}, fileRead, "path (text)",
                                 "Gives the whole content of the file, unchanged. A file larger than 16 MiB or one "
                                 "that cannot be read ends the script as failed. Called as a statement, its last "
                                 "argument is the variable that receives the content.",
                                 "Dim( content, text )\nFileRead( \"/etc/hostname\", content )"),
                              Kind::Text)));
    v.push_back(impure(fn("FileWrite", {P::Text, P::Text}, fileWrite, "path (text), text",
                          "Creates the file, or replaces its content, with the text exactly (write \\n for a line "
                          "break).",
                          "FileWrite( \"/tmp/zarnex-status.txt\", \"ok\\n\" )")));
    v.push_back(impure(fn("FileAppend", {P::Text, P::Text}, fileAppend, "path (text), text",
                          "Adds the text at the end of the file, creating the file when it does not exist.",
                          "FileAppend( \"/tmp/zarnex-status.txt\", Concat( Now(), \"\\n\" ) )")));
    v.push_back(impure(fn("FileCopy", {P::Text, P::Text}, fileCopy, "source (text), target (text)",
                          "Copies the file source to the file name target, replacing a file of that name. The "
                          "target must be a file name, not a folder.",
                          "FileCopy( \"/srv/data/db.dump\", \"/srv/backup/db.dump\" )")));
    v.push_back(impure(fn("FileMove", {P::Text, P::Text}, fileMove, "source (text), target (text)",
                          "Moves (renames) the file source to the file name target, replacing a file of that "
                          "name, also across file systems.",
                          "FileMove( \"/srv/in/order.csv\", \"/srv/done/order.csv\" )")));
    v.push_back(impure(fn("FileDelete", {P::Text}, fileDelete, "path (text)",
                          "Deletes the file. A file that does not exist is not an error; a folder is (use "
                          "FolderDelete).",
                          "FileDelete( \"/tmp/zarnex.lock\" )")));
    v.push_back(impure(result(fn("FolderExists", {P::Text}, folderExists, "path (text)",
                                 "True when the path names an existing folder.",
                                 "If( Not( FolderExists( \"/srv/backup\" ) ) )\n  FolderCreate( \"/srv/backup\" "
                                 ")\nEndIf"),
                              Kind::Boolean)));
    v.push_back(impure(fn("FolderCreate", {P::Text}, folderCreate, "path (text)",
                          "Creates the folder and any missing folders above it. An existing folder is not an "
                          "error.",
                          "FolderCreate( \"/srv/backup/2026\" )")));
    v.push_back(impure(fn("FolderDelete", {P::Text}, folderDelete, "path (text)",
                          "Deletes the folder with everything in it. A folder that does not exist is not an "
                          "error; a file is (use FileDelete).",
                          "FolderDelete( \"/tmp/zarnex-work\" )")));
    v.push_back(impure(result(fn("DirList", {P::Text, P::Text}, dirList, "folder (text), pattern (text)",
                                 "Gives the names (without the folder) of the files and folders in the folder "
                                 "whose names match the pattern, sorted, one per line. In the pattern * stands for "
                                 "any characters and ? for one; names starting with a dot match only a pattern "
                                 "that starts with one. Called as a statement, its last argument is the variable "
                                 "that receives the list.",
                                 "Dim( logs, text )\nDirList( \"/var/log\", \"*.log\", logs )\nLogWrite( logs )"),
                              Kind::Text)));
    v.push_back(impure(result(fn("Run", {P::Text}, runFn, "command (text)",
                                 "Runs the command with /bin/sh -c as the server's user and waits for it to end; "
                                 "what it prints goes to the job log. Gives its exit code (128 plus the signal "
                                 "number when it was killed). Called as a statement without a variable for the "
                                 "code, a code other than 0 ends the script as failed. At the script's time limit "
                                 "the command and every process it started are killed.",
                                 "Dim( code, number )\nRun( \"tar czf /srv/backup/data.tgz /srv/data\", code )\n"
                                 "If( Not( Equals( code, 0 ) ) )\n  Fail( \"tar failed\" )\nEndIf"),
                              Kind::Number)));
}

// Builds the whole table in the order of the groups. A new function must be added in one of the
// four, as findBuiltin looks nowhere else.
std::vector<Builtin> makeBuiltins()
{
    std::vector<Builtin> v;
    addLogAndControl(v);
    addText(v);
    addNumbersAndLogic(v);
    addDatesFilesAndCommands(v);
    return v;
}

} // namespace

// Walks through the format once and writes the matching part of the date for each placeholder
// found at i. For 24 December 2026, 18:00, "yyyyMMdd-HHmm" gives "20261224-1800".
std::string formatDate(std::int64_t t, std::string_view format)
{
    std::tm tm{};
    if (!localTm(t, tm))
        throw RunError{"the date is out of range"};
    std::string r;
    // Writes the last two digits of n with a leading zero: 7 becomes "07".
    const auto two = [&](int n) {
        r.push_back(static_cast<char>('0' + n / 10 % 10));
        r.push_back(static_cast<char>('0' + n % 10));
    };
    for (std::size_t i = 0; i < format.size();) {
        const std::string_view rest = format.substr(i);
        // Must be tested before "yy", or a four-letter year would come out as the two-digit year
        // twice. Case tells "MM", the month, from "mm", the minutes.
        if (rest.starts_with("yyyy")) {
            const int y = tm.tm_year + 1900;
            // Pads years below 1000 with zeros to four digits, so year 45 is written "0045".
            r += std::string(y < 1000 ? 4 - std::to_string(y).size() : 0, '0') + std::to_string(y);
            i += 4;
        } else if (rest.starts_with("yy")) {
            two((tm.tm_year + 1900) % 100);
            i += 2;
        } else if (rest.starts_with("MM")) {
            two(tm.tm_mon + 1);
            i += 2;
        } else if (rest.starts_with("dd")) {
            two(tm.tm_mday);
            i += 2;
        } else if (rest.starts_with("HH")) {
            two(tm.tm_hour);
            i += 2;
        } else if (rest.starts_with("mm")) {
            two(tm.tm_min);
            i += 2;
        } else if (rest.starts_with("ss")) {
            two(tm.tm_sec);
            i += 2;
        } else {
            // Also takes letters that form no full placeholder: in "d.MM" the single d is copied
            // as it stands.
            r.push_back(format[i++]);
        }
        if (r.size() > kMaxText)
            throw RunError{"DateFormat: the text would be longer than 16 MiB"};
    }
    return r;
}

const std::vector<Builtin>& builtins()
{
    // Built on the first call, and C++ makes that safe when several threads arrive at once. The
    // list does not change afterwards, so references and pointers to its entries stay valid while
    // the program runs.
    static const std::vector<Builtin> list = makeBuiltins();
    return list;
}

const Builtin* findBuiltin(std::string_view name)
{
    // Goes through the table from the start and returns the first match, so two names differing
    // only in case would hide the later one. The pointer belongs to the table; nullptr means there
    // is no such function.
    for (const Builtin& b : builtins())
        if (equalsNoCase(b.name, name))
            return &b;
    return nullptr;
}

} // namespace quor::detail
