/*
 * Turns values into the byte frames a serial scale takes and turns received bytes back into
 * records, without touching a port or a thread. Received bytes enter an assembler one at a time.
 * When its feed returns true, frame() and length() describe a frame that classifyFrame and the
 * weight parsers can read. The plain weight parsers share ParseItems and rely on the NUL that
 * FrameAssembler keeps behind ETX, while the tagged parser goes by length. The adType number
 * selects the check-byte rule, the digit widths and the frame layout, so both directions must be
 * given the same one.
 */
#include "class/scale/driver/DriverFrames.h"

#include <stdio.h>
#include <string.h>

#include "class/scale/driver/StringConvert.h"

namespace VIREX_SCALE {

namespace {

// Text-to-integer conversion of a bounded piece: leading blanks, optional
// sign, digits up to the first other character; 0 when there is no number.
int32_t PieceToInt(const char* p, size_t n)
{
    // Starting from 0 gives the no-number result when the conversion stores nothing.
    int v = 0;
    StringToInt(std::string(p, n), v);
    return v;
}

// Finds the CR that ends an item starting at p. NULL when a NUL or the ETX
// comes first.
const char* FindCR(const char* p)
{
    // There is no length to stop at, so the text must end in a NUL. Stopping at ETX keeps a
    // missing CR from being found in whatever follows the frame.
    for (; *p; ++p) {
        if ((unsigned char)*p == BYTE_CR) return p;
        if ((unsigned char)*p == BYTE_ETX) return nullptr;
    }
    return nullptr;
}

// Stores an item into a record text field of 8 characters; an item that does
// not fit leaves the field empty. 0 when stored, -7 when too long for the
// field, -8 when it is no number.
int StoreItem(char (&field)[9], const std::string& text)
{
    // Clearing all 9 bytes first gives an 8-character item its NUL and leaves a too-long item as
    // an empty string instead of the previous frame's text.
    memset(field, 0, sizeof field);
    if (text.size() > 8) return -7;
    memcpy(field, text.data(), text.size());
    // The text is already stored when this check fails, so after -8 the record still shows what
    // the scale sent.
    return IsSignedDecimalItem(text) ? 0 : -8;
}

// Returns 0 to 15, or -1 for any other character, which HexPair takes as the end of the number.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two characters as a hexadecimal number, reading stops at the first
// character that is no hexadecimal digit.
int HexPair(const char* p, size_t avail)
{
    // "1F" gives 1 * 16 + 15 = 31, "7" followed by a non-digit gives 7, and no digit at all gives
    // 0.
    int v = 0;
    for (size_t i = 0; i < 2 && i < avail; ++i) {
        int d = HexValue(p[i]);
        if (d < 0) break;
        v = v * 16 + d;
    }
    return v;
}

// What the weight and tare items of a frame were: 0 stored, -7 too long,
// -8 no number (StoreItem).
struct ItemFaults {
    int weight = 0;
    int tare = 0;
    // The first item that is too long or no number. Over or under range
    // (outOfRange) the scale shows no weight and may fill its item with
    // dashes or letters, so the weight item is not checked then.
    int first(bool outOfRange) const
    {
        // With weight -7 and tare -8 the result is -7 in range, but -8 when the status reports
        // over or under range.
        if (weight && !outOfRange) return weight;
        return tare;
    }
};

// Shared front part of both weight parsers. Reads the weight and tare items
// (when withWeight), then the optional 'a' block; sets *status to the first
// status character and *statusLen to the characters before ETX. 0, or a
// negative result for a mark that the layout needs and that is missing;
// what the items were goes to *items.
int ParseItems(const char* frame, tagDrvWeight* rec, bool withWeight, bool aBlockFirst,
               bool* hadWeight, bool* hadABlock, const char** status, size_t* statusLen, ItemFaults* items)
{
    *hadWeight = false;
    *hadABlock = false;
    *items = ItemFaults();
    // Skips STX and the type character. The callers have checked that both are there, so p is at
    // worst on the closing NUL.
    const char* p = frame + 2;
    const char* cr = nullptr;
    bool aBlock = aBlockFirst;
    if (withWeight) {
        cr = FindCR(p);
        if (!cr) return -2;
        // Faults are noted and parsing goes on, so that the status behind the items is still
        // reached. "00012.5" is stored as "12.5".
        items->weight = StoreItem(rec->weight, trimWeightItem(std::string(p, cr - p), true));
        // Without this test, cr + 2 would step over the closing NUL when the CR is the last
        // character. If ETX stands there instead, p lands on the NUL behind it and the next FindCR
        // fails.
        if (!cr[1]) return -3;
        p = cr + 2;                       // past CR and separator
        cr = FindCR(p);
        if (!cr) return -3;
        items->tare = StoreItem(rec->tare, trimWeightItem(std::string(p, cr - p), false));
        *hadWeight = true;
        if (!cr[1]) return -6;
        // The character behind the tare's CR decides what follows: 'a' announces two more numbers,
        // anything else is a plain separator before the status.
        aBlock = cr[1] == 'a';
        p = cr + 2;
    }
    if (aBlock) {
        cr = FindCR(p);
        if (!cr) return -4;
        rec->valueA = PieceToInt(p, cr - p);
        if (!cr[1]) return -5;
        p = cr + 2;
        cr = FindCR(p);
        if (!cr) return -5;
        rec->valueB = PieceToInt(p, cr - p);
        *hadABlock = true;
        if (!cr[1]) return -6;
        p = cr + 2;
    }
    // What remains up to ETX is the status. It may be empty, so the callers must check the length
    // before they read a character.
    const char* q = p;
    while (*q && (unsigned char)*q != BYTE_ETX) ++q;
    if ((unsigned char)*q != BYTE_ETX) return -6;
    *status = p;
    *statusLen = q - p;
    return 0;
}

}  // namespace

CheckRule checkRuleFor(int adType)
{
    // Types 0 and 1, and any number not named here, fall to rule A.
    if (adType == 2) return CHECK_RULE_B;
    if (adType == 3 || adType == 4) return CHECK_RULE_C;
    return CHECK_RULE_A;
}

// For STX 'R' 'F' ETX (02 52 46 03), rule A gives 0x17, rule B 0x15 and rule C 0x14. A null or
// empty frame gives 0.
unsigned char checkByte(CheckRule rule, const unsigned char* frame, size_t len)
{
    unsigned char x = 0;
    if (!frame || len == 0) return 0;
    switch (rule) {
    case CHECK_RULE_A:
        for (size_t i = 1; i < len; ++i) x ^= frame[i];
        break;
    case CHECK_RULE_B:
        for (size_t i = 0; i < len; ++i) x ^= frame[i];
        break;
    case CHECK_RULE_C:
        for (size_t i = 1; i + 1 < len; ++i) x ^= frame[i];
        // Keeps the check byte from looking like a framing or flow-control byte. 'R' and 'C' give
        // 0x52 ^ 0x43 = 0x11, which is XON, so 0x31 is sent.
        if (x == 0x00 || x == BYTE_STX || x == BYTE_ETX || x == BYTE_XON || x == BYTE_XOFF) x += 0x20;
        break;
    }
    return x;
}

std::string buildCommandFrame(int adType, char letter, const char* data, int count)
{
    // Null data counts as no data whatever count says, which lets commands without a parameter
    // pass nullptr and 0.
    if (count < 0 || !data) count = 0;
    if (count > 64) count = 64;
    std::string f;
    f += (char)BYTE_STX;
    f += 'W';
    f += letter;
    f.append(data ? data : "", count);
    f += (char)BYTE_ETX;
    // Computed while f ends in ETX, as checkByte expects. The result can be 0: 'W' 'T' ETX under
    // rule A is 0x57 ^ 0x54 ^ 0x03. Senders must therefore use size() and never treat the frame as
    // a C string.
    f += (char)checkByte(checkRuleFor(adType), (const unsigned char*)f.data(), f.size());
    return f;
}

std::string buildRequestFrame(int adType, char letter)
{
    std::string f;
    f += (char)BYTE_STX;
    f += 'R';
    f += letter;
    f += (char)BYTE_ETX;
    // The frame is 5 bytes long for any letter, since a request carries no data.
    f += (char)checkByte(checkRuleFor(adType), (const unsigned char*)f.data(), f.size());
    return f;
}

std::string commandLogLine(const std::string& frame)
{
    std::string out;
    char b[8];
    // The unsigned loop variable keeps bytes from 0x80 up from being sign-extended, which would
    // print as 0xffffff80 and overflow the 8-character buffer's room.
    for (unsigned char c : frame) {
        snprintf(b, sizeof b, "0x%x,", c);
        out += b;
    }
    return out;
}

std::string requestLogLine(const std::string& frame)
{
    std::string out;
    char b[8];
    for (size_t i = 0; i < frame.size(); ++i) {
        // The comma goes before every byte but the first, so this line has no trailing comma,
        // unlike commandLogLine.
        snprintf(b, sizeof b, i ? ",0x%x" : "0x%x", (unsigned char)frame[i]);
        out += b;
    }
    return out;
}

std::string eightDigits(int value)
{
    // The empty string is the refusal mark that callers test for; a negative remainder would
    // otherwise produce characters below '0'.
    if (value < 0) return std::string();
    char d[9];
    // Filling from the right pads with zeros and drops higher digits: 123 gives "00000123" and
    // 2147483647 gives "47483647".
    for (int i = 7; i >= 0; --i) {
        d[i] = (char)('0' + value % 10);
        value /= 10;
    }
    d[8] = 0;
    return d;
}

std::string presetTareDigits(int adType, int value)
{
    std::string d = eightDigits(value);
    if (d.empty()) return d;
    // Dropping the two leading characters keeps the low six digits, so 1234567 becomes "234567"
    // under type 1.
    return adType == 1 ? d.substr(2) : d;
}

std::string dRecordDigits(int adType, const int values[5])
{
    auto digits = [](int v, int width) {
        std::string s;
        // The sign is dropped, so -5 and 5 give the same digits. Widening before the negation
        // matters for the smallest int, whose magnitude does not fit an int.
        long long m = v < 0 ? -(long long)v : v;
        for (int i = 0; i < width; ++i) {
            s.insert(s.begin(), (char)('0' + m % 10));
            m /= 10;
        }
        return s;
    };
    // The short form swaps the first two values and leaves out the third: {10, 20, 30, 4, 5} gives
    // "000020" "000010" "0004" "0005".
    if (adType == 1 || adType == 2)
        return digits(values[1], 6) + digits(values[0], 6) + digits(values[3], 4) + digits(values[4], 4);
    return digits(values[0], 8) + digits(values[1], 8) + digits(values[2], 8) + digits(values[3], 2) +
           digits(values[4], 2);
}

std::string trimWeightItem(const std::string& item, bool signHandling)
{
    size_t i = 0;
    bool negative = false;
    if (signHandling && !item.empty() && item[0] == '-') {
        negative = true;
        i = 1;
    }
    bool removed = false;
    while (i < item.size() && item[i] == '0') {
        // A zero directly before the decimal mark stays, so "-00.50" becomes "-0.50" and not
        // "-.50".
        if (i + 1 < item.size() && (item[i + 1] == '.' || item[i + 1] == ',')) break;
        ++i;
        removed = true;
    }
    std::string rest = item.substr(i);
    // An item of zeros alone would vanish. It becomes "0", and a minus sign in front is lost with
    // it: "-000" gives "0".
    if (rest.empty() && removed) return "0";
    return negative ? "-" + rest : rest;
}

int parseWeightFrame(const char* frame, tagDrvWeight* rec)
{
    if (!frame || !rec || (unsigned char)frame[0] != BYTE_STX || !frame[1]) return -1;
    char type = frame[1];
    bool hadWeight = false, hadA = false;
    const char* status = nullptr;
    size_t n = 0;
    ItemFaults items;
    // A type 'a' frame starts with its 'a' block and has no weight items, so the weight and tare
    // already in rec survive it. Any other type is read from the weight on.
    int r = ParseItems(frame, rec, type != 'a', type == 'a', &hadWeight, &hadA, &status, &n, &items);
    if (r < 0) return r;
    // Status characters that did not arrive count as 0, which clears their flags.
    unsigned char c0 = n > 0 ? status[0] : 0, c1 = n > 1 ? status[1] : 0, c2 = n > 2 ? status[2] : 0;
    // The flags are the low bits of the characters: '9' is 0x39, so bit 3 sets overflow and bit 0
    // sets statusA.
    rec->overflow = (c0 >> 3) & 1;
    rec->underflow = (c0 >> 2) & 1;
    rec->statusA = c0 & 1;
    rec->statusB = (c1 >> 3) & 1;
    rec->statusF = (c1 >> 2) & 1;
    rec->statusC = (c1 >> 1) & 1;
    rec->statusD = c1 & 1;
    rec->statusE = c2 & 1;
    // Must come after the flags are decoded, since over or under range excuses a bad weight item.
    r = items.first(rec->overflow || rec->underflow);
    if (r < 0) return r;
    return hadWeight && hadA ? 1 : 0;
}

int parseWeightFrameHex(const char* frame, tagDrvWeight* rec)
{
    if (!frame || !rec || (unsigned char)frame[0] != BYTE_STX || !frame[1]) return -1;
    bool hadWeight = false, hadA = false;
    const char* status = nullptr;
    size_t n = 0;
    ItemFaults items;
    // The type character is not looked at: weight and tare are required, and an 'a' block is read
    // when the tare's CR is followed by 'a'.
    int r = ParseItems(frame, rec, true, false, &hadWeight, &hadA, &status, &n, &items);
    if (r < 0) return r;
    int h1 = HexPair(status, n);
    int h2 = n > 2 ? HexPair(status + 2, n - 2) : 0;
    // The order of bits differs from parseWeightFrame. Status "0502" gives h1 = 5, which sets
    // statusA and statusB, and h2 = 2, which sets overflow.
    rec->statusA = h1 & 1;
    rec->statusC = (h1 >> 1) & 1;
    rec->statusB = (h1 >> 2) & 1;
    rec->statusE = (h1 >> 3) & 1;
    rec->underflow = h2 & 1;
    rec->overflow = (h2 >> 1) & 1;
    return items.first(rec->overflow || rec->underflow);
}

bool parseTaggedFrame(const unsigned char* frame, size_t len, tagDrvWeight* rec)
{
    if (!frame || !rec || len < 3 || frame[0] != BYTE_STX || frame[len - 1] != BYTE_ETX) return false;
    // Items may be absent, and clearing the record first makes those read as empty or 0 instead of
    // leftovers.
    memset(rec, 0, sizeof *rec);
    // Items: a tag and its text up to CR; the status after LF runs to ETX.
    size_t i = 1;
    // The first item is the weight whatever its tag is; the tags are compared from the second item
    // on. First item "00120" and then '4' with "0020" give weight "120" and tare "20".
    bool first = true;
    while (i < len - 1) {
        unsigned char tag = frame[i++];
        if (tag == BYTE_LF) {
            // Counts the characters up to ETX, so that HexPair cannot take ETX or the bytes behind
            // it as status.
            size_t n = (len - 1) - i;
            const char* s = (const char*)frame + i;
            int h1 = HexPair(s, n);
            int h2 = n > 2 ? HexPair(s + 2, n - 2) : 0;
            rec->statusA = h1 & 1;
            rec->statusC = (h1 >> 1) & 1;
            rec->statusB = (h1 >> 2) & 1;
            rec->statusE = (h1 >> 3) & 1;
            rec->underflow = h2 & 1;
            rec->overflow = (h2 >> 1) & 1;
            break;
        }
        size_t start = i;
        while (i < len - 1 && frame[i] != BYTE_CR) ++i;
        std::string text((const char*)frame + start, i - start);
        if (i < len - 1) ++i;   // the CR
        if (first) {
            StoreItem(rec->weight, trimWeightItem(text, true));
        } else if (tag == '4') {
            StoreItem(rec->tare, trimWeightItem(text, false));
        } else if (tag == 'a') {
            rec->valueA = PieceToInt(text.data(), text.size());
        } else if (tag == 'i') {
            rec->valueB = PieceToInt(text.data(), text.size());
        }
        first = false;
    }
    return true;
}

void FrameAssembler::reset()
{
    memset(buf_, 0, sizeof buf_);
    pos_ = 0;
    len_ = 0;
    inFrame_ = false;
    complete_ = false;
}

bool FrameAssembler::feed(unsigned char b)
{
    // A finished frame is kept until this point, so a caller must be done with frame() before it
    // feeds another byte.
    if (complete_) reset();
    if (b == BYTE_STX) {
        memset(buf_, 0, sizeof buf_);
        buf_[0] = (char)b;
        pos_ = 1;
        inFrame_ = true;
        return false;
    }
    if (!inFrame_) return false;
    buf_[pos_] = (char)b;
    if (b == BYTE_ETX) {
        len_ = pos_ + 1;
        complete_ = true;
        inFrame_ = false;
        return true;
    }
    // Leaves the buffer's last byte untouched as the NUL. ETX may still be the 127th byte, at
    // index 126.
    if (++pos_ >= sizeof buf_ - 1) reset();   // no ETX within 127 bytes
    return false;
}

void CheckedFrameAssembler::reset()
{
    memset(buf_, 0, sizeof buf_);
    pos_ = 0;
    len_ = 0;
    inFrame_ = false;
    awaitCheck_ = false;
}

bool CheckedFrameAssembler::feed(unsigned char b)
{
    // Has to come before the STX test, because a check byte may itself be 0x02: STX 'W' 'T' ETX
    // under rule B gives just that. The byte is used up whether it matches or not, and after a
    // mismatch the next frame needs a new STX.
    if (awaitCheck_) {
        bool good = b == checkByte(CHECK_RULE_B, buf_, len_);
        awaitCheck_ = false;
        inFrame_ = false;
        pos_ = 0;
        return good;
    }
    if (b == BYTE_STX) {
        memset(buf_, 0, sizeof buf_);
        buf_[0] = b;
        pos_ = 1;
        len_ = 0;
        inFrame_ = true;
        return false;
    }
    if (!inFrame_) return false;
    buf_[pos_] = b;
    if (b == BYTE_ETX) {
        len_ = pos_ + 1;
        awaitCheck_ = true;
        return false;
    }
    if (++pos_ >= sizeof buf_ - 1) reset();
    return false;
}

tagAnswer classifyFrame(int adType, const char* frame, size_t len)
{
    tagAnswer a;
    if (!frame || len < 3 || (unsigned char)frame[0] != BYTE_STX || (unsigned char)frame[len - 1] != BYTE_ETX)
        return a;
    char type = frame[1];
    if (type == '0' || type == 'a') {
        a.kind = ANSWER_WEIGHT;
        return a;
    }
    if (type == 'W') {
        a.kind = ANSWER_RESULT;
        // A bare STX 'W' ETX has length 3 and no result character, so 0 is reported and not the
        // ETX.
        a.result = len > 3 ? frame[2] : 0;
        return a;
    }
    if (type != 'R') return a;
    // The count includes the result character, so the case numbers below are one more than the
    // data: 4 is a result and 3 characters, 41 a result and 40.
    size_t n = len - 3;   // characters between 'R' and ETX
    if (n == 0) return a;
    a.result = frame[2];
    a.bytes.assign(frame + 2, n);
    switch (n) {
    case 4:
        a.kind = ANSWER_REPLY3;
        break;
    case 9:
        if (adType != 1) a.kind = ANSWER_REPLY8;
        break;
    case 29: {
        // Skips STX, 'R' and the result character. The fields behind them are 8 + 8 + 8 + 2 + 2 =
        // 28 characters, which with the result makes the 29.
        const char* d = frame + 3;
        a.values[0] = PieceToInt(d, 8);
        a.values[1] = PieceToInt(d + 8, 8);
        a.values[2] = PieceToInt(d + 16, 8);
        a.values[3] = PieceToInt(d + 24, 2);
        a.values[4] = PieceToInt(d + 26, 2);
        a.kind = ANSWER_DRECORD;
        break;
    }
    case 41:
        a.kind = ANSWER_PARAMBLOCK;
        break;
    default:
        break;
    }
    return a;
}

void applyLineSettingsText(const std::string& text, tagLineSettings& s)
{
    // Pieces between commas; consecutive commas count as one separator.
    size_t i = 0;
    int index = 0;
    while (index < 4) {
        while (i < text.size() && text[i] == ',') ++i;
        // Runs out of pieces here when the text is short or empty, and the settings not reached
        // stay as they were. Since empty pieces do not count, "38400,,E" sets the parity and does
        // not skip it.
        if (i >= text.size()) break;
        size_t end = text.find(',', i);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(i, end - i);
        switch (index) {
        case 0: StringToLong(piece, s.baudRate); break;
        case 1: StringToChar(piece, s.parity); break;
        case 2: StringToInt(piece, s.dataBits); break;
        case 3: StringToInt(piece, s.stopBits); break;
        }
        ++index;
        i = end;
    }
}

std::string dailyLogName(const SYSTEMTIME& t)
{
    char name[64];
    // Month and day are not padded, so the names do not sort by date: month 10 comes before month
    // 9.
    snprintf(name, sizeof name, "HLR520_DRV_%d-%d-%d.log", t.wYear, t.wMonth, t.wDay);
    return name;
}

const char* resultText(int index)
{
    static const char* const texts[] = {"OK", "Checksum Error", "Command not support", "Tare negative response",
                                        "ZeroReset negative response", "Span switch OFF", "Other"};
    // Negative indexes get "Other" too. The result points to static text that the caller must not
    // free.
    if (index < 0 || index > 6) return "Other";
    return texts[index];
}

}  // namespace VIREX_SCALE
