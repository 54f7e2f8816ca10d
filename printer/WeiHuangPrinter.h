// Receipt printer on a device file ("LPT1", a serial device name, a USB
// printer path) that takes the same ESC/POS bytes as GongdaPrinter: every
// text line and every bitmap file as one GS v 0 raster image, the same cut,
// drawer kick and next label. Layouts go as one GS v 0 image the size of the
// layout. Every tenth text job ends with a pause of 300 ms. No lock.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

#include "ports/CParallel.h"
#include "printer/BasePrint.h"
#include "printer/GongdaPrinter.h"

class WeiHuangPrinter : public BasePrint {
public:
    WeiHuangPrinter();
    ~WeiHuangPrinter() override;  // destroying port closes it when open

    int PrintText(const char* text, int fontSize) override;
    int PrintBitmap(const char* path) override;
    int PrintJsonFmt(const char* json) override;
    int PrintCommand(const char* bytes, int count) override;  // 0, nothing sent
    int OpenCashDrawer() override;
    int CutPaper() override;
    int JumpToNextPage() override;
    int Open(const char* portName) override;
    void Close() override;
    int IsOpen() override;
    int IsReady() override;
    int GetLastErrorCode() override;  // 0 always

    // The layout image: parses the layout (0, nothing sent, when it does not
    // parse), draws it on a 1-bit surface of the layout's size at 203 dpi
    // and sends it as one image (GongdaPrinter::SendImage). Does not test
    // whether the printer is open.
    static int SendLayoutJob(const GongdaPrinter::ByteWriter& write, const char* json);

    static const int kPauseEvery = 10;        // text jobs
    static const DWORD kPauseMs = 300;

    // How the pause is taken: a wait that a stop of the thread's jobs ends
    // early (JobPause), unless replaced (tests).
    typedef void(WINAPI* PauseFunction)(DWORD milliseconds);
    static PauseFunction pause;

    // One write on the port: all its bytes when the transfer completed in
    // time (the port tells no partial count), else 0. Every byte this
    // printer sends goes through it.
    virtual int writePort(const void* data, int length);

    CParallel port;
    int32_t textJobCount;  // text jobs since the last pause, 0 to 9

private:
    WeiHuangPrinter(const WeiHuangPrinter&) = delete;
    WeiHuangPrinter& operator=(const WeiHuangPrinter&) = delete;
    GongdaPrinter::ByteWriter portWriter();
};
