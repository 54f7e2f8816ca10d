// Customer display simulator: the device end of the display's serial line.
// It interprets the display's one-byte commands and keeps the 2 x 20 screen
// that a customer would see, so tests and the demo can look at it.
//
//   FS  (0x1C)       initialise: blank screen, cursor home
//   CR  (0x0D)       clear: blank screen, cursor home
//   DLE (0x10), p    cursor to position p (0..39: 20 x line + column, from 0)
//   any other byte   a character at the cursor; the cursor moves on, from the
//                    end of line 1 to the start of line 2 and from the end of
//                    line 2 back to the start of line 1
#pragma once
#include <windows.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include "sim/SimSerial.h"

// The screen and its byte interpreter, without any port: tests can feed it
// bytes directly.
class DisplayScreen {
public:
    static const int kLines = 2;
    static const int kColumns = 20;
    static const unsigned char kInit = 0x1C;
    static const unsigned char kClear = 0x0D;
    static const unsigned char kCursor = 0x10;

    DisplayScreen() { reset(); }
    // Power-on state: blank, cursor home, no command seen.
    void reset();
    void feed(const void* data, size_t len);
    void feed(const std::string& bytes) { feed(bytes.data(), bytes.size()); }

    // One line, 0 or 1, always 20 bytes (blank is a space).
    std::string line(int index) const;
    // Cursor position 0..39.
    int cursor() const { return cursor_; }
    int initCount() const { return initCount_; }
    int clearCount() const { return clearCount_; }
    int cursorCount() const { return cursorCount_; }
    // Position bytes outside 0..39 (the cursor stays where it was).
    int badPositionCount() const { return badPositionCount_; }

private:
    void blank();
    char cells_[kLines * kColumns];
    int cursor_ = 0;
    bool wantPosition_ = false;
    int initCount_ = 0;
    int clearCount_ = 0;
    int cursorCount_ = 0;
    int badPositionCount_ = 0;
};

// The display on a COM port, with its own reader thread.
class DisplaySim {
public:
    DisplaySim() = default;
    ~DisplaySim();
    DisplaySim(const DisplaySim&) = delete;
    DisplaySim& operator=(const DisplaySim&) = delete;

    // Opens "\\.\COMn" (the device end) and starts reading.
    bool start(int port, DWORD baud = 9600);
    // Stops the reader and closes the port.
    void stop();
    bool running() const { return running_; }

    // The screen as it is now (thread-safe copies).
    std::string line(int index) const;
    int cursor() const;
    int initCount() const;
    int clearCount() const;
    int cursorCount() const;
    DisplayScreen screen() const;

    // Every byte received since start or the last clearBytes.
    std::string bytes() const;
    void clearBytes();
    // Sends bytes back to the library's end (flow-control characters, say).
    bool sendRaw(const void* data, size_t len);
    // Blank screen, counters and recorded bytes back to power-on.
    void reset();

    // Waits until at least count bytes have been received (since the last
    // clearBytes); false when timeoutMs passes first.
    bool waitForBytes(size_t count, DWORD timeoutMs) const;
    // Waits until no byte has arrived for quietMs; false when the line is
    // still busy after timeoutMs.
    bool waitStable(DWORD quietMs = 100, DWORD timeoutMs = 3000) const;
    // Waits until line(index) equals text (padded with spaces to 20).
    bool waitForLine(int index, const std::string& text, DWORD timeoutMs) const;

private:
    void run();

    SimSerial port_;
    std::thread reader_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::mutex writeMutex_;
    mutable std::condition_variable changed_;
    DisplayScreen screen_;
    std::string bytes_;
    DWORD lastByteTick_ = 0;
};
