// The weight record of read_standard and the conversions of the scale exports.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "api/ScaleFormat.h"

namespace {

// Checks the pure conversions behind the scale exports, without any device: the bytes of the
// weight record, the value sent for a tare text, the encoding of the scale's answer and the
// copying of error texts. The record tests start from a reading, pass it to BuildStandardRecord
// with four options (decimals, grams, prices, communication mode) and compare fixed byte
// positions. Buffers filled with 'x' show where writing ends. The tare tests cover both the length
// of the decimal part and the value made from it.
tagScaleData Reading(int weight, int tare)
{
    tagScaleData d = {};
    d.weight = weight;
    d.tare = tare;
    return d;
}

// Takes an explicit length so that zero bytes used as padding take part in the comparison.
std::string Bytes(const char* p, size_t n) { return std::string(p, n); }

struct ValueCase { int value; int decimals; bool grams; const char* text; };

// Decimals from 0 to 4 are used as given; 5 and -1 fall back to 3, so 2468 becomes "2.468". In
// grams the value is written as a plain integer and decimals are ignored. The sign is kept even
// when the whole part is zero, as in "-0.005".
TEST(StandardRecord, ValueTexts)
{
    const ValueCase cases[] = {
        {2468, 3, false, "2.468"},   {-5, 3, false, "-0.005"},   {0, 3, false, "0.000"},
        {1500, 3, false, "1.500"},   {-1500, 3, false, "-1.500"}, {2468, 0, false, "2468"},
        {2468, 1, false, "246.8"},   {2468, 2, false, "24.68"},  {2468, 4, false, "0.2468"},
        {2468, 5, false, "2.468"},   {2468, -1, false, "2.468"}, {8999999, 3, false, "8999.999"},
        {-8999999, 3, false, "-8999.999"}, {1234567, 3, false, "1234.567"},
        {2468, 3, true, "2468"},     {20, 3, true, "20"},        {-7, 0, true, "-7"},
    };
    for (const ValueCase& c : cases)
        EXPECT_EQ(c.text, FormatScaleValue(c.value, c.decimals, c.grams))
            << c.value << " d=" << c.decimals << " g=" << c.grams;
}

// Any nonzero status sets its bit, but the tare bit needs a tare above zero. Underflow and
// overflow are flagged only when prices are included. With everything set: 1 + 2 + 4 + 8 + 16 =
// 0x1F.
TEST(StandardRecord, StatusBits)
{
    struct Case { int statusA, statusB, tare, under, over; bool price; unsigned char bits; };
    const Case cases[] = {
        {0, 0, 0, 0, 0, false, 0x00},  {1, 0, 0, 0, 0, false, 0x01}, {0, 5, 0, 0, 0, false, 0x02},
        {0, 0, 1, 0, 0, false, 0x04},  {0, 0, -1, 0, 0, false, 0x00},
        {0, 0, 0, 1, 1, false, 0x00},  {0, 0, 0, 1, 0, true, 0x08},  {0, 0, 0, 0, 1, true, 0x10},
        {1, 1, 10, 1, 1, true, 0x1F},
    };
    for (const Case& c : cases) {
        tagScaleData d = Reading(0, c.tare);
        d.statusA = c.statusA; d.statusB = c.statusB; d.underflow = c.under; d.overflow = c.over;
        EXPECT_EQ(c.bits, StandardStatusByte(d, c.price)) << (int)c.bits;
    }
}

TEST(StandardRecord, WeightRecordByteForByte)
{
    char rec[60];
    memset(rec, 'x', sizeof rec);
    tagScaleData d = Reading(2468, 0);
    d.statusA = 1;
    BuildStandardRecord(rec, d, {3, false, false, 1});
    // The literal is split after "\x01" because the digit 2 would otherwise be read as part of the
    // hexadecimal escape. The last of the 18 bytes is zero here; in a price record the 'D' stands
    // there.
    EXPECT_EQ(Bytes("\x01" "2.468\0\0" "P" "0.000\0\0\0" "\0", 18), Bytes(rec, 18));
    EXPECT_EQ('x', rec[18]);   // exactly 18 bytes written
}

// The tare field has eight bytes from offset 9, padded with zeros and with no terminator when
// full. 12345678 formats as "12345.678" and loses its last digit. A negative tare is written out
// but does not set the tare bit.
TEST(StandardRecord, TareFieldAndFlag)
{
    struct Case { int tare; const char* field; unsigned char status; };
    const Case cases[] = {
        {1500, "1.500\0\0\0", 0x04}, {-1500, "-1.500\0\0", 0x00}, {12345678, "12345.67", 0x04},
    };
    for (const Case& c : cases) {
        char rec[18];
        BuildStandardRecord(rec, Reading(2468, c.tare), {3, false, false, 1});
        EXPECT_EQ(Bytes(c.field, 8), Bytes(rec + 9, 8)) << c.tare;
        EXPECT_EQ(c.status, (unsigned char)rec[0]) << c.tare;
    }
}

TEST(StandardRecord, SevenDigitWeightIsCutNotRounded)
{
    char rec[18];
    BuildStandardRecord(rec, Reading(1234567, 0), {3, false, false, 1});
    // The text "1234.567" is one byte too long for the field, so its last digit is dropped and the
    // 'P' keeps its place at offset 8.
    EXPECT_EQ("1234.56", Bytes(rec + 1, 7));
    EXPECT_EQ('P', rec[8]);
}

TEST(StandardRecord, WeightInGrams)
{
    char rec[18];
    BuildStandardRecord(rec, Reading(2468, 20), {3, true, false, 1});
    EXPECT_EQ(Bytes("2468\0\0\0", 7), Bytes(rec + 1, 7));
    EXPECT_EQ(Bytes("20\0\0\0\0\0\0", 8), Bytes(rec + 9, 8));
}

// Modes 1, 2 and 4 replace the weight by "UF" or "OF", with underflow winning when both are set;
// the other modes tried keep the weight text. The flag must be exactly 1: an underflow of 2 in
// mode 1 still shows the weight.
TEST(StandardRecord, UnderAndOverflowByCommMode)
{
    struct Case { int commMode, under, over; const char* field; };
    const Case cases[] = {
        {1, 1, 0, "UF\0\0\0\0\0"}, {2, 1, 0, "UF\0\0\0\0\0"}, {4, 1, 0, "UF\0\0\0\0\0"},
        {4, 1, 1, "UF\0\0\0\0\0"}, {4, 0, 1, "OF\0\0\0\0\0"}, {1, 0, 1, "OF\0\0\0\0\0"},
        {0, 1, 0, "2.468\0\0"},    {3, 0, 1, "2.468\0\0"},    {5, 1, 1, "2.468\0\0"},
        {7, 1, 0, "2.468\0\0"},    {-1, 1, 0, "2.468\0\0"},   {1, 2, 0, "2.468\0\0"},
    };
    for (const Case& c : cases) {
        char rec[18];
        tagScaleData d = Reading(2468, 0);
        d.underflow = c.under; d.overflow = c.over;
        BuildStandardRecord(rec, d, {3, false, false, c.commMode});
        EXPECT_EQ(Bytes(c.field, 7), Bytes(rec + 1, 7)) << "mode " << c.commMode;
        EXPECT_EQ(0, rec[0] & (STD_UNDERFLOW | STD_OVERFLOW));   // no price: no flag bits
    }
}

// Prices are written as whole numbers and cut at the field width: 1234567 to six characters,
// 87654321 to seven. The fields end at byte 32, and the rest up to 50 is cleared.
TEST(StandardRecord, PriceRecordWithLongPrices)
{
    char rec[60];
    memset(rec, 'x', sizeof rec);
    tagScaleData d = Reading(2468, 0);
    d.unitPrice = 1234567;
    d.totalPrice = 87654321;
    d.underflow = 1;
    BuildStandardRecord(rec, d, {3, false, true, 0});
    // With prices on, underflow shows up in the status byte, even though mode 0 leaves the weight
    // text in place.
    EXPECT_EQ(STD_UNDERFLOW, (unsigned char)rec[0]);
    EXPECT_EQ('D', rec[17]);
    EXPECT_EQ("123456", Bytes(rec + 18, 6));
    EXPECT_EQ('Z', rec[24]);
    EXPECT_EQ("8765432", Bytes(rec + 25, 7));
    EXPECT_EQ(std::string(18, '\0'), Bytes(rec + 32, 18));
    EXPECT_EQ('x', rec[50]);
    EXPECT_EQ(Bytes("2.468\0\0", 7), Bytes(rec + 1, 7));   // COMMMODE 0: weight text
}

TEST(StandardRecord, PriceRecordShortAndNegativePrices)
{
    char rec[50];
    tagScaleData d = Reading(0, 0);
    d.unitPrice = -12;
    d.totalPrice = 0;
    d.overflow = 1;
    BuildStandardRecord(rec, d, {3, false, true, 1});
    EXPECT_EQ(STD_OVERFLOW, (unsigned char)rec[0]);
    EXPECT_EQ(Bytes("OF\0\0\0\0\0", 7), Bytes(rec + 1, 7));
    EXPECT_EQ(Bytes("-12\0\0\0", 6), Bytes(rec + 18, 6));
    EXPECT_EQ(Bytes("0\0\0\0\0\0\0", 7), Bytes(rec + 25, 7));
}

// The number is scaled by 1000, cut toward zero and only then must fit 32 bits. "-2147483.6485"
// gives -2147483648.5, which is cut to INT32_MIN and accepted, while "-2147483.6495" falls one
// lower and is refused. Text without a number counts as 0 and is not an error.
TEST(SendTare, TextToValue)
{
    struct Case { const char* text; bool ok; int32_t value; };
    const Case cases[] = {
        {"1.5", true, 1500},     {"0.0015", true, 1},       {"-0.25", true, -250},
        {"abc", true, 0},        {"  2.75kg", true, 2750},  {"1e1", true, 10000},
        {"-0.0009", true, 0},    {"2147483.6475", true, 2147483647},
        {"-2147483.6485", true, INT32_MIN},
        {"2147483.6485", false, 0}, {"-2147483.6495", false, 0}, {"1e300", false, 0},
        {"nan", false, 0},       {"inf", false, 0},
        // decimal text only: hexadecimal stops at its 'x'
        {"0x10", true, 0},       {"0X1p4", true, 0},        {" -0x10", true, 0},
        {"1.5e", true, 1500},    {"1.5e+", true, 1500},     {"2e-3", true, 2},
        {".5", true, 500},       {"5.", true, 5000},        {".", true, 0},
        {"-", true, 0},          {"+.e1", true, 0},         {"\t\n 3", true, 3000},
        {"1,5", true, 1000},     {"", true, 0},
        // infinity and not-a-number words stay refused
        {"-INF", false, 0},      {" Infinity", false, 0},   {"+nan(1)", false, 0},
        {"NaN", false, 0},       {"1e400", false, 0},
    };
    for (const Case& c : cases) {
        int32_t v = 12345;
        EXPECT_EQ(c.ok, TareTextToValue(c.text, &v)) << c.text;
        // On refusal only the return value is checked; nothing is promised here about the output
        // variable.
        if (c.ok) {
            EXPECT_EQ(c.value, v) << c.text;
        }
    }
}

// The length includes leading white space, so "  -2.75kg" gives 2 + 5 = 7. An exponent counts only
// when digits follow it: "1e" stops after the 1, "1e-0" is taken whole. A sign or point without
// digits gives 0.
TEST(SendTare, DecimalTextLength)
{
    struct Case { const char* text; size_t length; };
    const Case cases[] = {
        {"1.5", 3},       {"  -2.75kg", 7},  {"0x10", 1},      {"1e3x", 3},     {"1e", 1},
        {"1E+", 1},       {"1e-0", 4},       {".5", 2},        {"5.", 2},       {".", 0},
        {"+", 0},         {"abc", 0},        {"inf", 0},       {"nan", 0},      {"", 0},
        {"1.2.3", 3},     {"\v+7", 3},       {"12 34", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(c.length, DecimalTextLength(c.text)) << c.text;
    EXPECT_EQ(0u, DecimalTextLength(nullptr));
}

// The answer is shifted left by 8 bits, so its top byte is lost: 0x00FFFFFF and -1 both end as
// 0xFFFFFFF1. Only 0 maps to 240.
TEST(SendTare, ResultEncoding)
{
    struct Case { int scale; int result; };
    const Case cases[] = {
        {0, 240}, {-1, -15}, {1, 0x1F1}, {8, 0x8F1}, {0x41, 0x41F1}, {0x00FFFFFF, (int)0xFFFFFFF1u},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, TareResultCode(c.scale)) << c.scale;
    EXPECT_EQ(0xFFFFFFF1u, (unsigned)TareResultCode(-1));
}

// The size counts the terminator, so 12 bytes of text need a buffer of 13; with 12 the last
// character is dropped and 11 is returned. A null buffer returns the full length whatever the
// size.
TEST(ErrorMessage, Sizing)
{
    const std::string text = "scale error!";   // 12 bytes
    ASSERT_EQ(12u, text.size());
    struct Case { bool nullBuffer; unsigned size; unsigned result; const char* copied; };
    const Case cases[] = {
        {true, 0, 12, nullptr}, {true, 100, 12, nullptr}, {false, 5, 4, "scal"},
        {false, 100, 12, "scale error!"}, {false, 13, 12, "scale error!"},
        {false, 12, 11, "scale error"}, {false, 1, 0, ""}, {false, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        char buf[128];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(c.result, CopyErrorText(text, c.nullBuffer ? nullptr : buf, c.size)) << c.size;
        if (c.copied) {
            EXPECT_EQ(std::string(c.copied), std::string(buf)) << c.size;
        } else if (!c.nullBuffer) {
            EXPECT_EQ('x', buf[0]);   // size 0: nothing written at all
        }
    }
    char buf[4] = {'x', 'x', 'x', 'x'};
    // An empty text returns 0 like a size of 0 does, but here the terminator is still written.
    EXPECT_EQ(0u, CopyErrorText("", buf, 4));
    EXPECT_EQ('\0', buf[0]);
}

}  // namespace
