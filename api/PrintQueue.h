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
    // Waits while the queue is empty, then takes the front job. Returns null
    // only once stop() has been called (the jobs left are not handed out).
    std::shared_ptr<tagQueuedPrint> pop();
    bool empty();
    size_t size();
    // Makes every waiting and later pop return null; used when unloading.
    void stop();
    bool stopped();

private:
    CRITICAL_SECTION lock_;
    std::deque<tagQueuedPrint> jobs_;
    CONDITION_VARIABLE ready_;
    bool stopping_ = false;
};

// What one printer thread serves: its queue, its printer slot and the port
// that it opens that printer on.
struct tagPrinterSlot {
    PrintQueue* queue;
    BasePrint** printer;      // g_pPrinter1 or g_pPrinter2
    const std::string* port;  // g_strParallelPortPrinter or g_strParallelPortPrinter2
};

// Runs one job taken from a queue on its printer: opens the printer on the
// slot's port when it is closed, runs the job when it is open (else drops it)
// and closes the printer when the queue has run empty. Returns whether the
// job ran.
bool ServeQueuedPrint(const tagPrinterSlot& slot, const tagQueuedPrint& job);

// Thread procedure of the printer threads; the parameter is a tagPrinterSlot*.
// Loops until its queue is stopped, then waits to be ended.
DWORD WINAPI PrinterThreadProc(LPVOID param);
