// Fixed-point texts of money and weight values, byte for byte as printf's
// "%<width>.<decimals>f" writes them, except that a value lying exactly half
// way between two texts always rounds away from zero (0.625 with 2 decimals
// gives 0.63, 1234.5 with none gives 1235). The Windows C runtime of the
// shops' machines rounds such a tie away from zero, while other runtimes
// round it to even; the digits are made here so that the result never depends
// on the runtime that links or runs the library.
#pragma once
#include <cstdint>
#include <string>

namespace decimaltext {

// The exact decimal number units x 10^-scale (scale 0 to 18), rounded to
// decimals places (0 to 18), right-aligned with spaces in width characters
// (a longer text is not cut). A negative number keeps its minus sign also
// when it rounds to zero ("-0.00"), as printf does.
std::string FormatUnits(int64_t units, int scale, int decimals, int width = 0);

// The exact binary value of a double, the same way: 0.625 and 1234.5 are ties;
// the double nearest 2.675 lies below 2.675 and gives 2.67. Infinity and NaN
// give "inf", "-inf" and "nan".
std::string FormatDouble(double value, int decimals, int width = 0);

// For a double that stands for a decimal number with at most meantScale
// places (whole hundredths divided by 100.0, say, or a sum of such): the
// decimal with meantScale places nearest to the double, rounded to decimals
// places as FormatUnits does. So 4.5 / 100.0 (just below 0.045) is the tie
// 0.045 and gives 0.05. A value too large for meantScale places in 62 bits
// is formatted as FormatDouble does.
std::string FormatNearest(double value, int meantScale, int decimals, int width = 0);

// |value| x 10^scale (scale 0 to 18) rounded to a whole number, an exact tie
// away from zero, computed without rounding error. False for infinity, NaN
// and results of 2^62 or more.
bool ScaledMagnitude(double value, int scale, uint64_t* magnitude);

}  // namespace decimaltext
