/*
 * Turns a scale reading into a fixed-width byte record, and converts tare text, result codes and
 * error text for callers. BuildStandardRecord does the main work: it zero-fills the record, sets
 * the status byte, then formats each number and cuts it to its field. Tare text goes the other
 * way, first measured as a plain decimal number and only then converted. The functions keep no
 * state, so each result depends on the arguments alone.
 */
#include "api/ScaleFormat.h"
#include "config/DecimalText.h"
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

size_t StandardRecordSize(bool readPrice)
{
    return readPrice ? STD_RECORD_PRICE_SIZE : STD_RECORD_SIZE;
}

unsigned char StandardStatusByte(const tagScaleData& data, bool readPrice)
{
    unsigned char s = 0;
    if (data.statusA) s |= STD_STATUS_A;
    if (data.statusB) s |= STD_STATUS_B;
    // A zero or negative tare leaves the bit clear; statusA with a tare of 500 gives 0x01 | 0x04 =
    // 0x05.
    if (data.tare > 0) s |= STD_TARE;
    if (readPrice) {
        if (data.underflow) s |= STD_UNDERFLOW;
        if (data.overflow) s |= STD_OVERFLOW;
    }
    return s;
}

std::string FormatScaleValue(int32_t value, int decimals, bool weightInGrams)
{
    char buf[50];
    if (weightInGrams) {
        snprintf(buf, sizeof buf, "%d", (int)value);
        return buf;
    }
    // "%.3lf" and its kin of the single-precision quotient, with an exact tie
    // (possible only for weights beyond nine million) away from zero on every
    // C runtime.
    int places = 3;
    float divisor = 1000.0f;
    switch (decimals) {
    case 0: places = 0; divisor = 1.0f; break;
    case 1: places = 1; divisor = 10.0f; break;
    case 2: places = 2; divisor = 100.0f; break;
    case 4: places = 4; divisor = 10000.0f; break;
    default: break;   // 3 and anything unexpected
    }
    // volatile makes each step a stored 32-bit float, so no wider register changes the rounding;
    // 1234 with 2 decimals gives "12.34".
    volatile float f = (float)value;   // single precision, as the record always had
    f = f / divisor;
    return decimaltext::FormatDouble((double)f, places).substr(0, sizeof buf - 1);
}

bool CommModeSendsPrices(int commMode)
{
    return commMode == 0 || commMode == 5 || commMode == 6;
}

// Adds no terminator: a short text relies on the zero fill done before, and a full field runs
// straight into the next byte. "-1234.567" in the 7-byte weight field becomes "-1234.5".
static void PutField(char* record, size_t offset, size_t length, const std::string& text)
{
    size_t n = text.size() < length ? text.size() : length;
    memcpy(record + offset, text.data(), n);
}

void BuildStandardRecord(char* record, const tagScaleData& data, const tagRecordOptions& opt)
{
    memset(record, 0, StandardRecordSize(opt.readPrice));
    record[STD_OFS_STATUS] = (char)StandardStatusByte(data, opt.readPrice);
    // Depends on commMode, not on readPrice, so an 18-byte record can show "UF" while its status
    // byte has no underflow bit. Underflow wins when both flags are 1.
    bool showFlags = CommModeShowsUnderOver(opt.commMode);
    if (showFlags && data.underflow == 1)
        PutField(record, STD_OFS_WEIGHT, STD_LEN_WEIGHT, "UF");
    else if (showFlags && data.overflow == 1)
        PutField(record, STD_OFS_WEIGHT, STD_LEN_WEIGHT, "OF");
    else
        PutField(record, STD_OFS_WEIGHT, STD_LEN_WEIGHT,
                 FormatScaleValue(data.weight, opt.decimals, opt.weightInGrams));
    record[STD_OFS_P] = 'P';
    PutField(record, STD_OFS_TARE, STD_LEN_TARE,
             FormatScaleValue(data.tare, opt.decimals, opt.weightInGrams));
    if (opt.readPrice) {
        char buf[20];
        record[STD_OFS_D] = 'D';
        snprintf(buf, sizeof buf, "%d", (int)data.unitPrice);
        PutField(record, STD_OFS_UNITPRICE, STD_LEN_UNITPRICE, buf);
        record[STD_OFS_Z] = 'Z';
        snprintf(buf, sizeof buf, "%d", (int)data.totalPrice);
        PutField(record, STD_OFS_TOTALPRICE, STD_LEN_TOTALPRICE, buf);
    }
}

size_t DecimalTextLength(const char* text)
{
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;   // the blanks strtod skips
    if (*p == '+' || *p == '-') ++p;
    size_t digits = 0;
    while (*p >= '0' && *p <= '9') ++p, ++digits;
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') ++p, ++digits;
    }
    if (digits == 0) return 0;
    // The exponent counts only when complete: "12e+3" gives 5, but "12e" gives 2.
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-') ++e;
        if (*e >= '0' && *e <= '9') {
            while (*e >= '0' && *e <= '9') ++e;
            p = e;
        }
    }
    return (size_t)(p - text);
}

// The words the C library reads as infinity or not-a-number, after blanks and
// a sign.
static bool StartsWithInfOrNan(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') ++p;
    char w[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3 && p[i]; ++i) w[i] = (char)(p[i] | 0x20);
    return strcmp(w, "inf") == 0 || strcmp(w, "nan") == 0;
}

bool TareTextToValue(const char* text, int32_t* value)
{
    if (!text) text = "";
    // Must come first: such a word has no decimal length and would otherwise be accepted as 0.
    if (StartsWithInfOrNan(text)) return false;
    // Only the decimal number at the start is converted: the C library would
    // also read hexadecimal ("0x10" as 16).
    size_t n = DecimalTextLength(text);
    double v = n ? strtod(std::string(text, n).c_str(), nullptr) * 1000.0 : 0.0;
    // Truncating before the range check lets 2147483647.5 pass as 2147483647. On refusal *value
    // stays untouched.
    v = trunc(v);
    if (!(v >= -2147483648.0 && v <= 2147483647.0))   // also refuses NaN
        return false;
    *value = (int32_t)v;
    return true;
}

int TareResultCode(int scaleResult)
{
    if (scaleResult == 0) return 240;
    // Shifting as unsigned keeps negative codes defined; 2 gives 2 * 256 + 241 = 753.
    return (int)(((uint32_t)scaleResult << 8) | 241u);
}

unsigned CopyErrorText(const std::string& text, char* buffer, unsigned size)
{
    if (!buffer) return (unsigned)text.size();
    // Without this check size - 1 would wrap to a huge count.
    if (size == 0) return 0;
    size_t n = text.size() < (size_t)(size - 1) ? text.size() : (size_t)(size - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return (unsigned)n;
}
