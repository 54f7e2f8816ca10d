#include "api/DeviceLock.h"

// A thread waiting for a light lock. The block lives on the process heap:
// a thread that hands the lock on may still reach the block of a waiter
// that was ended while it waited (its stack may be gone by then).
struct DeviceLock::Waiter {
    DWORD thread;
    HANDLE wake;            // set once the lock is handed to it (null: it polls)
    Waiter* next;
    volatile bool granted;  // the lock is its own now (written under the guard)
};

namespace {

// Spins of a thread that finds the guard taken before it yields, and tries
// before it sleeps between tries and looks whether the guard's holder still
// runs.
const unsigned kGuardSpins = 64;
const unsigned kGuardYields = 1024;
// How long a caller that finds the lock taken looks for it to be given back
// before it queues (a few microseconds).
const unsigned kFreeSpins = 256;

DWORD Elapsed(DWORD since) { return GetTickCount() - since; }

}  // namespace

DeviceLock::DeviceLock(Kind kind)
    : kind_(kind), h_(kind == ABANDON_SAFE ? CreateMutexA(nullptr, FALSE, nullptr) : nullptr)
{
}

DeviceLock::~DeviceLock()
{
    if (h_) CloseHandle(h_);
}

bool DeviceLock::lock(DWORD timeoutMs, DWORD everyMs, WaitHook whileWaiting, void* context)
{
    if (!whileWaiting) everyMs = 0;
    else if (everyMs == 0) everyMs = 1;
    if (kind_ == LIGHT) return lockLight(timeoutMs, everyMs, whileWaiting, context);
    return lockMutex(timeoutMs, everyMs, whileWaiting, context);
}

void DeviceLock::unlock()
{
    if (kind_ == LIGHT) {
        unlockLight();
    } else if (h_) {
        ReleaseMutex(h_);
    }
}

bool DeviceLock::lockMutex(DWORD timeoutMs, DWORD everyMs, WaitHook whileWaiting, void* context)
{
    if (!h_) return true;   // no mutex could be made: run unguarded
    DWORD r = WaitForSingleObject(h_, 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return true;
    const DWORD start = GetTickCount();
    for (;;) {
        if (whileWaiting) whileWaiting(context);
        DWORD wait = timeoutMs;
        if (timeoutMs != INFINITE) {
            DWORD spent = Elapsed(start);
            wait = spent < timeoutMs ? timeoutMs - spent : 0;
        }
        const bool last = !whileWaiting || wait <= everyMs;
        r = WaitForSingleObject(h_, last ? wait : everyMs);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return true;
        if (r != WAIT_TIMEOUT || last) return false;
    }
}

// ------------------------------------------------------------ the light kind

void DeviceLock::enterGuard()
{
    const LONG self = (LONG)GetCurrentThreadId();
    for (unsigned tries = 0;; ++tries) {
        LONG seen = InterlockedCompareExchange(&guard_, self, 0);
        if (seen == 0) return;
        if (tries < kGuardSpins) {
            YieldProcessor();
        } else if (tries < kGuardYields) {
            SwitchToThread();
        } else {
            // Still taken after this long: its holder may have been ended
            // inside it (at process exit), and then it is left behind.
            if (threadHasEnded((DWORD)seen) && InterlockedCompareExchange(&guard_, self, seen) == seen) return;
            Sleep(1);
        }
    }
}

void DeviceLock::leaveGuard()
{
    InterlockedExchange(&guard_, 0);
}

bool DeviceLock::threadHasEnded(DWORD threadId)
{
    HANDLE t = OpenThread(SYNCHRONIZE, FALSE, threadId);
    if (!t) return GetLastError() == ERROR_INVALID_PARAMETER;   // no such thread any more
    const bool ended = WaitForSingleObject(t, 0) == WAIT_OBJECT_0;
    CloseHandle(t);
    return ended;
}

void DeviceLock::handOn()
{
    Waiter* w = first_;
    if (!w) return;
    first_ = w->next;
    if (!first_) last_ = nullptr;
    w->next = nullptr;
    owner_ = w->thread;
    depth_ = 1;
    w->granted = true;
    // Set under the guard: the waiter closes its event only after it has
    // seen the grant under the guard.
    if (w->wake) SetEvent(w->wake);
}

void DeviceLock::passOnFromEndedHolder()
{
    // A waiter that was ended while it waited may be handed the lock in
    // turn; it passes it on as well. Its block is left behind.
    const DWORD self = GetCurrentThreadId();
    while (owner_ != 0 && owner_ != self && threadHasEnded(owner_)) {
        owner_ = 0;
        depth_ = 0;
        handOn();
    }
}

bool DeviceLock::lockLight(DWORD timeoutMs, DWORD everyMs, WaitHook whileWaiting, void* context)
{
    const DWORD self = GetCurrentThreadId();
    if (owner_ == self) {   // only the holder itself, or a thread that found it ended, changes it from self
        ++depth_;
        return true;
    }
    enterGuard();
    if (owner_ == 0 && !first_) {
        owner_ = self;
        depth_ = 1;
        leaveGuard();
        return true;
    }
    if (timeoutMs == 0) {
        // Only a holder that has ended (and no waiter before this thread)
        // lets a try succeed.
        passOnFromEndedHolder();
        const bool got = owner_ == 0 && !first_;
        if (got) {
            owner_ = self;
            depth_ = 1;
        }
        leaveGuard();
        return got;
    }
    leaveGuard();

    // A holder that keeps it only a moment (a fetched reading) gives it back
    // within microseconds: a free lock that nobody is queued for is taken
    // without an event. The lock is never free while a waiter is queued (it
    // is handed over), so this passes nobody.
    for (unsigned i = 0; i < kFreeSpins; ++i) {
        YieldProcessor();
        if (owner_ != 0) continue;
        enterGuard();
        const bool got = owner_ == 0 && !first_;
        if (got) {
            owner_ = self;
            depth_ = 1;
        }
        leaveGuard();
        if (got) return true;
        break;
    }

    Waiter* w = static_cast<Waiter*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Waiter)));
    if (w) {
        w->thread = self;
        w->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        w->next = nullptr;
        w->granted = false;
    }
    enterGuard();
    bool got = false;
    if (owner_ == 0 && !first_) {
        owner_ = self;
        depth_ = 1;
        got = true;
    } else if (w) {
        if (last_) last_->next = w;
        else first_ = w;
        last_ = w;
        // A bounded wait (detach's) finds a holder that has ended at once;
        // an unbounded one within its first check interval, so that a
        // queued caller does not pay for the look at the holder.
        if (timeoutMs != INFINITE) passOnFromEndedHolder();
        got = w->granted;
    }
    leaveGuard();
    if (got && w && !w->granted) {   // taken without queueing
        if (w->wake) CloseHandle(w->wake);
        HeapFree(GetProcessHeap(), 0, w);
        return true;
    }

    const DWORD start = GetTickCount();
    DWORD lastHook = start;
    bool hooked = false;
    while (!got) {
        if (whileWaiting && (!hooked || Elapsed(lastHook) >= everyMs)) {
            hooked = true;
            lastHook = GetTickCount();
            whileWaiting(context);
        }
        DWORD slice = kEndedHolderCheckMs;
        if (whileWaiting) {
            DWORD since = Elapsed(lastHook);
            DWORD toHook = since < everyMs ? everyMs - since : 0;
            if (toHook < slice) slice = toHook;
        }
        bool timeUp = false;
        if (timeoutMs != INFINITE) {
            DWORD spent = Elapsed(start);
            DWORD left = spent < timeoutMs ? timeoutMs - spent : 0;
            if (left < slice) slice = left;
            timeUp = left == 0;
        }
        if (!timeUp) {
            if (w && w->wake) WaitForSingleObject(w->wake, slice);
            else Sleep(slice ? 1 : 0);   // no event, or no block at all: poll
        }
        if (timeoutMs != INFINITE && Elapsed(start) >= timeoutMs) timeUp = true;

        enterGuard();
        if (w) {
            if (!w->granted) passOnFromEndedHolder();
            got = w->granted;
            if (!got && timeUp) {
                // Leaves the queue.
                Waiter** link = &first_;
                Waiter* before = nullptr;
                while (*link && *link != w) {
                    before = *link;
                    link = &(*link)->next;
                }
                if (*link) *link = w->next;
                if (last_ == w) last_ = before;
            }
        } else {
            // Without a block of its own it takes the lock only when it is
            // free and nobody waits.
            passOnFromEndedHolder();
            got = owner_ == 0 && !first_;
            if (got) {
                owner_ = self;
                depth_ = 1;
            }
        }
        leaveGuard();
        if (timeUp) break;
    }
    if (w) {
        if (w->wake) CloseHandle(w->wake);
        HeapFree(GetProcessHeap(), 0, w);
    }
    return got;
}

void DeviceLock::unlockLight()
{
    if (owner_ != GetCurrentThreadId()) return;   // not this thread's
    if (--depth_ > 0) return;
    enterGuard();
    owner_ = 0;
    handOn();
    leaveGuard();
}
