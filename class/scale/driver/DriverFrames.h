// Frames of the built-in serial scale driver: check bytes, command and
// request frames, digit fields, weight-frame parsing and the receiver's
// framing. Plain functions without port or thread, so they can be driven
// with bytes.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>
#include <string>

namespace VIREX_SCALE {

const unsigned char BYTE_STX = 0x02;
const unsigned char BYTE_ETX = 0x03;
const unsigned char BYTE_LF = 0x0A;
const unsigned char BYTE_CR = 0x0D;
const unsigned char BYTE_XON = 0x11;
const unsigned char BYTE_XOFF = 0x13;

// The latest weight frame as the driver keeps it.
struct tagDrvWeight {
    char weight[9];   // 8 characters and a NUL
    char tare[9];
    int32_t overflow;
    int32_t underflow;
    int32_t statusA;
    int32_t statusB;
    int32_t statusC;
    int32_t statusD;
    int32_t statusE;
    int32_t valueA;
    int32_t valueB;
    int32_t statusF;
};

// Check-byte rules over a frame from its STX to its ETX, both included.
enum CheckRule {
    CHECK_RULE_A,   // XOR of every byte after STX, ETX included
    CHECK_RULE_B,   // XOR of every byte
    CHECK_RULE_C    // XOR between STX and ETX (excluded); 0, STX, ETX, XON, XOFF raised by 0x20
};
CheckRule checkRuleFor(int adType);
unsigned char checkByte(CheckRule rule, const unsigned char* frame, size_t len);

// STX 'W' letter data ETX check; count is cut to 0..64.
std::string buildCommandFrame(int adType, char letter, const char* data, int count);
// STX 'R' letter ETX check.
std::string buildRequestFrame(int adType, char letter);
// Driver log lines: "0x%x," for every byte, or the five request bytes
// "0x%x,0x%x,0x%x,0x%x,0x%x".
std::string commandLogLine(const std::string& frame);
std::string requestLogLine(const std::string& frame);

// The value as 8 decimal digits taken from the right; preset tare under
// ADTYPE 1 sends only the last 6. Empty for a negative value.
std::string eightDigits(int value);
std::string presetTareDigits(int adType, int value);
// The 'D' record: ADTYPE 0, 3, 4: %08d x3 and %02d x2 (28 characters);
// ADTYPE 1, 2: second and first as %06d, fourth and fifth as %04d (20).
// Values are cut to their widths from the right.
std::string dRecordDigits(int adType, const int values[5]);

// Leading-zero rule of the weight (signHandling) and tare items.
std::string trimWeightItem(const std::string& item, bool signHandling);

// Weight frames (text STX first, a NUL after ETX). ADTYPE 0, 3, 4:
// 1 both blocks, 0 one missing, negative malformed (-1 no frame, -2 .. -5 a
// missing CR, -6 no ETX, -7 a weight or tare item too long for the record,
// which is then left empty, -8 a weight or tare item that is no number: not
// an optional '-', digits and one optional '.' or ','; the status flags are
// still read after -7 and -8). While the status says over or under range the
// weight item is not checked (the scale may send dashes or letters there):
// only the tare item can give -7 or -8 then. ADTYPE 1: 0 or negative as above.
int parseWeightFrame(const char* frame, tagDrvWeight* rec);
int parseWeightFrameHex(const char* frame, tagDrvWeight* rec);
// ADTYPE 2 frame STX .. ETX (check byte already verified) by its tags into a
// cleared record; false when it is no weight frame.
bool parseTaggedFrame(const unsigned char* frame, size_t len, tagDrvWeight* rec);

// The receiver's framing: a frame runs from STX to ETX; bytes outside a frame
// are ignored; an STX inside a frame starts it again; a frame without ETX
// within its first 127 bytes is dropped. The buffer keeps a NUL after ETX.
class FrameAssembler {
public:
    FrameAssembler() { reset(); }
    // True when b completed a frame, which stays available until the next feed.
    bool feed(unsigned char b);
    const char* frame() const { return buf_; }
    size_t length() const { return len_; }   // STX .. ETX
    void reset();
private:
    char buf_[128];
    size_t pos_;
    size_t len_;
    bool inFrame_;
    bool complete_;
};

// What a complete frame asks the receiver to do.
enum AnswerKind {
    ANSWER_DROP,
    ANSWER_WEIGHT,      // type '0' or 'a'
    ANSWER_RESULT,      // 'W' answer; result character
    ANSWER_REPLY3,      // 'R' with 4 characters
    ANSWER_REPLY8,      // 'R' with 9 characters (not under ADTYPE 1)
    ANSWER_DRECORD,     // 'R' with 29 characters; five numbers
    ANSWER_PARAMBLOCK   // 'R' with 41 characters
};
struct tagAnswer {
    AnswerKind kind = ANSWER_DROP;
    char result = 0;
    std::string bytes;          // result character and data (R answers)
    int32_t values[5] = {0, 0, 0, 0, 0};
};
tagAnswer classifyFrame(int adType, const char* frame, size_t len);

// Line settings text such as "38400, E, 8, 1": baud, parity letter, data
// bits, stop-bits code; a piece that is missing keeps the value it had.
struct tagLineSettings {
    long baudRate;
    char parity;
    int dataBits;
    int stopBits;
};
void applyLineSettingsText(const std::string& text, tagLineSettings& s);

// "HLR520_DRV_%d-%d-%d.log"
std::string dailyLogName(const SYSTEMTIME& t);

// ADTYPE 2 framing: STX .. ETX followed by one check byte, which must
// equal rule B over the frame; frames without ETX within 127 bytes are dropped.
class CheckedFrameAssembler {
public:
    CheckedFrameAssembler() { reset(); }
    // True when b completed a frame with a right check byte.
    bool feed(unsigned char b);
    const unsigned char* frame() const { return buf_; }
    size_t length() const { return len_; }   // STX .. ETX
    void reset();
private:
    unsigned char buf_[128];
    size_t pos_;
    size_t len_;
    bool inFrame_;
    bool awaitCheck_;
};

// Result texts by index ("Other" above 6).
const char* resultText(int index);

}  // namespace VIREX_SCALE
