#include "api/PrintQueue.h"
#include "api/Globals.h"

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
    while (jobs_.empty() && !stopping_)
        SleepConditionVariableCS(&ready_, &lock_, INFINITE);
    if (!stopping_) {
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

void PrintQueue::stop()
{
    EnterCriticalSection(&lock_);
    stopping_ = true;
    LeaveCriticalSection(&lock_);
    WakeAllConditionVariable(&ready_);
}

bool PrintQueue::stopped()
{
    EnterCriticalSection(&lock_);
    bool s = stopping_;
    LeaveCriticalSection(&lock_);
    return s;
}

bool ServeQueuedPrint(const tagPrinterSlot& slot, const tagQueuedPrint& job)
{
    BasePrint* printer = *slot.printer;
    if (!printer) return false;
    // The whole open-run-close step holds the printer's lock, so that a
    // printer object serving both printer slots runs one job at a time and
    // is never closed under the other thread's job.
    DeviceLockGuard guard(DeviceLockFor(printer));
    bool ran = false;
    try {
        if (!printer->IsOpen()) printer->Open(slot.port->c_str());
        if (printer->IsOpen()) {
            RunPrintEntryWithMargin(printer, job.entry, job.leftMargin);
            ran = true;
        }
        if (slot.queue->empty() && printer->IsOpen()) printer->Close();
    } catch (...) {
        // A printer operation outside the job runner threw: the job is lost,
        // the thread goes on.
    }
    return ran;
}

DWORD WINAPI PrinterThreadProc(LPVOID param)
{
    const tagPrinterSlot* slot = static_cast<const tagPrinterSlot*>(param);
    for (;;) {
        std::shared_ptr<tagQueuedPrint> job = slot->queue->pop();
        if (!job) {
            if (slot->queue->stopped()) break;
            continue;
        }
        ServeQueuedPrint(*slot, *job);
    }
    // Unloading: the thread cannot finish its exit while the library's entry
    // point runs, so it waits here, holding no lock, until it is ended.
    for (;;) Sleep(INFINITE);
    return 0;
}
