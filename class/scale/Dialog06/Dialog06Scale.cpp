#include "class/scale/Dialog06/Dialog06Scale.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <limits.h>

#include "class/scale/Ascii.h"
#include "class/scale/ScaleErrorCode.h"
#include "class/scale/Dialog06/StreamModeScale.h"
#include "config/DecimalText.h"
#include "config/Log.h"
#include "config/Settings.h"

int g_iLastStatus1 = 0;
int g_iLastStatus2 = 0;
DWORD g_dwNotStableSince = 0;

Dialog06Scale::TickSource Dialog06Scale::s_tickSource = &GetTickCount;

namespace {

// atoi-like: leading white space, one sign, digits; stops at anything else.
// Saturates instead of overflowing.
int ToInt(const std::string& text)
{
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return (int)v;
}

}  // namespace

Dialog06Scale::Dialog06Scale()
    : cnComm(true, FILE_FLAG_OVERLAPPED),
      m_scaleData(),
      m_cachedData(),
      m_lastError(0),
      m_monitorRunning(false),
      m_hMonitorThread(nullptr),
      m_openGeneration(0),
      m_cachedGeneration(0),
      m_cachedTick(0),
      m_closing(false),
      m_hClosing(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_stopReads(false),
      m_hMonitorDone(nullptr)
{
}

Dialog06Scale::~Dialog06Scale()
{
    // The library closes the scale before its objects go; a monitor thread
    // still running here is stopped all the same rather than left on a dead object.
    m_monitorRunning = false;
    stopMonitorThread();
    if (m_hClosing) CloseHandle(m_hClosing);
}

void Dialog06Scale::setTickSource(TickSource source) { s_tickSource = source ? source : &GetTickCount; }

DWORD Dialog06Scale::now() { return s_tickSource(); }

// ------------------------------------------------------------ BaseScale slots

bool Dialog06Scale::isOpen() { return handle != INVALID_HANDLE_VALUE; }

int Dialog06Scale::setTare(int) { return 0; }
int Dialog06Scale::oneTouchTare() { return 0; }
int Dialog06Scale::clearTare() { return 0; }
int Dialog06Scale::zeroReset() { return 0; }
int Dialog06Scale::zeroResetPowerOn() { return 0; }
int Dialog06Scale::writeSpec() { return 0; }
int Dialog06Scale::onSpecReceived(const char*) { return 0; }
bool Dialog06Scale::writeCheckSum() { return false; }

std::string Dialog06Scale::getLastErrorMessage()
{
    std::map<int, std::string>::iterator it = m_errorMap.find(m_lastError);
    if (it == m_errorMap.end()) {
        m_errorMap[m_lastError] = std::string();
        return std::string();
    }
    return it->second;
}

void Dialog06Scale::stopMonitorThread()
{
    if (m_hMonitorThread == nullptr || m_hMonitorThread == INVALID_HANDLE_VALUE) {
        m_hMonitorThread = nullptr;
        return;
    }
    // The thread ends after its cycle; the readers give up at once while
    // m_stopReads is set. Wait for the thread's end or for its done event: at
    // unload the thread cannot finish exiting while the loader runs this, but
    // it sets the event once it no longer touches the object.
    m_stopReads = true;
    HANDLE waits[2] = {m_hMonitorThread, m_hMonitorDone};
    DWORD count = m_hMonitorDone ? 2 : 1;
    DWORD r = WaitForMultipleObjects(count, waits, FALSE, kMonitorStopWaitMs);
    if (r == WAIT_TIMEOUT || r == WAIT_FAILED) {
        LogMessage("Force Terminating Monitor Thread for Fetching Weight values");
        TerminateThread(m_hMonitorThread, 1);
        WaitForSingleObject(m_hMonitorThread, 100);
    } else if (r == WAIT_OBJECT_0 + 1) {
        // Done, but not yet ended: give it a moment to leave this module's
        // code (at unload the module may be unmapped right after this).
        WaitForSingleObject(m_hMonitorThread, kMonitorLeaveWaitMs);
    }
    CloseHandle(m_hMonitorThread);
    m_hMonitorThread = nullptr;
    if (m_hMonitorDone) {
        CloseHandle(m_hMonitorDone);
        m_hMonitorDone = nullptr;
    }
    m_stopReads = false;
}

void Dialog06Scale::close()
{
    m_monitorRunning = false;
    stopMonitorThread();
    if (handle != INVALID_HANDLE_VALUE) {
        PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
        StopMonitor(100);
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

// ------------------------------------------------------------ port and texts

int Dialog06Scale::openPort()
{
    m_closing = false;
    if (m_hClosing) ResetEvent(m_hClosing);
    int port = g_iCommPortScale;
    if (port < 1 || port > 1024) return -1;
    SetPort(port);
    if (!Open()) return -1;
    if (!Setup()) return -1;
    if (!SetState(g_strCommParamScale.c_str())) return -1;
    return 0;
}

std::string Dialog06Scale::loadResString(int entry) { return LoadScaleResString(entry); }

void Dialog06Scale::buildErrorMap()
{
    m_errorMap.insert(std::make_pair(0, std::string()));
    for (int code = SCALE_ERR_FIRST_TEXT; code <= SCALE_ERR_LAST_TEXT; ++code)
        m_errorMap.insert(std::make_pair(code, loadResString(code)));
}

// ------------------------------------------------------------ readers

void Dialog06Scale::interruptReads()
{
    m_closing = true;
    if (m_hClosing) SetEvent(m_hClosing);
    // A read already waiting on the port ends now rather than after its wait.
    HANDLE h = handle;
    if (h != INVALID_HANDLE_VALUE) CancelIoEx(h, nullptr);
    // The wait for the first fetched reading looks at m_closing under the
    // cache lock: passing through the lock before the notification makes
    // sure that a waiter is either woken or sees the flag. The lock is only
    // tried, never waited for: a thread ended while it held it (the monitor
    // at process exit) would keep it for ever. When it is busy the
    // notification may come too early for a waiter about to block; the
    // caller repeats the wake-up while it waits.
    if (m_cacheLock.try_lock()) m_cacheLock.unlock();
    m_cacheStored.notify_all();
}

void Dialog06Scale::pause(DWORD ms)
{
    if (ms == 0 || m_closing) return;
    if (m_hClosing) WaitForSingleObject(m_hClosing, ms);
    else Sleep(ms);
}

int Dialog06Scale::readByte(char& out, int pauseMs)
{
    if (pauseMs > 0) pause((DWORD)pauseMs);
    if (m_closing) return 0;
    return (int)Read(&out, 1, 110);
}

std::string Dialog06Scale::readRecord()
{
    std::string record;
    char b = 0;
    if (readByte(b, 10) != 1) throw (int)FAULT_READ;
    while (b != Ascii::ETX) {
        if (record.size() >= kMaxRecordLength) throw (int)FAULT_READ;
        record += b;
        if (readByte(b, 0) != 1) throw (int)FAULT_READ;
    }
    return record;
}

// With UFISUNSTABLEZERO set a missing byte ends the read at once. With it
// clear the read waits on over missing bytes (adding nothing for them), for
// at most kLineReadLimitMs in all.
std::string Dialog06Scale::readLine()
{
    std::string line;
    DWORD start = GetTickCount();
    char b = 0;
    int got = readByte(b, 10);
    for (;;) {
        if (m_stopReads || m_closing) throw (int)FAULT_READ;
        if (got == 1) {
            if (b == Ascii::LF) break;
            if (line.size() >= kMaxLineLength) throw (int)FAULT_READ;
            line += b;
        } else {
            if (g_bUfIsUnstableZero || !isOpen()) throw (int)FAULT_READ;
            if (GetTickCount() - start >= kLineReadLimitMs) throw (int)FAULT_READ;
        }
        DWORD before = GetTickCount();
        got = readByte(b, 0);
        // A read that gives up at once (line errors) must not make this a busy loop.
        if (got != 1 && GetTickCount() - before < 20) pause(10);
    }
    line += Ascii::LF;
    return line;
}

// ------------------------------------------------------------ the poll

tagScaleData Dialog06Scale::readScaleData()
{
    LogMessage("readScaleData BEGIN");
    try {
        if (isOpen()) {
            PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR);
            PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
        }
        if (Write(PollRequest, sizeof PollRequest) == 0) throw (int)FAULT_WRITE;
        LogMessage("Write ok");
        char b = 0;
        if (readByte(b, 10) != 1) throw (int)FAULT_READ;
        LogMessage("read ok");
        m_lastError = 0;
        if (b == Ascii::STX) {
            // An answer without a valid weight record is no reading: the
            // reading left from an earlier poll is never handed out again.
            if (!handleNormalFlow()) throw (int)FAULT_NO_WEIGHT;
            LogMessage("readScaleData END");
            return m_scaleData;
        }
        if (b == Ascii::NAK) HandleNAK();
        throw (int)FAULT_UNEXPECTED;
    } catch (...) {
        m_scaleData = tagScaleData();
        m_scaleData.readError = 1;
        return m_scaleData;
    }
}

static bool IsRequest2(const std::string& r)
{
    return r.size() == 6 && r[0] == '1' && r[1] == '1' && r[2] == Ascii::ESC && r[3] == '2';
}

static bool IsRequest1(const std::string& r)
{
    return r.size() == 4 && r[0] == '1' && r[1] == '1' && r[2] == Ascii::ESC && r[3] == '1';
}

static std::string DropLeadingStx(std::string r)
{
    if (!r.empty() && r[0] == Ascii::STX) r.erase(0, 1);
    return r;
}

bool Dialog06Scale::handleNormalFlow()
{
    std::string record = readRecord();
    LogMessage("handleNormalFlow Begins!");
    if (IsRequest2(record)) {
        Write(HostAnswerRecord, sizeof HostAnswerRecord);
        char b = 0;
        if (readByte(b, 10) != 1) throw (int)FAULT_READ;
        if (b == Ascii::ACK) {
            LogMessage("handleNormalFlow ack");
            Write(PollRequest, sizeof PollRequest);
            record = DropLeadingStx(readRecord());
        } else if (b == Ascii::NAK) {
            HandleNAK();
        } else {
            LogMessage("else condition!!!");
            return false;
        }
    }
    if (IsRequest1(record)) {
        LogMessage("handleNormalFlow 15");
        Write(PollRequest, sizeof PollRequest);
        record = DropLeadingStx(readRecord());
    }
    bool weight = isWeightRecord(record, g_bReadPrice);
    if (weight) {
        LogMessage("handleNormalFlow 16");
        m_scaleData = parseWeightRecord(record);
    }
    LogMessage("handleNormalFlow END");
    return weight;
}

// The weight field is always checked: a field read short would be another
// weight than the scale shows. A price field read short would be another
// price than the scale computed, but only where the prices are reported; a
// scale that computes no price sends blanks there.
bool Dialog06Scale::isWeightRecord(const std::string& r, bool pricesReported)
{
    if (r.size() != 24 || r[0] != '0' || r[1] != '2' || r[2] != Ascii::ESC) return false;
    if (!isWellFormedField(r.substr(5, 5), false)) return false;
    return !pricesReported || (isPriceField(r.substr(11, 6)) && isPriceField(r.substr(18, 6)));
}

bool Dialog06Scale::isPriceField(const std::string& f)
{
    return f.find_first_not_of(' ') == std::string::npos || isWellFormedField(f, false);
}

bool Dialog06Scale::isWellFormedField(const std::string& f, bool decimalPointAllowed)
{
    size_t i = 0, n = f.size();
    while (i < n && f[i] == ' ') ++i;
    if (i < n && (f[i] == '+' || f[i] == '-')) ++i;
    int digits = 0, points = 0;
    for (; i < n && f[i] != ' '; ++i) {
        if (f[i] >= '0' && f[i] <= '9') ++digits;
        else if (f[i] == '.' && decimalPointAllowed && points == 0) ++points;
        else return false;
    }
    while (i < n && f[i] == ' ') ++i;
    return i == n && digits > 0;
}

std::string Dialog06Scale::extractField(const std::string& r, int pos, int count)
{
    if (pos < 0 || count < 0 || (size_t)pos + (size_t)count > r.size()) return std::string();
    return r.substr((size_t)pos, (size_t)count);
}

tagScaleData Dialog06Scale::parseWeightRecord(const std::string& r)
{
    tagScaleData d = tagScaleData();
    std::string weight = extractField(r, 5, 5);
    LogMessage(weight);
    d.weight = ToInt(weight);
    d.unitPrice = ToInt(extractField(r, 11, 6));
    d.totalPrice = ToInt(extractField(r, 18, 6));
    d.statusA = 1;
    return d;
}

int Dialog06Scale::applyStatusRecord(char s1, char s2, bool* restore)
{
    int code = ScaleErrorCodeFromStatus(s1, s2);
    bool back = false;
    if (code == SCALE_ERR_NO_MOVEMENT) {
        back = true;
    } else if (code == SCALE_ERR_NOT_STABLE) {
        if (g_iLastStatus1 == '2' && g_iLastStatus2 == '0') {
            DWORD elapsed = now() - g_dwNotStableSince;   // unsigned: survives the wrap-around
            back = elapsed <= kNotStableLimitMs;
        } else {
            g_dwNotStableSince = now();
            back = true;
        }
    }
    g_iLastStatus1 = (unsigned char)s1;
    g_iLastStatus2 = (unsigned char)s2;
    if (restore) *restore = back;
    return code;
}

void Dialog06Scale::HandleNAK()
{
    LogMessage("HandleNAK begins");
    Write(StatusRequestRecord, sizeof StatusRequestRecord);
    char b = 0;
    if (readByte(b, 10) != 1) throw (int)FAULT_STATUS_READ;
    if (b == Ascii::STX) {
        std::string record = readRecord();
        if (record.size() == 5 && record[0] == '0' && record[1] == '9' && record[2] == Ascii::ESC) {
            tagScaleData saved = m_scaleData;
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

// ------------------------------------------------------------ record 01

// The price goes out digit by digit from the right into its six-character
// field, leading positions '0'. A negative price, or one of more than six
// digits, cannot be sent as it is and is refused (*fits false).
std::string Dialog06Scale::buildUnitPriceRecord(int price, bool* fits)
{
    std::string rec;
    rec += Ascii::EOT;
    rec += Ascii::STX;
    rec += "01";
    rec += Ascii::ESC;
    rec += "000000";
    rec += Ascii::ESC;
    rec += Ascii::ETX;
    char text[16];
    snprintf(text, sizeof text, "%ld", (long)price);
    bool ok = price >= 0 && price <= 999999;
    int pos = 10;
    for (int i = (int)strlen(text) - 1; ok && i >= 0; --i) rec[pos--] = text[i];
    if (fits) *fits = ok;
    return rec;
}

int Dialog06Scale::SendUP(BigDecimal price)
{
    try {
        if (isOpen()) PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR);
        bool fits = true;
        std::string rec = buildUnitPriceRecord(price.value(), &fits);
        if (!fits) {
            LogMessage("SendUP - PRICE OUT OF RANGE:" + std::to_string(price.value()));
            return -1;
        }
        if (Write(rec.data(), (DWORD)rec.size()) == 0) throw (int)FAULT_WRITE;
        char b = 0;
        if (readByte(b, 10) != 1) throw (int)FAULT_READ;
        if (b == Ascii::ACK) return 0;
        char msg[64];
        snprintf(msg, sizeof msg, "SendUP - NOT SUCCESSFUL! - returned:0x%X", (unsigned)(unsigned char)b);
        LogMessage(msg);
        return -1;
    } catch (int fault) {
        LogMessage("SendUP - CATCH ERROR:" + std::to_string(fault));
        return -1;
    } catch (...) {
        return -1;
    }
}

// ------------------------------------------------------------ stream line

int Dialog06Scale::streamFieldToInt(const std::string& field, std::string* formatted)
{
    float v = (float)(atof(field.c_str()) * 1000);
    // Rounded to a whole number as "%.f" does, but an exact half (1234.5 from
    // a field of 1.2345) always away from zero, whatever the C runtime does.
    std::string text = decimaltext::FormatDouble((double)v, 0);
    if (formatted) *formatted = text;
    return ToInt(text);
}

StreamLineDecode Dialog06Scale::decodeStreamLine(const std::string& line, bool rangeShown)
{
    StreamLineDecode r;
    if (line.size() != 20 || line[3] != '0' || line[11] != '4') return r;
    r.headOk = true;
    unsigned char s = (unsigned char)line[1];
    r.statusByte = s;
    r.data.statusB = (s & 0x01) ? 1 : 0;
    r.data.statusA = (s & 0x02) ? 1 : 0;
    r.data.overflow = (s & 0x08) ? 1 : 0;
    r.data.underflow = (s & 0x10) ? 1 : 0;
    const std::string weight = line.substr(4, 6), tare = line.substr(12, 6);
    // Over or under range the scale shows no weight and may fill the field
    // with dashes or letters: it is not checked then, and such a field
    // reads 0, but only where the caller's record shows the range; elsewhere
    // that 0 would be taken for a weight.
    const bool outOfRange = rangeShown && (r.data.overflow || r.data.underflow);
    const bool weightOk = isWellFormedField(weight, true);
    r.fieldsOk = isWellFormedField(tare, true) && (weightOk || outOfRange);
    r.data.tare = streamFieldToInt(tare, &r.tareText);
    r.data.weight = streamFieldToInt(weightOk || !outOfRange ? weight : std::string("0"), &r.weightText);
    return r;
}

tagScaleData Dialog06Scale::readStreamData()
{
    const bool logWeight = g_bDebugMessage && g_bDebugWeightMsg;
    try {
        if (isOpen()) PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR);
        std::string line = readLine();
        if (line.size() != 20) line = readLine();
        m_scaleData = tagScaleData();
        // Two lines of the wrong length in a row: no reading.
        if (line.size() != 20) throw (int)FAULT_NO_WEIGHT;
        StreamLineDecode d = decodeStreamLine(line, RecordShowsRange(g_iCommMode, g_bReadPrice));
        if (!d.headOk) throw (int)FAULT_WRITE;
        if (logWeight) LogInfo("head check ok");
        // A field that is not a whole number (a NUL or any other byte in it)
        // would be read short, as another weight than the scale shows.
        if (!d.fieldsOk) throw (int)FAULT_NO_WEIGHT;
        if (logWeight) {
            LogInfo(d.tareText);
            LogInfo(d.weightText);
            char msg[40];
            snprintf(msg, sizeof msg, "WeightConditionFlag:%x", d.statusByte);
            LogInfo(msg);
        }
        m_scaleData = d.data;
        return m_scaleData;
    } catch (int) {
        m_scaleData = tagScaleData();
        m_scaleData.overflow = 1;
        m_scaleData.underflow = 1;
        m_scaleData.readError = 1;
        return m_scaleData;
    } catch (...) {
        m_scaleData = tagScaleData();
        m_scaleData.readError = 1;
        return m_scaleData;
    }
}

tagScaleData Dialog06Scale::getCachedData()
{
    std::lock_guard<std::mutex> lock(m_cacheLock);
    return m_cachedData;
}

bool Dialog06Scale::setCachedData(tagScaleData data)
{
    {
        std::lock_guard<std::mutex> lock(m_cacheLock);
        m_cachedData = data;
        m_cachedGeneration = m_openGeneration;
        m_cachedTick = now();
    }
    m_cacheStored.notify_all();
    return true;
}

DWORD Dialog06Scale::lineWireTimeMs(const DCB& dcb)
{
    // start bit, data bits, parity bit, stop bits (ONE5STOPBITS counted as 2)
    unsigned bits = 1 + (dcb.ByteSize ? dcb.ByteSize : 8) + (dcb.Parity != NOPARITY ? 1 : 0) +
                    (dcb.StopBits == ONESTOPBIT ? 1 : 2);
    unsigned baud = dcb.BaudRate ? dcb.BaudRate : 9600;
    return (DWORD)((20ull * bits * 1000 + baud - 1) / baud);
}

DWORD Dialog06Scale::firstReadingWaitMs() const
{
    // As long as a reading may be old when it is handed out: 624 ms at 9600
    // baud 8N1, 1208 ms at 1200 baud. The monitor's first line after an open
    // takes up to a line period (200 ms at 5 lines a second) or, with lines
    // back to back, the rest of a line cut by the purge and one whole line
    // (334 ms at 1200 baud), after its pause and the start of its thread.
    return fetchedReadingMaxAgeMs();
}

DWORD Dialog06Scale::fetchedReadingMaxAgeMs() const
{
    // 4 x (100 + 10 + 21 + 25) = 624 ms at 9600 baud, 8 data bits, 1 stop bit.
    return kFetchedReadingMaxAgeCycles *
           (kStreamLinePeriodMs + kReadPauseMs + lineWireTimeMs(m_dcb) + kMonitorPauseMs);
}

tagScaleData Dialog06Scale::getFetchedData()
{
    std::unique_lock<std::mutex> lock(m_cacheLock);
    const unsigned generation = m_openGeneration;
    if (m_cachedGeneration != generation) {
        m_cacheStored.wait_for(lock, std::chrono::milliseconds(firstReadingWaitMs()), [&] {
            return m_cachedGeneration == generation || m_openGeneration != generation || m_closing;
        });
    }
    if (m_cachedGeneration != generation || m_openGeneration != generation) {
        // Nothing taken from the scale since this open: a reading from an
        // earlier open is never handed out.
        tagScaleData failed = tagScaleData();
        failed.readError = 1;
        return failed;
    }
    if (now() - m_cachedTick >= fetchedReadingMaxAgeMs()) {
        // The scale has given no readable line for too long: its last
        // weight may no longer be on the platter.
        tagScaleData failed = tagScaleData();
        failed.readError = 1;
        return failed;
    }
    return m_cachedData;
}

bool Dialog06Scale::startMonitor()
{
    {
        // A new open: what the cache holds is from before it.
        std::lock_guard<std::mutex> lock(m_cacheLock);
        ++m_openGeneration;
    }
    m_monitorRunning = true;
    if (g_bHV735ScaleFetchMode && m_hMonitorThread == nullptr) {
        m_stopReads = false;
        m_hMonitorDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_hMonitorThread = CreateThread(nullptr, 0, &Dialog06Scale::monitorThread, this, 0, nullptr);
        if (m_hMonitorThread == nullptr && m_hMonitorDone) {
            CloseHandle(m_hMonitorDone);
            m_hMonitorDone = nullptr;
        }
    }
    return true;
}

DWORD WINAPI Dialog06Scale::monitorThread(LPVOID object)
{
    Dialog06Scale* self = static_cast<Dialog06Scale*>(object);
    if (dynamic_cast<StreamModeScale*>(self) == nullptr) return 0;
    HANDLE done = self->m_hMonitorDone;
    LogMessage("Start Monitor Thread for Fetching Weight values");
    int failures = 0;
    while (self->m_monitorRunning && !self->m_closing) {
        tagScaleData d = self->readStreamData();
        if (d.readError == 0) {
            self->setCachedData(d);
            failures = 0;
        } else if (++failures > 3) {
            tagScaleData failed = tagScaleData();
            failed.readError = 1;
            self->setCachedData(failed);
            failures = 0;
        }
        if (!self->m_monitorRunning) break;
        self->pause(kMonitorPauseMs);
    }
    LogMessage("End Monitor Thread for Fetching Weight values");
    if (done) SetEvent(done);
    return 0;
}
