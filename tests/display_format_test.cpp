// The customer display's texts (balance and product views, subtotal and its
// rounding, cursor position, cut to the line) and the simulator's byte
// interpreter, without any port.
#include <gtest/gtest.h>
#include <climits>
#include <cstring>
#include <vector>
#include "display/LineDisplay.h"
#include "sim/DisplaySim.h"

using namespace displaytext;

namespace {

// Fills the four fields the texts depend on; everything else in the record is zero.
tagProductInfo Product(int unitPrice, int priceType, int count, int roundType)
{
    tagProductInfo p;
    memset(&p, 0, sizeof p);
    p.unitPrice = unitPrice;
    p.priceType = priceType;
    p.count = count;
    p.roundType = roundType;
    return p;
}

}  // namespace

// Amounts are whole hundredths, right-aligned in seven places after the label: 1250 gives "
// 12.50". A larger amount widens the text and is not cut here, as 12345678 shows.
TEST(DisplayText, BalanceTexts)
{
    struct Case { int amount; const char* total; const char* received; const char* change; } cases[] = {
        {1250, "TOTAL:  12.50", "RV:  12.50", "C:  12.50"},
        {2000, "TOTAL:  20.00", "RV:  20.00", "C:  20.00"},
        {750, "TOTAL:   7.50", "RV:   7.50", "C:   7.50"},
        {0, "TOTAL:   0.00", "RV:   0.00", "C:   0.00"},
        {1, "TOTAL:   0.01", "RV:   0.01", "C:   0.01"},
        {999999, "TOTAL:9999.99", "RV:9999.99", "C:9999.99"},
        {12345678, "TOTAL:123456.78", "RV:123456.78", "C:123456.78"},
        {-150, "TOTAL:  -1.50", "RV:  -1.50", "C:  -1.50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(c.total, TotalText(c.amount));
        EXPECT_EQ(c.received, ReceivedText(c.amount));
        EXPECT_EQ(c.change, ChangeText(c.amount));
    }
}

TEST(DisplayText, TiesRoundAwayFromZero)
{
    // By weight the subtotal has five decimals; one that ends in 5 exactly
    // after the hundredths rounds up, whether or not the double holding it
    // lies above or below the decimal value.
    struct Case { int unitPrice, count, roundType; const char* text; } cases[] = {
        {1250, 50, 0, "SUBTOTAL:      0.63"},    // 0.625, exact in binary
        {1250, 30, 0, "SUBTOTAL:      0.38"},    // 0.375
        {1250, 10, 0, "SUBTOTAL:      0.13"},    // 0.125
        {90, 50, 0, "SUBTOTAL:      0.05"},      // 0.045, just below as a double
        {70, 50, 0, "SUBTOTAL:      0.04"},      // 0.035, just above as a double
        {535, 500, 0, "SUBTOTAL:      2.68"},    // 2.675
        {2933, 500, 0, "SUBTOTAL:     14.67"},   // 14.665
        {1250, 49, 0, "SUBTOTAL:      0.61"},    // 0.6125: no tie
        {1250, 51, 0, "SUBTOTAL:      0.64"},    // 0.6375
        {1001, 5, 0, "SUBTOTAL:      0.05"},     // 0.05005
        {999999, 2147483, 0, "SUBTOTAL:21474808.53"},   // 21474808.52517
        {1250, 50, 1, "SUBTOTAL:      0.60"},    // the rounding types see the same decimal
        {1250, 50, 3, "SUBTOTAL:      0.60"},
        {1250, 52, 3, "SUBTOTAL:      0.70"},    // 0.65 half up to 0.7
    };
    // The price is in hundredths per kilogram and the count in grams, so 1250 x 50 = 62500
    // hundred-thousandths, or 0.625. Type 0 leaves that to the text, which shows 0.63; types 1 and
    // 3 both bring it to 0.6 first.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unitPrice << " x " << c.count << " g, rounding " << c.roundType);
        tagProductInfo p = Product(c.unitPrice, 0, c.count, c.roundType);
        // The order is that of the calculation: raw value, rounding by type, then the text with
        // its own rounding to hundredths.
        EXPECT_EQ(c.text, SubtotalText(RoundSubtotal(RawSubtotal(p), c.roundType)));
    }
    // Away from zero also holds below zero: -0.625 becomes -0.63 and not -0.62.
    EXPECT_EQ("SUBTOTAL:     -0.63", SubtotalText(-0.625));
    EXPECT_EQ("SUBTOTAL:      0.63", SubtotalText(0.625));
}

TEST(DisplayText, SubtotalTextMatchesDecimalArithmetic)
{
    // Every by-weight subtotal of whole hundred-thousandths: the text is the
    // exact decimal rounded half away from zero, over a dense low range and
    // spread far beyond 32 bits.
    auto expected = [](int64_t product) {
        // Integer arithmetic only, so the reference has no binary error: 62500 + 500 = 63000,
        // divided by 1000 gives 63 hundredths, while 62499 gives 62. This is half up, which equals
        // half away from zero because no product is negative.
        int64_t hundredths = (product + 500) / 1000;
        char buf[40];
        snprintf(buf, sizeof buf, "SUBTOTAL:%7lld.%02lld", (long long)(hundredths / 100), (long long)(hundredths % 100));
        return std::string(buf);
    };
    std::vector<int64_t> products;
    // Covers every subtotal from 0.00000 to 3.99999.
    for (int64_t p = 0; p < 400000; ++p) products.push_back(p);
    // Each base is lowered to a multiple of 1000, a whole hundredth. Offsets of 500 either way are
    // then exact ties, and 499 and 501 lie just beside them.
    for (int64_t base = 1000000; base < 2147483647LL * 999999; base = base * 3 + 7)
        for (int64_t off : {-1001, -1000, -501, -500, -499, 0, 499, 500, 501, 1000})
            if (base + off >= 0) products.push_back(base - base % 1000 + off);
    // The largest product tried, about 2.1e15, is still below 2 to the 53rd, so its conversion to
    // double is exact.
    products.push_back(2147483647LL * 999999);
    for (int64_t product : products) {
        // The two divisions follow the by-weight formula step by step, since a single division by
        // 100000 could round differently. Being volatile, x is stored as a double after each step
        // and keeps no extra precision from a register.
        volatile double x = (double)product;
        x = x / 1000.0;
        x = x / 100.0;
        // An ASSERT stops at the first mismatch; an EXPECT could print hundreds of thousands of
        // them.
        ASSERT_EQ(expected(product), SubtotalText(x)) << product;
    }
}

// The first format yields 39 blanks and the digit 5, so the 29 characters kept are all blanks.
TEST(DisplayText, ViewTextIsCutToItsBuffer)
{
    // 29 characters and the terminator.
    EXPECT_EQ(std::string(29, ' '), FormatViewText("%40d", 5));
    // The label takes 9 characters, which leaves room for 20 of the number's 26 digits; the
    // decimals are lost with the rest.
    EXPECT_EQ("SUBTOTAL:10000000000000000905", SubtotalText(1e25));
}

// Price type 1 counts pieces, and type 0 takes the count as grams and shows kilograms with three
// decimals: 1234 becomes " 1.234 kg". Other types have no quantity text, but the unit price is
// written whatever the type.
TEST(DisplayText, ProductTexts)
{
    struct Case { int unitPrice, priceType, count; const char* quantity; const char* unitPriceText; } cases[] = {
        {250, 1, 3, "    3 pcs", "UP:   2.50"},
        {250, 1, 1000, " 1000 pcs", "UP:   2.50"},
        {250, 1, 0, "    0 pcs", "UP:   2.50"},
        {1999, 0, 1234, " 1.234 kg", "UP:  19.99"},
        {1999, 0, 5, " 0.005 kg", "UP:  19.99"},
        {1999, 0, 30000, "30.000 kg", "UP:  19.99"},
        {999999, 0, 123456, "123.456 kg", "UP:9999.99"},
        {100, 2, 3, "", "UP:   1.00"},
        {100, -1, 3, "", "UP:   1.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unitPrice << "/" << c.priceType << "/" << c.count);
        tagProductInfo p = Product(c.unitPrice, c.priceType, c.count, 0);
        EXPECT_EQ(c.quantity, QuantityText(p));
        EXPECT_EQ(c.unitPriceText, UnitPriceText(c.unitPrice));
    }
}

// Type 1 cuts to tenths, type 2 to whole units, and type 3 rounds to tenths with halves going up.
// For 1999 x 1234 the raw value is 24.66766, which gives 24.60, 24.00 and 24.70; without a known
// type the text shows 24.67.
TEST(DisplayText, SubtotalRoundingTypes)
{
    struct Case { int unitPrice, priceType, count, roundType; const char* text; } cases[] = {
        {1999, 0, 1234, 0, "SUBTOTAL:     24.67"},  // 24.66766
        {1999, 0, 1234, 1, "SUBTOTAL:     24.60"},
        {1999, 0, 1234, 2, "SUBTOTAL:     24.00"},
        {1999, 0, 1234, 3, "SUBTOTAL:     24.70"},
        {1999, 0, 1234, 4, "SUBTOTAL:     24.67"},   // unknown types leave it
        {1999, 0, 1234, -1, "SUBTOTAL:     24.67"},
        {250, 1, 3, 0, "SUBTOTAL:      7.50"},
        {250, 1, 3, 1, "SUBTOTAL:      7.50"},
        {250, 1, 3, 2, "SUBTOTAL:      7.00"},
        {250, 1, 3, 3, "SUBTOTAL:      7.50"},
        {2465, 0, 1000, 3, "SUBTOTAL:     24.70"},  // exactly half: up
        {2465, 0, 1000, 1, "SUBTOTAL:     24.60"},
        {2464, 0, 1000, 3, "SUBTOTAL:     24.60"},
        {2430, 1, 1, 1, "SUBTOTAL:     24.30"},   // one decimal already: unchanged
        {2430, 1, 1, 3, "SUBTOTAL:     24.30"},
        {99, 1, 1, 2, "SUBTOTAL:      0.00"},
        {100, 2, 5, 0, "SUBTOTAL:      0.00"},     // no price type: no subtotal
        {0, 1, 1000, 0, "SUBTOTAL:      0.00"},
        // price x count beyond 32 bits
        {999999, 0, 30000, 0, "SUBTOTAL: 299999.70"},
        {999999, 0, 30000, 2, "SUBTOTAL: 299999.00"},
        {999999, 0, 3000, 0, "SUBTOTAL:  29999.97"},
        {999999, 0, 3000, 1, "SUBTOTAL:  29999.90"},
        {999999, 0, 3000, 3, "SUBTOTAL:  30000.00"},
        {999999, 0, INT_MAX, 0, "SUBTOTAL:21474814995.16"},
        {999999, 1, 5000, 0, "SUBTOTAL:49999950.00"},
        {999999, 1, 1000, 0, "SUBTOTAL:9999990.00"},
        // truncation goes toward zero
        {1999, 0, -1234, 1, "SUBTOTAL:    -24.60"},
        {1999, 0, -1234, 2, "SUBTOTAL:    -24.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unitPrice << "/" << c.priceType << "/" << c.count << "/" << c.roundType);
        tagProductInfo p = Product(c.unitPrice, c.priceType, c.count, c.roundType);
        EXPECT_EQ(c.text, SubtotalText(RoundSubtotal(RawSubtotal(p), c.roundType)));
    }
}

// Checks that the product is widened before it is multiplied. In 32 bits 65536 x 65536 would wrap
// to 0, while the true result is 42949672.96.
TEST(DisplayText, SubtotalIsFormedIn64Bits)
{
    struct Case { int unitPrice, priceType, count; } cases[] = {
        {999999, 0, INT_MAX}, {INT_MAX, 1, INT_MAX}, {INT_MIN, 1, INT_MIN}, {INT_MAX, 0, -INT_MAX}, {65536, 1, 65536},
    };
    for (const Case& c : cases) {
        // The cast belongs to one operand, before the multiplication; a cast of the finished
        // product would come too late.
        int64_t full = (int64_t)c.unitPrice * c.count;
        double want = c.priceType == 1 ? (double)full / 100.0 : (double)full / 1000.0 / 100.0;
        EXPECT_DOUBLE_EQ(want, RawSubtotal(Product(c.unitPrice, c.priceType, c.count, 0)))
            << c.unitPrice << " x " << c.count;
        // A by-weight product that had wrapped to 32 bits could not exceed 21474.84 in size, so
        // this bound catches it even apart from the reference value.
        EXPECT_GT(std::abs(RawSubtotal(Product(c.unitPrice, c.priceType, c.count, 0))), 40000.0);
    }
    // Rounding keeps values far beyond 32 bits.
    EXPECT_EQ(46116860141324206.0, RoundSubtotal(46116860141324206.09, 2));
    // In tenths this value is already far above the 32-bit range, so rounding through an int would
    // lose it.
    EXPECT_EQ(21474814995.1, RoundSubtotal(21474814995.16353, 1));
}

TEST(DisplayText, RoundingMatchesDecimalArithmetic)
{
    // The double rounding must agree with exact decimal arithmetic over the
    // values the till produces (whole hundredths by count, by weight 1e-5).
    std::vector<int64_t> products;
    // The step of 7 shares no factor with 100000, so over this range every remainder occurs, the
    // exact ties included.
    for (int64_t p = 0; p < 3000000; p += 7) products.push_back(p);
    // By weight a tenth is 10000 units, so offsets of 5000 from a multiple of 10000 are ties for
    // type 3, with 4999 and 5001 on either side.
    for (int64_t base = 10000000; base < 2000000000000000LL; base = base * 7 + 3)
        for (int64_t off : {-5001, -5000, -4999, -501, -500, -499, -1, 0, 1, 499, 500, 501, 4999, 5000, 5001})
            products.push_back(base - base % 10000 + off);
    for (int64_t product : products) {
        for (int priceType = 0; priceType <= 1; ++priceType) {
            // Units of the product in one whole: hundredths by count, hundred-thousandths by
            // weight.
            int64_t d = priceType == 1 ? 100 : 100000;
            double x = priceType == 1 ? (double)product / 100.0 : (double)product / 1000.0 / 100.0;
            // Integer division drops everything after the tenths, as type 1 should: by weight
            // 62500 x 10 / 100000 is 6, so 0.6.
            ASSERT_EQ((double)(product * 10 / d) / 10.0, RoundSubtotal(x, 1)) << product << "/" << priceType;
            ASSERT_EQ((double)(product / d), RoundSubtotal(x, 2)) << product << "/" << priceType;
            // Adds half a tenth before cutting. By weight 65000 gives (1300000 + 100000) / 200000
            // = 7, so 0.7, while 62500 gives 6.
            ASSERT_EQ((double)((product * 20 + d) / (2 * d)) / 10.0, RoundSubtotal(x, 3)) << product << "/" << priceType;
        }
    }
}

TEST(DisplayText, CursorPositionAndLength)
{
    struct Case { int column, line, position; size_t sent10; } cases[] = {
        {1, 1, 0, 10}, {15, 1, 14, 6}, {20, 1, 19, 1}, {1, 2, 20, 10}, {20, 2, 39, 1}, {11, 2, 30, 10}, {12, 2, 31, 9},
        {0, 1, -1, 0}, {21, 1, -1, 0}, {1, 0, -1, 10}, {1, 3, -1, 10}, {-5, 2, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.column << "," << c.line);
        EXPECT_EQ(c.position, CursorPosition(c.column, c.line));
        EXPECT_EQ(c.sent10, SendLength(10, c.column));
    }
    EXPECT_EQ(0u, SendLength(0, 1));
    EXPECT_EQ(20u, SendLength(1000, 1));
}

// Lead and trail bytes can be told apart only by walking from the start of the text. With room for
// three bytes, D6 D0 CE C4 keeps the first pair and drops CE, whose trail would not fit, so the
// result is 2.
TEST(DisplayText, CutKeepsWholeCharacters)
{
    // Code page 936: 0x81..0xFE lead a two-byte character; 0x80 and 0xFF stand
    // alone. A trail byte may itself look like a lead byte (0xD0 in D6 D0).
    struct Case { const char* name; std::string text; size_t maxBytes, length; } cases[] = {
        {"ascii", "ABCDEF", 4, 4},
        {"shorter than room", "AB", 20, 2},
        {"pair fits", "\xC6\xB7", 2, 2},
        {"lead byte alone at the end of the room", "\xC6\xB7", 1, 0},
        {"after one letter", "A\xC6\xB7", 2, 1},
        {"two pairs, room for three", "\xD6\xD0\xCE\xC4", 3, 2},
        {"trail byte in lead range", "\xD6\xD0" "A", 3, 3},
        {"pairs counted from the start", "A\xD6\xD0\xD6\xD0", 4, 3},
        {"lead byte without trail in the text", "AB\xC6", 20, 2},
        {"lead byte then terminator", std::string("A\xC6\0B", 4), 20, 1},
        {"0x80 single", "\x80\x80\x80", 2, 2},
        {"0xFF single", "\xFF\xFF", 1, 1},
        {"0x81 leads", "\x81\x40", 1, 0},
        {"0xFE leads", "\xFE\xFE", 2, 2},
        {"empty", "", 20, 0},
        {"no room", "ABC", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a pointer is passed, so the end of the text is found by its terminator. That is why
        // C6 followed by a zero byte counts as a lead byte without its trail and is left out.
        EXPECT_EQ(c.length, WholeCharacterLength(c.text.c_str(), c.maxBytes));
    }
    EXPECT_EQ(0u, WholeCharacterLength(nullptr, 20));
}

// ---- the simulator's interpreter ----

TEST(DisplayScreen, CommandsAndText)
{
    // 0x10 takes the next byte as a cell from 0 to 39, 0x0D clears, and 0x1C initialises; after
    // cell 39 the cursor returns to 0. Position 0x28 is 40, so it is ignored, yet both bytes are
    // used up. In "\x0D" "D" the literal is split because D would otherwise be read as part of the
    // hex escape.
    struct Case { const char* name; std::string bytes; const char* line0; const char* line1; int cursor; } cases[] = {
        {"blank", "", "                    ", "                    ", 0},
        {"text at home", "ABC", "ABC                 ", "                    ", 3},
        {"cursor then text", std::string("\x10\x0E", 2) + "ABCDEF", "              ABCDEF", "                    ", 20},
        {"line 2", std::string("\x10\x14", 2) + "X", "                    ", "X                   ", 21},
        {"last cell", std::string("\x10\x27", 2) + "Z", "                    ", "                   Z", 0},
        {"runs on to line 2", std::string("\x10\x12", 2) + "ABCD", "                  AB", "CD                  ", 22},
        {"clear", "ABC\x0D" "D", "D                   ", "                    ", 1},
        {"init", std::string("ABC\x1C", 4) + "E", "E                   ", "                    ", 1},
        {"bad position ignored", std::string("AB\x10\x28", 4) + "C", "ABC                 ", "                    ", 3},
        {"position byte may be a command value", std::string("\x10\x0D", 2) + "X", "             X      ", "                    ", 14},
        {"GBK bytes as they come", "\xC9\xCC\xC6\xB7", "\xC9\xCC\xC6\xB7                ", "                    ", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new screen for each case, since text and cursor carry over from one feed to the next.
        DisplayScreen s;
        s.feed(c.bytes);
        EXPECT_EQ(c.line0, s.line(0));
        EXPECT_EQ(c.line1, s.line(1));
        EXPECT_EQ(c.cursor, s.cursor());
    }
}

TEST(DisplayScreen, CursorCommandSplitAcrossReads)
{
    // The first read ends right after 0x10, so the screen has to remember that a position byte is
    // due.
    DisplayScreen s;
    s.feed(std::string("\x1C\x0D\x10", 3));
    s.feed(std::string("\x16", 1));
    s.feed("OK");
    EXPECT_EQ("  OK                ", s.line(1));
    // Each command counts once, and the split cursor command is one command, not two.
    EXPECT_EQ(1, s.initCount());
    EXPECT_EQ(1, s.clearCount());
    EXPECT_EQ(1, s.cursorCount());
}
