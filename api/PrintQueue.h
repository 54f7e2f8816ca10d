#pragma once
// The blocking job queue of one printer and the printer thread that empties it.

#include <windows.h>
#include <deque>
#include <memory>
#include "printer/BasePrint.h"

// One queued job with the left margin of the printer it was queued for, taken
// when it was queued, so that a later printer selection does not change it.
struct tagQueuedPrint {
    tagPrintEntry entry;
    int leftMargin = 0;
};

class PrintQueue {
public:
    PrintQueue();
    ~PrintQueue();
    PrintQueue(const PrintQueue&) = delete;
    PrintQueue& operator=(const PrintQueue&) = delete;

    // Appends a copy at the back and wakes one waiting taker. Never blocks
    // longer than the short hold of the lock by another caller.
    void push(const tagPrintEntry& entry, int leftMargin);
    // Waits while the queue is empty, then takes the front job. Once the
    // queue winds down it no longer waits: it returns null when the queue is
    // empty or its deadline has passed (the jobs left are not handed out).
    std::shared_ptr<tagQueuedPrint> pop();
    bool empty();
    size_t size();
    // Used when unloading: jobs already queued are still handed out until
    // the tick count reaches deadline; later (or set again) deadlines
    // replace earlier ones.
    void windDown(DWORD deadline);
    bool windingDown();

private:
    CRITICAL_SECTION lock_;
    std::deque<tagQueuedPrint> jobs_;
    CONDITION_VARIABLE ready_;
    bool windingDown_ = false;
    DWORD deadline_ = 0;
};

// What one printer thread serves: its queue, its printer slot and the port
// that it opens that printer on, and the events by which it tells how far it
// is and by which the unload stops it.
struct tagPrinterSlot {
    PrintQueue* queue;
    BasePrint** printer;      // g_pPrinter1 or g_pPrinter2
    const std::string* port;  // g_strParallelPortPrinter or g_strParallelPortPrinter2
    HANDLE thread;            // the thread serving this slot (null when none could be made)
    HANDLE ready;             // set by the thread once it has set itself up and takes jobs
    HANDLE stopped;           // set by the thread once it has stopped for good (unloading)
    HANDLE stopJobs;          // set by the unload: a running job stops at its next band or frame boundary
    HANDLE stopTransfers;     // set by the unload: the thread's port transfers end at once
    volatile LONG began;      // 1 once the thread runs
    volatile LONG started;    // 1 once it has set itself up and takes jobs
    volatile LONG startAwaited;  // 1 once a job's export has waited for the thread's start
};

// Called by a print export after it queued a job for the slot: the first
// time, waits (at most kPrinterThreadStartWaitMs) until the slot's thread
// runs and has set itself up, so that a job queued right before an unload
// finds a thread that takes it. A thread cannot begin while the library is
// being unloaded, nor set itself up then without waiting for the loader.
// Every later call returns at once.
void AwaitPrinterThreadStart(tagPrinterSlot& slot);
const DWORD kPrinterThreadStartWaitMs = 2000;

// Runs one job taken from a queue on its printer: opens the printer on the
// slot's port when it is closed or open on another port, runs the job when
// it is open (else drops it) and closes the printer when the queue has run
// empty. While unloading, a job that would need a new thread of the printer
// (which could not start before the unload is over) is dropped. Returns
// whether the job ran.
bool ServeQueuedPrint(const tagPrinterSlot& slot, const tagQueuedPrint& job, bool unloading = false);

// Sets up, on the calling thread, what rendering a job needs of the window
// system and the C runtime, so that a job never has to wait for the loader
// (which the library's entry point holds while the library is unloaded).
void PrepareThreadForRendering();

// Thread procedure of the printer threads; the parameter is a tagPrinterSlot*.
// Loops until its queue has wound down, then sets the slot's stopped event
// and waits, holding nothing, to be ended.
DWORD WINAPI PrinterThreadProc(LPVOID param);
