// Fixed-point texts with ties away from zero: exact decimals, exact binary
// doubles, doubles that stand for a decimal, and agreement with printf
// wherever no tie is involved.
#include <gtest/gtest.h>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include "config/DecimalText.h"

using namespace decimaltext;

TEST(DecimalText, UnitsTable)
{
    struct Case { int64_t units; int scale, decimals, width; const char* text; } cases[] = {
        {62500, 5, 2, 10, "      0.63"},   // 0.625: a tie, away from zero
        {-62500, 5, 2, 0, "-0.63"},
        {62499, 5, 2, 0, "0.62"},
        {62501, 5, 2, 0, "0.63"},
        {3500, 5, 2, 0, "0.04"},          // 0.035
        {4500, 5, 2, 0, "0.05"},          // 0.045
        {-4500, 5, 2, 0, "-0.05"},
        {12345, 1, 0, 0, "1235"},         // 1234.5
        {-12345, 1, 0, 0, "-1235"},
        {12344, 1, 0, 0, "1234"},
        {5, 1, 0, 0, "1"},
        {4, 1, 0, 0, "0"},
        {-1, 5, 2, 0, "-0.00"},           // a negative value keeps its sign, as printf does
        {0, 2, 2, 7, "   0.00"},
        {1250, 2, 2, 7, "  12.50"},
        {-150, 2, 2, 7, "  -1.50"},
        {999999, 2, 2, 7, "9999.99"},
        {12345678, 2, 2, 7, "123456.78"},  // wider than the field: not cut
        {5, 3, 3, 6, " 0.005"},
        {1234, 3, 3, 6, " 1.234"},
        {7, 0, 2, 0, "7.00"},
        {75, 1, 3, 0, "7.500"},
        {99995, 4, 3, 0, "10.000"},        // the carry runs into the whole part
        {995, 3, 2, 0, "1.00"},
        {-995, 3, 0, 0, "-1"},
        {INT64_MIN, 0, 0, 0, "-9223372036854775808"},
        {INT64_MAX, 18, 2, 0, "9.22"},
        {INT64_MAX, 0, 0, 0, "9223372036854775807"},
        {500000000000000000LL, 18, 0, 0, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.units << " e-" << c.scale << " to " << c.decimals);
        EXPECT_EQ(c.text, FormatUnits(c.units, c.scale, c.decimals, c.width));
    }
}

TEST(DecimalText, DoubleTable)
{
    struct Case { double value; int decimals, width; const char* text; } cases[] = {
        {0.625, 2, 10, "      0.63"},   // exact ties in binary
        {-0.625, 2, 0, "-0.63"},
        {0.375, 2, 0, "0.38"},
        {0.125, 2, 0, "0.13"},
        {0.5, 0, 0, "1"},
        {1.5, 0, 0, "2"},
        {2.5, 0, 0, "3"},
        {-2.5, 0, 0, "-3"},
        {1234.5, 0, 0, "1235"},
        {-1234.5, 0, 0, "-1235"},
        {4503599627370495.5, 0, 0, "4503599627370496"},
        {1234.4998779296875, 0, 0, "1234"},   // the float just below the tie
        {1234.5001220703125, 0, 0, "1235"},
        {2.675, 2, 0, "2.67"},                 // the double lies below 2.675
        {1.005, 2, 0, "1.00"},
        {0.035, 2, 0, "0.04"},                 // the double lies above 0.035
        {0.045, 2, 0, "0.04"},                 // ... and below 0.045
        {9.995, 2, 0, "9.99"},
        {0.999, 2, 0, "1.00"},
        {99.5, 0, 0, "100"},
        {-0.0, 2, 0, "-0.00"},
        {-0.4, 0, 0, "-0"},
        {0.0, 0, 0, "0"},
        {12.5, 2, 7, "  12.50"},
        {-1.5, 2, 7, "  -1.50"},
        {5e-324, 2, 0, "0.00"},
        {9007199254740992.0, 0, 0, "9007199254740992"},
        {1e25, 2, 0, "10000000000000000905969664.00"},
        {-1e25, 0, 0, "-10000000000000000905969664"},
        {INFINITY, 2, 0, "inf"},
        {-INFINITY, 2, 6, "  -inf"},
        {NAN, 0, 0, "nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " to " << c.decimals);
        EXPECT_EQ(c.text, FormatDouble(c.value, c.decimals, c.width));
    }
    // The largest double: every digit of its exact value.
    char expected[400];
    snprintf(expected, sizeof expected, "%.0f", DBL_MAX);
    ASSERT_EQ(309u, strlen(expected));
    EXPECT_EQ("17976931348623157", std::string(expected).substr(0, 17));
    EXPECT_EQ(expected, FormatDouble(DBL_MAX, 0));
}

TEST(DecimalText, NearestDecimalTable)
{
    struct Case { double value; int meantScale, decimals, width; const char* text; } cases[] = {
        {4.5 / 100.0, 5, 2, 0, "0.05"},          // stands for 0.045: a tie
        {-4.5 / 100.0, 5, 2, 0, "-0.05"},
        {3.5 / 100.0, 5, 2, 0, "0.04"},
        {62.5 / 100.0, 5, 2, 10, "      0.63"},
        {2.675, 3, 2, 0, "2.68"},
        {2.675, 5, 2, 0, "2.68"},
        {1.005, 3, 2, 0, "1.01"},
        {24.66766, 5, 2, 0, "24.67"},
        {24.665, 5, 2, 0, "24.67"},
        {24.66499, 5, 2, 0, "24.66"},
        {21474814995.16353, 5, 2, 0, "21474814995.16"},
        {21474814995.165, 5, 2, 0, "21474814995.17"},
        {1234.5, 4, 0, 0, "1235"},
        {1.2345 * 1000.0, 4, 0, 0, "1235"},
        {-0.0, 5, 2, 0, "-0.00"},
        {1e25, 5, 2, 0, "10000000000000000905969664.00"},   // too large to stand for decimals
        {NAN, 5, 2, 0, "nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " (" << c.meantScale << " places) to " << c.decimals);
        EXPECT_EQ(c.text, FormatNearest(c.value, c.meantScale, c.decimals, c.width));
    }
}

TEST(DecimalText, ScaledMagnitudeIsExact)
{
    struct Case { double value; int scale; bool ok; uint64_t magnitude; } cases[] = {
        {0.625, 2, true, 63},         {-0.625, 2, true, 63},       {2.675, 2, true, 267},
        {2.675, 3, true, 2675},       {0.0, 18, true, 0},           {1e-300, 18, true, 0},
        {0.5, 0, true, 1},            {0.49999999999999994, 0, true, 0},
        {123.456, 3, true, 123456},   {4.0e18, 0, true, 4000000000000000000ULL},
        {4.7e18, 0, false, 0},        {0.05, 18, true, 50000000000000003ULL},   // the double lies above 0.05
        {1e10, 9, false, 0},          {INFINITY, 0, false, 0},      {NAN, 0, false, 0},
        {1.0, 19, false, 0},          {1.0, -1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " x 10^" << c.scale);
        uint64_t m = 12345;
        EXPECT_EQ(c.ok, ScaledMagnitude(c.value, c.scale, &m));
        if (c.ok) {
            EXPECT_EQ(c.magnitude, m);
        }
    }
}

// Wherever the value is no tie, the text is printf's, byte for byte (widths,
// signs, carries, leading zeros). A tie is the exact binary value ending in a
// 5 right after the last decimal shown.
TEST(DecimalText, AgreesWithPrintfExceptAtTies)
{
    uint32_t seed = 12345;
    auto next = [&seed]() { seed = seed * 1103515245u + 12345u; return seed >> 8; };
    int ties = 0, compared = 0;
    for (int i = 0; i < 40000; ++i) {
        double v;
        switch (i % 4) {
        case 0: v = (double)(int)(next() % 2000001 - 1000000) / 1000.0; break;       // three decimals
        case 1: v = (double)(int)(next() % 200001 - 100000) / 16.0; break;           // many exact ties
        case 2: v = std::ldexp((double)next(), -(int)(next() % 40)); break;          // any binary value
        default: v = (double)(int)(next() % 2000001 - 1000000) / 100000.0; break;    // five decimals
        }
        for (int decimals = 0; decimals <= 4; ++decimals) {
            int width = (int)(next() % 12);
            char exact[400], printed[400];
            snprintf(exact, sizeof exact, "%.120f", v);
            std::string digits(exact);
            std::string after = digits.substr(digits.find('.') + 1 + decimals);
            bool tie = after[0] == '5' && after.find_first_not_of('0', 1) == std::string::npos;
            std::string text = FormatDouble(v, decimals, width);
            if (tie) {
                ++ties;
                // Away from zero: one more in the last place than the cut text.
                double cut = std::trunc(std::fabs(v) * std::pow(10.0, decimals)) + 1.0;
                snprintf(printed, sizeof printed, "%s%.*f", std::signbit(v) ? "-" : "", decimals,
                         cut / std::pow(10.0, decimals));
                EXPECT_EQ(std::string(printed), text.substr(text.find_first_not_of(' '))) << exact;
                continue;
            }
            ++compared;
            snprintf(printed, sizeof printed, "%*.*f", width, decimals, v);
            ASSERT_EQ(std::string(printed), text) << exact << " to " << decimals << " in " << width;
        }
    }
    EXPECT_GT(ties, 1000);
    EXPECT_GT(compared, 100000);
}
