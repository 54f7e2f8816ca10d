// Receipt printers driven by a small command set (reset, density, raster
// rows, page frame, cut, drawer kick) over a device file ("LPT1", a serial
// path, a USB printer path). Everything is printed as raster images: each
// text line, each JSON layout and each bitmap file is rendered into a
// CMemBmp and sent as rows of dots.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>

#include "ports/CParallel.h"
#include "printer/BasePrint.h"

class CMemBmp;

class InstructPrint : public BasePrint {
public:
    InstructPrint();
    ~InstructPrint() override;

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

    // Port operations (slots 14 to 18). Every byte this class sends goes
    // through writeData.
    virtual int openPort(const char* name);                 // 0 opened or already open, -1 failed
    virtual void closePort();
    virtual int writeData(const void* data, int length);    // 1 written in time, else 0
    virtual int readData(void* buffer, int length);         // 1 read in time, else 0
    virtual int clearReadBuffer();                          // non-zero when the input was purged

    // --- Command bytes.
    static std::string ResetCommand();                  // 1B 40
    static std::string DensityCommand(int density);     // 12 7E d (low byte)
    static std::string Dc2LessThan1();                  // 12 3C 01
    static std::string FeedZeroCommand();               // 1B 4A 00
    static std::string MsbFirstCommand();               // 1B 3D 01
    static std::string ReadinessByte();                 // 10
    static std::string PageStart(int paperWidth, int rows);  // 12 7A 00 W H
    static std::string PageEnd();                       // 12 7A 01 00
    static std::string RasterHeader(int rows);          // 1B 56 nL nH
    static std::string CutCommand();                    // 1B 69
    static std::string DrawerCommand();                 // 1B 70 00 14 14
    // The start-up sequence of Open, one entry per write.
    static std::vector<std::string> StartupSequence(int density);

    // Page frame bytes: W = low byte of (paper width in 0.1 mm + 5) / 10,
    // H = low byte of the rows / 8 rounded up.
    static int PageWidthByte(int paperWidth);
    static int PageHeightByte(int rows);
    // Height in 0.1 mm of a text line image of h dots at d dpi, which
    // converts back to exactly h dots; 0 for d 0 or h below 1.
    static int LineHeightTenthMM(int h, int d);
    // Rows per band of a bitmap job: splitMM x 8 with banding, 10000
    // without; a band size below 1 mm means no banding (one band of all
    // rows). Never below 1.
    static int BandRows(int splitMM, bool banding, int rows);

    int pageMode;          // 1: every raster image framed by page start / page end
    int resetBeforeJob;    // 1: every text, bitmap and layout job starts with reset
    CParallel port;
    int lastErrorCode;     // returned by GetLastErrorCode
    int bandingSupported;  // 1: bitmap files go in bands with pauses

protected:
    // Reset (when resetBeforeJob) and ESC = 1 (when SIIWriteMSB); 1 when
    // every write went out.
    int SendJobPrologue();
    // ESC V n and the rows, in writes of 16 rows each; 1 when all went out.
    int SendRowsInChunks(const BYTE* rows, int rowBytes, int count);
    int WriteString(const std::string& bytes);
    // The bitmap job once its file has loaded into source: prologue, the
    // picture on a surface as wide as the paper, its bands.
    int SendBitmapJob(CMemBmp& source);

private:
    int PrintTextJob(const char* text, int fontSize);
    int PrintBitmapJob(const char* path);
    int PrintJsonJob(const char* json);
};
