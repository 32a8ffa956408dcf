#pragma once
// Reads the timeout box of the remote command dialog as a 16-bit Integer: the number forms listed at
// readTimeout, rounded half to even, in -32768..32767.
#include <QString>
#include <cstdint>
#include <variant>

namespace exec {

enum class TimeoutError {
    Empty,      // nothing but blanks
    NotANumber, // none of the number forms below
    OutOfRange, // a number, but it does not round into -32768..32767
};

// Accepted: blanks around the number; a sign; decimal digits with "." as the decimal point and an
// optional exponent ("2.5", ".5", "1e2", "-3.5E+1"); the "&H" (hexadecimal) and "&O" (octal)
// forms. A fraction rounds to the nearest whole number, a half to the even neighbour (2.5 -> 2,
// 3.5 -> 4, -32768.5 -> -32768, 32767.5 -> 32768, which is out of range). "&H" and "&O"
// give the bit pattern of a 16-bit Integer when they fit in 16 bits ("&HFFFF" -> -1) and of a 32-bit
// Long when they fit in 32 ("&HFFFFFFFF" -> -1, "&H10000" -> 65536, out of range). Group separators,
// currency signs, "inf" and "nan" are not numbers.
std::variant<std::int16_t, TimeoutError> readTimeout(const QString& text);

} // namespace exec
