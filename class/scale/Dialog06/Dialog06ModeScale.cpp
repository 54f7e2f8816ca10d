/*
 * Takes each reading by a fresh poll: open sends a first poll to see that a scale answers, and
 * getScaleData repeats the base class's poll while m_lastError holds a not-stable or unknown
 * status.
 */
#include "class/scale/Dialog06/Dialog06ModeScale.h"

#include "class/scale/Ascii.h"
#include "class/scale/ScaleErrorCode.h"
#include "config/Log.h"
#include "config/Settings.h"

Dialog06ModeScale::Dialog06ModeScale() {}
Dialog06ModeScale::~Dialog06ModeScale() {}

int Dialog06ModeScale::open()
{
    buildErrorMap();
    if (openPort() != 0) {
        LogMessage("Open Failed!");
        return -1;
    }
    LogMessage("Open successful!");
    try {
        if (Write(PollRequest, sizeof PollRequest) == 0) throw (int)FAULT_WRITE;
        char b = 0;
        if (readByte(b, 10) != 1) throw (int)FAULT_READ;
        m_lastError = 0;
        if (b == Ascii::STX) {
            handleNormalFlow();
            return 0;
        }
        // HandleNAK ends by throwing, so a NAK makes open return -1 through the catch; other bytes
        // reach the return 0.
        if (b == Ascii::NAK) HandleNAK();
        return 0;
    } catch (...) {
        LogMessage("Open catch Failed!");
        return -1;
    }
}

tagScaleData Dialog06ModeScale::getScaleData()
{
    DWORD start = GetTickCount();
    for (;;) {
        tagScaleData d = readScaleData();
        if (!g_bReadUntilStable) return d;
        if (m_lastError != SCALE_ERR_NOT_STABLE && m_lastError != SCALE_ERR_UNKNOWN) return d;
        // Tested only between polls: one begun at 4990 ms still runs to its end.
        if (GetTickCount() - start >= kReadUntilStableLimitMs || readsInterrupted()) return d;
        pause(g_iUnstableTryAgainTime > 0 ? (DWORD)g_iUnstableTryAgainTime : 0);
    }
}

// The base refuses a price outside 0 to 999999 with -1, writing nothing.
int Dialog06ModeScale::SendUP(int unitPrice) { return Dialog06Scale::SendUP(BigDecimal(unitPrice)); }
int Dialog06ModeScale::SendUPAndText(int, const char*) { return 0; }
int Dialog06ModeScale::SendUPAndTareAndText(int, int, const char*) { return 0; }
