/*
 * Talks to a weighing device over a pipe or serial path by sending short control-character records
 * and turning the answers into tagScaleData readings, error codes or plain 0 and -1 results.
 * Static builders and parsers deal with the record bytes, while the instance methods move those
 * bytes through m_pipe. Opening connects, polls and may run a short dialogue before it stores a
 * first weight; after that each reading or command drops stale input, writes one record and waits
 * for its answer. Exchange helpers throw int fault codes, which the public calls catch, so open
 * has to succeed before anything else can get through.
 */
#include "class/scale/ScaleModuleScale.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <limits.h>
#include <vector>

#include "class/scale/Ascii.h"
#include "class/scale/ScaleErrorCode.h"
#include "class/scale/Dialog06/Dialog06Scale.h"
#include "config/Log.h"
#include "class/scale/driver/StringConvert.h"
#include "config/Settings.h"
#include "ports/PortUtil.h"

// The poll asks the other side to send what it has pending; open sends it first, and
// handleNormalFlow repeats it after each handshake step.
const char ScaleModuleScale::PollRequest[2] = {Ascii::EOT, Ascii::ENQ};
const char ScaleModuleScale::StatusRequestRecord[5] = {Ascii::EOT, Ascii::STX, '0', '8', Ascii::ETX};
const char ScaleModuleScale::HostAnswerRecord[14] = {
    Ascii::EOT, Ascii::STX, '1', '0', Ascii::ESC,
    '0', '0', '0', '0', '0', '0', '0', '0',        // the fixed answer agreed with the scale
    Ascii::ETX};
// The answer to this request is recognised by its leading "9999", which isModuleWeightRecord
// checks.
const char ScaleModuleScale::ModuleWeightRequest[7] = {
    Ascii::EOT, Ascii::STX, '8', '8', '8', '8', Ascii::ETX};

// The last status pair and the start of the current unstable run are static, so all instances
// share one history, and applyStatusRecord reads and updates it without a lock.
int ScaleModuleScale::s_iLastStatus1 = 0;
int ScaleModuleScale::s_iLastStatus2 = 0;
DWORD ScaleModuleScale::s_dwNotStableSince = 0;
ScaleModuleScale::TickSource ScaleModuleScale::s_tickSource = &GetTickCount;

namespace {

// The format attribute makes the compiler check the arguments against the format string, so a
// mismatched %d or %s shows up at build time.
std::string Format(const char* fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
std::string Format(const char* fmt, ...)
{
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the full length the text needs even when it was cut, so n decides whether
    // the small buffer was enough or a larger one of n + 1 bytes is filled in a second pass.
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
    std::vector<char> big((size_t)n + 1);
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    return std::string(big.data(), (size_t)n);
}

// atoi-like: leading white space, one sign, digits; stops at anything else;
// saturates instead of overflowing.
int ToInt(const std::string& text)
{
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // The cap is one above INT_MAX so that "-2147483648" still reaches INT_MIN after the sign
        // is applied; a positive value at the cap is brought down to INT_MAX below. Capping at
        // each digit also keeps v * 10 far inside long long, however many digits follow.
        if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return (int)v;
}

// Any character other than '0' counts as set, a blank included.
int Flag(char c) { return c == '0' ? 0 : 1; }

std::string RecordHead(const char* number)
{
    std::string r;
    r += Ascii::EOT;
    r += Ascii::STX;
    r += number;
    return r;
}

// Needed for records read straight after a poll, where nobody has taken the STX off first. In open
// the STX is consumed by readByte, so the first record arrives without it.
std::string DropLeadingStx(std::string r)
{
    if (!r.empty() && r[0] == Ascii::STX) r.erase(0, 1);
    return r;
}

// Matches "11" ESC '2' followed by two more characters, whose values are not looked at; the length
// of 6 keeps it apart from the 4-character request 1.
bool IsRequest2(const std::string& r)
{
    return r.size() == 6 && r[0] == '1' && r[1] == '1' && r[2] == Ascii::ESC && r[3] == '2';
}

bool IsRequest1(const std::string& r)
{
    return r.size() == 4 && r[0] == '1' && r[1] == '1' && r[2] == Ascii::ESC && r[3] == '1';
}

const char* const kReadScaleData = "ScaleModuleScale::readScaleData";
const char* const kOneTouchTare = "ScaleModuleScale::oneTouchTare";
const char* const kZeroReset = "ScaleModuleScale::zeroReset";

}  // namespace

ScaleModuleScale::ScaleModuleScale() : m_scaleData(), m_lastError(0), m_interrupted(false) {}

ScaleModuleScale::~ScaleModuleScale()
{
    m_pipe.Close();
}

// A null source puts GetTickCount back. The source is static, so a change affects the unstable
// timing of all instances.
void ScaleModuleScale::setTickSource(TickSource source) { s_tickSource = source ? source : &GetTickCount; }

// ------------------------------------------------------------ codecs

std::string ScaleModuleScale::numberField(long value, int width, int maxDigits, bool* fits)
{
    // Digits are filled in from the right over a field of zeros, and the sign is skipped. With
    // width 4 and maxDigits 4, 125 gives "0125" and fits, while 12345 gives "2345" and does not
    // fit. A field that does not fit is still returned with its low digits, so callers have to
    // check the flag before sending. -125 also gives "0125" with the flag true, so negative values
    // need a check of their own.
    std::string field(width > 0 ? (size_t)width : 0, '0');
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    int pos = width - 1, digits = 0;
    bool ok = true;
    for (int i = (int)strlen(text) - 1; i >= 0; --i) {
        if (text[i] < '0' || text[i] > '9') continue;
        if (digits >= maxDigits || pos < 0) { ok = false; break; }
        field[(size_t)pos--] = text[i];
        ++digits;
    }
    if (fits) *fits = ok;
    return field;
}

std::string ScaleModuleScale::textField(const char* text)
{
    // The field is 13 characters whatever the input: shorter text is padded with blanks, longer
    // text is cut, and null gives all blanks. strnlen stops at 13, so the text needs no terminator
    // within that length.
    std::string field(13, ' ');
    if (text) {
        size_t n = strnlen(text, 13);
        field.replace(0, n, text, n);
    }
    return field;
}

std::string ScaleModuleScale::buildTareRecord() { return RecordHead("07") + Ascii::ETX; }

std::string ScaleModuleScale::buildZeroRecord() { return RecordHead("06") + Ascii::ETX; }

bool ScaleModuleScale::priceFits(long price)
{
    bool fits = true;
    numberField(price, 6, kPriceDigits, &fits);
    // numberField drops the sign, so without this second test a negative price would pass as its
    // positive counterpart.
    return fits && price >= 0;
}

bool ScaleModuleScale::tareFits(long tare)
{
    bool fits = true;
    numberField(tare, 4, kTareDigits, &fits);
    return fits && tare >= 0;
}

std::string ScaleModuleScale::buildUnitPriceRecord(int price, bool* fits)
{
    // The layout of the Dialog06 record 01: EOT STX "01" ESC price ESC ETX.
    std::string r = RecordHead("01");
    r += Ascii::ESC;
    // The flag is passed as null here because priceFits below repeats the conversion and adds the
    // sign test; the record is built either way and must not be sent when fits comes back false.
    r += numberField(price, 6, kPriceDigits, nullptr);
    r += Ascii::ESC;
    r += Ascii::ETX;
    if (fits) *fits = priceFits(price);
    return r;
}

std::string ScaleModuleScale::buildUnitPriceTareRecord(int price, int tare, bool* fits)
{
    std::string r = RecordHead("03");
    r += Ascii::ESC;
    r += numberField(price, 6, kPriceDigits, nullptr);
    r += Ascii::ESC;
    r += numberField(tare, 4, kTareDigits, nullptr);
    r += Ascii::ETX;
    if (fits) *fits = priceFits(price) && tareFits(tare);
    return r;
}

std::string ScaleModuleScale::buildUnitPriceTextRecord(int price, const char* text, bool* fits)
{
    std::string r = RecordHead("04");
    r += Ascii::ESC;
    r += numberField(price, 6, kPriceDigits, nullptr);
    r += Ascii::ESC;
    r += textField(text);
    r += Ascii::ETX;
    if (fits) *fits = priceFits(price);
    return r;
}

// With price 250, tare 12 and text "AB", all within their limits, the record is EOT STX "05" ESC
// "000250" ESC "0012" ESC "AB" plus 11 blanks, then ETX. The other price records use the same
// fields with parts left out.
std::string ScaleModuleScale::buildUnitPriceTareTextRecord(int price, int tare, const char* text,
                                                           bool* fits)
{
    std::string r = RecordHead("05");
    r += Ascii::ESC;
    r += numberField(price, 6, kPriceDigits, nullptr);
    r += Ascii::ESC;
    r += numberField(tare, 4, kTareDigits, nullptr);
    r += Ascii::ESC;
    r += textField(text);
    r += Ascii::ETX;
    if (fits) *fits = priceFits(price) && tareFits(tare);
    return r;
}

// This command is two bytes with no STX or ETX frame: DC1 for any nonzero show, DC2 for zero.
std::string ScaleModuleScale::buildShowUiCommand(int show)
{
    std::string r;
    r += Ascii::EOT;
    r += show ? Ascii::DC1 : Ascii::DC2;
    return r;
}

namespace {
// A number field as the service sends it: blanks, an optional sign, digits
// (at least one), blanks.
bool IsNumberField(const std::string& r, size_t at, size_t width)
{
    return Dialog06Scale::isWellFormedField(r.substr(at, width), false);
}

// A price field: a number as above, or all blanks where the service sends
// no price.
bool IsPriceField(const std::string& r, size_t at, size_t width)
{
    return Dialog06Scale::isPriceField(r.substr(at, width));
}
}  // namespace

// Weight and tare are always checked; the price fields only where the
// prices are reported, since a price field read short is another price but
// never another weight.
bool ScaleModuleScale::isModuleWeightRecord(const std::string& r, bool pricesReported)
{
    // Positions count from the character after STX, with ETX already removed: weight at 5 to 9,
    // tare at 11 to 15, unit price at 27 to 32 and total price at 34 to 39. The length must match
    // exactly, so a record that lost or gained a character is refused before any field is cut out
    // of it.
    if (r.size() != kModuleWeightRecordLength || r.compare(0, 4, "9999") != 0) return false;
    if (!IsNumberField(r, 5, 5) || !IsNumberField(r, 11, 5)) return false;
    return !pricesReported || (IsPriceField(r, 27, 6) && IsPriceField(r, 34, 6));
}

tagScaleData ScaleModuleScale::parseModuleWeightRecord(const std::string& r)
{
    tagScaleData d = tagScaleData();
    // Guards the fixed positions below. A short record comes back zeroed with no read error set,
    // so it looks like a weight of 0; readScaleData therefore runs isModuleWeightRecord first.
    if (r.size() < kModuleWeightRecordLength) return d;
    const std::vector<char> bytes(r.begin(), r.end());
    d.weight = ToInt(BytesToString(bytes, 5, 5));
    d.tare = ToInt(BytesToString(bytes, 11, 5));
    d.statusB = Flag(r[17]);
    d.statusA = Flag(r[21]);
    d.overflow = Flag(r[23]);
    d.underflow = Flag(r[25]);
    d.unitPrice = ToInt(BytesToString(bytes, 27, 6));
    d.totalPrice = ToInt(BytesToString(bytes, 34, 6));
    d.readError = 0;
    return d;
}

tagScaleData ScaleModuleScale::parseWeightRecord(const std::string& record)
{
    return Dialog06Scale::parseWeightRecord(record);
}

// Turns a status pair into an error code and decides whether the previous reading may be kept. No
// movement keeps it; an unstable scale keeps it for a limited time; any other code does not. The
// pair is remembered on every call, so a different status in between ends an unstable run.
int ScaleModuleScale::applyStatusRecord(char s1, char s2, bool* restore)
{
    int code = ScaleErrorCodeFromStatus(s1, s2);
    bool back = false;
    if (code == SCALE_ERR_NO_MOVEMENT) {
        back = true;
    } else if (code == SCALE_ERR_NOT_STABLE) {
        if (s_iLastStatus1 == '2' && s_iLastStatus2 == '0') {
            // The start tick is not moved while '2' '0' repeats, so the limit covers the whole run
            // and not the gap between two answers. With a start of 0xFFFFFF00 and a current tick
            // of 0x00000100, the difference is 0x200, or 512 ms.
            DWORD elapsed = s_tickSource() - s_dwNotStableSince;   // unsigned: survives the wrap-around
            back = elapsed <= Dialog06Scale::kNotStableLimitMs;
        } else {
            s_dwNotStableSince = s_tickSource();
            back = true;
        }
    }
    s_iLastStatus1 = (unsigned char)s1;
    s_iLastStatus2 = (unsigned char)s2;
    if (restore) *restore = back;
    return code;
}

// ------------------------------------------------------------ slots without a device

int ScaleModuleScale::setTare(int) { return 0; }
// Like setTare above, these calls exchange nothing with the device; they report 0, the success
// value of the real commands, while writeCheckSum reports false.
int ScaleModuleScale::clearTare() { return 0; }
int ScaleModuleScale::zeroResetPowerOn() { return 0; }
int ScaleModuleScale::writeSpec() { return 0; }
int ScaleModuleScale::onSpecReceived(const char*) { return 0; }
bool ScaleModuleScale::writeCheckSum() { return false; }

std::string ScaleModuleScale::getLastErrorMessage()
{
    // The map is filled by open, so before the first open, or for a code without an entry, the
    // text is empty.
    std::map<int, std::string>::const_iterator it = m_errorMap.find(m_lastError);
    return it == m_errorMap.end() ? std::string() : it->second;
}

std::string ScaleModuleScale::loadResString(int entry) { return LoadScaleResString(entry); }

void ScaleModuleScale::buildErrorMap()
{
    // insert leaves existing keys alone, so repeated opens neither duplicate nor replace the
    // texts.
    m_errorMap.insert(std::make_pair(0, std::string()));
    for (int code = SCALE_ERR_FIRST_TEXT; code <= SCALE_ERR_LAST_TEXT; ++code)
        m_errorMap.insert(std::make_pair(code, loadResString(code)));
}

// ------------------------------------------------------------ transport (pipe)

bool ScaleModuleScale::isOpen() { return m_pipe.IsOpen(); }

void ScaleModuleScale::close() { m_pipe.Close(); }

int ScaleModuleScale::connect(std::string name)
{
    DebugTrace("[%s]: portname: %s", "ScaleModuleScale::connect", name.c_str());
    // A serial path COM10 and above opens only through the device namespace.
    return openPipe(SerialDevicePath(name).c_str()) == 0 && m_pipe.IsOpen() ? 0 : -1;
}

int ScaleModuleScale::openPipe(const char* name)
{
    return m_pipe.Open(name ? name : "") == 0 ? 0 : -1;
}

int ScaleModuleScale::closePipe() { return m_pipe.Close(); }

void ScaleModuleScale::interruptReads()
{
    // The flag is set before the cancel so that a thread whose read is cancelled finds its next
    // readData or writeData refused. It stays set until the next open clears it.
    m_interrupted = true;
    HANDLE h = m_pipe.handle;
    // CancelIoEx with a null OVERLAPPED cancels pending requests on the handle from whichever
    // thread issued them, which is what releases a reader blocked elsewhere.
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CancelIoEx(h, nullptr);
}

bool ScaleModuleScale::writeData(const char* data, int count)
{
    if (!m_pipe.IsOpen() || data == nullptr || count < 0 || m_interrupted) return false;
    return m_pipe.Write(data, count) == 1;
}

bool ScaleModuleScale::readData(char* buffer, int count)
{
    if (!m_pipe.IsOpen() || buffer == nullptr || count < 0 || m_interrupted) return false;
    return m_pipe.Read(buffer, count) == 1;
}

int ScaleModuleScale::discardInput()
{
    if (!m_pipe.IsOpen()) return 0;
    size_t dropped = 0;
    char buf[256];
    // The total is capped so that a sender that never pauses cannot hold the caller in this loop;
    // the last read is shortened to end exactly at the cap.
    while (dropped < kMaxDiscardInput) {
        DWORD available = 0;
        // Peeking tells how many bytes are waiting without blocking, so the Read below asks for no
        // more than what has already arrived.
        if (!PeekNamedPipe(m_pipe.handle, nullptr, 0, nullptr, &available, nullptr)) {
            // Not a pipe (a serial device path): the driver's input queue.
            m_pipe.PurgeInput();
            break;
        }
        if (available == 0) break;
        size_t n = available < sizeof buf ? available : sizeof buf;
        if (n > kMaxDiscardInput - dropped) n = kMaxDiscardInput - dropped;
        if (m_pipe.Read(buf, (int)n) != 1) break;
        dropped += n;
    }
    if (dropped) DebugTrace("[%s]: dropped %d late bytes", "ScaleModuleScale::discardInput", (int)dropped);
    return (int)dropped;
}

// ------------------------------------------------------------ readers

int ScaleModuleScale::readByte(char& out, int pauseMs)
{
    // Exceptions become 0 here, so callers have a single failure value to test and choose their
    // own fault code.
    try {
        if (pauseMs > 0) Sleep((DWORD)pauseMs);
        return readData(&out, 1) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

std::string ScaleModuleScale::readRecord()
{
    // Collects characters up to ETX, which is consumed but not returned. Running out of input
    // before ETX throws FAULT_READ, so a partial record never reaches a parser.
    std::string record;
    char b = 0;
    if (readByte(b, 0) != 1) throw (int)FAULT_READ;
    while (b != Ascii::ETX) {
        if (record.size() >= kMaxRecordLength) {
            // An overlong record is read on towards its ETX, within a bound, so its tail is not
            // taken for the next answer. It still ends in a fault.
            for (size_t dropped = 0; b != Ascii::ETX && dropped < kMaxDiscardLength; ++dropped)
                if (readByte(b, 0) != 1) break;
            throw (int)FAULT_READ;
        }
        record += b;
        if (readByte(b, 0) != 1) throw (int)FAULT_READ;
    }
    return record;
}

// ------------------------------------------------------------ open and the Dialog06 exchanges

int ScaleModuleScale::open()
{
    // Has to come before the exchange below, since readData and writeData refuse to work while the
    // flag is set.
    m_interrupted = false;
    try {
        buildErrorMap();
        m_portName = g_strScalePortName;
        if (connect(m_portName) != 0) {
            LogMessage("Open Failed!");
            return -1;
        }
    } catch (...) {
        LogMessage("Open Failed!");
        return -1;
    }
    LogMessage("Open successful!");
    try {
        // From here on the pipe is connected. A fault in this exchange returns -1 without closing
        // it, so isOpen can be true after a failed open.
        if (!writeData(PollRequest, (int)sizeof PollRequest)) throw (int)FAULT_WRITE;
        char b = 0;
        if (readByte(b, 0) != 1) throw (int)FAULT_READ;
        m_lastError = 0;
        if (b == Ascii::STX) {
            handleNormalFlow();
            return 0;
        }
        // HandleNAK always leaves by an exception, so a NAK ends in the catch below with -1. Other
        // bytes that are not STX count as a successful open without a first weight.
        if (b == Ascii::NAK) HandleNAK();
        return 0;
    } catch (...) {
        LogMessage("Open catch Failed!");
        return -1;
    }
}

void ScaleModuleScale::handleNormalFlow()
{
    // open has already taken the STX, so this record begins with its number. Request 2 is tested
    // before request 1 because the record that follows the host answer may itself be a request 1,
    // which then needs one more poll.
    std::string record = readRecord();
    LogMessage("handleNormalFlow Begins!");
    if (IsRequest2(record)) {
        writeData(HostAnswerRecord, (int)sizeof HostAnswerRecord);
        char b = 0;
        if (readByte(b, 0) != 1) throw (int)FAULT_READ;
        if (b == Ascii::ACK) {
            LogMessage("handleNormalFlow ack");
            writeData(PollRequest, (int)sizeof PollRequest);
            record = DropLeadingStx(readRecord());
        } else if (b == Ascii::NAK) {
            // Does not return, so the tests below never see the old request 2 record on this path.
            HandleNAK();
        } else {
            LogMessage("else condition!!!");
            return;
        }
    }
    if (IsRequest1(record)) {
        LogMessage("handleNormalFlow 15");
        writeData(PollRequest, (int)sizeof PollRequest);
        record = DropLeadingStx(readRecord());
    }
    // A record of another kind leaves m_scaleData as it was and does not make the open fail.
    if (Dialog06Scale::isWeightRecord(record, g_bReadPrice)) {
        LogMessage("handleNormalFlow 16");
        m_scaleData = parseWeightRecord(record);
    }
    LogMessage("handleNormalFlow END");
}

// Asks for the reason behind a NAK, records it in m_lastError and then throws in every case, so
// callers can treat the call as the end of the exchange. The error text is available afterwards
// through getLastErrorMessage.
void ScaleModuleScale::HandleNAK()
{
    LogMessage("HandleNAK begins");
    writeData(StatusRequestRecord, (int)sizeof StatusRequestRecord);
    char b = 0;
    if (readByte(b, 0) != 1) throw (int)FAULT_STATUS_READ;
    if (b == Ascii::STX) {
        std::string record = readRecord();
        // A status record is "09" ESC and two status characters, 5 in all; anything else leaves
        // the last reading and error code untouched.
        if (record.size() == 5 && record[0] == '0' && record[1] == '9' && record[2] == Ascii::ESC) {
            tagScaleData saved = m_scaleData;
            // The reading is cleared first and put back only when applyStatusRecord allows it, so
            // an overload, for example, does not leave an older weight in place.
            m_scaleData = tagScaleData();
            bool restore = false;
            int code = applyStatusRecord(record[3], record[4], &restore);
            if (restore) m_scaleData = saved;
            LogMessage(ScaleErrorEnglishText(code));
            m_lastError = code;
        }
    }
    LogMessage("handleNak Ends!");
    throw (int)FAULT_NAK;
}

// ------------------------------------------------------------ the weight request

tagScaleData ScaleModuleScale::getScaleData() { return readScaleData(); }

tagScaleData ScaleModuleScale::readScaleData()
{
    try {
        LogMessage("readScaleData BEGIN");
        discardInput();   // a late answer is never the current weight
        if (!writeData(ModuleWeightRequest, (int)sizeof ModuleWeightRequest)) throw (int)FAULT_WRITE;
        char b = 0;
        if (readByte(b, 0) != 1) throw (int)FAULT_READ;
        LogMessage("read ok");
        // Cleared once any byte has arrived; when the device stays silent, the error code of an
        // earlier exchange remains.
        m_lastError = 0;
        if (b != Ascii::STX) throw (int)FAULT_UNEXPECTED;
        std::string record = readRecord();
        // Only a weight record answers the request: anything else is no
        // reading, and the previous one is not handed out again.
        if (!isModuleWeightRecord(record, g_bReadPrice)) throw (int)FAULT_UNEXPECTED;
        m_scaleData = parseModuleWeightRecord(record);
        LogMessage("readScaleData END");
        return m_scaleData;
    } catch (int fault) {
        DebugTrace("[%s]: code:%d", kReadScaleData, fault);
    } catch (...) {
        DebugTrace("[%s]: error", kReadScaleData);
    }
    // All faults end here: the stored reading is replaced by an empty one marked readError, so a
    // failed request cannot pass on the weight of the previous one.
    m_scaleData = tagScaleData();
    m_scaleData.readError = 1;
    return m_scaleData;
}

// ------------------------------------------------------------ commands

char ScaleModuleScale::exchangeCommand(const std::string& record)
{
    discardInput();   // a late acknowledgement is never this record's
    if (!writeData(record.data(), (int)record.size())) throw (int)FAULT_WRITE;
    char b = 0;
    if (readByte(b, 0) != 1) throw (int)FAULT_READ;
    return b;
}

int ScaleModuleScale::oneTouchTare()
{
    try {
        char b = exchangeCommand(buildTareRecord());
        if (b == Ascii::ACK) return 0;
        DebugTrace("[%s]: NOT SUCCESSFUL! - returned:0x%X", kOneTouchTare, (unsigned)(unsigned char)b);
        return -1;
    } catch (int fault) {
        DebugTrace("[%s]: CP 4", kOneTouchTare);
        LogMessage("SendUP - CATCH ERROR:" + std::to_string(fault));
        return -1;
    } catch (...) {
        DebugTrace("[%s]: CP 5", kOneTouchTare);
        return -1;
    }
}

int ScaleModuleScale::zeroReset()
{
    try {
        char b = exchangeCommand(buildZeroRecord());
        if (b == Ascii::ACK) return 0;
        if (g_bDebugMessage)
            LogInfo(Format("%s - NOT SUCCESSFUL! - returned:0x%X", kZeroReset, (unsigned)(unsigned char)b));
        return -1;
    } catch (int fault) {
        LogMessage("SendUP - CATCH ERROR:" + std::to_string(fault));
        return -1;
    } catch (...) {
        return -1;
    }
}

int ScaleModuleScale::SendUP(int unitPrice)
{
    try {
        bool fits = true;
        std::string record = buildUnitPriceRecord(unitPrice, &fits);
        // Checked before the exchange, so a price that does not fit sends nothing and the device
        // never sees its cut-off digits.
        if (!fits) {
            LogMessage("SendUP - PRICE OUT OF RANGE:" + std::to_string(unitPrice));
            return -1;
        }
        char b = exchangeCommand(record);
        if (b == Ascii::ACK) return 0;
        if (g_bDebugMessage)
            LogInfo(Format("SendUP - NOT SUCCESSFUL! - returned:0x%X", (unsigned)(unsigned char)b));
        return -1;
    } catch (int fault) {
        LogMessage("SendUP - CATCH ERROR:" + std::to_string(fault));
        return -1;
    } catch (...) {
        return -1;
    }
}

int ScaleModuleScale::showUI(int show)
{
    try {
        char b = exchangeCommand(buildShowUiCommand(show));
        if (b == Ascii::ACK) return 0;
        if (g_bDebugMessage)
            LogInfo(Format("showUI - NOT SUCCESSFUL! - returned:0x%X", (unsigned)(unsigned char)b));
        return -1;
    } catch (int fault) {
        LogMessage("showUI - CATCH ERROR:" + std::to_string(fault));
        return -1;
    } catch (...) {
        return -1;
    }
}

int ScaleModuleScale::SendUPAndText(int unitPrice, const char* text)
{
    try {
        bool fits = true;
        std::string record = buildUnitPriceTextRecord(unitPrice, text, &fits);
        // A price outside its range ends here without any traffic. The text cannot cause a
        // refusal, because textField cuts or pads it to 13 characters.
        if (!fits) return -1;
        return exchangeCommand(record) == Ascii::ACK ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int ScaleModuleScale::SendUPAndTareAndText(int unitPrice, int tare, const char* text)
{
    try {
        bool fits = true;
        std::string record = buildUnitPriceTareTextRecord(unitPrice, tare, text, &fits);
        if (!fits) return -1;
        return exchangeCommand(record) == Ascii::ACK ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int ScaleModuleScale::SendUPAndTare(int unitPrice, int tare)
{
    try {
        bool fits = true;
        std::string record = buildUnitPriceTareRecord(unitPrice, tare, &fits);
        // Price and tare must both fit or nothing is sent. A refused value, a transport fault and
        // an answer other than ACK all give the same -1.
        if (!fits) return -1;
        return exchangeCommand(record) == Ascii::ACK ? 0 : -1;
    } catch (...) {
        return -1;
    }
}
