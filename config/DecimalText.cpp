/*
 * Turns doubles and scaled whole numbers into right-aligned decimal text using integer arithmetic,
 * so rounding is exact, ties go away from zero and the point does not depend on the locale.
 * ScaledMagnitude converts a double into a whole number of 10^-scale units, FromMagnitude rounds
 * such a number to the wanted decimals, and Compose joins sign and digits. Doubles from 2^53 on
 * are whole numbers and take their own route through WholeDigits.
 */
#include "config/DecimalText.h"
#include <cmath>
#include <vector>

namespace decimaltext {

namespace {

// The index is the exponent. The table ends at 10^18, which is why scales and decimals are held to
// 0..18.
const uint64_t kPow10[19] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
};
const uint64_t kLimit = 1ULL << 62;   // results stay below this
const double kTwo53 = 9007199254740992.0;

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// 128-bit unsigned product of two 64-bit numbers, made from 32-bit halves.
struct U128 {
    uint64_t hi, lo;
};

U128 Mul64(uint64_t a, uint64_t b)
{
    uint64_t a0 = (uint32_t)a, a1 = a >> 32, b0 = (uint32_t)b, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // Adds three values below 2^32, so the sum cannot overflow; its upper half is the carry into
    // r.hi.
    uint64_t mid = (p00 >> 32) + (uint32_t)p01 + (uint32_t)p10;
    U128 r;
    r.lo = (mid << 32) | (uint32_t)p00;
    r.hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    return r;
}

// x >> n for n in 1..127.
U128 Shr(U128 x, int n)
{
    U128 r;
    // Shifting a 64-bit number by 64 is undefined, so these cases are split; n = 0 would run into
    // the same problem below.
    if (n >= 64) {
        r.hi = 0;
        r.lo = x.hi >> (n - 64);
    } else {
        r.hi = x.hi >> n;
        r.lo = (x.lo >> n) | (x.hi << (64 - n));
    }
    return r;
}

bool Bit(U128 x, int n) { return n >= 64 ? ((x.hi >> (n - 64)) & 1) != 0 : ((x.lo >> n) & 1) != 0; }

// Only ever widens: text longer than width is kept whole.
std::string Pad(std::string text, int width)
{
    if ((int)text.size() < width) text.insert(0, (size_t)(width - (int)text.size()), ' ');
    return text;
}

// Digits of a whole number, at least minDigits of them (leading zeros).
std::string Digits(uint64_t v, size_t minDigits)
{
    char buf[24];
    size_t n = 0;
    do {
        buf[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    std::string s;
    if (n < minDigits) s.assign(minDigits - n, '0');
    while (n) s += buf[--n];
    return s;
}

// Sign, whole part, point and decimals.
std::string Compose(bool negative, const std::string& whole, const std::string& fraction, int width)
{
    std::string text = negative ? "-" : "";
    text += whole;
    if (!fraction.empty()) text += "." + fraction;
    return Pad(text, width);
}

// magnitude x 10^-scale rounded to decimals places, ties away from zero.
std::string FromMagnitude(bool negative, uint64_t magnitude, int scale, int decimals, int width)
{
    // Extra decimals are appended as zeros instead of multiplying, which could overflow. 1255 at
    // scale 2 gives "12.6" with one decimal and "12.550" with three. The sign stays even when the
    // digits round to zero.
    int extraZeros = 0;
    if (decimals < scale) {
        uint64_t div = kPow10[scale - decimals];
        uint64_t rest = magnitude % div;
        magnitude /= div;
        if (rest >= div - rest) ++magnitude;   // rest x 2 >= div, without overflow
    } else {
        extraZeros = decimals - scale;
    }
    int shown = decimals - extraZeros;
    // Asking for one digit more than the decimals secures a whole part: 5 with two decimals
    // becomes "005" and then "0.05".
    std::string digits = Digits(magnitude, (size_t)shown + 1);
    std::string fraction = digits.substr(digits.size() - (size_t)shown) + std::string((size_t)extraZeros, '0');
    return Compose(negative, digits.substr(0, digits.size() - (size_t)shown), fraction, width);
}

// The digits of a whole double of 2^53 or more: its significand doubled
// exponent times, in base 10^9.
std::string WholeDigits(double a)
{
    int e = 0;
    double f = std::frexp(a, &e);
    uint64_t m = (uint64_t)std::ldexp(f, 53);
    int k = e - 53;
    std::vector<uint32_t> limbs;   // least significant first
    while (m) {
        limbs.push_back((uint32_t)(m % 1000000000ULL));
        m /= 1000000000ULL;
    }
    while (k > 0) {
        // A limb is below 2^30, so after a shift of at most 29 it is below 2^59 and leaves room
        // for the carry.
        int s = k < 29 ? k : 29;
        uint64_t carry = 0;
        for (uint32_t& limb : limbs) {
            uint64_t v = ((uint64_t)limb << s) + carry;
            limb = (uint32_t)(v % 1000000000ULL);
            carry = v / 1000000000ULL;
        }
        while (carry) {
            limbs.push_back((uint32_t)(carry % 1000000000ULL));
            carry /= 1000000000ULL;
        }
        k -= s;
    }
    std::string s = Digits(limbs.back(), 1);
    // Lower limbs need all nine digits, or their inner zeros would vanish.
    for (size_t i = limbs.size() - 1; i-- > 0;) s += Digits(limbs[i], 9);
    return s;
}

}  // namespace

// Ignores the sign, which callers take from the value. Returns false, leaving *magnitude
// untouched, for a value that is not finite, a scale outside 0..18 or a result of 2^62 or more.
// 0.125 at scale 2 is exactly 12.5 units and gives 13.
bool ScaledMagnitude(double value, int scale, uint64_t* magnitude)
{
    if (!std::isfinite(value) || scale < 0 || scale > 18) return false;
    double a = std::fabs(value);
    if (a == 0.0) {
        *magnitude = 0;
        return true;
    }
    // a = m x 2^-shift exactly, m a whole number below 2^53.
    int e = 0;
    double f = std::frexp(a, &e);
    uint64_t m = (uint64_t)std::ldexp(f, 53);
    int shift = 53 - e;
    U128 p = Mul64(m, kPow10[scale]);   // below 2^113
    if (shift <= 0) {
        int up = -shift;
        // Tests the bits that would be pushed to 2^62 or beyond before shifting, as they could not
        // be seen afterwards.
        if (up > 62 || p.hi != 0 || (p.lo >> (62 - up)) != 0) return false;
        *magnitude = p.lo << up;
        return true;
    }
    // Also keeps the shift within the range Shr accepts.
    if (shift > 120) {   // a x 10^18 stays far below one half
        *magnitude = 0;
        return true;
    }
    U128 q = Shr(p, shift);
    if (q.hi != 0 || q.lo >= kLimit) return false;
    uint64_t r = q.lo + (Bit(p, shift - 1) ? 1 : 0);   // the rest is at least half: up
    if (r >= kLimit) return false;
    *magnitude = r;
    return true;
}

std::string FormatUnits(int64_t units, int scale, int decimals, int width)
{
    bool negative = units < 0;
    // Negating as unsigned also works for the smallest int64_t, whose magnitude has no signed
    // form.
    uint64_t magnitude = negative ? 0 - (uint64_t)units : (uint64_t)units;
    return FromMagnitude(negative, magnitude, Clamp(scale, 0, 18), Clamp(decimals, 0, 18), width);
}

std::string FormatDouble(double value, int decimals, int width)
{
    if (std::isnan(value)) return Pad("nan", width);
    if (std::isinf(value)) return Pad(value < 0 ? "-inf" : "inf", width);
    decimals = Clamp(decimals, 0, 18);
    bool negative = std::signbit(value);
    double a = std::fabs(value);
    if (a >= kTwo53) return Compose(negative, WholeDigits(a), std::string((size_t)decimals, '0'), width);
    // Below 2^53 the whole part and the fraction are both exact doubles.
    double whole = std::floor(a);
    uint64_t units = 0;
    // Cannot fail: the fraction is below 1, so the result is at most 10^18, which is under the
    // limit.
    ScaledMagnitude(a - whole, decimals, &units);
    uint64_t w = (uint64_t)whole;
    // The fraction rounded up to a full unit: 1.999 with two decimals gives 100 hundredths, so the
    // text is "2.00".
    if (units == kPow10[decimals]) {
        ++w;
        units = 0;
    }
    return Compose(negative, Digits(w, 1), decimals ? Digits(units, (size_t)decimals) : std::string(), width);
}

std::string FormatNearest(double value, int meantScale, int decimals, int width)
{
    uint64_t magnitude = 0;
    if (meantScale >= 0 && meantScale <= 18 && ScaledMagnitude(value, meantScale, &magnitude))
        return FromMagnitude(std::signbit(value), magnitude, meantScale, Clamp(decimals, 0, 18), width);
    return FormatDouble(value, decimals, width);
}

}  // namespace decimaltext
