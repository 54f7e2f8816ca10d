// The weighing-module protocol unit: one module per process, reached over its
// own serial handle. A receive thread parses every incoming frame and keeps the
// latest weight record, the latest answer and the settings record (tagMxSpec); each
// command runs on a short-lived thread of its own while the caller waits.
//
// Frames, both directions: STX, payload, ETX, check byte (XOR of the payload,
// raised by 0x20 when it would be 0x00, 0x02, 0x03, 0x11 or 0x13). The weight
// stream is paused with XOFF and resumed with XON, one unframed byte each.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>

// Serial settings handed to Mx7000Open.
struct tagMxPortConfig {
    char name[256];   // device path given to CreateFileA unchanged
    int32_t baud;
    int32_t dataBits;  // below 4 gives 4, above 8 gives 8
    int32_t stopBits;  // 2 two, 15 one and a half, anything else one
    char parity;       // 'N' 'O' 'M' 'S'; any other character gives even parity
};

// The current weight record.
struct tagMxWeight {
    char weightText[16];
    char tareText[16];
    int32_t weight;       // kind N: units of the last decimal place; 0 while overUnder != 0
    int32_t tare;         // kind N
    int32_t weightI;      // kind I
    int32_t tareI;        // kind I
    int32_t kind;         // 0 kind N, 1 kind I
    int32_t statusBit0;   // status byte 0 bit 0
    int32_t status1Bit3;  // status byte 1 bit 3
    int32_t statusBit3;   // status byte 0 bit 3
    int32_t statusBit4;   // status byte 0 bit 4 (cleared by frames that arrive during a command)
    uint8_t overUnder;    // status byte 0 bits 7-6: 0 in range, 1 under, 2 over
};

// The latest answer of the module.
struct tagMxReply {
    char type;        // 'R' read request, 'W' write command
    char command;     // letter of the last frame the unit sent
    char status;      // '0' accepted, anything else the module's error status
    char data[128];   // payload from its third character; only for 'R' with '0'
    int32_t length;   // number of data characters
};

// The module's settings record, decoded from the first five bytes of the 'C' answer.
struct tagMxSpec {
    int32_t b0Bits76;
    int32_t b0Bit5;
    int32_t b0Bit4;
    int32_t b0Bits32;
    int32_t b0Bit0Inverted;
    int32_t b1Bit7;
    int32_t b1Bit6;
    int32_t b1Bit5;
    int32_t b1Bit3;
    int32_t b1Bit2;
    int32_t b1Bit1;
    int32_t b1Bit0;
    int32_t pointPosition;   // number of decimal places of the module's weights (0 to 4)
    int32_t b2Bits32;
    int32_t b2Bit1;
    int32_t b2Bit0;
    int32_t b3Bits76;
    int32_t b3Bit4;
    int32_t b4Bits76;
};

// The 'D' record: three 8-digit and two 2-digit numbers.
struct tagMxDRecord {
    int32_t value1;
    int32_t value2;
    int32_t value3;
    int32_t value4;
    int32_t value5;
};

// Callback: (user, record, extra). The result is ignored.
typedef int (*MxCallback)(void* user, const void* record, const void* extra);

// The block that the receive thread reports through; it must outlive the thread.
struct tagMxCallbacks {
    void* user;
    MxCallback onWeight;   // (tagMxWeight*, null): current record changed, or link lost (all zero)
    MxCallback onSpec;     // (tagMxSpec*, the 40 data characters)
    MxCallback onDRecord;  // (tagMxDRecord*, null)
    MxCallback onVersion;  // (const char* "x.y.z", null)
    MxCallback onReply;    // (tagMxReply*, null): any other answer
};

// Results of the commands besides 0 and the module's status character.
const int MX7000_NO_ANSWER = 'U';        // no answer within the wait
const int MX7000_THREAD_FAILED = -3;     // the command thread could not start
const int MX7000_WAIT_FAILED = -2;       // waiting for the command thread failed
const DWORD MX7000_ANSWER_WAIT_MS = 5000;
const DWORD MX7000_POWERON_ANSWER_WAIT_MS = 7000;

// ---------------------------------------------------------------------------
// Port, receiver and commands.

int Mx7000Open(const tagMxPortConfig* config);
void Mx7000Close();
bool Mx7000IsPortOpen();
int Mx7000StartReceive(tagMxCallbacks* callbacks);
void Mx7000StopReceive();
bool Mx7000IsReceiving();
// The callbacks block of the running receive thread; null when none runs.
const tagMxCallbacks* Mx7000ReceiveCallbacks();
void Mx7000GetWeight(tagMxWeight* out);
// A weight record is current only while the receiver runs, after a
// well-formed weight frame came since the port was opened and since the link
// was last lost, and at most this long ago (the module streams several
// frames a second; frames that come while a command runs do not count).
const DWORD MX7000_WEIGHT_MAX_AGE_MS = 1000;
// Copies the current weight record into *out and tells whether it is
// current; when it is not but the receiver runs, waits up to waitMs for a
// frame that makes it current.
bool Mx7000GetCurrentWeight(tagMxWeight* out, DWORD maxAgeMs, DWORD waitMs);
void Mx7000GetSpec(tagMxSpec* out);
void Mx7000GetReply(tagMxReply* out);
void Mx7000GetDRecord(tagMxDRecord* out);
std::string Mx7000GetVersion();

int Mx7000ReadSpec();                        // read 'C'
int Mx7000ReadVersion();                     // read 'F'
int Mx7000ReadDRecord();                     // read 'D'
int Mx7000PresetTare(int value);             // write 'U' "%08d"
int Mx7000Tare();                            // write 'T'
int Mx7000TareY();                           // write 'Y'
int Mx7000Zero();                            // write 'Z'
int Mx7000ZeroPowerOn();                     // write 'z', 7000 ms answer wait
int Mx7000ValidateChkSum(const char* code);  // write 'd', exactly 8 characters
int Mx7000WriteChkSum(const char* code);     // write '*', exactly 8 characters
int Mx7000ValidateChkSumValue(unsigned value);   // write 'd' "%08X"
int Mx7000WriteChkSumValue(unsigned value);      // write '*' "%08X"
int Mx7000WriteSimple(char letter);          // write 'P', 'X', 'I' or 'N' without data
int Mx7000WriteDRecord(const tagMxDRecord* record);   // write 'D' "%08d%08d%08d%02d%02d"
int Mx7000WriteSpec(const tagMxSpec* spec);  // write 'C', 40 characters
int Mx7000SendXon();
// Waits for the next weight frame; true when one came within timeoutMs.
bool Mx7000WaitWeightFrame(DWORD timeoutMs);

// The library's unload, under a host thread that may be inside a command:
// the command's wait and its thread's wait for the answer end at once (the
// command gives MX7000_NO_ANSWER), a reading does not wait for a frame, and
// from then on no command is sent and no thread is started (one made now
// could only begin once the library is gone). For good: the unit is not used
// again.
void Mx7000InterruptWaits();
bool Mx7000WaitsInterrupted();

// Bound of Mx7000StopReceive's wait for the receive thread; a thread still in
// its loop after it is ended by force, and counted.
const DWORD MX7000_STOP_WAIT_MS = 1000;
int Mx7000ForcedStopCount();

// ---------------------------------------------------------------------------
// Frame coding, driven by bytes (no port involved).

// Check byte of a payload.
unsigned char Mx7000CheckByte(const char* payload, size_t len);
// STX payload ETX check.
std::string Mx7000Frame(const std::string& payload);
// STX 'R' letter ETX check.
std::string Mx7000ReadRequestFrame(char letter);
// STX 'W' letter data ETX check; data is cut to 123 bytes.
std::string Mx7000WriteCommandFrame(char letter, const std::string& data);

// Collects the payload of one incoming frame byte by byte.
class Mx7000FrameReader {
public:
    static const int kMore = -2;      // the frame goes on
    static const int kBadCheck = -1;  // the check byte did not match
    static const size_t kCapacity = 256;
    // One received byte. Returns kMore, kBadCheck, the payload length of a
    // complete frame, or kCapacity when the payload already filled the buffer.
    int feed(unsigned char byte);
    void reset();
    const char* payload() const { return buf_; }
    size_t length() const { return len_; }
private:
    enum State { WaitStx, InFrame, WaitCheck };
    State state_ = WaitStx;
    char buf_[kCapacity + 1] = {0};
    size_t len_ = 0;
};

// "0001.500" -> "1.500", "-0000.50" -> "-0.50", "00000000" -> "0".
std::string Mx7000NormaliseNumber(const char* text8);
// Digits accumulate, '.' and ',' are skipped, '-' negates and restarts, any
// other character gives 0.
int32_t Mx7000NumberValue(const std::string& text);
// One pair of hexadecimal digits; 0 when either is not one.
uint8_t Mx7000HexByte(char hi, char lo);
// A 27-character weight payload into a fresh record.
tagMxWeight Mx7000ParseWeight(const char* payload27);
// Whether a 27-character weight payload is one the module sends: a kind
// pair ('0'/'4' or 'a'/'i'), weight and tare fields of digits with an
// optional leading '-' and at most one '.' or ',', and status bytes 0 and 1
// as hexadecimal pairs. Over or under range the weight field is not checked.
bool Mx7000WeightFrameValid(const char* payload27);
bool Mx7000SameWeight(const tagMxWeight& a, const tagMxWeight& b);
// The first ten of the 40 data characters of the 'C' answer.
tagMxSpec Mx7000DecodeSpec(const char* data40);
// The 40 data characters of the 'C' write command.
std::string Mx7000EncodeSpec(const tagMxSpec& spec);
tagMxDRecord Mx7000DecodeDRecord(const char* data28);
std::string Mx7000EncodeDRecord(const tagMxDRecord& record);
// An answer payload (2, 5, 30 or 42 characters) with the last letter sent.
tagMxReply Mx7000BuildReply(const char* payload, size_t len, char lastLetter);
// "%08d" of a tare value, first 8 characters.
std::string Mx7000TareText(int value);
// Line settings of a port configuration applied onto a DCB.
void Mx7000ApplyConfig(const tagMxPortConfig& config, DCB* dcb);

// The count of failed transfers in a row: the 21st failure raises the
// link-lost flag and restarts the count; a success clears both.
struct Mx7000FailureCounter {
    volatile LONG count = 0;
    volatile LONG linkLost = 0;
    void success() { count = 0; linkLost = 0; }
    void failure()
    {
        if (count >= 20) { linkLost = 1; count = 0; }
        else ++count;
    }
};

// CRC-32 (IEEE) of a file's bytes; 0 when it cannot be read.
uint32_t Mx7000FileChecksum(const char* path);
// A debug text of a frame's bytes ("02 52 43 03 31").
std::string Mx7000FormatBytes(const std::string& bytes);
