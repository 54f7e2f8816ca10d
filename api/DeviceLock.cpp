#include "api/DeviceLock.h"

#include <string.h>

// The tag of a thread that has used a light lock. It lives on the process
// heap until its thread has ended and nothing names it any more: no lock as
// holder or waiter (refs), no guard (inGuard) and no thread that is looking
// at it (another tag's hazard). Only then is it freed, so a tag is never
// taken for another thread while a lock may still name it.
struct DeviceLock::ThreadTag {
    HANDLE thread;                // a handle of the thread (null: could not be had)
    HANDLE wake;                  // set when a lock is handed to it (null: it polls)
    volatile LONG refs;           // locks that name it, and wake-ups on their way
    volatile LONG inGuard;        // from just before it tries a guard until it has left it
    ThreadTag* volatile hazard;   // a tag this thread looks at outside a guard
    ThreadTag* volatile nextTag;  // every tag, newest first
    // Written under the guard of the lock it waits for (one at a time).
    ThreadTag* nextWaiter;
    volatile LONG queued;         // in a queue
    volatile LONG granted;        // the lock it queued for is its own now
};

namespace {

typedef DeviceLock::ThreadTag Tag;

// Spins of a thread that finds the guard taken before it yields, and tries
// before it sleeps between tries and looks whether the thread inside the
// guard still runs.
const unsigned kGuardSpins = 64;
const unsigned kGuardYields = 1024;
// How long a caller that finds the lock taken looks for it to be given back
// before it queues (a few microseconds).
const unsigned kFreeSpins = 256;

DWORD Elapsed(DWORD since) { return GetTickCount() - since; }

volatile LONG s_tlsIndex = (LONG)TLS_OUT_OF_INDEXES;
Tag* volatile s_tags = nullptr;      // every tag, newest first
Tag* volatile s_sweeper = nullptr;   // the thread that frees ended threads' tags now
volatile LONG s_tagCount = 0;

Tag* CasTag(Tag* volatile* word, Tag* value, Tag* expected)
{
    return static_cast<Tag*>(InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(word), value,
                                                              expected));
}

DWORD TlsIndex()
{
    LONG index = s_tlsIndex;
    if (index != (LONG)TLS_OUT_OF_INDEXES) return (DWORD)index;
    DWORD mine = TlsAlloc();
    if (mine == TLS_OUT_OF_INDEXES) return TLS_OUT_OF_INDEXES;
    LONG seen = InterlockedCompareExchange(&s_tlsIndex, (LONG)mine, (LONG)TLS_OUT_OF_INDEXES);
    if (seen != (LONG)TLS_OUT_OF_INDEXES) {
        TlsFree(mine);
        return (DWORD)seen;
    }
    return mine;
}

// The calling thread's tag, or null when it has none yet; the thread's last
// error is kept.
Tag* OwnTag()
{
    const LONG index = s_tlsIndex;
    if (index == (LONG)TLS_OUT_OF_INDEXES) return nullptr;
    const DWORD error = GetLastError();
    Tag* t = static_cast<Tag*>(TlsGetValue((DWORD)index));
    SetLastError(error);
    return t;
}

bool HasEnded(const Tag* t)
{
    return t->thread && WaitForSingleObject(t->thread, 0) == WAIT_OBJECT_0;
}

// Whether the thread of `seen`, which the word named a moment ago, has
// ended while the word still names it; then the word is made to name `self`
// instead (true). While it looks, self's hazard keeps `seen` from being
// freed; the word naming it still after that shows it was not freed before.
bool TakeOverFromEnded(Tag* volatile* word, Tag* seen, Tag* self)
{
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&self->hazard), seen);
    bool took = false;
    if (*word == seen && HasEnded(seen)) {
        self->inGuard = 1;
        took = CasTag(word, self, seen) == seen;
        if (took) seen->inGuard = 0;   // it was inside this one, and will never be inside another
        else self->inGuard = 0;
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&self->hazard), nullptr);
    return took;
}

bool LookedAtByAnyone(const Tag* t)
{
    MemoryBarrier();
    for (Tag* other = s_tags; other; other = other->nextTag)
        if (other->hazard == t) return true;
    return false;
}

// Tags come from a pool in the library's own memory, and from the process
// heap only when it is used up: the detach at process exit makes the tag of
// the thread that runs it, and a thread ended by the system inside the heap
// leaves the heap's lock taken.
const int kPooledTags = 128;
Tag s_pool[kPooledTags];
volatile LONG s_pooled[kPooledTags];   // 1 while that tag is in use

Tag* NewTag()
{
    for (int i = 0; i < kPooledTags; ++i) {
        if (InterlockedCompareExchange(&s_pooled[i], 1, 0) == 0) {
            memset(&s_pool[i], 0, sizeof s_pool[i]);
            return &s_pool[i];
        }
    }
    return static_cast<Tag*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Tag)));
}

void DestroyTag(Tag* t)
{
    if (t->thread) CloseHandle(t->thread);
    if (t->wake) CloseHandle(t->wake);
    if (t >= s_pool && t < s_pool + kPooledTags) InterlockedExchange(&s_pooled[t - s_pool], 0);
    else HeapFree(GetProcessHeap(), 0, t);
    InterlockedDecrement(&s_tagCount);
}

// Frees the tags of ended threads that nothing names. One thread at a time
// does it; one that finds another at it leaves it to that one (unless that
// one has ended). The newest tag stays: new tags are put before it.
void SweepEndedTags(Tag* self)
{
    self->inGuard = 1;
    Tag* seen = CasTag(&s_sweeper, self, nullptr);
    if (seen && !TakeOverFromEnded(&s_sweeper, seen, self)) {
        self->inGuard = 0;
        return;
    }
    Tag* prev = s_tags;
    for (Tag* t = prev ? prev->nextTag : nullptr; t;) {
        Tag* next = t->nextTag;
        // Once its thread has ended, nothing new names a tag: only names
        // that are already there go (refs, a guard, a look that began).
        const bool freeable = t != self && HasEnded(t) && t->refs == 0 && t->inGuard == 0 && !LookedAtByAnyone(t);
        if (freeable) {
            prev->nextTag = next;
            DestroyTag(t);
        } else {
            prev = t;
        }
        t = next;
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&s_sweeper), nullptr);
    self->inGuard = 0;
}

// The calling thread's tag, made at its first use: one handle of the
// thread and one event, kept while it lives.
Tag* SelfTag()
{
    Tag* t = OwnTag();
    if (t) return t;
    const DWORD error = GetLastError();
    const DWORD index = TlsIndex();
    if (index != TLS_OUT_OF_INDEXES) {
        t = NewTag();
    }
    if (t) {
        HANDLE self = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE,
                             0))
            self = nullptr;
        t->thread = self;
        t->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        InterlockedIncrement(&s_tagCount);
        Tag* head;
        do {
            head = s_tags;
            t->nextTag = head;
        } while (CasTag(&s_tags, t, head) != head);
        TlsSetValue(index, t);
        SweepEndedTags(t);
    }
    SetLastError(error);
    return t;
}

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

void DeviceLock::ReleaseThreadTags()
{
    Tag* t = static_cast<Tag*>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&s_tags), nullptr));
    while (t) {
        Tag* next = t->nextTag;
        DestroyTag(t);
        t = next;
    }
    s_sweeper = nullptr;
    LONG index = InterlockedExchange(&s_tlsIndex, (LONG)TLS_OUT_OF_INDEXES);
    if (index != (LONG)TLS_OUT_OF_INDEXES) TlsFree((DWORD)index);
}

int DeviceLock::ThreadTagCount() { return (int)s_tagCount; }

void DeviceLock::enterGuard(ThreadTag* self)
{
    for (unsigned tries = 0;; ++tries) {
        self->inGuard = 1;   // before the exchange, which orders it
        Tag* seen = CasTag(&guard_, self, nullptr);
        if (!seen) return;
        self->inGuard = 0;
        if (tries < kGuardSpins) {
            YieldProcessor();
        } else if (tries < kGuardYields) {
            SwitchToThread();
        } else {
            // Still taken after this long: the thread inside may have been
            // ended there (at process exit), and then it is left behind.
            if (TakeOverFromEnded(&guard_, seen, self)) return;
            Sleep(1);
        }
    }
}

void DeviceLock::leaveGuard(ThreadTag* self)
{
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&guard_), nullptr);
    self->inGuard = 0;
}

void DeviceLock::takeLocked(ThreadTag* self)
{
    owner_ = self;
    depth_ = 1;
    InterlockedIncrement(&self->refs);
}

bool DeviceLock::takeIfFree(ThreadTag* self)
{
    enterGuard(self);
    Tag* woken = handOnLocked();
    const bool got = !owner_ && !first_;
    if (got) takeLocked(self);
    leaveGuard(self);
    wakeWaiter(woken);
    return got;
}

DeviceLock::ThreadTag* DeviceLock::handOnLocked()
{
    // A thread ended inside the guard while it handed the lock on may have
    // left the one it gave it to at the head of the queue.
    while (first_ && first_->granted) {
        first_ = first_->nextWaiter;
        if (!first_) last_ = nullptr;
    }
    Tag* w = first_;
    if (owner_ || !w) return nullptr;
    // The queue's name of the waiter becomes the lock's name of its holder.
    owner_ = w;
    depth_ = 1;
    w->granted = 1;
    first_ = w->nextWaiter;
    if (!first_) last_ = nullptr;
    w->nextWaiter = nullptr;
    InterlockedIncrement(&w->refs);   // until it has been woken
    return w;
}

void DeviceLock::wakeWaiter(ThreadTag* waiter)
{
    if (!waiter) return;
    if (waiter->wake) SetEvent(waiter->wake);
    InterlockedDecrement(&waiter->refs);
}

void DeviceLock::passOnFromEndedHolder(ThreadTag* self)
{
    // A waiter that was ended while it waited may be handed the lock in
    // turn; it passes it on as well. The look at the holder is made outside
    // the guard, with the holder's tag held by a name of its own.
    for (;;) {
        enterGuard(self);
        Tag* woken = handOnLocked();   // free with waiters: handed on
        Tag* holder = owner_;
        if (holder && holder != self) InterlockedIncrement(&holder->refs);
        else holder = nullptr;
        leaveGuard(self);
        wakeWaiter(woken);
        if (!holder) return;
        const bool ended = HasEnded(holder);
        bool passed = false;
        Tag* next = nullptr;
        if (ended) {
            enterGuard(self);
            if (owner_ == holder) {
                owner_ = nullptr;
                depth_ = 0;
                passed = true;
                next = handOnLocked();
            }
            leaveGuard(self);
        }
        if (passed) InterlockedDecrement(&holder->refs);   // the lock's name of it
        InterlockedDecrement(&holder->refs);
        wakeWaiter(next);
        if (!ended) return;
    }
}

bool DeviceLock::lockLight(DWORD timeoutMs, DWORD everyMs, WaitHook whileWaiting, void* context)
{
    Tag* self = SelfTag();
    if (!self) return false;   // no memory for the thread's tag
    if (owner_ == self) {      // only the holder itself, or a thread that found it ended, changes it from self
        ++depth_;
        return true;
    }
    if (takeIfFree(self)) return true;
    if (timeoutMs == 0) {
        // Only a holder that has ended (and no waiter before this thread)
        // lets a try succeed.
        passOnFromEndedHolder(self);
        return takeIfFree(self);
    }

    // A holder that keeps it only a moment (a fetched reading) gives it back
    // within microseconds: a free lock that nobody is queued for is taken
    // without an event. The lock is never free while a waiter is queued (it
    // is handed over), so this passes nobody.
    for (unsigned i = 0; i < kFreeSpins; ++i) {
        YieldProcessor();
        if (owner_) continue;
        if (takeIfFree(self)) return true;
        break;
    }

    // A thread waits in one queue at a time; one that is queued already (a
    // wait's hook that waits for another lock) polls instead.
    const bool queue = !self->queued;
    bool got = false;
    enterGuard(self);
    Tag* woken = handOnLocked();
    if (!owner_ && !first_) {
        takeLocked(self);
        got = true;
    } else if (queue) {
        self->granted = 0;
        self->nextWaiter = nullptr;
        self->queued = 1;
        InterlockedIncrement(&self->refs);   // the queue's name of it
        if (first_) last_->nextWaiter = self;
        else first_ = self;
        last_ = self;
    }
    leaveGuard(self);
    wakeWaiter(woken);
    if (got) return true;
    // A bounded wait (detach's) finds a holder that has ended at once; an
    // unbounded one within its first check interval, so that a queued
    // caller does not pay for the look at the holder.
    if (timeoutMs != INFINITE) passOnFromEndedHolder(self);

    const DWORD start = GetTickCount();
    DWORD lastHook = start;
    bool hooked = false;
    for (;;) {
        if (queue && self->granted) {
            got = true;
        }
        if (!got && whileWaiting && (!hooked || Elapsed(lastHook) >= everyMs)) {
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
        if (!got && !timeUp) {
            // A wake-up meant for an earlier wait may end this one early:
            // the grant is looked at again.
            if (queue && self->wake) WaitForSingleObject(self->wake, slice);
            else Sleep(slice ? 1 : 0);
        }
        if (timeoutMs != INFINITE && Elapsed(start) >= timeoutMs) timeUp = true;

        if (!got && !(queue && self->granted)) passOnFromEndedHolder(self);
        enterGuard(self);
        woken = handOnLocked();
        if (queue) {
            got = self->granted != 0;
            if (got || timeUp) {
                if (!got) {
                    // Leaves the queue; the tail is moved first, so that a
                    // thread ended halfway leaves a queue that works.
                    Tag** link = &first_;
                    Tag* before = nullptr;
                    while (*link && *link != self) {
                        before = *link;
                        link = &(*link)->nextWaiter;
                    }
                    if (*link) {
                        if (last_ == self) last_ = before;
                        *link = self->nextWaiter;
                    }
                    self->nextWaiter = nullptr;
                }
                self->queued = 0;
                self->granted = 0;
            }
        } else {
            // Not queued: it takes the lock only when it is free and nobody
            // waits.
            got = !owner_ && !first_;
            if (got) takeLocked(self);
        }
        leaveGuard(self);
        wakeWaiter(woken);
        if (queue && !got && timeUp) InterlockedDecrement(&self->refs);   // the queue's name of it
        if (got || timeUp) break;
    }
    return got;
}

void DeviceLock::unlockLight()
{
    Tag* self = OwnTag();
    if (!self || owner_ != self) return;   // not this thread's
    if (--depth_ > 0) return;
    enterGuard(self);
    owner_ = nullptr;
    Tag* woken = handOnLocked();
    leaveGuard(self);
    InterlockedDecrement(&self->refs);   // the lock's name of it
    wakeWaiter(woken);
}
