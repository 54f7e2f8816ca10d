// The KQ40 printer on a serial port: the same jobs as KQ40Printer, sent
// through a cnComm (9600 baud, 8 data bits, no parity, 1 stop bit) with its
// monitor thread running while the port is open.
#pragma once
#include "class/scale/Dialog06/cnComm.h"
#include "printer/KQ40Printer.h"

class KQ40UsbComPrinter : public KQ40Printer {
public:
    KQ40UsbComPrinter();
    ~KQ40UsbComPrinter() override;  // comm closes its port when open

    // The number of the port name is the serial port number (1..1024); its
    // prefix is not looked at.
    int Open(const char* portName) override;
    void Close() override;
    int IsOpen() override;

    int writeData(const void* data, int length) override;
    int readData(void* buffer, int length) override;  // waits 5000 ms
    void clearReadBuffer() override;

    static const DWORD kReadWaitMs = 5000;

    cnComm comm;
};
