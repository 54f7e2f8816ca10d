#pragma once
// Readings of the scales whose receiver thread keeps the latest weight frame
// (the built-in driver's scales and the weighing module): a reading is only
// the latest frame while it is current, and may wait a moment for one.

#include <windows.h>

// How long a reading waits for a frame when the latest is not current (right
// after open or a command). Below the 500 ms for which the library's detach
// waits for a reading to give the scale back, so that an unload never closes
// the scale under a waiting reading.
const DWORD kCurrentFrameWaitMs = 400;

// Tries current() (which takes the latest record and tells whether it is
// current) every 10 ms: true as soon as it is current while receiving() says
// the receiver runs; false once the receiver has stopped (no frame can come)
// or waitMs have passed.
template <class Current, class Receiving>
bool WaitForCurrentFrame(Current current, Receiving receiving, DWORD waitMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        const bool isCurrent = current();
        const bool isReceiving = receiving();
        if (isCurrent && isReceiving) return true;
        if (!isReceiving || GetTickCount() - start >= waitMs) return false;
        Sleep(10);
    }
}
