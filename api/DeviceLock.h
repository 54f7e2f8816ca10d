#pragma once
// One lock per device object, so that exports called from several host
// threads at once, and the printer threads, never interleave the exchanges of
// one device. A Win32 mutex: a holder that is ended by force leaves it
// abandoned rather than locked for ever, and waits can be bounded.

#include <windows.h>

class DeviceLock {
public:
    DeviceLock() : h_(CreateMutexA(nullptr, FALSE, nullptr)) {}
    ~DeviceLock() { if (h_) CloseHandle(h_); }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // True when taken (also when its last holder was ended while holding it).
    bool lock(DWORD timeoutMs = INFINITE)
    {
        if (!h_) return true;   // no mutex could be made: run unguarded
        DWORD r = WaitForSingleObject(h_, timeoutMs);
        return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }
    void unlock() { if (h_) ReleaseMutex(h_); }

private:
    HANDLE h_;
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
