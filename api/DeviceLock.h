#pragma once
// One lock per device object, so that exports called from several host
// threads at once, and the printer threads, never interleave the exchanges of
// one device. Two kinds:
// - abandon-safe (the default): a Win32 mutex. A holder that is ended by
//   force (a printer thread at unload) leaves it abandoned rather than locked
//   for ever. Under wine every wait and release is a call to the wine server.
// - light: a slim reader/writer lock taken exclusively, for devices whose
//   holders are only the host's own threads inside an export (the scale, the
//   display). It stays in the process: taking a free one costs a few
//   instructions. A bounded wait tries it in a short sleep loop. Like the
//   mutex, its holder may take it again (a host window procedure run by a
//   message check inside an export, calling another export).

#include <windows.h>

class DeviceLock {
public:
    enum Kind { ABANDON_SAFE, LIGHT };

    explicit DeviceLock(Kind kind = ABANDON_SAFE)
        : kind_(kind), h_(kind == ABANDON_SAFE ? CreateMutexA(nullptr, FALSE, nullptr) : nullptr)
    {
        InitializeSRWLock(&srw_);
    }
    ~DeviceLock() { if (h_) CloseHandle(h_); }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    Kind kind() const { return kind_; }

    // True when taken (for the abandon-safe kind also when its last holder
    // was ended while holding it); false when timeoutMs passed first.
    bool lock(DWORD timeoutMs = INFINITE)
    {
        if (kind_ == LIGHT) return lockLight(timeoutMs);
        if (!h_) return true;   // no mutex could be made: run unguarded
        DWORD r = WaitForSingleObject(h_, timeoutMs);
        return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }
    void unlock()
    {
        if (kind_ == LIGHT) {
            if (--depth_ == 0) {
                owner_ = 0;
                ReleaseSRWLockExclusive(&srw_);
            }
        } else if (h_) {
            ReleaseMutex(h_);
        }
    }

private:
    // How long a bounded wait sleeps between two tries.
    static const DWORD kTryIntervalMs = 1;

    bool lockLight(DWORD timeoutMs)
    {
        DWORD self = GetCurrentThreadId();
        if (owner_ == self) {   // only this thread ever writes its own id here
            ++depth_;
            return true;
        }
        if (timeoutMs == INFINITE) {
            AcquireSRWLockExclusive(&srw_);
        } else {
            DWORD start = GetTickCount();
            while (!TryAcquireSRWLockExclusive(&srw_)) {
                if (GetTickCount() - start >= timeoutMs) return false;
                Sleep(kTryIntervalMs);
            }
        }
        owner_ = self;
        depth_ = 1;
        return true;
    }

    Kind kind_;
    HANDLE h_;      // the mutex of the abandon-safe kind
    SRWLOCK srw_;   // the light kind
    volatile DWORD owner_ = 0;   // light kind: the holding thread, 0 when free
    unsigned depth_ = 0;         // light kind: how often the holder has taken it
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
