#pragma once
// One lock per device object, so that exports called from several host
// threads at once, and the printer threads, never interleave the exchanges of
// one device. Two kinds:
// - abandon-safe (the default): a Win32 mutex. A holder that is ended by
//   force (a printer thread at unload) leaves it abandoned rather than locked
//   for ever. Under wine every wait and release is a call to the wine server.
// - light: for devices whose holders are only the host's own threads inside
//   an export (the scale, the display). While nobody waits it stays in the
//   process: taking a free one and giving it back costs a few interlocked
//   instructions. Callers that have to wait are served in the order they
//   came: each waits on an event of its own, and the thread that gives the
//   lock back hands it straight to the first of them, so a thread that gives
//   it back and asks again at once queues behind those already waiting.
//   It knows its holder and its waiters by a tag of their thread (made at
//   a thread's first use of a light lock and kept in its thread-local slot),
//   which holds a handle of the thread: while a lock names a tag, that
//   thread's object, and so its id, stays alive, and the handle tells
//   whether the thread has ended. A holder that has ended without giving the
//   lock back (a thread ended by force; at process exit, every thread but the
//   one that runs the library's detach) leaves it to the next waiter, as an
//   abandoned mutex would, so that no wait is held up by a thread that no
//   longer runs, and a new thread is never taken for an ended one. The tag
//   of an ended thread is freed, its handles closed, once no lock names it
//   (looked for when a new thread makes its tag).
// Like the mutex, its holder may take it again (a host window procedure run
// by a message check inside an export, calling another export).

#include <windows.h>

class DeviceLock {
public:
    enum Kind { ABANDON_SAFE, LIGHT };

    explicit DeviceLock(Kind kind = ABANDON_SAFE);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    Kind kind() const { return kind_; }

    // Called while a wait goes on (see lock).
    typedef void (*WaitHook)(void* context);

    // True when taken (for the abandon-safe kind also when its last holder
    // was ended while holding it); false when timeoutMs passed first.
    bool lock(DWORD timeoutMs = INFINITE) { return lock(timeoutMs, 0, nullptr, nullptr); }
    // The same wait; when it has to wait, whileWaiting(context) is called at
    // once and then every everyMs until the lock is taken or the time is up,
    // without the caller losing its place in the queue (detach wakes a
    // reader of the device with it).
    bool lock(DWORD timeoutMs, DWORD everyMs, WaitHook whileWaiting, void* context);
    void unlock();

    // How often a waiter of the light kind looks whether the holder has
    // ended without giving the lock back.
    static const DWORD kEndedHolderCheckMs = 100;

    // Frees the tags of every thread and their handles (the library's
    // unload, once no export runs any more). A thread that takes a light
    // lock afterwards makes a new tag.
    static void ReleaseThreadTags();

    // For tests: how many thread tags are kept (threads that have used a
    // light lock, and ended ones that a lock still names or that were not
    // looked at yet).
    static int ThreadTagCount();

    struct ThreadTag;

private:
    bool lockLight(DWORD timeoutMs, DWORD everyMs, WaitHook whileWaiting, void* context);
    bool lockMutex(DWORD timeoutMs, DWORD everyMs, WaitHook whileWaiting, void* context);
    void unlockLight();

    // The guard of the fields below: held across a few instructions, never
    // across a system call. A thread that finds it taken for long looks
    // whether the thread inside has ended, and takes it over then.
    void enterGuard(ThreadTag* self);
    void leaveGuard(ThreadTag* self);
    // Under the guard, with the lock free and a waiter queued: gives it to
    // the first waiter, and returns that waiter for waking once the guard
    // is left (wakeWaiter).
    ThreadTag* handOnLocked();
    static void wakeWaiter(ThreadTag* waiter);
    // While the holder has ended, the lock passes on as if it had given it
    // back (to the next waiter in turn, which may have ended too).
    void passOnFromEndedHolder(ThreadTag* self);
    void takeLocked(ThreadTag* self);
    // Takes the lock when it is free and nobody is queued for it (a lock
    // found free with waiters is handed on first); true when taken.
    bool takeIfFree(ThreadTag* self);

    Kind kind_;
    HANDLE h_;   // the mutex of the abandon-safe kind

    // The light kind.
    ThreadTag* volatile guard_ = nullptr;   // the thread inside the guard
    ThreadTag* volatile owner_ = nullptr;   // the holding thread, null when free
    unsigned depth_ = 0;                    // how often the holder has taken it
    ThreadTag* first_ = nullptr;            // the waiters, first come first
    ThreadTag* last_ = nullptr;
};

class DeviceLockGuard {
public:
    explicit DeviceLockGuard(DeviceLock& l, DWORD timeoutMs = INFINITE)
        : l_(l), held_(l.lock(timeoutMs)) {}
    ~DeviceLockGuard() { if (held_) l_.unlock(); }
    bool held() const { return held_; }
    DeviceLockGuard(const DeviceLockGuard&) = delete;
    DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;

private:
    DeviceLock& l_;
    bool held_;
};
