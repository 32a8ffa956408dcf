/*
 * Turns the text of a box into a 16-bit number or the reason why it is none. readTimeout refuses
 * non-ASCII text, trims blanks and sends the rest to readPrefixed when it starts with "&",
 * otherwise to readDecimal. Both check the form of the text before they judge its size, so a
 * malformed text is reported as not a number even if its digits are too many. inRange does the
 * final rounding and limit check for decimals and for 32-bit prefixed values.
 */
#include "exec/TimeoutText.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace exec {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::variant<std::int16_t, TimeoutError> inRange(double value)
{
    // nearbyint rounds in the default mode: to nearest, halves to even.
    const double rounded = std::nearbyint(value);
    // Testing the rounded value lets 32767.4 pass as 32767. The negated form also turns down a
    // NaN, for which both comparisons are false.
    if (!(rounded >= -32768.0 && rounded <= 32767.0))
        return TimeoutError::OutOfRange;
    return static_cast<std::int16_t>(rounded);
}

// "&H1F" or "&O17": up to 16 bits read as an Integer's bit pattern, up to 32 as a Long's.
std::variant<std::int16_t, TimeoutError> readPrefixed(const std::string& s)
{
    if (s.size() < 3)
        return TimeoutError::NotANumber;
    unsigned base = 0;
    if (s[1] == 'H' || s[1] == 'h')
        base = 16;
    else if (s[1] == 'O' || s[1] == 'o')
        base = 8;
    else
        return TimeoutError::NotANumber;
    std::uint64_t value = 0;
    bool tooBig = false;
    for (std::size_t i = 2; i < s.size(); ++i) {
        const char c = s[i];
        unsigned digit = 0;
        if (isDigit(c))
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return TimeoutError::NotANumber;
        // isDigit lets 8 and 9 through for octal too; "&O18" stops here.
        if (digit >= base)
            return TimeoutError::NotANumber;
        // Once the value is too big it is no longer added to, so it cannot overflow 64 bits, but
        // the loop goes on to check the characters: "&H1FFFFFFFFZ" is not a number rather than out
        // of range.
        if (!tooBig) {
            value = value * base + digit;
            tooBig = value > 0xFFFFFFFFu;
        }
    }
    if (tooBig)
        return TimeoutError::OutOfRange;
    // The value decides, not the count of digits: "&H0000FFFE" is 65534 and becomes -2, just like
    // "&HFFFE".
    if (value <= 0xFFFFu)
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
    // Bit 31 is the sign here, so "&HFFFF8000" becomes -32768 and is still in range.
    return inRange(static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(value))));
}

// Walks the whole text against the grammar first and converts afterwards, because from_chars alone
// would also take "inf" and "nan". The text must not be empty, which readTimeout sees to.
std::variant<std::int16_t, TimeoutError> readDecimal(const std::string& s)
{
    // [+-] (digits [. [digits]] | . digits) [(e|E) [+-] digits]
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-')
        ++i;
    const std::size_t mantissa = i;
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i]))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i]))
            ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass while ".", "-" and
    // "e5" do not.
    if (digits == 0)
        return TimeoutError::NotANumber;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            negativeExponent = s[i++] == '-';
        const std::size_t exponent = i;
        while (i < s.size() && isDigit(s[i]))
            ++i;
        if (i == exponent)
            return TimeoutError::NotANumber;
    }
    if (i != s.size())
        return TimeoutError::NotANumber;

    double value = 0;
    // from_chars does not accept a leading "+", so conversion starts behind the sign and the minus
    // is put back at the end.
    const auto [end, ec] = std::from_chars(s.data() + mantissa, s.data() + s.size(), value);
    // The same error code stands for too large and too small; the exponent's sign picks the
    // answer, so "1e-400" reads as 0 and "1e400" as out of range.
    if (ec == std::errc::result_out_of_range)
        return negativeExponent ? std::variant<std::int16_t, TimeoutError>(std::int16_t(0)) : TimeoutError::OutOfRange;
    if (ec != std::errc() || end != s.data() + s.size())
        return TimeoutError::NotANumber;
    return inRange(s[0] == '-' ? -value : value);
}

} // namespace

std::variant<std::int16_t, TimeoutError> readTimeout(const QString& text)
{
    std::string s;
    s.reserve(static_cast<std::size_t>(text.size()));
    for (QChar c : text) {
        // This comes before trimming, so a no-break space at either end makes the text not a
        // number.
        if (c.unicode() > 0x7F)
            return TimeoutError::NotANumber;
        s.push_back(static_cast<char>(c.unicode()));
    }
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    s = s.substr(begin, end - begin);
    if (s.empty())
        return TimeoutError::Empty;
    if (s[0] == '&')
        return readPrefixed(s);
    return readDecimal(s);
}

} // namespace exec
