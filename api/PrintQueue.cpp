#include "api/PrintQueue.h"
#include "api/Globals.h"
#include "config/Settings.h"
#include "ports/PortTransfer.h"
#include "printer/KQ40Printer.h"
#include "printer/KQ40UsbComPrinter.h"
#include "printer/render/CMemBmp.h"

PrintQueue::PrintQueue()
{
    InitializeCriticalSection(&lock_);
    InitializeConditionVariable(&ready_);
}

PrintQueue::~PrintQueue()
{
    // A printer thread that was ended while it waited does not hold the lock
    // (a condition-variable wait releases it), so this never blocks.
    DeleteCriticalSection(&lock_);
}

void PrintQueue::push(const tagPrintEntry& entry, int leftMargin)
{
    tagQueuedPrint job;
    job.entry = entry;
    job.leftMargin = leftMargin;
    EnterCriticalSection(&lock_);
    try {
        jobs_.push_back(std::move(job));
    } catch (...) {
        // No memory for one more job: it is dropped, as a failed job would be.
    }
    LeaveCriticalSection(&lock_);
    WakeConditionVariable(&ready_);
}

std::shared_ptr<tagQueuedPrint> PrintQueue::pop()
{
    std::shared_ptr<tagQueuedPrint> job;
    EnterCriticalSection(&lock_);
    while (jobs_.empty() && !windingDown_)
        SleepConditionVariableCS(&ready_, &lock_, INFINITE);
    const bool late = windingDown_ && (LONG)(GetTickCount() - deadline_) >= 0;
    if (!jobs_.empty() && !late) {
        try {
            job = std::make_shared<tagQueuedPrint>(std::move(jobs_.front()));
        } catch (...) {
        }
        jobs_.pop_front();
    }
    LeaveCriticalSection(&lock_);
    return job;
}

bool PrintQueue::empty()
{
    EnterCriticalSection(&lock_);
    bool e = jobs_.empty();
    LeaveCriticalSection(&lock_);
    return e;
}

size_t PrintQueue::size()
{
    EnterCriticalSection(&lock_);
    size_t n = jobs_.size();
    LeaveCriticalSection(&lock_);
    return n;
}

void PrintQueue::windDown(DWORD deadline)
{
    EnterCriticalSection(&lock_);
    windingDown_ = true;
    deadline_ = deadline;
    LeaveCriticalSection(&lock_);
    WakeAllConditionVariable(&ready_);
}

bool PrintQueue::windingDown()
{
    EnterCriticalSection(&lock_);
    bool w = windingDown_;
    LeaveCriticalSection(&lock_);
    return w;
}

// While the library is unloaded, no new thread of the library can start
// (it would wait for the loader until the unload is over, when the library
// is gone). The USB label printer moves every transfer on a thread of its
// own; its serial variant starts its port's monitor thread when it opens.
// Every other printer opens and prints on the calling thread alone (the
// Topway printers' serial port has no monitor thread).
static bool RunsWithoutNewThread(BasePrint* printer, const std::string& port)
{
    if (dynamic_cast<KQ40UsbComPrinter*>(printer)) return printer->IsOpen() && printer->portName == port;
    return dynamic_cast<KQ40Printer*>(printer) == nullptr;
}

bool ServeQueuedPrint(const tagPrinterSlot& slot, const tagQueuedPrint& job, bool unloading)
{
    BasePrint* printer = *slot.printer;
    if (!printer) return false;
    // The whole open-run-close step holds the printer's lock, so that a
    // printer object serving both printer slots runs one job at a time, on
    // the port of the slot the job was queued for, and is never closed or
    // moved to the other port under the other thread's job.
    DeviceLockGuard guard(DeviceLockFor(printer));
    bool ran = false;
    try {
        if (unloading && !RunsWithoutNewThread(printer, *slot.port)) return false;
        if (OpenPrinterOnPort(printer, *slot.port)) {
            // From here until the job has sent a byte, a request to stop
            // (unloading) holds the whole job back.
            ports_detail::BeginThreadJob();
            RunPrintEntryWithMargin(printer, job.entry, job.leftMargin);
            ports_detail::EndThreadJob();
            ran = true;
        }
        if (slot.queue->empty() && printer->IsOpen()) printer->Close();
    } catch (...) {
        // A printer operation outside the job runner threw: the job is lost,
        // the thread goes on.
        ports_detail::EndThreadJob();
    }
    return ran;
}

void PrepareThreadForRendering()
{
    try {
        // The window system's state of this thread, and the fonts, the
        // memory surfaces and the text drawing of both surface kinds.
        HDC screen = GetDC(nullptr);
        if (screen) ReleaseDC(nullptr, screen);
        for (int colour = 0; colour <= 1; ++colour) {
            CMemBmp bmp(colour);
            bmp.dpi = 203;
            bmp.CreateMM(80, 40);
            bmp.SetFontSize(0, 12);
            SIZE extent = {0, 0};
            bmp.GetTextFit("0", &extent);
            bmp.DrawTextMM(0, 0, "0", 1, 0, 0, 0, 0);
            bmp.GetBits();
            int length = 0;
            bmp.GetMonoBits(&length);
        }
        // This thread's copy of the margin, and the C runtime's data of the thread.
        iPaperLeftMargin = g_iPaperLeftMargin;
        char buf[16];
        snprintf(buf, sizeof buf, "%d", iPaperLeftMargin);
    } catch (...) {
    }
}

void AwaitPrinterThreadStart(tagPrinterSlot& slot)
{
    if (slot.started || slot.startAwaited) return;
    if (slot.thread && slot.ready) {
        // The thread's end (process exit) ends the wait as well.
        HANDLE either[2] = {slot.ready, slot.thread};
        WaitForMultipleObjects(2, either, FALSE, kPrinterThreadStartWaitMs);
    }
    InterlockedExchange(&slot.startAwaited, 1);
}

DWORD WINAPI PrinterThreadProc(LPVOID param)
{
    tagPrinterSlot* slot = static_cast<tagPrinterSlot*>(param);
    InterlockedExchange(&slot->began, 1);
    ports_detail::SetThreadStopEvent(slot->stopTransfers);
    SetThreadJobStopEvent(slot->stopJobs);
    ports_detail::SetThreadJobHoldEvent(slot->stopJobs);
    PrepareThreadForRendering();
    InterlockedExchange(&slot->started, 1);
    if (slot->ready) SetEvent(slot->ready);
    for (;;) {
        std::shared_ptr<tagQueuedPrint> job = slot->queue->pop();
        if (!job) {
            if (slot->queue->windingDown()) break;   // nothing more may be taken
            continue;
        }
        ServeQueuedPrint(*slot, *job, slot->queue->windingDown());
    }
    // Unloading: the thread cannot finish its exit while the library's entry
    // point runs, so it waits here, holding no lock and no transfer, until it
    // is ended.
    if (slot->stopped) SetEvent(slot->stopped);
    for (;;) Sleep(INFINITE);
    return 0;
}
