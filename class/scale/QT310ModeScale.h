// The QT310 scale over the built-in serial driver (board type 1). The driver
// reports to a hidden window that runs on a thread of its own: its window
// procedure writes the configured parameter list into the block the scale
// sends, and turns command results into an acknowledgement.
#pragma once
#include <windows.h>
#include <atomic>
#include <string>

#include "class/scale/BaseScale.h"

class QT310ModeScale : public BaseScale {
public:
    QT310ModeScale();
    ~QT310ModeScale() override;

    tagScaleData getScaleData() override;
    bool isOpen() override;
    int open() override;
    void close() override;
    int SendUP(int unitPrice) override;
    int SendUPAndText(int unitPrice, const char* text) override;
    int SendUPAndTareAndText(int unitPrice, int tare, const char* text) override;
    int setTare(int tare) override;
    int oneTouchTare() override;
    int clearTare() override;
    int zeroReset() override;
    int zeroResetPowerOn() override;
    std::string getLastErrorMessage() override;
    int writeSpec() override;
    int onSpecReceived(const char* paramBlock) override;
    bool writeCheckSum() override;

    // Thread procedure of the hidden window; returns 0 when its loop ends.
    static DWORD WINAPI windowThread(LPVOID scale);
    // Registers the window class and makes the hidden window (window thread).
    bool createMsgWindow();
    // Has the window destroyed on its own thread; true when there was one.
    bool destroyMsgWindow();

    // The library's unload, under a host thread that may be inside a
    // command or an open: the driver's waits and this scale's own end at
    // once, and nothing is sent or started from then on (for good).
    void interruptWaits();

    HWND windowHandle() const { return m_hWnd; }
    HANDLE ackEvent() const { return m_hAckEvent; }

    // Writes a parameter list (JSON object: position -> bit string) into a
    // 40-byte block: 8-bit values as two hexadecimal characters at 2 x
    // position (positions 0..19), or 4-bit values as one character at the
    // position (0..39). Members with another position or a value that is no
    // string, null or bool are skipped. False, block unchanged, when the list
    // does not parse or is no object.
    static bool mergeSpecList(const std::string& list, char* block40, bool fourBit);
    // The text of a weight or tare field in thousandths, rounded.
    static int32_t textToThousandths(const char* text);

protected:
    int openWithBoardType(int adType);
    int receiveSpec(const char* paramBlock, const std::string& list, bool fourBit);
    // Waits (bounded) until the window thread of the last open has left its
    // loop, then forgets it.
    void waitWindowThread();
    // A window thread made while the library is being unloaded cannot begin
    // before the unload has ended, and would then begin in code that is
    // gone: when it has not begun it is ended, and true is returned.
    bool dropUnbegunWindowThread();

    bool m_bOpened;
    char m_paramBlock[41];
    std::atomic<HWND> m_hWnd;
    HANDLE m_hReadyEvent;
    HANDLE m_hAckEvent;
    HANDLE m_hWindowThread;      // the window thread of the latest open
    HANDLE m_hLoopEnded;         // set by the window thread when it leaves its loop
    std::atomic<bool> m_readyOk; // the window thread's report to open
    // The window thread of the latest open: not begun, begun, or dropped
    // before it began (it then ends at once should it begin after all).
    enum { kWindowNotBegun, kWindowBegan, kWindowDropped };
    volatile LONG m_windowState;
};

LRESULT CALLBACK ScaleWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
