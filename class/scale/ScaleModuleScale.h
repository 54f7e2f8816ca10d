#pragma once
// The scale behind a scale-module service reached by a path (a named pipe or
// any device path): Dialog06 framing plus the service's own records (weight
// request "8888" answered by a 40-character "9999" record, tare, zero,
// unit price with text, show/hide of the service's window).
//
// Every byte goes through writeData and readData; ScaleModuleSocketScale
// replaces only those and the connection operations to speak TCP.

#include <windows.h>
#include <atomic>
#include <map>
#include <string>

#include "class/scale/BaseScale.h"
#include "ports/CNamedPipe.h"

class ScaleModuleScale : public BaseScale {
public:
    ScaleModuleScale();
    virtual ~ScaleModuleScale();                                         // slot 0

    // BaseScale
    tagScaleData getScaleData() override;                                // slot 1
    bool isOpen() override;                                              // slot 2
    int open() override;                                                 // slot 3
    void close() override;                                               // slot 4
    int SendUP(int unitPrice) override;                                  // slot 5
    int SendUPAndText(int unitPrice, const char* text) override;         // slot 6
    int SendUPAndTareAndText(int unitPrice, int tare, const char* text) override;  // slot 7
    int setTare(int tare) override;                                      // slot 8
    int oneTouchTare() override;                                         // slot 9
    int clearTare() override;                                            // slot 10
    int zeroReset() override;                                            // slot 11
    int zeroResetPowerOn() override;                                     // slot 12
    std::string getLastErrorMessage() override;                          // slot 13
    int writeSpec() override;                                            // slot 14
    int onSpecReceived(const char* paramBlock) override;                 // slot 15
    bool writeCheckSum() override;                                       // slot 16
    int showUI(int show) override;                                       // slot 17

    // Transport (replaced by the TCP subclass).
    virtual int connect(std::string name);                               // slot 18: 0 or -1
    virtual int openPipe(const char* name);                              // slot 19: 0 or -1
    virtual int closePipe();                                             // slot 20
    virtual bool writeData(const char* data, int count);                 // slot 21
    virtual bool readData(char* buffer, int count);                      // slot 22
    // Reads and drops what has already arrived and nobody asked for (an
    // answer that came after its exchange had given up), without waiting
    // for more and at most kMaxDiscardInput bytes; run before every request
    // so that no late answer passes for the answer to it. The bytes dropped.
    virtual int discardInput();                                          // slot 23

    // Ends the transfer that a caller on another thread is waiting in (the
    // pipe's is cancelled, the socket's loop looks at the flag on its next
    // pass) and makes every later one fail at once, until the next open: the
    // library is being unloaded under that caller. Waits for no lock, so a
    // transfer that starts right after it still waits: callers repeat it
    // while they wait for the reader.
    void interruptReads();
    bool readsInterrupted() const { return m_interrupted; }

    // Record 03 (unit price and tare); nothing in the library sends it.
    // 0 on ACK, -1 otherwise; logs nothing.
    int SendUPAndTare(int unitPrice, int tare);

    // Readers. readByte pauses pauseMs first when positive, then reads one
    // byte; the number of bytes read (0 or 1), 0 on any failure.
    int readByte(char& out, int pauseMs);
    // Bytes up to ETX (not kept). FAULT_READ when a byte does not come or the
    // record outgrows kMaxRecordLength (the rest of it, up to ETX, is read
    // and dropped first so the next exchange starts on a fresh answer).
    std::string readRecord();

    // The weight request, and the Dialog06 exchanges after the first poll.
    tagScaleData readScaleData();
    void handleNormalFlow();
    [[noreturn]] void HandleNAK();
    static tagScaleData parseWeightRecord(const std::string& record);   // Dialog06 record 02

    void buildErrorMap();
    std::string loadResString(int entry);

    // Pure codecs, driven by bytes in tests.
    //
    // A number field of `width` characters: all '0', then the digits of the
    // value ("%ld") from the right; a minus sign is skipped. *fits is false
    // when the value has more than maxDigits digits (the field is then built
    // from the lowest maxDigits digits).
    static std::string numberField(long value, int width, int maxDigits, bool* fits);
    // 13 bytes: the first min(length, 13) bytes of text, then spaces; a null
    // text counts as empty.
    static std::string textField(const char* text);
    static std::string buildTareRecord();                                  // EOT STX "07" ETX
    static std::string buildZeroRecord();                                  // EOT STX "06" ETX
    static std::string buildUnitPriceRecord(int price, bool* fits);        // record 01, 13 bytes
    // Whether a price or tare can go into its field: 0 up to the field's digits.
    static bool priceFits(long price);
    static bool tareFits(long tare);
    static std::string buildUnitPriceTareRecord(int price, int tare, bool* fits);    // record 03, 17 bytes
    static std::string buildUnitPriceTextRecord(int price, const char* text, bool* fits);  // record 04, 26 bytes
    static std::string buildUnitPriceTareTextRecord(int price, int tare, const char* text,
                                                    bool* fits);           // record 05, 31 bytes
    static std::string buildShowUiCommand(int show);                       // EOT DC1 / EOT DC2
    // 40 characters, "9999" first, and its weight and tare fields numbers
    // (blanks, an optional sign, digits, blanks). Where the prices are
    // reported (pricesReported, READ_PRICE) each price field is a number or
    // all blanks (no price; it reads 0); otherwise the price fields are not
    // checked.
    static bool isModuleWeightRecord(const std::string& record, bool pricesReported);
    static tagScaleData parseModuleWeightRecord(const std::string& record);
    // What a status record leaves in the reading (this class's own
    // previous-status memory and tick source; see Dialog06Scale).
    static int applyStatusRecord(char status1, char status2, bool* restore);

    // Frames sent by this class (built once, constant).
    static const char PollRequest[2];
    static const char StatusRequestRecord[5];
    static const char HostAnswerRecord[14];
    static const char ModuleWeightRequest[7];

    // Price fields take six digits (0 to 999999), tare fields four. Longer
    // values, and negative ones (which have no sign position), are refused
    // rather than cut or sent as their magnitude.
    static constexpr int kPriceDigits = 6;
    static constexpr int kTareDigits = 4;
    static constexpr size_t kMaxDiscardInput = 4096;   // late bytes dropped before one request
    static constexpr size_t kModuleWeightRecordLength = 40;
    static constexpr size_t kMaxRecordLength = 64;      // longest record expected: 40
    static constexpr size_t kMaxDiscardLength = 1024;   // bytes of an overlong record read and dropped

    // Previous-status memory of the not-stable rule, shared by this class
    // and its subclass, separate from the Dialog06 scales' own.
    static int s_iLastStatus1;
    static int s_iLastStatus2;
    static DWORD s_dwNotStableSince;
    typedef DWORD (WINAPI *TickSource)();
    static void setTickSource(TickSource source);   // null: GetTickCount

    std::string m_portName;
    tagScaleData m_scaleData;
    int m_lastError;
    std::map<int, std::string> m_errorMap;
    CNamedPipe m_pipe;

protected:
    std::atomic<bool> m_interrupted;   // set by interruptReads until the next open

    // Writes a built record, reads the one-byte answer. Returns the answer
    // byte; raises FAULT_WRITE or FAULT_READ.
    char exchangeCommand(const std::string& record);

private:
    static TickSource s_tickSource;
    ScaleModuleScale(const ScaleModuleScale&) = delete;
    ScaleModuleScale& operator=(const ScaleModuleScale&) = delete;
};
