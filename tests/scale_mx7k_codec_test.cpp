// Frame coding of the weighing module, driven by bytes: check bytes, frames,
// the frame reader, number texts, weight frames, answers, the settings
// record, the failure count and the scale's port settings.
#include <gtest/gtest.h>
#include <windows.h>
#include <string.h>
#include <string>

#include "class/scale/MX7KScale.h"
#include "class/scale/driver/StringConvert.h"
#include "class/scale/module/Mx7000.h"
#include "config/Settings.h"
#include "sim/Mx7000Sim.h"

namespace {

// Builds a string from byte values one at a time, so a 0x00 is kept and a control byte can stand
// before a letter such as 'C', which a hex escape in a literal would swallow ("\x02C" is the
// single byte 0x2C).
std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b) s += (char)x;
    return s;
}

// A 27-character weight payload.
std::string WeightPayload(char kind0, const char* w8, char kind10, const char* t8, const char* status6)
{
    // Offsets in the result: 0 first kind character, 1-8 weight, 9 'k', 10 second kind character,
    // 11-18 tare, 19-20 "kg", 21-26 three status bytes as hex pairs. The texts are taken by count,
    // so embedded NULs survive and each argument must supply its full 8 or 6 characters.
    std::string p;
    p += kind0;
    p += std::string(w8, 8);
    p += 'k';
    p += kind10;
    p += std::string(t8, 8);
    p += "kg";
    p += std::string(status6, 6);
    return p;
}

TEST(Mx7000Check, ByteTable)
{
    // The check byte is the XOR of the payload characters. A result of 0x00, 0x02, 0x03, 0x11 or
    // 0x13 has 0x20 added, so it cannot be taken for NUL, STX, ETX, XON or XOFF: 'R' ^ 'C' is 0x52
    // ^ 0x43 = 0x11 and goes out as 0x31. Other low values such as 0x01 pass unchanged.
    struct Case { std::string payload; int check; } cases[] = {
        {"RC", 0x31},                 // 0x11 raised
        {"", 0x20},                   // 0x00 raised
        {Bytes({0x02}), 0x22},
        {Bytes({0x03}), 0x23},
        {Bytes({0x13}), 0x33},
        {Bytes({0x01}), 0x01},        // not raised
        {Bytes({0x20}), 0x20},
        {"W0", 'W' ^ '0'},
        {"RF", 'R' ^ 'F'},
        {"Wd47195032", 'W' ^ 'd' ^ '4' ^ '7' ^ '1' ^ '9' ^ '5' ^ '0' ^ '3' ^ '2'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.check, Mx7000CheckByte(c.payload.data(), c.payload.size())) << c.payload;
}

TEST(Mx7000Frames, HostFrames)
{
    // A frame is STX, payload, ETX, check byte. The check covers the payload alone, without STX
    // and ETX.
    EXPECT_EQ(Bytes({0x02, 'R', 'C', 0x03, 0x31}), Mx7000ReadRequestFrame('C'));
    EXPECT_EQ(Bytes({0x02, 'W', 'T', 0x03, 0x23}), Mx7000WriteCommandFrame('T', ""));   // 'W' ^ 'T' = 0x03, raised
    std::string u = Mx7000WriteCommandFrame('U', Mx7000TareText(200));
    // STX, the ten payload characters and ETX make 12 bytes, which puts the check byte at index
    // 12.
    EXPECT_EQ(std::string("\x02WU00000200\x03", 12), u.substr(0, 12));
    EXPECT_EQ((char)Mx7000CheckByte("WU00000200", 10), u[12]);
    // Data is cut to 123 bytes.
    std::string longFrame = Mx7000WriteCommandFrame('C', std::string(200, '0'));
    // STX, the two characters 'W' and 'C', 123 data bytes, then ETX and check byte: 128 bytes in
    // total.
    EXPECT_EQ(1u + 2 + 123 + 2, longFrame.size());
}

TEST(Mx7000Frames, TareText)
{
    // The text is zero-filled to eight characters and the sign takes one of them, so -5 becomes
    // "-0000005" and -1234567 just fits. A longer value loses its last digits: 123456789 is sent
    // as "12345678".
    struct Case { int value; const char* text; } cases[] = {
        {0, "00000000"}, {200, "00000200"}, {-5, "-0000005"}, {123456789, "12345678"}, {-1234567, "-1234567"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, Mx7000TareText(c.value)) << c.value;
}

// Feeds bytes; returns the results that were not kMore.
std::vector<int> Feed(Mx7000FrameReader& r, const std::string& bytes)
{
    std::vector<int> out;
    for (char c : bytes) {
        // The cast keeps bytes from 0x80 up from arriving as negative values where char is signed.
        int x = r.feed((unsigned char)c);
        if (x != Mx7000FrameReader::kMore) out.push_back(x);
    }
    return out;
}

TEST(Mx7000Reader, FramesByBytes)
{
    // A finished frame returns its payload length, so 0 is a valid result for an empty payload and
    // cannot double as kMore. Bytes ahead of STX give no result. In the bad check case 'W' ^ '0'
    // is 0x67, not 0x55; the payload stays readable although the frame is rejected.
    struct Case { const char* name; std::string bytes; std::vector<int> results; std::string lastPayload; } cases[] = {
        {"answer", Mx7000Frame("W0"), {2}, "W0"},
        {"noise before STX", "xx\x11\x13" + Mx7000Frame("R0123"), {5}, "R0123"},
        {"bad check", std::string("\x02W0\x03") + (char)0x55, {Mx7000FrameReader::kBadCheck}, "W0"},
        {"two frames", Mx7000Frame("W1") + Mx7000Frame("W0"), {2, 2}, "W0"},
        {"check raised", Mx7000Frame("RC"), {2}, "RC"},
        {"empty payload", Mx7000Frame(""), {0}, ""},
    };
    for (const Case& c : cases) {
        // Each case gets a new reader, so no half-read frame carries over; the two-frame case
        // shows that one reader also restarts by itself.
        Mx7000FrameReader r;
        EXPECT_EQ(c.results, Feed(r, c.bytes)) << c.name;
        EXPECT_EQ(c.lastPayload, std::string(r.payload(), r.length())) << c.name;
    }
}

TEST(Mx7000Reader, OverlongFrameIsDroppedByLength)
{
    Mx7000FrameReader r;
    // 257 payload bytes without an ETX must yield exactly one result, 256. No weight frame has
    // that length (they have 27), so a caller that compares lengths discards it.
    std::string bytes = "\x02" + std::string(256, 'x') + "y";
    EXPECT_EQ(std::vector<int>{256}, Feed(r, bytes));
    // The next frame is read afresh.
    EXPECT_EQ(std::vector<int>{2}, Feed(r, Mx7000Frame("W0")));
}

TEST(Mx7000Numbers, Normalise)
{
    // Leading zeros go, but one stays when no other digit stands before the separator or the end.
    // A minus found among the zeros moves to the front: "0-001.20" becomes "-1.20". A leading
    // blank stops the stripping, so that text comes back as it was.
    struct Case { const char* in; const char* out; } cases[] = {
        {"0001.500", "1.500"}, {"-0000.50", "-0.50"}, {"00000000", "0"}, {"0000.000", "0.000"},
        {"00012,34", "12,34"}, {"12345678", "12345678"}, {"0-001.20", "-1.20"}, {" 001.500", " 001.500"},
        {"00001.2.", "1.2."}, {"0000000-", "-0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, Mx7000NormaliseNumber(c.in)) << c.in;
}

TEST(Mx7000Numbers, Value)
{
    // Point and comma are skipped, so the value counts units of the last decimal: "1.500" gives
    // 1500 but "12,34" gives 1234. A minus starts the number again, hence "12-34" gives -34. Any
    // other character makes the whole result 0, which the value alone cannot tell from a real
    // zero.
    struct Case { const char* in; int value; } cases[] = {
        {"1.500", 1500}, {"-0.50", -50}, {"0", 0}, {"12,34", 1234}, {" 001.500", 0}, {"1a", 0},
        {"12-34", -34}, {"-1.2.3", -123}, {"", 0}, {"99999999", 99999999},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, Mx7000NumberValue(c.in)) << c.in;
}

TEST(Mx7000Numbers, HexByte)
{
    EXPECT_EQ(0x10, Mx7000HexByte('1', '0'));
    EXPECT_EQ(0xAB, Mx7000HexByte('a', 'B'));
    // One bad digit makes the whole byte 0; the good half is not kept, so '1' with a blank gives 0
    // and not 0x10.
    EXPECT_EQ(0, Mx7000HexByte('G', '0'));
    EXPECT_EQ(0, Mx7000HexByte('1', ' '));
}

TEST(Mx7000Weight, ParseTable)
{
    struct Case {
        const char* name;
        std::string payload;
        int weight, tare, weightI, tareI, kind, bit0, s1bit3, bit3, bit4, overUnder;
        const char* weightText;
    } cases[] = {
        {"kind N", WeightPayload('0', "0001.500", '4', "0000.200", "100000"), 1500, 200, 0, 0, 0, 0, 0, 0, 1, 0, "1.500"},
        {"over range", WeightPayload('0', "0001.500", '4', "0000.200", "800000"), 0, 200, 0, 0, 0, 0, 0, 0, 0, 2, "1.500"},
        {"under range", WeightPayload('0', "-000.500", '4', "0000.000", "400000"), 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, "-0.500"},
        {"value 3", WeightPayload('0', "0001.500", '4', "0000.000", "C00000"), 1500, 0, 0, 0, 0, 0, 0, 0, 0, 3, "1.500"},
        {"kind I", WeightPayload('a', "0001.500", 'i', "0000.200", "190800"), 0, 0, 1500, 200, 1, 1, 1, 1, 1, 0, "1.500"},
        {"bits, lower hex", WeightPayload('0', "00012.34", '4', "00000000", "19080f"), 1234, 0, 0, 0, 0, 1, 1, 1, 1, 0, "12.34"},
        {"negative", WeightPayload('0', "-0000.50", '4', "00000000", "000000"), -50, 0, 0, 0, 0, 0, 0, 0, 0, 0, "-0.50"},
        {"blank in weight", WeightPayload('0', " 001.500", '4', "0000.200", "100000"), 0, 200, 0, 0, 0, 0, 0, 0, 1, 0, " 001.500"},
        {"bad hex", WeightPayload('0', "0001.000", '4', "0000.000", "1X0800"), 1000, 0, 0, 0, 0, 0, 1, 0, 0, 0, "1.000"},
        {"NUL in weight", WeightPayload('0', "12\0\0\0\0\0\0", '4', "0000.200", "100000"), 0, 200, 0, 0, 0, 0, 0, 0, 1, 0, "12"},
        {"NUL in tare", WeightPayload('0', "0001.500", '4', "0000.20\0", "100000"), 1500, 0, 0, 0, 0, 0, 0, 0, 1, 0, "1.500"},
        {"no kind", WeightPayload('0', "0001.500", 'i', "0000.200", "100000"), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ""},
        {"no kind 2", WeightPayload('a', "0001.500", '4', "0000.200", "100000"), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(27u, c.payload.size());
        tagMxWeight w = Mx7000ParseWeight(c.payload.c_str());
        EXPECT_EQ(c.weight, w.weight) << c.name;
        EXPECT_EQ(c.tare, w.tare) << c.name;
        EXPECT_EQ(c.weightI, w.weightI) << c.name;
        EXPECT_EQ(c.tareI, w.tareI) << c.name;
        EXPECT_EQ(c.kind, w.kind) << c.name;
        EXPECT_EQ(c.bit0, w.statusBit0) << c.name;
        EXPECT_EQ(c.s1bit3, w.status1Bit3) << c.name;
        EXPECT_EQ(c.bit3, w.statusBit3) << c.name;
        EXPECT_EQ(c.bit4, w.statusBit4) << c.name;
        EXPECT_EQ(c.overUnder, w.overUnder) << c.name;
        EXPECT_STREQ(c.weightText, w.weightText) << c.name;
    }
}

// Only a frame as the module sends it makes a current reading.
TEST(Mx7000Weight, FramesThatCount)
{
    struct Case { std::string payload; bool valid; } cases[] = {
        {mxsim::WeightPayload("0001.500", "0000.200", 0x10), true},
        {mxsim::WeightPayload("-0000.50", "00000000", 0x08), true},
        {mxsim::WeightPayload("0002,000", "0000.100", 0x18, 0, 0, true), true},   // kind I
        {mxsim::WeightPayload(" 001.500", "0000.200", 0x10), false},              // blank
        {mxsim::WeightPayload("00x1.500", "0000.200", 0x10), false},
        {mxsim::WeightPayload("0001.5.0", "0000.200", 0x10), false},
        {mxsim::WeightPayload("0001.500", "000-.200", 0x10), false},
        {mxsim::WeightPayload("0001.500", "--------", 0x10), false},
        {mxsim::WeightPayload("12", "0", 0x10).replace(3, 1, 1, '\0'), false},     // NUL in the weight
        {mxsim::WeightPayload("0001.500", "0000.200", 0x10).replace(10, 1, "5"), false},   // no kind
        {mxsim::WeightPayload("0001.500", "0000.200", 0x10).replace(21, 1, "G"), false},   // status not hex
        {mxsim::WeightPayload("0001.500", "0000.200", 0x10).replace(24, 1, " "), false},
        {mxsim::WeightPayload("0001.500", "0000.200", 0x10).replace(26, 1, "Z"), true},    // byte 2 unused
        // Over range (bits 7-6 of byte 0: 2) or under range (1): the weight field is not
        // checked, whatever the module fills it with; the tare field still is.
        {mxsim::WeightPayload("--------", "0000.200", 0x80), true},
        {mxsim::WeightPayload("--------", "0000.000", 0x40), true},
        {mxsim::WeightPayload("  OVER  ", "0000.000", 0x90), true},
        {mxsim::WeightPayload(" -UL-   ", "0000.000", 0x58), true},
        {mxsim::WeightPayload("9999.999", "0000.000", 0x80), true},
        {mxsim::WeightPayload("--------", "0000.000", 0x80, 0, 0, true), true},   // kind I
        {mxsim::WeightPayload("--------", "--------", 0x80), false},
        {mxsim::WeightPayload("--------", "00x0.000", 0x40), false},
        // In range, or with bits 7-6 at 3 (neither), the same fields are refused.
        {mxsim::WeightPayload("--------", "0000.200", 0x10), false},
        {mxsim::WeightPayload("  OVER  ", "0000.200", 0x00), false},
        {mxsim::WeightPayload("--------", "0000.200", 0xC0), false},
        {mxsim::WeightPayload("--------", "0000.200", 0x20), false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(27u, c.payload.size());
        EXPECT_EQ(c.valid, Mx7000WeightFrameValid(c.payload.c_str())) << c.payload;
    }
    EXPECT_FALSE(Mx7000WeightFrameValid(nullptr));
}

TEST(Mx7000Weight, SameRecord)
{
    std::string p = WeightPayload('0', "0001.500", '4', "0000.200", "100000");
    tagMxWeight a = Mx7000ParseWeight(p.c_str());
    tagMxWeight b = Mx7000ParseWeight(p.c_str());
    EXPECT_TRUE(Mx7000SameWeight(a, b));
    // A change of status alone counts as a new record, even with equal weight and tare. The weight
    // callback, which is skipped for repeated frames, relies on this.
    b.statusBit4 = 0;
    EXPECT_FALSE(Mx7000SameWeight(a, b));
}

TEST(Mx7000Spec, DecodeTable)
{
    // Each pair of hex digits is one byte. The point position is the top three bits of byte 2:
    // 0x40 is 010, so 2, and 0x81 is 100, so 4, with its bit 0 read separately. Byte 0 bit 0 is
    // stored inverted, which is why unreadable digits, taken as 0, still give b0Inv = 1.
    struct Case { const char* data; int point; int b0Inv; int b0Bits76; int b1Bit7; int b2Bit0; int b4Bits76; } cases[] = {
        {"0100400000", 2, 0, 0, 0, 0, 0},
        {"0000600000", 3, 1, 0, 0, 0, 0},
        {"C080810040", 4, 1, 3, 1, 1, 1},
        {"01008000C0", 4, 0, 0, 0, 0, 3},
        {"0100A00000", 0, 0, 0, 0, 0, 0},   // 5 gives 0
        {"0100C00000", 0, 0, 0, 0, 0, 0},   // 6 gives 0
        {"0100FF0000", 0, 0, 0, 0, 1, 0},   // 7 gives 0
        {"zz00zz0000", 0, 1, 0, 0, 0, 0},   // not hex: bytes 0
    };
    for (const Case& c : cases) {
        // Thirty filler zeros bring the record to 40 characters; the expected fields come from the
        // first ten.
        std::string data = std::string(c.data) + std::string(30, '0');
        tagMxSpec s = Mx7000DecodeSpec(data.c_str());
        EXPECT_EQ(c.point, s.pointPosition) << c.data;
        EXPECT_EQ(c.b0Inv, s.b0Bit0Inverted) << c.data;
        EXPECT_EQ(c.b0Bits76, s.b0Bits76) << c.data;
        EXPECT_EQ(c.b1Bit7, s.b1Bit7) << c.data;
        EXPECT_EQ(c.b2Bit0, s.b2Bit0) << c.data;
        EXPECT_EQ(c.b4Bits76, s.b4Bits76) << c.data;
    }
}

TEST(Mx7000Spec, EncodeRoundTrip)
{
    // Bytes whose undecoded bits (byte 0 bit 1, byte 1 bit 4, byte 2 bit 4,
    // byte 3 bits 5 and 3-0, byte 4 bits 5-0) are 0 come back unchanged.
    const char* samples[] = {"0100400000", "FDEF6FD0C0", "00006C4080", "FC00000000"};
    for (const char* s : samples) {
        std::string data = std::string(s) + std::string(30, '0');
        // The encoder has to invert byte 0 bit 0 back. The samples use point positions 0, 2 and 3;
        // positions 5 to 7 would not survive, since decoding turns them into 0.
        EXPECT_EQ(data, Mx7000EncodeSpec(Mx7000DecodeSpec(data.c_str()))) << s;
    }
}

TEST(Mx7000Answers, BuildReply)
{
    // The answer "W0" carries a type and a status but not the command it belongs to, so the caller
    // passes the command letter in.
    tagMxReply r = Mx7000BuildReply("W0", 2, 'T');
    EXPECT_EQ('W', r.type);
    EXPECT_EQ('0', r.status);
    EXPECT_EQ('T', r.command);
    EXPECT_EQ(0, r.length);

    r = Mx7000BuildReply("R0123", 5, 'F');
    // The two leading characters are type and status, so five payload characters leave three of
    // data.
    EXPECT_EQ(3, r.length);
    EXPECT_EQ(std::string("123"), std::string(r.data, 3));

    r = Mx7000BuildReply("R5abc", 5, 'F');   // refused: no data
    EXPECT_EQ('5', r.status);
    EXPECT_EQ(0, r.length);
    EXPECT_EQ(0, r.data[0]);

    r = Mx7000BuildReply("W0abc", 5, 'd');   // write answers carry no data
    EXPECT_EQ(0, r.length);
}

TEST(Mx7000Answers, DRecord)
{
    tagMxDRecord d = {12345678, 1, 99, 12, 7};
    // The fields are zero-filled to widths 8, 8, 8, 2 and 2, 28 characters in all; the last value,
    // 7, is written as "07".
    std::string text = Mx7000EncodeDRecord(d);
    EXPECT_EQ("1234567800000001000000991207", text);
    tagMxDRecord back = Mx7000DecodeDRecord(text.c_str());
    EXPECT_EQ(0, memcmp(&d, &back, sizeof d));
}

TEST(Mx7000Transfers, TwentyFirstFailureRaisesLinkLost)
{
    Mx7000FailureCounter c;
    // Twenty failures in a row are tolerated; the flag rises with the next one.
    for (int i = 1; i <= 20; ++i) {
        c.failure();
        EXPECT_EQ(0, c.linkLost) << i;
    }
    c.failure();
    EXPECT_EQ(1, c.linkLost);
    // Raising the flag restarts the count, but the flag itself stays up through further failures
    // until a success clears both.
    EXPECT_EQ(0, c.count);
    c.failure();
    EXPECT_EQ(1, c.linkLost);
    c.success();
    EXPECT_EQ(0, c.linkLost);
    EXPECT_EQ(0, c.count);
}

TEST(Mx7000Port, LineSettingsTable)
{
    // Data bits are limited to 4 to 8, so 3 and 0 become 4 and 9 becomes 8. Stop bits 2 and 15
    // select two and one and a half; the other values here give one. Parity letters count in upper
    // case, and an unknown or missing letter gives even parity, so 'n' does not mean none.
    struct Case { int baud, dataBits, stopBits; char parity; BYTE byteSize, parityOut, stopOut; } cases[] = {
        {38400, 8, 1, 'E', 8, EVENPARITY, ONESTOPBIT},
        {9600, 7, 2, 'O', 7, ODDPARITY, TWOSTOPBITS},
        {9600, 3, 15, 'N', 4, NOPARITY, ONE5STOPBITS},
        {9600, 9, 0, 'M', 8, MARKPARITY, ONESTOPBIT},
        {9600, 0, 3, 'S', 4, SPACEPARITY, ONESTOPBIT},
        {9600, 8, 1, 'n', 8, EVENPARITY, ONESTOPBIT},
        {9600, 8, 1, 0, 8, EVENPARITY, ONESTOPBIT},
    };
    for (const Case& c : cases) {
        tagMxPortConfig cfg = {};
        cfg.baud = c.baud;
        cfg.dataBits = c.dataBits;
        cfg.stopBits = c.stopBits;
        cfg.parity = c.parity;
        DCB dcb = {};
        Mx7000ApplyConfig(cfg, &dcb);
        EXPECT_EQ((DWORD)c.baud, dcb.BaudRate);
        EXPECT_EQ(c.byteSize, dcb.ByteSize) << c.dataBits;
        EXPECT_EQ(c.parityOut, dcb.Parity) << (int)c.parity;
        EXPECT_EQ(c.stopOut, dcb.StopBits) << c.stopBits;
    }
}

TEST(MX7KScaleSettings, PortConfigFromText)
{
    // The order is baud rate, parity, data bits, stop bits, separated by commas with blanks
    // ignored. A missing or unreadable field becomes 0 without disturbing those after it: "x, E,
    // 8, 1" loses just its baud rate. Defaults for zeros are chosen later, by Mx7000ApplyConfig.
    struct Case { const char* text; int baud; char parity; int dataBits; int stopBits; } cases[] = {
        {"38400, E, 8, 1", 38400, 'E', 8, 1},
        {"9600,N,7,2", 9600, 'N', 7, 2},
        {"9600", 9600, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"19200, O", 19200, 'O', 0, 0},
        {"x, E, 8, 1", 0, 'E', 8, 1},
        {"4800,  ,8,15", 4800, 0, 8, 15},
    };
    for (const Case& c : cases) {
        tagMxPortConfig cfg = MX7KScale::buildPortConfig("COM4", c.text);
        EXPECT_STREQ("COM4", cfg.name);
        EXPECT_EQ(c.baud, cfg.baud) << c.text;
        EXPECT_EQ(c.parity, cfg.parity) << c.text;
        EXPECT_EQ(c.dataBits, cfg.dataBits) << c.text;
        EXPECT_EQ(c.stopBits, cfg.stopBits) << c.text;
    }
}

TEST(MX7KScaleSettings, PortName)
{
    // The settings are globals shared by the tests, so they are reset before use and again at the
    // end.
    ResetSettingsToDefaults();
    EXPECT_EQ("COM4", MX7KScale::portName());
    g_iCommPortScale = 12;
    EXPECT_EQ("COM12", MX7KScale::portName());   // as configured; opened as below
    // A configured name takes precedence over the port number, which is still 12 here.
    g_strScalePortName = "COM7";
    EXPECT_EQ("COM7", MX7KScale::portName());
    ResetSettingsToDefaults();
}

TEST(MX7KScaleSettings, DevicePathOfAPortName)
{
    // The device prefix, which Windows needs for COM10 and above, is added when the name is COM in
    // either case followed by nothing but digits. Names already carrying it, and names of another
    // form, pass unchanged, so applying the function twice does no harm.
    struct Case { const char* name; const char* path; } cases[] = {
        {"COM4", "\\\\.\\COM4"},   {"COM12", "\\\\.\\COM12"}, {"com300", "\\\\.\\com300"},
        {"COM", "COM"},           {"COM1x", "COM1x"},         {"\\\\.\\COM12", "\\\\.\\COM12"},
        {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"}, {"", ""}, {"LPT1", "LPT1"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.path, SerialDevicePath(c.name)) << c.name;
}

TEST(MX7KScaleReading, MapWeight)
{
    tagMxWeight w = {};
    w.weight = 1234;
    w.tare = 200;
    w.weightI = 55;
    w.tareI = 66;
    w.statusBit4 = 1;
    w.statusBit3 = 1;
    tagScaleData d = MX7KScale::mapWeight(w);
    EXPECT_EQ(1234, d.weight);
    EXPECT_EQ(200, d.tare);
    EXPECT_EQ(1, d.statusA);
    EXPECT_EQ(1, d.statusB);
    EXPECT_EQ(0, d.overflow);
    EXPECT_EQ(0, d.underflow);
    EXPECT_EQ(0, d.readError);
    w.overUnder = 2;
    EXPECT_EQ(1, MX7KScale::mapWeight(w).overflow);
    w.overUnder = 1;
    EXPECT_EQ(1, MX7KScale::mapWeight(w).underflow);
    // The value 3 sets neither flag, so the reading shows weight 0 with no sign of a range error.
    w.overUnder = 3;
    EXPECT_EQ(0, MX7KScale::mapWeight(w).underflow);
    EXPECT_EQ(0, MX7KScale::mapWeight(w).overflow);
}

TEST(MX7KScaleSlots, FixedResultsWithoutDevice)
{
    // The module unit sits behind free functions and is shared by all scale objects, so these
    // results depend on no earlier test having left it open.
    MX7KScale s;
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(-1, s.SendUP(100));
    EXPECT_EQ(-1, s.SendUPAndText(100, "x"));
    EXPECT_EQ(-1, s.SendUPAndTareAndText(100, 5, "x"));
    EXPECT_EQ("", s.getLastErrorMessage());
    EXPECT_EQ(0, s.writeSpec());
    EXPECT_EQ(0, s.onSpecReceived("x"));
    EXPECT_EQ(0, s.showUI(1));
    // The unit is closed: commands answer 'U' at once.
    DWORD t0 = GetTickCount();
    EXPECT_EQ('U', s.zeroReset());
    EXPECT_EQ('U', s.setTare(5));
    EXPECT_FALSE(s.writeCheckSum());
    // An unanswered command on an open unit waits about five seconds before it returns 'U'. Three
    // calls within one second show that a closed unit skips that wait. The unsigned difference
    // stays right when the tick count wraps.
    EXPECT_LT(GetTickCount() - t0, 1000u);
}

TEST(Mx7000Codes, LengthChecks)
{
    // A code must have exactly eight characters. A bad argument gives -1, which keeps it apart
    // from 'U', the result when no answer came.
    EXPECT_EQ(-1, Mx7000ValidateChkSum("1234567"));
    EXPECT_EQ(-1, Mx7000ValidateChkSum("123456789"));
    EXPECT_EQ(-1, Mx7000ValidateChkSum(nullptr));
    EXPECT_EQ(-1, Mx7000WriteChkSum(""));
    EXPECT_EQ('U', Mx7000ValidateChkSum("12345678"));   // closed unit
}

TEST(Mx7000Tools, FormatAndFileChecksum)
{
    EXPECT_EQ("02 52 43 03 31", Mx7000FormatBytes(Mx7000ReadRequestFrame('C')));
    FILE* f = fopen("crc.bin", "wb");
    ASSERT_TRUE(f);
    fwrite("123456789", 1, 9, f);
    // Closing flushes the nine bytes to disk before the checksum function opens the file by name.
    fclose(f);
    // This is the standard CRC-32 check value for the digits 1 to 9, so it pins polynomial, bit
    // order and final inversion at once.
    EXPECT_EQ(0xCBF43926u, Mx7000FileChecksum("crc.bin"));
    EXPECT_EQ(0u, Mx7000FileChecksum("no-such-file.bin"));
}

}  // namespace
