// Topway receipt and label printers: the instruction printer's command set
// plus, on the 1601A and 1602A models, a paper sensor (lineless or label)
// that the printer reports in two status bytes, a black-mark feed for the
// next page, and port operations that could also run over a serial port.
//
//   TopwayPrinter              type 3  paper width from PRINTERWIDTH
//   TopwayPrinterUSB           type 4  480 (0.1 mm), 384 dots, 48 bytes a row
//   TopwayPrinter1601A         type 6  601, 480 dots, 60 bytes a row
//   TopwayPrinter1602ALabel    type 7  1081, 864 dots, 108 bytes a row
//   TopwayPrinter1602AReceipt  type 8  1081, 864 dots, 108 bytes a row
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>

#include "class/scale/Dialog06/cnComm.h"
#include "printer/InstructPrint.h"

class TopwayPrinter : public InstructPrint {
public:
    TopwayPrinter();
    ~TopwayPrinter() override;

    // IsOpen false: 0; sensor check (when checkSensor) failed: 0; else the
    // instruction printer's job. With the check, a bitmap file that does
    // not load and a layout whose size cannot be printed fail before it, so
    // that they send nothing at all.
    int PrintText(const char* text, int fontSize) override;
    int PrintBitmap(const char* path) override;
    int PrintJsonFmt(const char* json) override;
    int OpenCashDrawer() override;
    int CutPaper() override;       // traces "Cutting Paper" first
    int JumpToNextPage() override;  // black-mark feed
    int IsOpen() override;

    // A name of the form COM<n> (n 1..1024) opens the serial port comm
    // (useSerial 1; its line settings stay as the port has them); any other
    // name opens the device file (useSerial 0). 0 opened or already open,
    // -1 failed.
    int openPort(const char* name) override;
    void closePort() override;
    int writeData(const void* data, int length) override;
    int readData(void* buffer, int length) override;
    // Drops what has arrived and not been read: PurgeComm, and on a device
    // file (a pipe or USB printer, where PurgeComm does nothing) reading away
    // what is already there, without waiting for more.
    int clearReadBuffer() override;
    // Reads an answer of length bytes that may come in more than one piece,
    // within the port's read time: 5000 ms on the serial port, length x 10 +
    // 1000 ms on the device file. The number of bytes read (fewer than length
    // when the rest did not come in time).
    int readAnswer(void* buffer, int length);

    // Non-zero when the printer may print. This class does no check (1).
    virtual int checkSensorStatus();

    // --- Command bytes.
    // DC2 m 0 nL nH: feed until a black mark, at most maxSearchMM x 8 dots
    // (kept at 65535 when that does not fit in 16 bits).
    static std::string BlackMarkFeed(unsigned maxSearchMM);
    static int BlackMarkDots(unsigned maxSearchMM);
    static std::string NextLabelCommand();        // 12 3E
    static std::string StatusRequest();           // 12 65 01 12 65 00
    static std::string HandshakeCommand();        // AA 55
    static std::string ModelCommand(int model);   // 12 2F m
    static std::string SensorCommand(int sensor); // 12 70 s
    // Start-up sequences, one entry per write.
    static std::vector<std::string> Startup1601A(int density, bool linelessSensor);
    static std::vector<std::string> Startup1602A(int model, int density, int sensor);
    // The sensor value of the label model's start-up: 1 with
    // LABELPRINTERSENSOR, else 3.
    static int LabelSensorValue(bool labelSensorSetting);
    // The result of the two status bytes: 0 when the printer may print
    // (s0 & 3B and s1 & 11 clear), else s0 << 16 | s1 << 8 | F4.
    static int StatusErrorCode(uint8_t s0, uint8_t s1);
    // The port number of a name of the form COM<n> with n from 1 to 1024
    // (any case); 0 for any other name.
    static int SerialPortNumber(const char* name);
    static constexpr DWORD kSerialReadWaitMs = 5000;

    static constexpr int kErrorWriteStatus = 245;  // the status request could not be sent
    static constexpr int kErrorReadStatus = 246;   // no status answer

    int32_t checkSensor;  // 1: text, bitmap, layout and black-mark jobs check the sensor first
    cnComm comm;          // serial port, opened for COM<n> port names (no monitor thread)
    BYTE useSerial;       // non-zero: port operations on comm instead of port

protected:
    // The status check of the models with a paper sensor.
    int QuerySensorStatus();
    // Sends each entry in its own write; before the write of index
    // traceBefore the trace text goes out (when given). 1 when all went out.
    int SendSequence(const std::vector<std::string>& writes, size_t traceBefore = (size_t)-1,
                     const char* trace = nullptr);
    // Stores the port name, opens the port and checks it is open.
    int OpenPortChecked(const char* name);
};

class TopwayPrinterUSB : public TopwayPrinter {
public:
    TopwayPrinterUSB();
    ~TopwayPrinterUSB() override;
    DEVMODEA* GetPrinterDevMode(const char* portName) override;  // 480
};

class TopwayPrinter1601A : public TopwayPrinter {
public:
    TopwayPrinter1601A();
    ~TopwayPrinter1601A() override;
    DEVMODEA* GetPrinterDevMode(const char* portName) override;  // 601
    int Open(const char* portName) override;
    int JumpToNextPage() override;  // 1, nothing sent
    int checkSensorStatus() override;
};

class TopwayPrinter1602AReceipt : public TopwayPrinter {
public:
    TopwayPrinter1602AReceipt();
    ~TopwayPrinter1602AReceipt() override;
    DEVMODEA* GetPrinterDevMode(const char* portName) override;  // 1081
    int Open(const char* portName) override;
    int JumpToNextPage() override;  // 1, nothing sent
};

class TopwayPrinter1602ALabel : public TopwayPrinter {
public:
    TopwayPrinter1602ALabel();
    ~TopwayPrinter1602ALabel() override;
    DEVMODEA* GetPrinterDevMode(const char* portName) override;  // 1081
    int Open(const char* portName) override;
    int PrintText(const char* text, int fontSize) override;  // 0: no text on this model
    int IsReady() override;                                  // 1
    int JumpToNextPage() override;                           // next label, no sensor check
    int checkSensorStatus() override;
};
