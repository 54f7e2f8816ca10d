/*
 * Wraps one synchronous Win32 handle for serial traffic. Both ways of opening go through
 * openPath(), whose time-outs shape every later read and write; readByte(), readExact() and
 * purge() are all built on read(). INVALID_HANDLE_VALUE marks the closed state.
 */
#include "sim/SimSerial.h"

SimSerial::~SimSerial() { close(); }

bool SimSerial::open(int port, DWORD baud, DWORD readTimeoutMs)
{
    std::string path = "\\\\.\\COM" + std::to_string(port);
    if (!openPath(path, readTimeoutMs)) return false;
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h_, &dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // With flow control off, output does not wait for the other end's lines, and XON/XOFF bytes
    // pass as data.
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    SetCommState(h_, &dcb);
    return true;
}

bool SimSerial::openPath(const std::string& path, DWORD readTimeoutMs)
{
    close();
    h_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) return false;
    readTimeout_ = readTimeoutMs;
    COMMTIMEOUTS to = {};
    // With MAXDWORD in both fields, a read returns at once with whatever is buffered, or waits up
    // to readTimeoutMs for a first byte.
    to.ReadIntervalTimeout = MAXDWORD;
    to.ReadTotalTimeoutMultiplier = MAXDWORD;
    to.ReadTotalTimeoutConstant = readTimeoutMs;
    to.WriteTotalTimeoutConstant = 2000;
    SetCommTimeouts(h_, &to);  // fails harmlessly on plain files
    return true;
}

void SimSerial::close()
{
    if (h_ != INVALID_HANDLE_VALUE) {
        CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
}

bool SimSerial::write(const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0 && h_ != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        // A timed-out write can succeed with fewer bytes, so the loop sends the rest; no progress
        // at all counts as failure.
        if (!WriteFile(h_, p, (DWORD)len, &n, nullptr) || n == 0) return false;
        p += n;
        len -= n;
    }
    return len == 0;
}

std::string SimSerial::read(size_t max)
{
    std::string out;
    if (h_ == INVALID_HANDLE_VALUE) return out;
    out.resize(max);
    DWORD n = 0;
    if (!ReadFile(h_, &out[0], (DWORD)max, &n, nullptr)) n = 0;
    out.resize(n);
    return out;
}

int SimSerial::readByte(DWORD timeoutMs)
{
    std::string s = readExact(1, timeoutMs);
    return s.empty() ? -1 : (unsigned char)s[0];
}

std::string SimSerial::readExact(size_t n, DWORD timeoutMs)
{
    std::string out;
    DWORD start = GetTickCount();
    while (out.size() < n && h_ != INVALID_HANDLE_VALUE) {
        out += read(n - out.size());
        // Checked only after a read, so a time-out of 0 still reads once and the wait can overrun
        // by one read time-out.
        if (out.size() < n && GetTickCount() - start >= timeoutMs) break;
    }
    return out;
}

void SimSerial::purge()
{
    if (h_ == INVALID_HANDLE_VALUE) return;
    PurgeComm(h_, PURGE_RXCLEAR | PURGE_TXCLEAR);
    // Picks up bytes that arrive after the driver's buffers were cleared; ends at the first read
    // that brings nothing.
    while (!read().empty()) {
    }
}
