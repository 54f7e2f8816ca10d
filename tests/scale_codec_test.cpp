// Byte-level checks of the Dialog06 records, the stream weight line, the
// status table with its not-stable rule, and the scale's small helpers.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "class/scale/Ascii.h"
#include "class/scale/BigDecimal.h"
#include "class/scale/ScaleErrorCode.h"
#include "class/scale/Dialog06/Dialog06ModeScale.h"
#include "class/scale/Dialog06/StreamModeScale.h"
#include "config/Settings.h"
#include "sim/ScaleSim.h"

namespace {

// Takes the length explicitly, so the comparison covers exactly n bytes and does not depend on a
// terminating zero after the record.
std::string Bytes(const char* p, size_t n) { return std::string(p, n); }

// The expected literals are split in two where a digit follows a hex escape. A \x escape swallows
// every hex digit after it, so "\x0208" would be read as one oversized character instead of the
// byte 02 followed by the text "08".
TEST(ScaleFrames, HostFramesByteForByte)
{
    EXPECT_EQ(std::string("\x04\x05", 2), Bytes(Dialog06Scale::PollRequest, 2));
    EXPECT_EQ(std::string("\x04\x02" "08\x03", 5), Bytes(Dialog06Scale::StatusRequestRecord, 5));
    // 14 bytes in all: a head of 5, the text of 8 and the closing 0x03 at index 13. The text
    // length is checked on its own below, because a longer or shorter text would move the end
    // byte.
    std::string host = Bytes(Dialog06Scale::HostAnswerRecord, 14);
    EXPECT_EQ(std::string("\x04\x02" "10\x1b", 5), host.substr(0, 5));
    EXPECT_EQ(std::string(Dialog06Scale::kHostAnswerText), host.substr(5, 8));
    EXPECT_EQ(8u, strlen(Dialog06Scale::kHostAnswerText));
    EXPECT_EQ('\x03', host[13]);
    EXPECT_EQ(0x02, Ascii::STX);
    EXPECT_EQ(0x15, Ascii::NAK);
    EXPECT_EQ(0x1B, Ascii::ESC);
    EXPECT_EQ(0x7F, Ascii::DEL);
}

// A price fits when it is neither negative nor wider than six digits. 999999 is the last one
// accepted, 1000000 the first one refused. A refused price still yields a record of 13 bytes, so
// the caller has to look at the flag and not at the length to know that the price was not taken.
TEST(ScaleFrames, UnitPriceRecordFields)
{
    // field is null in the refused rows, where it is not read. The smallest int is written as
    // -2147483647 - 1 because 2147483648 is no int literal, and the minus sign is applied only
    // after the literal has its type.
    struct Case { int price; const char* field; bool fits; } cases[] = {
        {1234, "001234", true}, {0, "000000", true}, {99999, "099999", true},
        {100000, "100000", true}, {123456, "123456", true}, {999999, "999999", true},
        {1000000, nullptr, false}, {2147483647, nullptr, false},
        {-56, nullptr, false}, {-1, nullptr, false}, {-99999, nullptr, false}, {-2147483647 - 1, nullptr, false},
    };
    for (const Case& c : cases) {
        // Starts as true, so a refused row passes only if the call itself sets the flag to false.
        bool fits = true;
        std::string rec = Dialog06Scale::buildUnitPriceRecord(c.price, &fits);
        EXPECT_EQ(c.fits, fits) << c.price;
        ASSERT_EQ(13u, rec.size());
        if (c.fits) {
            EXPECT_EQ(scalesim::UnitPriceFrame(c.field), rec) << c.price;
        }
    }
}

// Record 02 under both READ_PRICE values: the weight field is always
// checked; the price fields only where the prices are reported, and there
// every form a scale sends passes (digits, blanks before or after them, all
// blanks for a scale that computes no price, a sign).
TEST(ScaleFrames, WeightRecordRecognisedAndParsed)
{
    // Used for the row with the wrong record number: substr(3) cuts off the number and its
    // separator, and "03" plus this byte takes their place. The "02X" row keeps the number and
    // spoils the separator instead, so each of the two is tested alone.
    std::string esc(1, Ascii::ESC);
    using scalesim::WeightRecord;
    // Zero and one under short names, so that the two result columns of the table can be told
    // apart from the numbers that follow them.
    enum { NO, YES };
    // In the NO, NO rows the three values are placeholders and are not compared. In the YES, NO
    // rows they are what the parse makes of a damaged price: it stops at the first character that
    // does not belong, so "0012x5" gives 12 and "0015;3" gives 15. That plausible but wrong price
    // is the reason such a record is refused once prices are reported.
    struct Case {
        std::string record;
        int withoutPrices, withPrices;   // a weight record with READ_PRICE 0 / 1
        int weight, unitPrice, totalPrice;
    } cases[] = {
        {WeightRecord(" 1234", "001250", "001543"), YES, YES, 1234, 1250, 1543},
        {WeightRecord("-0012"), YES, YES, -12, 0, 0},
        {WeightRecord("    0"), YES, YES, 0, 0, 0},
        {WeightRecord("+0012"), YES, YES, 12, 0, 0},
        {WeightRecord("12   "), YES, YES, 12, 0, 0},
        {WeightRecord("  12a"), NO, NO, 0, 0, 0},
        {WeightRecord(" 1x34"), NO, NO, 0, 0, 0},
        {WeightRecord(" 12;4"), NO, NO, 0, 0, 0},
        {WeightRecord(std::string(" 12\0" "4", 5)), NO, NO, 0, 0, 0},
        {WeightRecord("1.234"), NO, NO, 0, 0, 0},
        {WeightRecord("     "), NO, NO, 0, 0, 0},
        {WeightRecord(" - 12"), NO, NO, 0, 0, 0},
        {WeightRecord(" 1 2 "), NO, NO, 0, 0, 0},
        {WeightRecord(" 1234").substr(0, 23), NO, NO, 0, 0, 0},
        {WeightRecord(" 1234") + "0", NO, NO, 0, 0, 0},
        {"03" + esc + WeightRecord(" 1234").substr(3), NO, NO, 0, 0, 0},
        {"02X" + WeightRecord(" 1234").substr(3), NO, NO, 0, 0, 0},
        // Price fields a scale sends.
        {WeightRecord(" 1234", "      ", "      "), YES, YES, 1234, 0, 0},   // no price computed
        {WeightRecord(" 1234", "      ", "001543"), YES, YES, 1234, 0, 1543},
        {WeightRecord(" 1234", "001250", "      "), YES, YES, 1234, 1250, 0},
        {WeightRecord(" 1234", "  1250", "  1543"), YES, YES, 1234, 1250, 1543},   // padded left
        {WeightRecord(" 1234", "1250  ", "1543  "), YES, YES, 1234, 1250, 1543},   // padded right
        {WeightRecord(" 1234", " 1250 ", "     7"), YES, YES, 1234, 1250, 7},
        {WeightRecord(" 1234", "+01250", "    +0"), YES, YES, 1234, 1250, 0},
        {WeightRecord(" 1234", "000000", "000000"), YES, YES, 1234, 0, 0},
        {WeightRecord(" 1234", "999999", "999999"), YES, YES, 1234, 999999, 999999},
        // Price fields that would be read as another price: a weight record
        // only where the prices are not reported.
        {WeightRecord(" 1234", "0012x5", "001543"), YES, NO, 1234, 12, 1543},
        {WeightRecord(" 1234", "001250", "0015;3"), YES, NO, 1234, 1250, 15},   // a flipped bit
        {WeightRecord(" 1234", std::string("0012\0" "0", 6), "001543"), YES, NO, 1234, 12, 1543},
        {WeightRecord(" 1234", "001250", std::string("00\0" "543", 6)), YES, NO, 1234, 1250, 0},
        {WeightRecord(" 1234", "12.50 ", "001543"), YES, NO, 1234, 12, 1543},
        {WeightRecord(" 1234", " 12 50", "001543"), YES, NO, 1234, 12, 1543},
        {WeightRecord(" 1234", "001250", "    - "), YES, NO, 1234, 1250, 0},
        {WeightRecord(" 1234", "------", "------"), YES, NO, 1234, 0, 0},
        // A weight field that is no number fails whatever the price fields hold.
        {WeightRecord(" 1x34", "      ", "      "), NO, NO, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Both settings run on the same record, so a row shows directly whether the price fields
        // change the answer.
        for (bool pricesReported : {false, true}) {
            bool isWeight = (pricesReported ? c.withPrices : c.withoutPrices) == YES;
            EXPECT_EQ(isWeight, Dialog06Scale::isWeightRecord(c.record, pricesReported))
                << "'" << c.record << "' READ_PRICE " << pricesReported;
        }
        // Each row accepted with prices is also accepted without them, so this one column decides
        // whether the record is parsed. The YES, NO rows are parsed too: parseWeightRecord
        // converts what it is given and leaves the judgement of the price fields to
        // isWeightRecord.
        if (c.withoutPrices == NO) continue;
        tagScaleData d = Dialog06Scale::parseWeightRecord(c.record);
        EXPECT_EQ(c.weight, d.weight) << c.record;
        EXPECT_EQ(c.unitPrice, d.unitPrice) << c.record;
        EXPECT_EQ(c.totalPrice, d.totalPrice) << c.record;
        // These come out the same for each record that is parsed, whatever its fields hold:
        // statusA 1, the others 0.
        EXPECT_EQ(1, d.statusA);
        EXPECT_EQ(0, d.statusB);
        EXPECT_EQ(0, d.tare);
        EXPECT_EQ(0, d.readError);
    }
    // A field that runs past the end gives an empty string and not the part that is there: start 1
    // plus length 3 is 4, beyond the 3 characters of "abc". Length 2 ends exactly at the end and
    // is returned whole.
    EXPECT_EQ("", Dialog06Scale::extractField("abc", 1, 3));
    EXPECT_EQ("bc", Dialog06Scale::extractField("abc", 1, 2));
}

TEST(ScaleStreamLine, DecodeTable)
{
    using scalesim::StreamLine;
    // The first argument of StreamLine is the status byte. Bit 0 sets statusB, bit 1 statusA, bit
    // 3 overflow and bit 4 underflow; the rest are ignored, as 0xE4 shows with all four flags 0.
    // 0x19 is 0x10 + 0x08 + 0x01, hence statusB, overflow and underflow without statusA. Weight
    // and tare are the field times 1000, so "  -1.5" becomes -1500. For 999999 the product
    // 999999000 lies where floats are 64 apart, and the nearest one is 999998976.
    struct Case {
        std::string line;
        bool ok;
        int weight, tare, statusA, statusB, overflow, underflow;
    } cases[] = {
        {StreamLine(0x02, " 1.234", " 0.000"), true, 1234, 0, 1, 0, 0, 0},
        {StreamLine(0x02, "-0.005", " 0.000"), true, -5, 0, 1, 0, 0, 0},
        {StreamLine(0x02, "99.999", " 0.001"), true, 99999, 1, 1, 0, 0, 0},
        {StreamLine(0x02, " 0.001", "12.345"), true, 1, 12345, 1, 0, 0, 0},
        {StreamLine(0x01, " 1.234", " 0.000"), true, 1234, 0, 0, 1, 0, 0},
        {StreamLine(0x08, " 1.234", " 0.000"), true, 1234, 0, 0, 0, 1, 0},
        {StreamLine(0x10, " 1.234", " 0.000"), true, 1234, 0, 0, 0, 0, 1},
        {StreamLine(0x1B, " 1.234", " 0.000"), true, 1234, 0, 1, 1, 1, 1},
        {StreamLine(0xFF, " 1.234", " 0.000"), true, 1234, 0, 1, 1, 1, 1},
        {StreamLine(0x00, "12.345", " 0.250"), true, 12345, 250, 0, 0, 0, 0},
        {StreamLine(0x19, " 0.000", " 0.000"), true, 0, 0, 0, 1, 1, 1},
        {StreamLine(0x03, "     1", "  -1.5"), true, 1000, -1500, 1, 1, 0, 0},
        {StreamLine(0xE4, "     0", "    .5"), true, 0, 500, 0, 0, 0, 0},
        // a six-digit value without a point goes through single precision
        {StreamLine(0x00, "999999", "123456"), true, 999998976, 123456000, 0, 0, 0, 0},
    };
    // A line with number fields reads the same whether the caller's record
    // shows over and under range or not.
    for (const Case& c : cases)
    for (bool rangeShown : {false, true}) {
        // Fatal, because the expected values mean nothing for a line of another length.
        ASSERT_EQ(20u, c.line.size());
        SCOPED_TRACE(rangeShown ? "range shown" : "range not shown");
        StreamLineDecode d = Dialog06Scale::decodeStreamLine(c.line, rangeShown);
        EXPECT_EQ(c.ok, d.headOk) << c.line;
        EXPECT_EQ(c.ok, d.fieldsOk) << c.line;
        EXPECT_EQ(c.weight, d.data.weight) << c.line;
        EXPECT_EQ(c.tare, d.data.tare) << c.line;
        EXPECT_EQ(c.statusA, d.data.statusA) << c.line;
        EXPECT_EQ(c.statusB, d.data.statusB) << c.line;
        EXPECT_EQ(c.overflow, d.data.overflow) << c.line;
        EXPECT_EQ(c.underflow, d.data.underflow) << c.line;
        EXPECT_EQ(0, d.data.readError);
        EXPECT_EQ(0, d.data.unitPrice);
    }
}

// atof, times 1000 in single precision, "%.f", back to an integer: every
// three-decimal weight a scale shows must come back exact.
TEST(ScaleStreamLine, FieldToIntTable)
{
    // text is the converted number before it becomes an integer, which is why "-0.000" gives the
    // value 0 but the text "-0". Letters and blanks give 0 here without any error: the conversion
    // does not judge its input, so a caller must have the field checked before it relies on the
    // number.
    struct Case { const char* field; int value; const char* text; } cases[] = {
        {" 1.234", 1234, "1234"},   {"-0.005", -5, "-5"},     {"12.345", 12345, "12345"},
        {"99.999", 99999, "99999"}, {" 0.001", 1, "1"},       {" 0.000", 0, "0"},
        {"-0.000", 0, "-0"},        {"-9.999", -9999, "-9999"}, {" 0.999", 999, "999"},
        {"15.005", 15005, "15005"}, {" 2.675", 2675, "2675"}, {"-99.99", -99990, "-99990"},
        {"     1", 1000, "1000"},   {"1.5   ", 1500, "1500"}, {"      ", 0, "0"},
        {"abc   ", 0, "0"},         {"+3.250", 3250, "3250"}, {"99999 ", 99999000, "99999000"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(c.value, Dialog06Scale::streamFieldToInt(c.field, &text)) << c.field;
        EXPECT_EQ(c.text, text) << c.field;
    }
    // Every three-decimal value of the field's range, both signs.
    for (int i = 0; i <= 99999; ++i) {
        char field[16];
        // Dividing by 1000.0 and printing with three decimals gives the field as a scale would
        // show it: 1234 becomes " 1.234" and 99999 becomes "99.999", both six characters wide.
        snprintf(field, sizeof field, "%6.3f", i / 1000.0);
        // Passing null for the text is allowed; only the value is wanted here. The fatal form ends
        // the loop at the first wrong value instead of reporting up to a hundred thousand of them.
        ASSERT_EQ(i, Dialog06Scale::streamFieldToInt(field, nullptr)) << field;
        // Negative values end at 9999 because "-9.999" just fills the six characters, while
        // "-10.000" would need seven. Zero is left out since -i is an integer 0 there and would
        // repeat the positive case.
        if (i > 0 && i <= 9999) {
            snprintf(field, sizeof field, "%6.3f", -i / 1000.0);
            ASSERT_EQ(-i, Dialog06Scale::streamFieldToInt(field, nullptr)) << field;
        }
    }
}

// Fields that a short conversion would read as another number, or as 0.
TEST(ScaleStreamLine, UnreadableFieldsRefused)
{
    // A line that is valid in every part, so that one replaced field is the sole reason for a
    // refusal.
    std::string good = scalesim::StreamLine(0x02, " 2.468", " 0.000");
    const char* fields[] = {"  abc ", "      ", " 2.4x8", "1.2.34", "- 1.20", " 1 234", "+-1.20", "  .   ",
                            " 2.46\x7f", " 2.46\xb4", "  -   "};
    // Strings with a stated length are needed for the two fields that contain a zero byte; as
    // plain char pointers they would end there. "\0" is kept apart from "2.468" because \02 would
    // be read as a single octal escape.
    std::vector<std::string> bad;
    for (const char* f : fields) bad.push_back(f);
    bad.push_back(std::string(" 2.46\0", 6));   // the scale shows 2.468
    bad.push_back(std::string("\0" "2.468", 6));
    for (const std::string& f : bad) {
        // A field of another length would shift the characters behind it, and the line would then
        // fail for its layout and not for the field under test.
        ASSERT_EQ(6u, f.size());
        // The weight field starts at 4 and the tare field at 12, each six characters long. Each
        // bad text is tried in both, since neither may be let through.
        for (int pos : {4, 12})
        for (bool rangeShown : {false, true}) {
            std::string line = good;
            line.replace(pos, 6, f);
            StreamLineDecode d = Dialog06Scale::decodeStreamLine(line, rangeShown);
            // The head must still pass. This ties the refusal to the number field and keeps the
            // two results of the decode separate.
            EXPECT_TRUE(d.headOk) << pos << " '" << f << "' " << rangeShown;
            EXPECT_FALSE(d.fieldsOk) << pos << " '" << f << "' " << rangeShown;
        }
    }
    // The second argument says whether a decimal point is permitted. With false, only the entry
    // without a point, "999999", is still well formed; sign and padding make no difference to
    // that.
    for (const char* f : {" 2.468", "2.468 ", "  -0.5", "+3.250", "   12.", "999999", "-0.000"}) {
        EXPECT_TRUE(Dialog06Scale::isWellFormedField(f, true)) << f;
        EXPECT_EQ(std::string(f).find('.') == std::string::npos, Dialog06Scale::isWellFormedField(f, false)) << f;
    }
}

// Over or under range (status bits 3 and 4) the scale may fill the weight
// field with dashes or letters: where the caller's record shows the range
// (rangeShown) the line is still a reading, the weight 0, the flags as sent;
// where it does not, such a line is refused, since its 0 would be taken for
// a weight. A number sent with the flag is converted as always. In range the
// same fields are refused; the tare field is checked either way.
TEST(ScaleStreamLine, OutOfRangeWeightFieldNotCheckedWhereTheRangeIsShown)
{
    using scalesim::StreamLine;
    // weight is a std::string because one row holds six zero bytes. weightValue is compared only
    // where the line is accepted under the setting being run, so it is just a filler in the rows
    // refused under both.
    struct Case {
        unsigned char status;
        std::string weight;
        const char* tare;
        bool okShown, okNotShown;
        int weightValue;
    } cases[] = {
        {0x08, "------", " 0.000", true, false, 0},   // over range
        {0x10, "------", " 0.000", true, false, 0},   // under range
        {0x0A, "------", " 0.250", true, false, 0},
        {0x18, "------", " 0.000", true, false, 0},
        {0x08, "  OL  ", " 0.000", true, false, 0},
        {0x08, "OVER  ", " 0.000", true, false, 0},
        {0x10, " -UL- ", " 0.000", true, false, 0},
        {0x08, "1-----", " 0.000", true, false, 0},   // not the 1 that a short read would give
        {0x08, std::string(6, '\0'), " 0.000", true, false, 0},
        {0x08, "      ", " 0.000", true, false, 0},
        // a number sent with the flag is converted as always
        {0x08, "99.999", " 0.000", true, true, 99999},
        {0x10, "-0.020", " 0.000", true, true, -20},
        {0x18, " 1.500", " 0.000", true, true, 1500},
        {0x0B, "+0.250", " 0.100", true, true, 250},
        {0x10, "   12.", " 0.000", true, true, 12000},
        // in range: refused
        {0x00, "------", " 0.000", false, false, 0},
        {0x02, "  OL  ", " 0.000", false, false, 0},
        {0x03, "1-----", " 0.000", false, false, 0},
        {0x04, "------", " 0.000", false, false, 0},   // bit 2 is no range flag
        {0xE4, "------", " 0.000", false, false, 0},   // nor are bits 5 to 7
        // the tare field is checked whatever the flags say
        {0x08, "------", "------", false, false, 0},
        {0x10, " 1.234", "  OL  ", false, false, 0},
    };
    for (const Case& c : cases)
    for (bool rangeShown : {true, false}) {
        const std::string& weight = c.weight;
        ASSERT_EQ(6u, weight.size());
        // The line is built with a good weight and the six bytes are then overwritten in place, so
        // that dashes, letters and zero bytes reach the decoder exactly as listed and the rest of
        // the line stays valid.
        std::string line = StreamLine(c.status, " 1.000", c.tare);
        line.replace(4, 6, weight);
        ASSERT_EQ(20u, line.size());
        StreamLineDecode d = Dialog06Scale::decodeStreamLine(line, rangeShown);
        SCOPED_TRACE(::testing::Message() << "status " << (int)c.status << " weight '" << weight << "' tare '"
                                          << c.tare << "' range " << (rangeShown ? "shown" : "not shown"));
        const bool ok = rangeShown ? c.okShown : c.okNotShown;
        // A fill text in the weight field never counts as a fault of the fixed characters, whether
        // the line is accepted or not.
        EXPECT_TRUE(d.headOk);
        EXPECT_EQ(ok, d.fieldsOk);
        // The numbers and flags of a refused line are not part of what is promised, so they are
        // not compared.
        if (!ok) continue;
        EXPECT_EQ(c.weightValue, d.data.weight);
        // The flags must survive a weight that was set to 0, because they are then the only sign
        // that the reading is out of range. Status 0x0A, for example, has to give overflow 1,
        // underflow 0 and statusA 1.
        EXPECT_EQ((c.status & 0x08) ? 1 : 0, d.data.overflow);
        EXPECT_EQ((c.status & 0x10) ? 1 : 0, d.data.underflow);
        EXPECT_EQ((c.status & 0x02) ? 1 : 0, d.data.statusA);
        // The text must agree with the number: "0" for a field of dashes, "-20" for "-0.020". The
        // comparison works because no row holds a negative zero, whose text would be "-0".
        EXPECT_EQ(std::to_string(c.weightValue), d.weightText);
    }
}

// Positions 3 and 11 are the characters directly before the weight and the tare field. A digit
// there would mean a number wider than its field, or a line read from the wrong offset. The last
// check drops the first character, which moves everything by one and leaves 19 characters.
TEST(ScaleStreamLine, FixedCharactersChecked)
{
    std::string good = scalesim::StreamLine(0x02, " 1.234", " 0.000");
    for (bool rangeShown : {false, true}) {
        for (int pos : {3, 11}) {
            std::string bad = good;
            bad[pos] = '5';
            EXPECT_FALSE(Dialog06Scale::decodeStreamLine(bad, rangeShown).headOk) << pos;
        }
        EXPECT_FALSE(Dialog06Scale::decodeStreamLine(good.substr(1), rangeShown).headOk);
    }
}

// The time seen by the not-stable rule. SetUp does not reset it, so a test whose result depends on
// the time has to set it before its first call.
DWORD g_fakeTick = 0;
// Stands in for the system tick count, so the tests can jump to an exact millisecond without
// sleeping. WINAPI has to stay, as it is part of the function's type.
DWORD WINAPI FakeTick() { return g_fakeTick; }

// The last status and the start of a not-stable run are globals that outlive a single test. They
// are cleared before each one so that a run begun in one test cannot continue in the next, and the
// fake clock is taken out again afterwards so that other tests do not use it.
class NotStableRule : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_iLastStatus1 = g_iLastStatus2 = 0;
        g_dwNotStableSince = 0;
        Dialog06Scale::setTickSource(&FakeTick);
    }
    void TearDown() override { Dialog06Scale::setTickSource(nullptr); }
    // Returns the restore flag, that is, whether the last weight is kept, and hands out the error
    // code only if asked. The flag starts as false, so a true result must come from the call
    // itself.
    bool apply(char a, char b, int* code = nullptr)
    {
        bool restore = false;
        int c = Dialog06Scale::applyStatusRecord(a, b, &restore);
        if (code) *code = c;
        return restore;
    }
};

// Status '2','0' is missing from the table because its restore flag depends on the time; the two
// tests after this one cover it. Pairs without an entry of their own, such as '9','9' and '2','3',
// give the general code 1, and '2','1' is the only row here that keeps the weight.
TEST_F(NotStableRule, StatusTable)
{
    struct Case { char a, b; int code; bool restore; } cases[] = {
        {'0', '1', 2, false}, {'0', '2', 3, false}, {'1', '0', 4, false}, {'1', '1', 5, false},
        {'1', '2', 6, false}, {'1', '3', 7, false}, {'2', '1', 9, true},  {'2', '2', 10, false},
        {'3', '0', 11, false}, {'3', '1', 12, false}, {'3', '2', 13, false}, {'0', '0', 1, false},
        {'9', '9', 1, false}, {'2', '3', 1, false},
    };
    for (const Case& c : cases) {
        // No row expects -1, so a call that leaves the code unwritten is noticed.
        int code = -1;
        EXPECT_EQ(c.restore, apply(c.a, c.b, &code)) << c.a << c.b;
        EXPECT_EQ(c.code, code) << c.a << c.b;
        // The status is remembered as the character received, '9' and not 9, and also when the
        // pair is unknown.
        EXPECT_EQ(c.a, g_iLastStatus1);
        EXPECT_EQ(c.b, g_iLastStatus2);
    }
    EXPECT_STREQ("Invalid unit price", ScaleErrorEnglishText(5));
    EXPECT_STREQ("Unknown Error", ScaleErrorEnglishText(1));
    EXPECT_STREQ("", ScaleErrorEnglishText(0));
}

// The run is measured from its first '2','0' and not from the latest one. If each call moved the
// start, 5801 would count as 1 ms after 5800 and a scale that never settles would keep its old
// weight for good.
TEST_F(NotStableRule, EightHundredMillisecondBoundary)
{
    g_fakeTick = 5000;
    int code = 0;
    EXPECT_TRUE(apply('2', '0', &code));     // first of a run: kept, time noted
    EXPECT_EQ(8, code);
    EXPECT_EQ(5000u, g_dwNotStableSince);
    g_fakeTick = 5800;
    EXPECT_TRUE(apply('2', '0'));            // 800 ms: still kept
    g_fakeTick = 5801;
    EXPECT_FALSE(apply('2', '0'));           // 801 ms: cleared
    EXPECT_EQ(5000u, g_dwNotStableSince);    // the run goes on from its start
    EXPECT_TRUE(apply('2', '1'));            // no movement: always kept
    // The '2','1' just before ended the run. Had it not, this call would come 4000 ms after 5000
    // and clear the weight; instead it is kept and 9000 becomes the new start.
    g_fakeTick = 9000;
    EXPECT_TRUE(apply('2', '0'));            // a new run
    EXPECT_EQ(9000u, g_dwNotStableSince);
}

// The tick count is a 32-bit number that returns to 0 after about 49.7 days. The elapsed time
// stays right only as an unsigned difference: 0x200 - 0xFFFFFF00 is 0x300, or 768, although the
// later tick is the smaller number.
TEST_F(NotStableRule, SurvivesTickWrapAround)
{
    g_fakeTick = 0xFFFFFF00u;
    EXPECT_TRUE(apply('2', '0'));
    g_fakeTick = 0x00000200u;                // 768 ms later, past the wrap
    EXPECT_TRUE(apply('2', '0'));
    g_fakeTick = 0x00000221u;                // 801 ms
    EXPECT_FALSE(apply('2', '0'));
}

TEST(ScaleErrorTexts, StringTableInCodePage936)
{
    // The expected bytes below hold for code page 936 only, so the test stops here if the process
    // runs under another one.
    ASSERT_EQ(936u, GetACP());
    // 错误的单价 and 未知错误, 超出最大值 in GBK
    EXPECT_EQ(std::string("\xB4\xED\xCE\xF3\xB5\xC4\xB5\xA5\xBC\xDB"), LoadScaleResString(5));
    EXPECT_EQ(std::string("\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"), LoadScaleResString(1));
    EXPECT_EQ(std::string("\xB3\xAC\xB3\xF6\xD7\xEE\xB4\xF3\xD6\xB5"), LoadScaleResString(13));
    // A code without a string gives an empty text and no error.
    EXPECT_EQ("", LoadScaleResString(99));
}

// The thirteen texts, each in the process's code page.
TEST(ScaleErrorTexts, AllThirteenTexts)
{
    // Ordered by error code, starting at code 1, so the text for a code is at index code - 1.
    // Initialising char pointers from u8 literals needs a language level before C++20, where these
    // literals change to char8_t.
    const char* utf8[] = {
        u8"未知错误", u8"一般秤错误", u8"校验错误", u8"错误的记录编号", u8"错误的单价",
        u8"错误的皮重", u8"错误的文本", u8"秤没有稳定", u8"末次秤重相同", u8"价格计算未处理",
        u8"最小秤重范围内", u8"超出最小值", u8"超出最大值",
    };
    Dialog06ModeScale scale;
    scale.buildErrorMap();
    for (int code = 1; code <= 13; ++code) {
        wchar_t wide[64] = {0};
        char ansi[128] = {0};
        // The length -1 makes both conversions include the terminating zero, which the std::string
        // built from the buffer relies on. A result of 0 means the conversion failed. There is no
        // direct way from UTF-8 to the ANSI code page, hence the step through UTF-16.
        ASSERT_GT(MultiByteToWideChar(CP_UTF8, 0, utf8[code - 1], -1, wide, 64), 0);
        ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, sizeof ansi, nullptr, nullptr), 0);
        EXPECT_EQ(std::string(ansi), LoadScaleResString(code)) << code;
        scale.m_lastError = code;
        // The same text has to arrive by both routes, straight from the string table and through
        // the map that buildErrorMap filled.
        EXPECT_EQ(std::string(ansi), scale.getLastErrorMessage()) << code;
    }
    scale.m_lastError = 0;
    EXPECT_EQ("", scale.getLastErrorMessage());
}

TEST(ScaleErrorTexts, ErrorMapAndLastMessage)
{
    Dialog06ModeScale scale;
    EXPECT_EQ("", scale.getLastErrorMessage());        // before any open
    // Asking for a message adds an entry for a code that is not in the map yet, here an empty one
    // for 0. buildErrorMap then adds codes 1 to 13, which makes 14, and leaves that entry empty.
    EXPECT_EQ(1u, scale.m_errorMap.size());
    scale.buildErrorMap();
    EXPECT_EQ(14u, scale.m_errorMap.size());
    EXPECT_EQ("", scale.m_errorMap[0]);
    scale.m_lastError = 5;
    EXPECT_EQ(LoadScaleResString(5), scale.getLastErrorMessage());
    // Reading the message does not clear the error, so it can be read again.
    EXPECT_EQ(5, scale.m_lastError);
    scale.m_errorMap[3] = "x";
    scale.buildErrorMap();                               // never replaces
    EXPECT_EQ("x", scale.m_errorMap[3]);
    // An unknown code gives an empty message and, like code 0 above, leaves an entry behind.
    scale.m_lastError = 77;
    EXPECT_EQ("", scale.getLastErrorMessage());
    EXPECT_EQ(1u, scale.m_errorMap.count(77));
}

// Both scales are driven through the base class, so the virtual calls are tested as a caller would
// make them. With no port open these operations answer 0 or false whatever the arguments, and a
// caller cannot take the 0 as a sign that a device carried them out.
TEST(ScaleSlots, FixedResultsWithoutDevice)
{
    Dialog06ModeScale poll;
    StreamModeScale stream;
    BaseScale* scales[] = {&poll, &stream};
    for (BaseScale* s : scales) {
        EXPECT_FALSE(s->isOpen());
        EXPECT_EQ(0, s->showUI(1));
        EXPECT_EQ(0, s->SendUPAndText(100, "abc"));
        EXPECT_EQ(0, s->SendUPAndTareAndText(100, 5, "abc"));
        EXPECT_EQ(0, s->setTare(10));
        EXPECT_EQ(0, s->oneTouchTare());
        EXPECT_EQ(0, s->clearTare());
        EXPECT_EQ(0, s->zeroReset());
        EXPECT_EQ(0, s->zeroResetPowerOn());
        EXPECT_EQ(0, s->writeSpec());
        EXPECT_EQ(0, s->onSpecReceived("x"));
        EXPECT_FALSE(s->writeCheckSum());
        s->close();                                      // closed, no thread: nothing
        EXPECT_FALSE(s->isOpen());
    }
    EXPECT_EQ(0, stream.SendUP(1234));
    stream.m_lastError = 5;
    // Unlike Dialog06ModeScale, where code 5 yields a text, the stream scale answers with an empty
    // message even when an error code is set.
    EXPECT_EQ("", stream.getLastErrorMessage());
}

// The port number comes from a global setting, so it is set before the scales are opened. Values
// below 1 and the value 1025 must be refused with -1, and the scale must not count as open
// afterwards.
TEST(ScaleSlots, OpenRefusesPortOutOfRange)
{
    ResetSettingsToDefaults();
    for (int port : {0, 1025, -3}) {
        g_iCommPortScale = port;
        Dialog06ModeScale poll;
        StreamModeScale stream;
        EXPECT_EQ(-1, poll.openPort());
        EXPECT_EQ(-1, poll.open());
        EXPECT_FALSE(poll.isOpen());
        EXPECT_EQ(-1, stream.open());
        EXPECT_FALSE(stream.isOpen());
    }
    // Puts the port back for the tests that follow. The checks in the loop are the non-fatal kind,
    // so a failed one does not return early and skip this line.
    ResetSettingsToDefaults();
}

// Covers the default value 0, construction from an int, copying and assignment. A negative number
// is used so that a lost sign would show.
TEST(BigDecimalValue, CarriesTheInteger)
{
    BigDecimal zero;
    EXPECT_EQ(0, zero.value());
    BigDecimal p(-56);
    BigDecimal copy(p);
    EXPECT_EQ(-56, copy.value());
    zero = p;
    EXPECT_EQ(-56, zero.value());
}

}  // namespace
