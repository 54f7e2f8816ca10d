#pragma once
// The library's unload wakes the waits of a scale unit that a host thread
// may be inside (a command's acknowledgement, a pause between frames), for
// good: a flag that the unit's code looks at, and a manual-reset event that
// its waits wait on beside what they wait for.

#include <windows.h>

class WaitInterruption {
public:
    WaitInterruption() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~WaitInterruption()
    {
        if (event_) CloseHandle(event_);
    }
    WaitInterruption(const WaitInterruption&) = delete;
    WaitInterruption& operator=(const WaitInterruption&) = delete;

    void interrupt()
    {
        InterlockedExchange(&set_, 1);
        if (event_) SetEvent(event_);
    }
    bool interrupted() const { return set_ != 0; }

    // Waits up to ms for event: WAIT_OBJECT_0 when it was set, WAIT_OBJECT_0
    // + 1 when the waits were interrupted first, else the wait's own result
    // (WAIT_TIMEOUT, WAIT_FAILED).
    DWORD wait(HANDLE event, DWORD ms) const
    {
        if (!event) return WAIT_FAILED;
        if (!event_) return WaitForSingleObject(event, ms);
        HANDLE waits[2] = {event, event_};
        return WaitForMultipleObjects(2, waits, FALSE, ms);
    }

    // Pauses ms, or less when the waits are interrupted: false when they are.
    bool pause(DWORD ms) const
    {
        if (interrupted()) return false;
        if (event_) return WaitForSingleObject(event_, ms) != WAIT_OBJECT_0;
        Sleep(ms);
        return !interrupted();
    }

private:
    HANDLE event_;
    volatile LONG set_ = 0;
};
