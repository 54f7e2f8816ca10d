// The built-in scale driver's frames, driven with bytes: check bytes, command
// and request frames, digit fields, weight-frame parsing, the receiver's
// framing and answer classification, the line-settings text and converters.
#include <gtest/gtest.h>
#include <windows.h>
#include <string.h>
#include <string>

#include "class/scale/driver/DriverFrames.h"
#include "class/scale/driver/StringConvert.h"

using namespace VIREX_SCALE;

namespace {

// Takes ints so that control bytes and 0x00 can be listed as plain numbers. The string carries its
// own length, so a 0x00 in the middle or at the end of a frame is kept.
std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b) s += (char)c;
    return s;
}

// Prints frames as hex pairs, because STX, ETX, CR and a zero check byte would not show in a
// failure message.
std::string Hex(const std::string& s)
{
    std::string out;
    // Two hex digits, a blank and the closing NUL fill the four bytes exactly.
    char b[4];
    // The loop variable is unsigned because a char of 0x80 or more could be sign-extended, and
    // "%02X" would then print FFFFFF80 instead of 80.
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// A frame in a zeroed 128-byte buffer, as the receiver hands it on.
struct FrameBuf {
    char buf[128];
    explicit FrameBuf(const std::string& s)
    {
        memset(buf, 0, sizeof buf);
        // Copies at most 127 bytes, so the last byte of the zeroed buffer stays NUL. The two
        // weight-frame parsers get only a pointer and no length, and this NUL ends the text even
        // where a case leaves out ETX.
        memcpy(buf, s.data(), s.size() < 127 ? s.size() : 127);
    }
};

// A std::string rather than a literal, so that + can join the pieces of a frame. The literals
// around it are often split, as in "\x02" "0", because a hex escape takes in the hex digits that
// follow it and would swallow the block tag.
const std::string CR = "\r";

}  // namespace

// The expected values are XORs over different ranges. For 02 57 54 03, rule A leaves out STX and
// takes ETX in (57^54^03 = 00), rule B takes in both (02), and rule C takes neither (57^54 = 03).
// Rule C then adds 0x20 to a result that equals a control character, so 03 becomes 23, while 41
// stays as it is.
TEST(DriverFrames, CheckByteRules)
{
    struct Case {
        CheckRule rule;
        std::string frame;
        int expected;
    } cases[] = {
        {CHECK_RULE_A, Bytes({0x02, 0x57, 0x54, 0x03}), 0x00},
        {CHECK_RULE_B, Bytes({0x02, 0x57, 0x54, 0x03}), 0x02},
        {CHECK_RULE_C, Bytes({0x02, 0x57, 0x54, 0x03}), 0x23},
        {CHECK_RULE_A, Bytes({0x02, 0x52, 0x43, 0x03}), 0x12},
        {CHECK_RULE_C, Bytes({0x02, 0x03}), 0x20},                 // empty range gives 0, raised
        {CHECK_RULE_C, Bytes({0x02, 0x11, 0x03}), 0x31},           // XON raised
        {CHECK_RULE_C, Bytes({0x02, 0x13, 0x03}), 0x33},           // XOFF raised
        {CHECK_RULE_C, Bytes({0x02, 0x41, 0x43, 0x03}), 0x22},     // STX raised
        {CHECK_RULE_C, Bytes({0x02, 0x41, 0x42, 0x03}), 0x23},     // ETX raised
        {CHECK_RULE_C, Bytes({0x02, 0x41, 0x03}), 0x41},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, checkByte(c.rule, (const unsigned char*)c.frame.data(), c.frame.size()))
            << Hex(c.frame) << " rule " << c.rule;
    // Board types 0 and 1 share rule A, type 2 alone has rule B, and types 3 and 4 share rule C.
    // The frame builders choose the check byte by this mapping.
    EXPECT_EQ(CHECK_RULE_A, checkRuleFor(0));
    EXPECT_EQ(CHECK_RULE_A, checkRuleFor(1));
    EXPECT_EQ(CHECK_RULE_B, checkRuleFor(2));
    EXPECT_EQ(CHECK_RULE_C, checkRuleFor(3));
    EXPECT_EQ(CHECK_RULE_C, checkRuleFor(4));
}

// A command frame is STX, 'W', the letter, the data, ETX and a check byte. For type 0 with letter
// 'U' and eight zeros, the eight equal digits cancel in the XOR, which leaves 57^55^03 = 01.
TEST(DriverFrames, CommandAndRequestFramesAndLogLines)
{
    struct Case {
        int adType;
        char letter;
        std::string data;
        std::string expected;
    } cases[] = {
        {1, 'T', "", Bytes({0x02, 0x57, 0x54, 0x03, 0x00})},
        {3, 'T', "", Bytes({0x02, 0x57, 0x54, 0x03, 0x23})},
        {2, 'T', "", Bytes({0x02, 0x57, 0x54, 0x03, 0x02})},
        {0, 'U', "00000000", std::string("\x02WU00000000\x03\x01", 13)},
        {1, 'M', "F", std::string("\x02WMF\x03", 5) + (char)(0x57 ^ 0x4D ^ 0x46 ^ 0x03)},
    };
    // Both sides go through Hex, so a mismatch prints readable bytes. The comparison also covers
    // the length, so a dropped 0x00 check byte in the first case would show as a missing pair.
    for (const Case& c : cases)
        EXPECT_EQ(Hex(c.expected), Hex(buildCommandFrame(c.adType, c.letter, c.data.data(), (int)c.data.size())))
            << c.letter << " adtype " << c.adType;
    // Null data is accepted together with length 0. The command line of the log ends in a comma
    // and the request line below does not, so the two formats must stay apart.
    EXPECT_EQ("0x2,0x57,0x54,0x3,0x0,", commandLogLine(buildCommandFrame(1, 'T', nullptr, 0)));

    // A request has 'R' where a command has 'W'. Type 0 uses rule A, so the check byte is 52^43^03
    // = 12.
    std::string req = buildRequestFrame(0, 'C');
    EXPECT_EQ(Hex(Bytes({0x02, 0x52, 0x43, 0x03, 0x12})), Hex(req));
    EXPECT_EQ("0x2,0x52,0x43,0x3,0x12", requestLogLine(req));
}

// Type 0 pads the preset tare to eight digits, type 1 to six. A value that is too large loses its
// leading digits without an error: 123456789 goes out as 23456789 or 456789.
TEST(DriverFrames, DigitFields)
{
    EXPECT_EQ("00001234", presetTareDigits(0, 1234));
    EXPECT_EQ("001234", presetTareDigits(1, 1234));
    EXPECT_EQ("23456789", presetTareDigits(0, 123456789));
    EXPECT_EQ("456789", presetTareDigits(1, 123456789));
    EXPECT_EQ("00000000", presetTareDigits(0, 0));
    EXPECT_EQ("", presetTareDigits(0, -5));   // a negative tare has no field
    EXPECT_EQ("00001234", eightDigits(1234));
    EXPECT_EQ("", eightDigits(-1));

    // Type 0 writes the five values in order with 8, 8, 8, 2 and 2 digits. Types 1 and 2 write 6,
    // 6, 4 and 4 digits with the first two values swapped, and leave the third value (6789) out.
    // The different numbers make a swap or an omission visible.
    const int v[5] = {12, 345, 6789, 1, 23};
    EXPECT_EQ("000000120000034500006789" "01" "23", dRecordDigits(0, v));
    EXPECT_EQ("000345" "000012" "0001" "0023", dRecordDigits(1, v));
    EXPECT_EQ(dRecordDigits(1, v), dRecordDigits(2, v));
}

// Leading zeros go, but one stays before a point or comma and in a number that is zero. With the
// sign flag set, zeros behind a minus go too, and "-0000" loses its minus. Without the flag the
// minus stops the trimming, so "-0012" is unchanged.
TEST(DriverFrames, WeightItemZeroRule)
{
    struct Case {
        const char* item;
        bool sign;
        const char* expected;
    } cases[] = {
        {"-0012.50", true, "-12.50"}, {"0000", true, "0"},      {"00.5", true, "0.5"},
        {"000.000", false, "0.000"},  {"-0000", true, "0"},     {"0001,250", true, "1,250"},
        {"-0.125", true, "-0.125"},   {"-0012", false, "-0012"}, {"1200", true, "1200"},
        {"", true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, trimWeightItem(c.item, c.sign)) << c.item;
}

// The character after STX or CR tags a block: '0' weight, '4' tare, 'a' and 'i' the two values,
// and a line feed the status. Success is 1 with both the 'a' and 'i' blocks present and 0 if one
// is missing. Codes -2 to -5 mean that the CR after weight, tare, 'a' or 'i' is missing, -6 that
// ETX is missing after the status, -7 an item that is too long, and -8 an item that is no number.
TEST(DriverFrames, ParseWeightFrameCharacterBits)
{
    // Expected fields are listed for failing frames too, since blocks read before the failure stay
    // in the record. With -3 the weight "1.000" is already there, and with -7 and -8 the status
    // bits are set as well, because the whole frame has been read by then. With -6 the status is
    // not decoded.
    struct Case {
        std::string frame;
        int result;
        // Eight characters fit, as in the tare "-000.500", and nine leave the field empty. That
        // tare also keeps the zeros behind its minus, while the weight "-0012.50" becomes
        // "-12.50", so the two items are trimmed differently.
        const char* weight;
        const char* tare;
        // Only the low bits of the status characters count: '@' (0x40) sets nothing, and 'L'
        // (0x4C, bits 3 and 2) sets overflow and underflow together. A status shorter than three
        // characters leaves the remaining flags at 0.
        int overflow, underflow, statusA, statusB, statusC, statusD, statusE, statusF, valueA, valueB;
    } cases[] = {
        // both blocks; c0 = 'I' (0x49: bits 3, 0), c1 = 'O' (0x4F: bits 3..0), c2 = 'A' (bit 0)
        {"\x02" "0-0012.50" + CR + "40000.500" + CR + "a15" + CR + "i-7" + CR + "\nIOA\x03", 1, "-12.50", "0.500",
         1, 0, 1, 1, 1, 1, 1, 1, 15, -7},
        // weight block only: one block missing; c0 '\x44' underflow
        {"\x02" "00001.000" + CR + "40000.000" + CR + "\nD@@\x03", 0, "1.000", "0.000", 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        // the 'a' block only: weight and tare keep their values; short status
        {"\x02" "a3" + CR + "i4" + CR + "\nA\x03", 0, "", "", 0, 0, 1, 0, 0, 0, 0, 0, 3, 4},
        // missing marks
        {"\x02" "01.000\x03", -2, "", "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "01.000" + CR + "40.5\x03", -3, "1.000", "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "01" + CR + "42" + CR + "a5\x03", -4, "1", "2", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "01" + CR + "42" + CR + "a5" + CR + "i6\x03", -5, "1", "2", 0, 0, 0, 0, 0, 0, 0, 0, 5, 0},
        {"\x02" "01" + CR + "42" + CR + "\nAB", -6, "1", "2", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        // an item too long for the record is not cut into a wrong weight
        {"\x02" "0123456789" + CR + "40" + CR + "\nA\x03", -7, "", "0", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "01" + CR + "4123456789" + CR + "\nA\x03", -7, "1", "", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        // items that are no numbers: the frame is malformed, not a weight of 1 or 0
        {"\x02" "01x34" + CR + "40" + CR + "\nA\x03", -8, "1x34", "0", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0 1.5" + CR + "40" + CR + "\nA\x03", -8, " 1.5", "0", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "01.2.3" + CR + "40" + CR + "\nA\x03", -8, "1.2.3", "0", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0" + CR + "40" + CR + "\nA\x03", -8, "", "0", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0-" + CR + "40" + CR + "\nA\x03", -8, "-", "0", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "01" + CR + "40.5;" + CR + "\nA\x03", -8, "1", "0.5;", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "01" + CR + "4-000.500" + CR + "\nA\x03", 0, "1", "-000.500", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        // over range (c0 'H', 0x48: bit 3) or under range (c0 'D', 0x44: bit 2): the weight item
        // is not checked, whatever the scale fills it with; the tare item still is
        {"\x02" "0------" + CR + "40.000" + CR + "\nH\x03", 0, "------", "0.000", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0------" + CR + "40.000" + CR + "\nD\x03", 0, "------", "0.000", 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0  OL  " + CR + "40.000" + CR + "\nI\x03", 0, "  OL  ", "0.000", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0---------" + CR + "40.000" + CR + "\nH\x03", 0, "", "0.000", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0" + CR + "40.000" + CR + "\nL\x03", 0, "", "0.000", 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0------" + CR + "40.000" + CR + "a1" + CR + "i2" + CR + "\nH@@\x03", 1, "------", "0.000", 1, 0,
         0, 0, 0, 0, 0, 0, 1, 2},
        {"\x02" "09999.99" + CR + "40.000" + CR + "\nH\x03", 0, "9999.99", "0.000", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0------" + CR + "4--" + CR + "\nH\x03", -8, "------", "--", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0------" + CR + "4123456789" + CR + "\nD\x03", -7, "------", "", 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        // in range the same weight items are refused
        {"\x02" "0------" + CR + "40.000" + CR + "\nA\x03", -8, "------", "0.000", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"\x02" "0  OL  " + CR + "40.000" + CR + "\n@\x03", -8, "  OL  ", "0.000", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FrameBuf f(c.frame);
        // Starts from zero, so fields whose block is absent from the frame compare equal to "" and
        // 0.
        tagDrvWeight r = {};
        EXPECT_EQ(c.result, parseWeightFrame(f.buf, &r)) << Hex(c.frame);
        EXPECT_STREQ(c.weight, r.weight) << Hex(c.frame);
        EXPECT_STREQ(c.tare, r.tare) << Hex(c.frame);
        // The order must match want below. The index in the message follows it: 0 is overflow, 2
        // is statusA and 9 is valueB.
        int got[] = {r.overflow, r.underflow, r.statusA, r.statusB, r.statusC, r.statusD, r.statusE, r.statusF,
                     r.valueA, r.valueB};
        int want[] = {c.overflow, c.underflow, c.statusA, c.statusB, c.statusC, c.statusD, c.statusE, c.statusF,
                      c.valueA, c.valueB};
        for (int i = 0; i < 10; ++i) EXPECT_EQ(want[i], got[i]) << Hex(c.frame) << " field " << i;
    }
    tagDrvWeight r = {};
    // A null pointer on either side gives -1, apart from the codes for malformed frames.
    EXPECT_EQ(-1, parseWeightFrame(nullptr, &r));
    EXPECT_EQ(-1, parseWeightFrame("\x02" "0", nullptr));
}

// Here the status is text of hexadecimal digits. In "0501" the first pair 05 sets statusA and
// statusB and the second pair 01 sets underflow; in "0A02" 0A sets statusC and statusE and 02 sets
// overflow. Lower-case digits are read too. Status text that is not hexadecimal leaves the flags
// at 0 and the frame is still accepted.
TEST(DriverFrames, ParseWeightFrameHexStatus)
{
    struct Case {
        std::string frame;
        // Success is 0 even where both the 'a' and 'i' blocks are present, as in the second case;
        // parseWeightFrame returns 1 there. The codes -6, -7 and -8 have the same meaning in both
        // parsers.
        int result;
        const char* weight;
        int overflow, underflow, statusA, statusB, statusC, statusE;
    } cases[] = {
        {"\x02" "00001.234" + CR + "40000.000" + CR + "\n0501\x03", 0, "1.234", 0, 1, 1, 1, 0, 0},
        {"\x02" "0-000.125" + CR + "40000.500" + CR + "a1" + CR + "i2" + CR + "\n0A02\x03", 0, "-0.125", 1, 0, 0,
         0, 1, 1},
        {"\x02" "00" + CR + "40" + CR + "\n0f03\x03", 0, "0", 1, 1, 1, 1, 1, 1},
        {"\x02" "00" + CR + "40" + CR + "\nZZ\x03", 0, "0", 0, 0, 0, 0, 0, 0},    // not hexadecimal
        {"\x02" "00" + CR + "40" + CR + "\n1\x03", 0, "0", 0, 0, 1, 0, 0, 0},     // short status
        {"\x02" "00" + CR + "40" + CR + "\n0501", -6, "0", 0, 0, 0, 0, 0, 0},
        {"\x02" "012;4" + CR + "40" + CR + "\n0500\x03", -8, "12;4", 0, 0, 1, 1, 0, 0},
        {"\x02" "0123456789" + CR + "40" + CR + "\n0500\x03", -7, "", 0, 0, 1, 1, 0, 0},
        // h2 bit 1 over range, bit 0 under range: the weight item is not checked, the tare item is
        {"\x02" "0------" + CR + "40.000" + CR + "\n0102\x03", 0, "------", 1, 0, 1, 0, 0, 0},
        {"\x02" "0------" + CR + "40.000" + CR + "\n0001\x03", 0, "------", 0, 1, 0, 0, 0, 0},
        {"\x02" "0 OVER" + CR + "40.000" + CR + "\n0003\x03", 0, " OVER", 1, 1, 0, 0, 0, 0},
        {"\x02" "0---------" + CR + "40.000" + CR + "\n0002\x03", 0, "", 1, 0, 0, 0, 0, 0},
        {"\x02" "0------" + CR + "4-x-" + CR + "\n0002\x03", -8, "------", 1, 0, 0, 0, 0, 0},
        {"\x02" "0------" + CR + "40.000" + CR + "\n0100\x03", -8, "------", 0, 0, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FrameBuf f(c.frame);
        tagDrvWeight r = {};
        EXPECT_EQ(c.result, parseWeightFrameHex(f.buf, &r)) << Hex(c.frame);
        EXPECT_STREQ(c.weight, r.weight) << Hex(c.frame);
        // statusE stands before statusD and statusF here, unlike in the test above. D and F are
        // expected to be 0 in these cases, since none of the hexadecimal status texts sets them.
        int got[] = {r.overflow, r.underflow, r.statusA, r.statusB, r.statusC, r.statusE, r.statusD, r.statusF};
        int want[] = {c.overflow, c.underflow, c.statusA, c.statusB, c.statusC, c.statusE, 0, 0};
        for (int i = 0; i < 8; ++i) EXPECT_EQ(want[i], got[i]) << Hex(c.frame) << " field " << i;
    }
}

// This parser takes a length and returns a bool, where the two above take a NUL-ended buffer and
// return a code. The weight item has nine characters before its zeros are cut, and "-1.500" after
// that.
TEST(DriverFrames, TaggedFramesOfBoardType2)
{
    std::string f = "\x02" "0-0001.500" + CR + "40000.200" + CR + "a12" + CR + "i34" + CR + "\n0501\x03";
    tagDrvWeight r;
    ASSERT_TRUE(parseTaggedFrame((const unsigned char*)f.data(), f.size(), &r));
    EXPECT_STREQ("-1.500", r.weight);
    EXPECT_STREQ("0.200", r.tare);
    EXPECT_EQ(12, r.valueA);
    EXPECT_EQ(34, r.valueB);
    EXPECT_EQ(1, r.statusA);
    EXPECT_EQ(1, r.underflow);

    // This assembler takes in the check byte that follows ETX and reports a frame only if it
    // matches. The byte is computed by rule B, so STX is part of the XOR.
    CheckedFrameAssembler fa;
    std::string good = f + (char)checkByte(CHECK_RULE_B, (const unsigned char*)f.data(), f.size());
    // Flipping the lowest bit gives a check byte that is certain to be wrong.
    std::string bad = f + (char)(good.back() ^ 1);
    int frames = 0;
    // feed() returns true on the byte that completes a frame, so the sum counts the frames. The
    // noise and the bad frame must add nothing and must not keep the good frame behind them from
    // being found.
    for (unsigned char b : "xx" + bad + good) frames += fa.feed(b);
    EXPECT_EQ(1, frames);
    // The length runs from STX to ETX; the check byte is not counted.
    EXPECT_EQ(f.size(), fa.length());
}

// A frame may have 127 bytes with STX and ETX, which leaves room for the NUL in 128. So 125
// characters between the marks are kept and 126 are dropped, and the assembler must still find the
// short frame that follows. The 0x55 after the first ETX stands where a check byte would be and is
// passed over.
TEST(DriverFrames, ReceiverFraming)
{
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> frames;
    } cases[] = {
        {"noise before and after", "ab\x03z\x02W0\x03\x55q\x02R1\x03", {"\x02W0\x03", "\x02R1\x03"}},
        {"STX restarts", "\x02Wxx\x02W0\x03", {"\x02W0\x03"}},
        {"long frame dropped", "\x02" + std::string(126, 'x') + "\x03" "\x02W0\x03", {"\x02W0\x03"}},
        {"longest frame kept", "\x02" + std::string(125, 'x') + "\x03", {"\x02" + std::string(125, 'x') + "\x03"}},
    };
    for (const Case& c : cases) {
        FrameAssembler fa;
        std::vector<std::string> got;
        for (unsigned char b : c.stream) {
            if (fa.feed(b)) {
                got.push_back(std::string(fa.frame(), fa.length()));
                EXPECT_EQ(0, fa.frame()[fa.length()]) << c.name;   // a NUL after ETX
            }
        }
        EXPECT_EQ(c.frames, got) << c.name;
    }
}

// The byte after STX decides first: '0' or 'a' is a weight, 'W' a result and 'R' a reply, and 'X'
// is dropped. Replies are then told apart by length and board type: the same eight bytes after the
// result character are ANSWER_REPLY8 for type 0 and ANSWER_DROP for type 1.
TEST(DriverFrames, AnswerClassification)
{
    struct Case {
        int adType;
        std::string frame;
        AnswerKind kind;
        // The third byte of the frame, so "WT3" gives 'T'. Weight frames carry no result and give
        // 0.
        char result;
    } cases[] = {
        {1, "\x02" "0...\x03", ANSWER_WEIGHT, 0},
        {0, "\x02" "a...\x03", ANSWER_WEIGHT, 0},
        {1, "\x02W0\x03", ANSWER_RESULT, '0'},
        {1, "\x02WT3\x03", ANSWER_RESULT, 'T'},
        {1, "\x02R0abc\x03", ANSWER_REPLY3, '0'},
        {0, "\x02R012345678\x03", ANSWER_REPLY8, '0'},
        {1, "\x02R012345678\x03", ANSWER_DROP, 0},
        {0, "\x02R" + std::string(12, '1') + "\x03", ANSWER_DROP, 0},
        {1, "\x02R0" + std::string(40, 'B') + "\x03", ANSWER_PARAMBLOCK, '0'},
        {1, "\x02X0\x03", ANSWER_DROP, 0},
    };
    for (const Case& c : cases) {
        tagAnswer a = classifyFrame(c.adType, c.frame.data(), c.frame.size());
        EXPECT_EQ(c.kind, a.kind) << Hex(c.frame);
        // A dropped frame promises nothing about its result, so only the kind is checked.
        if (c.kind != ANSWER_DROP) {
            EXPECT_EQ(c.result, a.result) << Hex(c.frame);
        }
    }
    std::string block = "\x02R0" + std::string(40, 'B') + "\x03";
    // The bytes of a parameter block begin with the result character, which makes 41 in all.
    EXPECT_EQ("0" + std::string(40, 'B'), classifyFrame(1, block.data(), block.size()).bytes);

    // The 28 characters after the result are cut into fields of 8, 8, 8, 2 and 2, as dRecordDigits
    // writes them for type 0. The third field is "abc00000", which has no leading number and reads
    // 0, and "9x" reads 9.
    std::string d = "\x02R0" "00001234" " -000012" "abc" "00000" "07" "9x" "\x03";
    tagAnswer a = classifyFrame(0, d.data(), d.size());
    ASSERT_EQ(ANSWER_DRECORD, a.kind);
    EXPECT_EQ(1234, a.values[0]);
    EXPECT_EQ(-12, a.values[1]);
    EXPECT_EQ(0, a.values[2]);
    EXPECT_EQ(7, a.values[3]);
    EXPECT_EQ(9, a.values[4]);
}

// Pieces are taken in the order baud rate, parity, data bits, stop bits. Empty pieces do not
// count, so the 5 in "19200,,, S ,,5" is the third piece and sets the data bits. A piece such as
// "x" does use up its place, so the "E" after it is still the parity.
TEST(DriverFrames, LineSettingsText)
{
    struct Case {
        const char* text;
        tagLineSettings expected;
    } cases[] = {
        {"38400, E, 8, 1", {38400, 'E', 8, 1}},
        {"9600", {9600, 'N', 7, 0}},
        {"38400, O, 7, 2", {38400, 'O', 7, 2}},
        {"19200,,, S ,,5", {19200, 'S', 5, 0}},
        {"", {1, 'N', 7, 0}},
        {"x, E", {1, 'E', 7, 0}},   // a piece without a number keeps the setting
    };
    for (const Case& c : cases) {
        // These start values show through wherever the text sets nothing, so "9600" must leave
        // 'N', 7 and 0 in place.
        tagLineSettings s = {1, 'N', 7, 0};
        applyLineSettingsText(c.text, s);
        EXPECT_EQ(c.expected.baudRate, s.baudRate) << c.text;
        EXPECT_EQ(c.expected.parity, s.parity) << c.text;
        EXPECT_EQ(c.expected.dataBits, s.dataBits) << c.text;
        EXPECT_EQ(c.expected.stopBits, s.stopBits) << c.text;
    }
}

// The converters write to their target only on success, which is why the cases start from 99.
// Blanks and a sign may come before the digits and other text after them; text without digits and
// values outside the int range leave the 99.
TEST(DriverFrames, StringConverters)
{
    EXPECT_EQ("4", IntToString(4));
    EXPECT_EQ("-5", IntToString(-5));
    struct Case {
        const char* text;
        int expected;   // from 99
    } cases[] = {{"5x", 5}, {"  -12", -12}, {"+7", 7}, {"abc", 99}, {"", 99}, {"-", 99},
                 {"2147483647", 2147483647}, {"2147483648", 99}, {"-2147483648", -2147483647 - 1}};
    for (const Case& c : cases) {
        int v = 99;
        StringToInt(c.text, v);
        EXPECT_EQ(c.expected, v) << c.text;
        // On Windows long has 32 bits like int, so 2147483648 is out of range for both converters
        // and one expected value serves the two.
        long l = 99;
        StringToLong(c.text, l);
        EXPECT_EQ(c.expected, l) << c.text;
    }
    char ch = 'q';
    StringToChar("  E", ch);
    EXPECT_EQ('E', ch);
    // Text of blanks alone leaves the 'E' from the call before.
    StringToChar("   ", ch);
    EXPECT_EQ('E', ch);
}

TEST(DriverFrames, DailyLogNameAndResultTexts)
{
    SYSTEMTIME t = {};
    t.wYear = 2024;
    t.wMonth = 3;
    t.wDay = 5;
    // Month and day have no leading zero, so the file names do not sort by date as text.
    EXPECT_EQ("HLR520_DRV_2024-3-5.log", dailyLogName(t));
    EXPECT_STREQ("OK", resultText(0));
    EXPECT_STREQ("Span switch OFF", resultText(5));
    // 5 is the highest code here with a text of its own; the codes 6 and 9 share "Other".
    EXPECT_STREQ("Other", resultText(6));
    EXPECT_STREQ("Other", resultText(9));
}
