#pragma once
// The Dialog06 record engine on a serial port: the weight poll, the status
// exchange after a NAK, the scale's request records, unit-price records, and
// the line reader of the streaming scales. Common base of Dialog06ModeScale
// (polling) and StreamModeScale (continuous weight line).

#include <windows.h>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "class/scale/Ascii.h"
#include "class/scale/BaseScale.h"
#include "class/scale/BigDecimal.h"
#include "class/scale/Dialog06/cnComm.h"

// Integer faults raised and caught inside the engine; none leaves the class.
enum ProtocolFault {
    FAULT_WRITE = 0,          // a frame was not written; also a stream line with wrong fixed characters
    FAULT_READ = 1,           // an expected byte did not arrive
    FAULT_STATUS_READ = 2,    // no answer byte to the status request
    FAULT_NAK = 1001,         // a status exchange after NAK has ended
    FAULT_UNEXPECTED = 1002,  // a poll answered by neither STX nor NAK
    FAULT_NO_WEIGHT = 1003    // a poll answered without a valid weight record; a stream line
                              // of the wrong length twice, or with a field that is no number
};

// Last status record decoded by any Dialog06 object, and when the current run
// of not-stable statuses began (tick count, ms).
extern int g_iLastStatus1;
extern int g_iLastStatus2;
extern DWORD g_dwNotStableSince;

// Result of decoding one 20-byte stream weight line.
struct StreamLineDecode {
    bool headOk = false;          // byte 3 is '0' and byte 11 is '4'
    bool fieldsOk = false;        // weight and tare are well-formed numbers (the weight
                                  // need not be while over or under range where that
                                  // range is shown: it reads 0)
    tagScaleData data = {};       // tare, weight and the four flags
    std::string tareText;         // the "%.f" texts the integers came from
    std::string weightText;
    unsigned statusByte = 0;
};

class Dialog06Scale : public cnComm, public BaseScale {
public:
    Dialog06Scale();
    virtual ~Dialog06Scale();

    // BaseScale
    bool isOpen() override;
    void close() override;
    using BaseScale::SendUP;
    int setTare(int tare) override;
    int oneTouchTare() override;
    int clearTare() override;
    int zeroReset() override;
    int zeroResetPowerOn() override;
    std::string getLastErrorMessage() override;
    int writeSpec() override;
    int onSpecReceived(const char* paramBlock) override;
    bool writeCheckSum() override;

    // Port and error texts.
    int openPort();
    void buildErrorMap();
    std::string loadResString(int entry);

    // Readers. readByte sleeps pauseMs (when positive), then waits for one
    // byte; returns the count read (0 or 1).
    int readByte(char& out, int pauseMs);
    std::string readRecord();     // up to ETX (not included); FAULT_READ when cut or too long
    std::string readLine();       // up to and including LF

    // The poll and its exchanges. handleNormalFlow is true when a weight
    // record replaced the reading.
    tagScaleData readScaleData();
    bool handleNormalFlow();
    [[noreturn]] void HandleNAK();
    // Record 02: exactly 24 characters, "02" and ESC first, and a weight
    // field that is a number. The unit and total price fields count only
    // where the prices are reported (pricesReported, READ_PRICE): each is
    // then a number or all blanks (a scale that sends no price; it reads 0).
    static bool isWeightRecord(const std::string& record, bool pricesReported);
    static tagScaleData parseWeightRecord(const std::string& record);
    static std::string extractField(const std::string& record, int pos, int count);
    // A number field as a scale sends it: blanks, an optional sign, at least
    // one digit with at most one decimal point (when allowed), blanks. Any
    // other byte (a NUL, a flipped bit) makes the field unreadable.
    static bool isWellFormedField(const std::string& field, bool decimalPointAllowed);
    // A price field: a number as above (no decimal point: the smallest
    // currency unit), or nothing but blanks.
    static bool isPriceField(const std::string& field);

    // Record 01 with the unit price; 0 when the scale acknowledged it.
    int SendUP(BigDecimal price);

    // The stream weight line and the weight monitor thread.
    bool startMonitor();
    static DWORD WINAPI monitorThread(LPVOID object);
    tagScaleData readStreamData();
    tagScaleData getCachedData();
    bool setCachedData(tagScaleData data);
    // Fetch mode: the monitor's reading of the current open. Before the
    // monitor has taken one it waits up to firstReadingWaitMs (as long as
    // the age bound below) for it, and gives a failed reading when none came.
    // A stored reading is handed out only while it is younger than
    // fetchedReadingMaxAgeMs: a scale that has gone silent, or sends only
    // lines that cannot be read, gives a failed reading once its last good
    // line is that old, not the last weight for as long as the monitor's
    // failure rule takes.
    tagScaleData getFetchedData();
    DWORD firstReadingWaitMs() const;
    DWORD fetchedReadingMaxAgeMs() const;

    // Ends every wait of a reader at once (a line or record read, a pause, a
    // retry under READUNTILSTABLE, the wait for the first fetched reading):
    // the scale is being closed under a reader on another thread. Lasts until
    // the next open. It waits for no lock, so a wake-up can come just before
    // a reader blocks: callers repeat it while they wait for the reader.
    void interruptReads();
    bool readsInterrupted() const { return m_closing; }

    // Pure codecs, driven by bytes in tests. rangeShown: the caller's record
    // shows over and under range (RecordShowsRange); only then may a line
    // over or under range have a weight field that is no number.
    static StreamLineDecode decodeStreamLine(const std::string& line20, bool rangeShown);
    static int streamFieldToInt(const std::string& field6, std::string* formatted);
    static std::string buildUnitPriceRecord(int price, bool* fits);
    // What a status record leaves in the reading: the code, and whether the
    // saved reading goes back (the not-stable rule uses and updates the
    // process-wide memory and the tick source).
    static int applyStatusRecord(char status1, char status2, bool* restore);

    // Frames the host sends (built once, constant).
    // The fixed 8-character answer in every record 10 the host sends, agreed
    // with the scale.
    static constexpr char kHostAnswerText[9] = "00000000";
    static constexpr char PollRequest[2] = {Ascii::EOT, Ascii::ENQ};
    static constexpr char StatusRequestRecord[5] = {Ascii::EOT, Ascii::STX, '0', '8', Ascii::ETX};
    static constexpr char HostAnswerRecord[14] = {
        Ascii::EOT, Ascii::STX, '1', '0', Ascii::ESC,
        kHostAnswerText[0], kHostAnswerText[1], kHostAnswerText[2], kHostAnswerText[3],
        kHostAnswerText[4], kHostAnswerText[5], kHostAnswerText[6], kHostAnswerText[7],
        Ascii::ETX};

    // Bounds of the readers and of stopping the monitor thread.
    static constexpr size_t kMaxRecordLength = 64;     // longest record expected: 24
    static constexpr size_t kMaxLineLength = 64;       // stream line: 20
    static constexpr DWORD kLineReadLimitMs = 2000;    // whole line read, when a missing byte does not end it
    static constexpr DWORD kMonitorStopWaitMs = 1000;  // close waits this long for the monitor thread
    static constexpr DWORD kMonitorLeaveWaitMs = 50;   // then, once it is done, for it to end
    static constexpr DWORD kNotStableLimitMs = 800;
    // One healthy monitor cycle is taken as a line period (10 lines a
    // second), the reader's pause, the wire time of one line and the
    // monitor's pause.
    static constexpr DWORD kStreamLinePeriodMs = 100;
    static constexpr DWORD kReadPauseMs = 10;
    // The monitor's pause between two line reads.
    static constexpr DWORD kMonitorPauseMs = 25;
    // A reading may be this many monitor cycles old before it is no longer
    // handed out (room for slower scales, a line that could not be read and
    // a loaded machine).
    static constexpr DWORD kFetchedReadingMaxAgeCycles = 4;
    // Wire time of a 20-byte line for the line settings (ms, rounded up).
    static DWORD lineWireTimeMs(const DCB& dcb);

    // Tick source of the not-stable rule and of the age of the monitor's
    // reading (GetTickCount; replaceable in tests).
    typedef DWORD (WINAPI *TickSource)();
    static void setTickSource(TickSource source);

    tagScaleData m_scaleData;
    tagScaleData m_cachedData;
    int m_lastError;
    std::atomic<bool> m_monitorRunning;
    HANDLE m_hMonitorThread;
    std::map<int, std::string> m_errorMap;

protected:
    void stopMonitorThread();
    static DWORD now();

    // Pause of a reader that ends at once when reads are interrupted.
    void pause(DWORD ms);

    std::mutex m_cacheLock;          // guards m_cachedData and the two generations
    std::condition_variable m_cacheStored;
    unsigned m_openGeneration;       // counts the opens
    unsigned m_cachedGeneration;     // the open whose monitor took m_cachedData
    DWORD m_cachedTick;              // when m_cachedData was stored (tick source)
    std::atomic<bool> m_closing;     // reads interrupted until the next open
    HANDLE m_hClosing;               // set while m_closing is
    std::atomic<bool> m_stopReads;   // set while close stops the monitor thread
    HANDLE m_hMonitorDone;           // set by the monitor thread when it no longer touches the object

private:
    static TickSource s_tickSource;
};
