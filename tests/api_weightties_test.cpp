// Weight texts rounded to whole thousandths or to the record's decimals: a
// value exactly half way rounds away from zero (as the shops' C runtime
// does), never to even; every other value as before.
#include <gtest/gtest.h>
#include <string>
#include "api/ScaleFormat.h"
#include "class/scale/Dialog06/Dialog06Scale.h"
#include "class/scale/QT310ModeScale.h"

TEST(WeightTies, StreamFieldRoundsHalfAwayFromZero)
{
    // atof, x 1000 held in single precision, then rounded as "%.f" rounds.
    struct Case { const char* field; int value; const char* text; } cases[] = {
        {"1.2345", 1235, "1235"},   {"-1.2345", -1235, "-1235"}, {"2.0005", 2001, "2001"},
        {"0.0005", 1, "1"},         {"-0.0005", -1, "-1"},       {"9.9995", 10000, "10000"},
        {"0.1235", 124, "124"},     {"0.1225", 123, "123"},      {"-.0025", -3, "-3"},
        {"1.2344", 1234, "1234"},   {"1.2346", 1235, "1235"},    {"0.0004", 0, "0"},
        {"-0.0004", 0, "-0"},       {" 1.234", 1234, "1234"},    {"99999 ", 99999000, "99999000"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(c.value, Dialog06Scale::streamFieldToInt(c.field, &text)) << c.field;
        EXPECT_EQ(c.text, text) << c.field;
    }
}

TEST(WeightTies, StreamLineDecodeTie)
{
    StreamLineDecode d = Dialog06Scale::decodeStreamLine(std::string("\x02\x02 01.2345 40.0005\r\n", 20), false);
    ASSERT_TRUE(d.headOk);
    EXPECT_EQ(1235, d.data.weight);
    EXPECT_EQ(1, d.data.tare);
    EXPECT_EQ("1235", d.weightText);
    EXPECT_EQ("1", d.tareText);
}

TEST(WeightTies, QtWeightTextRoundsHalfAwayFromZero)
{
    // The decimal the text says decides, also where its double lies just
    // below the half (1.0005 x 1000 is 1000.4999... as a double).
    struct Case { const char* text; int expected; } cases[] = {
        {"1.2345", 1235},   {"-1.2345", -1235}, {"1.0005", 1001},     {"-1.0005", -1001},
        {"0.0005", 1},      {"0.0015", 2},      {"0.0025", 3},        {"2.6745", 2675},
        {"1234.5675", 1234568}, {"1,0005", 1001}, {"0.00049", 0},     {"0.00051", 1},
        {"1.2344", 1234},   {"1.234", 1234},    {"99999999", 2147483647},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, QT310ModeScale::textToThousandths(c.text)) << c.text;
}

TEST(WeightTies, RecordTextOfLargeWeights)
{
    // 524288017 / 1000 in single precision is 524288.0625 exactly: a tie at
    // three decimals (never reached below nine million).
    EXPECT_EQ("524288.063", FormatScaleValue(524288017, 3, false));
    EXPECT_EQ("-524288.063", FormatScaleValue(-524288017, 3, false));
    EXPECT_EQ("2.468", FormatScaleValue(2468, 3, false));
    EXPECT_EQ("-0.005", FormatScaleValue(-5, 3, false));
    EXPECT_EQ("0.0005", FormatScaleValue(5, 4, false));
    EXPECT_EQ("12", FormatScaleValue(12, 0, false));
}
