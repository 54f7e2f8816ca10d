/*
 * Converts between numbers and text, checks signed decimal items and builds serial port paths,
 * keeping no state between calls. The two integer readers share one parser and differ only in the
 * limits they pass, so a caller can preset a default that survives unreadable text.
 */
#include "class/scale/driver/StringConvert.h"

#include <limits.h>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads [blanks][sign]digits into value; false when no digit or out of range.
bool ReadDecimal(const std::string& text, long long lo, long long hi, long long& value)
{
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // The sign is applied only after the loop, so hi + 1 must get through: for int,
        // "-2147483648" reaches 2147483648 here, while the same digits without the minus are
        // refused by the range check below.
        if (v > hi + 1LL) return false;   // already too large either way
    }
    if (negative) v = -v;
    if (v < lo || v > hi) return false;
    value = v;
    return true;
}

}  // namespace

std::string IntToString(int value)
{
    return std::to_string(value);
}

void StringToLong(const std::string& text, long& target)
{
    long long v = 0;
    if (ReadDecimal(text, LONG_MIN, LONG_MAX, v)) target = (long)v;
}

void StringToInt(const std::string& text, int& target)
{
    long long v = 0;
    if (ReadDecimal(text, INT_MIN, INT_MAX, v)) target = (int)v;
}

void StringToChar(const std::string& text, char& target)
{
    for (char c : text) {
        if (!IsBlank(c)) {
            target = c;
            return;
        }
    }
}

bool IsSignedDecimalItem(const std::string& text)
{
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    bool digit = false, point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if ((c == '.' || c == ',') && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // Refuses "", "-" and ",", which pass the loop without a digit; "5." and ",5" are accepted.
    return digit;
}

std::string SerialDevicePath(const std::string& name)
{
    bool com = name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
               (name[2] == 'M' || name[2] == 'm');
    // One non-digit after the prefix, as in "COM1:", leaves the name unchanged.
    for (size_t i = 3; com && i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') com = false;
    return com ? "\\\\.\\" + name : name;
}
