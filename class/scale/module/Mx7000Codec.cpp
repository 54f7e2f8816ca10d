// Frame coding of the weighing-module protocol: check bytes, frames, weight
// frames, answers and the settings record (tagMxSpec).
#include "class/scale/module/Mx7000.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "class/scale/Ascii.h"
#include "class/scale/driver/StringConvert.h"

// XORs the payload bytes, without STX and ETX. A result that equals NUL, STX, ETX, XON or XOFF is
// moved up by 0x20, so the check byte is never one of these control characters. For "RA", 0x52 ^
// 0x41 = 0x13, which is sent as 0x33. An empty payload gives 0x20.
unsigned char Mx7000CheckByte(const char* payload, size_t len)
{
    unsigned char x = 0;
    for (size_t i = 0; i < len; ++i) x ^= (unsigned char)payload[i];
    switch (x) {
    case 0x00: case 0x02: case 0x03: case 0x11: case 0x13:
        x = (unsigned char)(x + 0x20);
        break;
    default:
        break;
    }
    return x;
}

// Nothing is escaped, so the payload must hold no ETX: Mx7000FrameReader ends the payload at the
// first one.
std::string Mx7000Frame(const std::string& payload)
{
    std::string f;
    f += Ascii::STX;
    f += payload;
    f += Ascii::ETX;
    f += (char)Mx7000CheckByte(payload.data(), payload.size());
    return f;
}

std::string Mx7000ReadRequestFrame(char letter)
{
    return Mx7000Frame(std::string{'R', letter});
}

std::string Mx7000WriteCommandFrame(char letter, const std::string& data)
{
    std::string payload{'W', letter};
    // 'W' and the letter plus at most 123 characters make a payload of 125 and a frame of 128
    // bytes; longer data is cut without notice.
    payload += data.substr(0, 123);
    return Mx7000Frame(payload);
}

void Mx7000FrameReader::reset()
{
    state_ = WaitStx;
    len_ = 0;
    memset(buf_, 0, sizeof buf_);
}

// Takes one byte at a time and returns kMore until the check byte decides. A good frame returns
// its payload length, which is below kCapacity because a full buffer is caught first; a return of
// kCapacity therefore means a dropped frame.
int Mx7000FrameReader::feed(unsigned char byte)
{
    if (len_ >= kCapacity) {
        // The frame is dropped by its length; the next one starts afresh.
        state_ = WaitStx;
        len_ = 0;
        return (int)kCapacity;
    }
    switch (state_) {
    case WaitStx:
        if (byte == (unsigned char)Ascii::STX) {
            state_ = InFrame;
            // The length is cleared only here, on a drop and in reset(), so a finished payload
            // stays in buf_ until the next STX arrives.
            len_ = 0;
        }
        return kMore;
    case InFrame:
        if (byte == (unsigned char)Ascii::ETX) {
            state_ = WaitCheck;
        } else {
            // Any byte but ETX is data here, even another STX.
            buf_[len_++] = (char)byte;
            // len_ can reach kCapacity on this line, so buf_ needs room for kCapacity + 1 bytes.
            buf_[len_] = 0;
        }
        return kMore;
    case WaitCheck:
    default:
        // The state goes back before the comparison, so a frame with a bad check byte does not
        // block the next one.
        state_ = WaitStx;
        if (byte == Mx7000CheckByte(buf_, len_)) return (int)len_;
        return kBadCheck;
    }
}

// Drops whatever stands before a minus sign and the leading zeros of the whole part, keeping at
// least one digit: "-0012.50" becomes "-12.50" and "00000.00" becomes "0.00". Reads up to 8
// characters or to a NUL; null gives "0". Other characters pass through, and Mx7000NumberValue
// deals with them.
std::string Mx7000NormaliseNumber(const char* text8)
{
    char src[9] = {0};
    if (text8) {
        for (int i = 0; i < 8 && text8[i]; ++i) src[i] = text8[i];
    }
    std::string out;
    const char* p = src;
    const char* minus = strchr(src, '-');
    if (minus) {
        out += '-';
        p = minus + 1;
    }
    const char* intEnd = strchr(p, '.');
    if (!intEnd) intEnd = strchr(p, ',');
    if (!intEnd) intEnd = p + strlen(p);
    const char* q = p;
    while (q < intEnd && *q == '0') ++q;
    if (q == intEnd) out += '0';
    out += q;
    return out;
}

// Skips the separator, so the value counts units of the last decimal place: "-12.50" gives -1250.
// An unexpected character or a magnitude above 0x7FFFFFFF gives 0.
int32_t Mx7000NumberValue(const std::string& text)
{
    int64_t acc = 0;
    bool negative = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            acc = acc * 10 + (c - '0');
            if (acc > 0x7FFFFFFF) return 0;
        } else if (c == '.' || c == ',') {
            continue;
        } else if (c == '-') {
            negative = true;
            // Digits before the minus do not count, in line with Mx7000NormaliseNumber.
            acc = 0;
        } else {
            return 0;
        }
    }
    return (int32_t)(negative ? -acc : acc);
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 'C' and '1' give 0xC1. A character that is no hex digit gives 0, the same as "00", which is why
// Mx7000WeightFrameValid tests the digits itself.
uint8_t Mx7000HexByte(char hi, char lo)
{
    int h = HexDigit(hi), l = HexDigit(lo);
    if (h < 0 || l < 0) return 0;
    return (uint8_t)(h * 16 + l);
}

// Zeroes the whole array first, because Mx7000SameWeight compares all 16 bytes and not just the
// text.
static void CopyText(char (&dst)[16], const std::string& s)
{
    memset(dst, 0, sizeof dst);
    strncpy(dst, s.c_str(), sizeof dst - 1);
}

// The value of one 8-character field. A NUL byte in the field is no digit
// either, though the text (a C string) ends there: the value is 0.
static int32_t FieldValue(const char* field8, const std::string& normalised)
{
    if (memchr(field8, 0, 8)) return 0;
    return Mx7000NumberValue(normalised);
}

tagMxWeight Mx7000ParseWeight(const char* p)
{
    tagMxWeight w;
    memset(&w, 0, sizeof w);
    if (!p) return w;
    int kind;
    if (p[0] == '0' && p[10] == '4') kind = 0;
    else if (p[0] == 'a' && p[10] == 'i') kind = 1;
    else return w;

    std::string weightText = Mx7000NormaliseNumber(p + 1);
    std::string tareText = Mx7000NormaliseNumber(p + 11);
    int32_t weight = FieldValue(p + 1, weightText);
    int32_t tare = FieldValue(p + 11, tareText);
    uint8_t s0 = Mx7000HexByte(p[21], p[22]);
    uint8_t s1 = Mx7000HexByte(p[23], p[24]);

    CopyText(w.weightText, weightText);
    CopyText(w.tareText, tareText);
    w.statusBit0 = s0 & 1;
    w.statusBit3 = (s0 >> 3) & 1;
    w.statusBit4 = (s0 >> 4) & 1;
    w.overUnder = (uint8_t)((s0 >> 6) & 3);
    w.status1Bit3 = (s1 >> 3) & 1;
    if (kind == 0) {
        // Over or under range (1, 2) the module shows no weight. Both bits
        // (3) count as neither: the field was checked as in range and is the
        // weight, never a 0 that the till would take for one.
        w.weight = w.overUnder == 1 || w.overUnder == 2 ? 0 : weight;
        w.tare = tare;
        w.kind = 0;
    } else {
        w.weightI = weight;
        w.tareI = tare;
        w.kind = 1;
    }
    return w;
}

// One 8-character number field as the module sends it.
static bool FieldValid(const char* f)
{
    return IsSignedDecimalItem(std::string(f, 8));
}

bool Mx7000WeightFrameValid(const char* p)
{
    if (!p) return false;
    bool kindN = p[0] == '0' && p[10] == '4', kindI = p[0] == 'a' && p[10] == 'i';
    if (!kindN && !kindI) return false;
    for (int i = 21; i < 25; ++i)
        if (HexDigit(p[i]) < 0) return false;
    // Over or under range (status byte 0 bits 7-6: 1 or 2) the module shows
    // no weight and may fill the field with dashes or letters: the weight
    // field is not checked then (its value is 0). The module's scale type
    // (COMMMODE 4) always shows that range to the caller as "OF" or "UF".
    // Both bits (3) count as neither: the field is checked as in range.
    uint8_t overUnder = (uint8_t)((Mx7000HexByte(p[21], p[22]) >> 6) & 3);
    bool outOfRange = overUnder == 1 || overUnder == 2;
    if (!outOfRange && !FieldValid(p + 1)) return false;
    return FieldValid(p + 11);
}

// Compares field by field, so padding bytes play no part. A field added to tagMxWeight must be
// added here, or a change in it goes unnoticed.
bool Mx7000SameWeight(const tagMxWeight& a, const tagMxWeight& b)
{
    return memcmp(a.weightText, b.weightText, sizeof a.weightText) == 0 &&
           memcmp(a.tareText, b.tareText, sizeof a.tareText) == 0 && a.weight == b.weight &&
           a.tare == b.tare && a.weightI == b.weightI && a.tareI == b.tareI && a.kind == b.kind &&
           a.statusBit0 == b.statusBit0 && a.status1Bit3 == b.status1Bit3 &&
           a.statusBit3 == b.statusBit3 && a.statusBit4 == b.statusBit4 &&
           a.overUnder == b.overUnder;
}

// Uses the first 10 hex characters as five bytes. Null leaves every field 0, whereas a first byte
// of "00" sets b0Bit0Inverted to 1.
tagMxSpec Mx7000DecodeSpec(const char* d)
{
    tagMxSpec s;
    memset(&s, 0, sizeof s);
    if (!d) return s;
    uint8_t b[5];
    for (int i = 0; i < 5; ++i) b[i] = Mx7000HexByte(d[2 * i], d[2 * i + 1]);
    s.b0Bits76 = (b[0] >> 6) & 3;
    s.b0Bit5 = (b[0] >> 5) & 1;
    s.b0Bit4 = (b[0] >> 4) & 1;
    s.b0Bits32 = (b[0] >> 2) & 3;
    s.b0Bit0Inverted = (b[0] & 1) ? 0 : 1;
    s.b1Bit7 = (b[1] >> 7) & 1;
    s.b1Bit6 = (b[1] >> 6) & 1;
    s.b1Bit5 = (b[1] >> 5) & 1;
    s.b1Bit3 = (b[1] >> 3) & 1;
    s.b1Bit2 = (b[1] >> 2) & 1;
    s.b1Bit1 = (b[1] >> 1) & 1;
    s.b1Bit0 = b[1] & 1;
    int point = (b[2] >> 5) & 7;
    // Three bits can hold 0 to 7, but only 0 to 4 are accepted: 0x60 gives 3, while 0xA0 holds 5
    // and gives 0.
    s.pointPosition = point <= 4 ? point : 0;
    s.b2Bits32 = (b[2] >> 2) & 3;
    s.b2Bit1 = (b[2] >> 1) & 1;
    s.b2Bit0 = b[2] & 1;
    s.b3Bits76 = (b[3] >> 6) & 3;
    s.b3Bit4 = (b[3] >> 4) & 1;
    s.b4Bits76 = (b[4] >> 6) & 3;
    return s;
}

// Gives 40 characters: five hex bytes and 30 zeros. Bits that have no field in the record, such as
// bit 1 of the first byte, are written as 0, so a decoded record does not bring them back. The
// masks keep an oversized field out of its neighbours.
std::string Mx7000EncodeSpec(const tagMxSpec& s)
{
    unsigned b[5];
    b[0] = ((s.b0Bits76 & 3) << 6) | ((s.b0Bit5 & 1) << 5) | ((s.b0Bit4 & 1) << 4) |
           ((s.b0Bits32 & 3) << 2) | (s.b0Bit0Inverted ? 0u : 1u);
    b[1] = ((s.b1Bit7 & 1) << 7) | ((s.b1Bit6 & 1) << 6) | ((s.b1Bit5 & 1) << 5) |
           ((s.b1Bit3 & 1) << 3) | ((s.b1Bit2 & 1) << 2) | ((s.b1Bit1 & 1) << 1) | (s.b1Bit0 & 1);
    b[2] = ((s.pointPosition & 7) << 5) | ((s.b2Bits32 & 3) << 2) | ((s.b2Bit1 & 1) << 1) |
           (s.b2Bit0 & 1);
    b[3] = ((s.b3Bits76 & 3) << 6) | ((s.b3Bit4 & 1) << 4);
    b[4] = (s.b4Bits76 & 3) << 6;
    char text[16];
    std::string out;
    for (int i = 0; i < 5; ++i) {
        snprintf(text, sizeof text, "%02X", b[i] & 0xFF);
        out += text;
    }
    out += std::string(30, '0');
    return out;
}

// The fields follow each other without a separator, so each is copied out to give strtol an end.
// The width must stay below 16 to leave the terminating zero.
static int32_t DecimalField(const char* p, int width)
{
    char text[16] = {0};
    memcpy(text, p, width);
    return (int32_t)strtol(text, nullptr, 10);
}

tagMxDRecord Mx7000DecodeDRecord(const char* d)
{
    tagMxDRecord r;
    memset(&r, 0, sizeof r);
    if (!d) return r;
    r.value1 = DecimalField(d, 8);
    r.value2 = DecimalField(d + 8, 8);
    r.value3 = DecimalField(d + 16, 8);
    r.value4 = DecimalField(d + 24, 2);
    r.value5 = DecimalField(d + 26, 2);
    return r;
}

// The widths are minimums: a value longer than its 8 or 2 characters, sign included, shifts the
// later fields. 150, 25, 0, 1, 2 give "0000015000000025000000000102".
std::string Mx7000EncodeDRecord(const tagMxDRecord& r)
{
    char text[64];
    snprintf(text, sizeof text, "%08d%08d%08d%02d%02d", (int)r.value1, (int)r.value2, (int)r.value3,
             (int)r.value4, (int)r.value5);
    return std::string(text).substr(0, 28);
}

// Data is copied only for an 'R' answer with status '0'; otherwise length stays 0. Data that fills
// r.data has no zero after it, so go by r.length.
tagMxReply Mx7000BuildReply(const char* payload, size_t len, char lastLetter)
{
    tagMxReply r;
    memset(&r, 0, sizeof r);
    r.command = lastLetter;
    if (!payload || len < 2) return r;
    r.type = payload[0];
    r.status = payload[1];
    if (r.type == 'R' && r.status == '0') {
        size_t n = len - 2;
        if (n > sizeof r.data) n = sizeof r.data;
        memcpy(r.data, payload + 2, n);
        r.length = (int32_t)n;
    }
    return r;
}

std::string Mx7000TareText(int value)
{
    char text[32];
    snprintf(text, sizeof text, "%08d", value);
    return std::string(text).substr(0, 8);
}

// Sets only speed, data bits, parity and stop bits, so the caller must have filled the rest of the
// DCB. Parity letters are matched in upper case and any other value means even; stopBits 15 stands
// for one and a half.
void Mx7000ApplyConfig(const tagMxPortConfig& c, DCB* dcb)
{
    dcb->BaudRate = (DWORD)c.baud;
    int bits = c.dataBits;
    if (bits < 4) bits = 4;
    if (bits > 8) bits = 8;
    dcb->ByteSize = (BYTE)bits;
    switch (c.parity) {
    case 'N': dcb->Parity = NOPARITY; break;
    case 'O': dcb->Parity = ODDPARITY; break;
    case 'M': dcb->Parity = MARKPARITY; break;
    case 'S': dcb->Parity = SPACEPARITY; break;
    default: dcb->Parity = EVENPARITY; break;
    }
    if (c.stopBits == 2) dcb->StopBits = TWOSTOPBITS;
    else if (c.stopBits == 15) dcb->StopBits = ONE5STOPBITS;
    else dcb->StopBits = ONESTOPBIT;
}

static uint32_t g_crcTable[256];
static volatile LONG g_crcReady = 0;

static void BuildCrcTable()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        g_crcTable[i] = c;
    }
}

// Standard reflected CRC-32 of the file. 0 is returned for a null path or a file that cannot be
// opened, but also for an empty file.
uint32_t Mx7000FileChecksum(const char* path)
{
    if (!path) return 0;
    // This exchange only reads the flag. Threads arriving together may both build the table, but
    // they write equal values, and the flag is raised after the last entry.
    if (InterlockedCompareExchange(&g_crcReady, 0, 0) == 0) {
        BuildCrcTable();
        InterlockedExchange(&g_crcReady, 1);
    }
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    uint32_t crc = 0xFFFFFFFFu;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < n; ++i) crc = g_crcTable[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    }
    fclose(f);
    return crc ^ 0xFFFFFFFFu;
}

std::string Mx7000FormatBytes(const std::string& bytes)
{
    std::string out;
    char text[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The cast stops a byte such as 0xFF from being widened as a negative number and printed
        // with more than two digits.
        snprintf(text, sizeof text, "%02X", (unsigned char)bytes[i]);
        if (i) out += ' ';
        out += text;
    }
    return out;
}
