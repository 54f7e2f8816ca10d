// The printer without a device: every operation fails and sends nothing.
#pragma once
#include "printer/BasePrint.h"

// Adds no state to BasePrint, so it can stand behind a BasePrint pointer wherever a real printer
// could, and the order of calls makes no difference: Open changes nothing that later calls could
// see.
class NonePrinter : public BasePrint {
public:
    NonePrinter();
    ~NonePrinter() override;
    int PrintText(const char* text, int fontSize) override;
    int PrintBitmap(const char* path) override;
    int PrintJsonFmt(const char* json) override;
    int PrintCommand(const char* bytes, int count) override;
    int OpenCashDrawer() override;
    int CutPaper() override;
    int JumpToNextPage() override;
    int Open(const char* portName) override;
    void Close() override;
    int IsOpen() override;
    int IsReady() override;
    int GetLastErrorCode() override;
};
