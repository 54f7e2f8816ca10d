/*
 * Runs the inherited KQ40Printer jobs over a serial port by replacing the virtual transport they
 * send through. Open picks the port number out of the name and configures comm; after that,
 * transfers and the open check all go by comm's handle, not the device handle of the base class.
 */
#include "printer/KQ40UsbComPrinter.h"

#include "config/Log.h"
#include "ports/PortUtil.h"

// cnComm's constructor already runs cnComm::Init (the events of its
// transfers); running it a second time would leak them.
KQ40UsbComPrinter::KQ40UsbComPrinter() : comm(true, FILE_FLAG_OVERLAPPED) {}

KQ40UsbComPrinter::~KQ40UsbComPrinter() {}

int KQ40UsbComPrinter::Open(const char* portName)
{
    const char* name = "KQ40UsbComPrinter::Open";
    const char* port = portName ? portName : "";
    DebugTrace("[%s]: Open %s", name, port);
    this->portName = port;

    int number = ParsePortName(port).second;
    if (number < 1 || number > 1024)
        return 0;
    comm.SetPort(number);
    if (!comm.Open())
        return 0;
    if (!comm.Setup())
        return 0;
    if (!comm.SetState(9600, 8, NOPARITY, ONESTOPBIT))
        return 0;
    return 1;
}

void KQ40UsbComPrinter::Close() { comm.Close(); }

int KQ40UsbComPrinter::IsOpen() { return comm.handle != INVALID_HANDLE_VALUE ? 1 : 0; }

int KQ40UsbComPrinter::writeData(const void* data, int length)
{
    if (length < 0 || (length > 0 && !data))
        return 0;
    // An empty transfer moves nothing, so its result only tells whether the port is open.
    if (length == 0)
        return IsOpen();
    return comm.Write(data, (DWORD)length) == (DWORD)length ? 1 : 0;
}

int KQ40UsbComPrinter::readData(void* buffer, int length)
{
    if (length < 0 || (length > 0 && !buffer))
        return 0;
    if (length == 0)
        return IsOpen();
    // A short answer counts as failure: 3 of 4 bytes within the wait give 0.
    return comm.Read(buffer, (DWORD)length, kReadWaitMs) == (DWORD)length ? 1 : 0;
}

void KQ40UsbComPrinter::clearReadBuffer()
{
    DebugTrace("[%s] - called", "KQ40UsbComPrinter::clearReadBuffer");
    // Only the receive side is purged, so output still queued goes out.
    if (comm.handle != INVALID_HANDLE_VALUE)
        PurgeComm(comm.handle, PURGE_RXABORT | PURGE_RXCLEAR);
}
