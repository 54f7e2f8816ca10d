// The device end of a null-modem pair, as a simulator uses it: a plain
// blocking serial handle with short read time-outs. Independent of the
// library's own port classes, so that tests never check the library with itself.
#pragma once
#include <windows.h>
#include <string>

class SimSerial {
public:
    SimSerial() = default;
    ~SimSerial();
    SimSerial(const SimSerial&) = delete;
    SimSerial& operator=(const SimSerial&) = delete;

    // Opens "\\.\COMn" raw, 8 data bits; reads return after readTimeoutMs.
    bool open(int port, DWORD baud = 9600, DWORD readTimeoutMs = 20);
    // Opens any path (a device file, a COM port by name).
    bool openPath(const std::string& path, DWORD readTimeoutMs = 20);
    void close();
    bool isOpen() const { return h_ != INVALID_HANDLE_VALUE; }

    // Writes all bytes; true when all were written.
    bool write(const void* data, size_t len);
    bool write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }
    // Reads what is there within the read time-out (at most max bytes).
    std::string read(size_t max = 4096);
    // Reads one byte; -1 when nothing came within timeoutMs.
    int readByte(DWORD timeoutMs);
    // Reads exactly n bytes unless timeoutMs passes; returns what came.
    std::string readExact(size_t n, DWORD timeoutMs);
    // Discards everything that is waiting.
    void purge();
    HANDLE handle() const { return h_; }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
    DWORD readTimeout_ = 20;
};
