// Loading and unloading of the library: settings, selection of the devices,
// the printer threads, and the orderly close of every open device.
#include <windows.h>
#include "api/Globals.h"
#include "api/Winsock.h"
#include "class/scale/Dialog06/Dialog06Scale.h"
#include "class/scale/MX7KScale.h"
#include "class/scale/QT310ModeScale.h"
#include "class/scale/ScaleModuleScale.h"
#include "config/Config.h"
#include "config/Log.h"
#include "config/Settings.h"
#include "display/LineDisplay.h"

void LoadSettings()
{
    g_bDebugMessage = GetDebugMessage();
    g_bDebugWeightMsg = GetDebugWeightMsg();
    g_iCommPortScale = GetCommPortScale();
    g_strScalePortName = GetScalePortName();
    g_iCommPortLineDisplay = GetCommPortLineDisplay();
    g_strCommParamScale = GetCommParamScale();
    g_strComm310ParamScale = GetComm310ParamScale();
    g_strCommParamLineDisplay = GetCommParamLineDisplay();
    g_strParallelPortPrinter = GetParallelPortPrinter();
    g_strParallelPortPrinter2 = GetParallelPortPrinter2();
    g_bUfIsUnstableZero = GetUfIsUnstableZero();
    g_iCommMode = GetCommMode();
    g_iPrinterType = GetPrinterType();
    g_iPrinter2Type = GetPrinter2Type();
    g_bLinelessPrinterSensor = GetLinelessPrinterSensor();
    g_bLabelPrinterSensor = GetLabelPrinterSensor();
    g_bReadUntilStable = GetReadUntilStable();
    g_iUnstableTryAgainTime = GetUnstableTryAgainTime();
    g_iPaperLeftMargin = GetPaperLeftMargin();
    g_iPaperLeftMargin2 = GetPaperLeftMargin2();
    g_iPaperRightMargin = GetPaperRightMargin();
    g_iPrinterWidth = GetPrinterWidth();
    g_iTextExtraHeight = GetTextExtraHeight();
    g_bSplitPrint = GetSplitPrint();
    g_bSplitTooLong = GetSplitTooLong();
    g_iPaperLeftMarginDot = GetPaperLeftMarginDot();
    g_bHV735ScaleFetchMode = GetHV735ScaleFetchMode();
    g_strQT310SpecList = GetQT310SpecList();
    g_bAutoWriteQT310Spec = GetAutoWriteQT310Spec();
    g_strQT5200SpecList = GetQT5200SpecList();
    g_wMaxSearchForBlackLabel = GetMaxSearchForBlackLabel();
    g_bQT310ZeroResetOnStart = GetQT310ZeroResetOnStart();
    g_bSIIWriteMSB = GetSIIWriteMSB();
    g_bPrintQueue = GetPrintQueue();
    g_strMX7000CheckSumString = GetMX7000CheckSumString();
    g_bMX7000WriteCheckSum = GetMX7000WriteCheckSum();
    g_strDefaultFontFace = GetDefaultFontFace();
    g_bDefaultFontBold = GetDefaultFontBold();
    g_iDefaultSmallestFontSize = GetDefaultSmallestFontSize();
    g_iDefaultBiggestFontSize = GetDefaultBiggestFontSize();
    g_iPrintDensity = GetPrintDensity();
    g_iSplitBitmapSizeMM = GetSplitBitmapSizeMM();
    g_iSplitBitmapDelay = GetSplitBitmapDelay();
    g_iLYN4100TareMode = GetLYN4100TareMode();
    g_bReadPrice = GetReadPrice();
    g_bIsWeightG = GetIsWeightG();
    g_strScaleModuleIp = GetScaleModuleIp();
    g_iScaleModulePort = GetScaleModulePort();
    g_bFeedOnlyNoCut = GetFeedOnlyNoCut();
    g_iFeedBeforeCut = GetFeedBeforeCut();
}

void ProcessAttach(HINSTANCE module)
{
    g_hInstance = module;
    std::string iniPath = GetIniFilePath();
    DebugTrace("INI File Path: %s", iniPath.c_str());
    InitWinsock(2, 2);
    LoadSettings();
    DebugTrace("Scale Port: %s", g_strScalePortName.c_str());
    DebugTrace("Scale Type: %d", g_iCommMode);
    DebugTrace("Printer1 Port: %s", g_strParallelPortPrinter.c_str());
    DebugTrace("Printer2 Port: %s", g_strParallelPortPrinter2.c_str());
    DebugTrace("Printer1 Type: %d", g_iPrinterType);
    DebugTrace("Printer2 Type: %d", g_iPrinter2Type);
    DebugTrace("g_bFeedOnlyNoCut: %d", g_bFeedOnlyNoCut ? 1 : 0);
    DebugTrace("g_iFeedBeforeCut: %d", g_iFeedBeforeCut);
    g_pPrinter1 = PrinterForType(g_iPrinterType, PRINTER_SLOT_1);
    g_pPrinter2 = PrinterForType(g_iPrinter2Type, PRINTER_SLOT_2);
    SelectPrinter1();
    if (g_bPrintQueue) {
        // Nothing of the window system is called here: each printer thread
        // sets itself up for rendering when it begins, and the first job of
        // a queue waits for that (AwaitPrinterThreadStart).
        for (tagPrinterSlot* slot : {&g_printerSlot1, &g_printerSlot2}) {
            for (HANDLE* ev : {&slot->ready, &slot->stopped, &slot->stopJobs, &slot->stopTransfers})
                if (!*ev) *ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        }
        g_hPrinterThread1 = CreateThread(nullptr, 0, PrinterThreadProc, &g_printerSlot1, 0, nullptr);
        g_printerSlot1.thread = g_hPrinterThread1;
        g_hPrinterThread2 = CreateThread(nullptr, 0, PrinterThreadProc, &g_printerSlot2, 0, nullptr);
        g_printerSlot2.thread = g_hPrinterThread2;
    }
    g_pScale = ScaleForType(g_iCommMode);
    if (g_bDebugMessage) InitLog("nuvex_io");
}

// While detach waits for a printer thread (1000 ms), the thread goes on with
// the jobs queued before the unload, in three steps before the wait ends:
// - 500 ms before, it takes its last job. A short job taken then (a few
//   lines of text, a cut) has ended before the next step.
// - 400 ms before, the job it runs is asked to stop at its next band or frame
//   boundary; a job that has sent nothing by then sends nothing at all. Up to
//   the next step, a band on its way has the time it takes on a serial line
//   (8 rows of 72 bytes: 300 ms at 19200 baud).
// - 100 ms before, a job that has not got to a boundary (a write that the
//   printer does not take) has its port transfers ended, so that it stops at
//   its next one.
static const DWORD kThreadWaitMs = 1000;
static const DWORD kLastTakeMs = 500;
static const DWORD kStopJobsMs = 400;
static const DWORD kTransferCutMs = 100;

static bool ThreadHasEnded(HANDLE thread)
{
    return thread && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
}

static bool IsSet(HANDLE event)
{
    return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Waits for any of the handles until the tick count reaches end; the index
// of the one that was set, or -1.
static int WaitUntil(DWORD end, HANDLE a, HANDLE b = nullptr)
{
    const DWORD now = GetTickCount();
    const DWORD left = (LONG)(end - now) > 0 ? end - now : 0;
    HANDLE handles[2] = {a, b};
    const DWORD r = WaitForMultipleObjects(b ? 2 : 1, handles, FALSE, left);
    return r < WAIT_OBJECT_0 + (b ? 2 : 1) ? (int)(r - WAIT_OBJECT_0) : -1;
}

// Ends one printer thread: it is given 1000 ms, then ended by force when it
// has not finished. While the library's entry point runs, a thread cannot
// finish its exit, so that is the normal case on unload; the thread is then
// ended only once it has stopped where it holds nothing (or never began,
// since no thread begins during the unload). At process exit the thread is
// already gone and nothing waits.
static void EndPrinterThread(HANDLE thread, tagPrinterSlot& slot, int number)
{
    if (ThreadHasEnded(thread)) return;
    bool ended = false;
    if (thread) {
        const DWORD end = GetTickCount() + kThreadWaitMs;
        slot.queue->windDown(end - kLastTakeMs);
        ended = WaitUntil(end - kStopJobsMs, thread) == 0;
        if (!ended && slot.began) {
            if (slot.stopJobs) SetEvent(slot.stopJobs);
            ended = WaitUntil(end - kTransferCutMs, thread, slot.stopped) == 0;
            if (!ended && !IsSet(slot.stopped) && slot.stopTransfers) SetEvent(slot.stopTransfers);
        }
        if (!ended) ended = WaitUntil(end, thread) == 0;
    }
    if (!ended) {
        if (thread) TerminateThread(thread, 0);
        DebugTrace("Force Terminating printer %d Thread", number);
    }
}

// How long detach waits for a device that another thread still uses (a
// printer thread ended by force leaves its printer's lock abandoned, which
// frees it at once; the scales' and the display's holders are host threads
// inside an export). A holder that has ended without giving a lock back (at
// process exit every other thread has) is not waited for at all.
static const DWORD kDetachLockWaitMs = 500;

// A host thread may still be inside a scale export (a line read of a silent
// scale lasts up to seconds, a scale-module service's answer byte up to 6 s
// on the pipe and 20 s on TCP, its connect the system's time-out; a driver
// scale's command waits 1 s for its acknowledgement, a zero two of them, a
// weighing module's command up to 16 s for its thread). Its waits are ended
// at once, and the scale is closed only once every such call has left the
// export, and so the library's code, before the library goes; the wake-up is
// repeated while waiting, for a wait that had not begun when it was first
// sent (or that an open under way set up anew), and for each caller that was
// queued for the scale before detach (it leaves at once, refused).
static const DWORD kDetachWakeRepeatMs = 20;
static const DWORD kReaderLeaveCodeMs = 50;   // after the reader gave the scale back

static void InterruptScaleReads(void* object)
{
    BaseScale* scale = static_cast<BaseScale*>(object);
    if (Dialog06Scale* dialog = dynamic_cast<Dialog06Scale*>(scale)) dialog->interruptReads();
    if (ScaleModuleScale* module = dynamic_cast<ScaleModuleScale*>(scale)) module->interruptReads();
    if (QT310ModeScale* driver = dynamic_cast<QT310ModeScale*>(scale)) driver->interruptWaits();
    if (MX7KScale* weighing = dynamic_cast<MX7KScale*>(scale)) weighing->interruptWaits();
}

static DWORD LeftOf(DWORD start, DWORD totalMs)
{
    const DWORD spent = GetTickCount() - start;
    return spent < totalMs ? totalMs - spent : 0;
}

// Takes the scale or the display at detach: waits (bounded, with the
// wake-up repeated) until the calls inside have left and its lock can be
// had; true when the lock is held. A host thread that was inside is given a
// moment more to leave the library's code. At process exit every other
// thread has ended already: a call counted inside is one that was ended
// there, and is not waited for.
static bool TakeDeviceAtDetach(DeviceCallKind kind, DeviceLock& lock, DeviceLock::WaitHook wake, void* context)
{
    const DWORD start = GetTickCount();
    bool hadCalls = false;
    if (!g_bProcessExiting)
        WaitForDeviceCalls(kind, kDetachLockWaitMs, kDetachWakeRepeatMs, wake, context, &hadCalls);
    bool held = lock.lock(0);
    if (!held) {
        held = lock.lock(LeftOf(start, kDetachLockWaitMs), kDetachWakeRepeatMs, wake, context);
        hadCalls = hadCalls || held;
    }
    if (hadCalls) Sleep(kReaderLeaveCodeMs);
    return held;
}

static void CloseScaleAtDetach(BaseScale* scale)
{
    DeviceLock& lock = DeviceLockFor(scale);
    const bool held = TakeDeviceAtDetach(SCALE_CALLS, lock, &InterruptScaleReads, scale);
    try {
        if (scale->isOpen()) scale->close();
    } catch (...) {
    }
    if (held) lock.unlock();
}

// With the display's device lock held no display operation runs: its own
// lock can then only be owned by a thread that was ended inside one, and is
// not waited for. A host thread that was inside a display export is given
// the same moment as a scale reader to leave the library's code.
static void CloseDisplayAtDetach()
{
    DeviceLock& lock = DeviceLockFor(&g_LineDisplay);
    const bool held = TakeDeviceAtDetach(DISPLAY_CALLS, lock, nullptr, nullptr);
    try {
        if (g_LineDisplay.handle != INVALID_HANDLE_VALUE) {
            if (held) g_LineDisplay.CloseIdle();
            else g_LineDisplay.Close();
        }
    } catch (...) {
    }
    if (held) lock.unlock();
}

static void ClosePrinterAtDetach(BasePrint* printer)
{
    if (!printer) return;
    DeviceLockGuard guard(DeviceLockFor(printer), kDetachLockWaitMs);
    try {
        if (printer->IsOpen()) printer->Close();
    } catch (...) {
    }
}

void ProcessDetach()
{
    // From here on the scale and display exports refuse at once; a call
    // already inside the scale is woken now, and again when detach waits
    // for it below.
    BeginUnload();
    if (g_pScale && !g_bProcessExiting) InterruptScaleReads(g_pScale);
    if (g_bPrintQueue) {
        // Printer thread 2 goes on printing while detach waits for thread 1;
        // its own wait, and its deadline, begin after that.
        const bool ended2 = ThreadHasEnded(g_hPrinterThread2);
        if (!ended2) g_printQueue2.windDown(GetTickCount() + 2 * kThreadWaitMs - kLastTakeMs);
        EndPrinterThread(g_hPrinterThread1, g_printerSlot1, 1);
        EndPrinterThread(g_hPrinterThread2, g_printerSlot2, 2);
    }
    if (g_pScale) CloseScaleAtDetach(g_pScale);
    CloseDisplayAtDetach();
    ClosePrinterAtDetach(g_pPrinter1);
    if (g_pPrinter2 != g_pPrinter1) ClosePrinterAtDetach(g_pPrinter2);
    // The host's threads live on after an unload: the handles that the
    // device locks keep of them go now. At process exit all goes at once.
    if (!g_bProcessExiting) DeviceLock::ReleaseThreadTags();
}
