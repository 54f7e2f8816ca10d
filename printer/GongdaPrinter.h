// Receipt printer on a serial port (9600 baud, no parity, 8 data bits, 1
// stop bit) that takes ESC/POS bytes: every text line and every bitmap file
// goes as one GS v 0 raster image; cut, drawer kick and next label are fixed
// commands. Layouts are accepted and not printed; raw commands are refused.
// Text jobs on one object run one at a time under printLock.
//
// The text and bitmap jobs, the image sender and the fixed commands are kept
// apart from the port (they write through a ByteWriter), so that the
// device-file printer WeiHuangPrinter sends the same bytes through its own
// port, and so that tests can drive them without a device.
#pragma once
#include <windows.h>
#include <functional>
#include <string>
#include <vector>

#include "class/scale/Dialog06/cnComm.h"
#include "printer/BasePrint.h"

class GongdaPrinter : public BasePrint {
public:
    GongdaPrinter();
    ~GongdaPrinter() override;  // deletes printLock, then comm (closing its port)

    int PrintText(const char* text, int fontSize) override;
    int PrintBitmap(const char* path) override;
    int PrintJsonFmt(const char* json) override;               // 1, nothing sent
    int PrintCommand(const char* bytes, int count) override;   // 0, nothing sent
    int OpenCashDrawer() override;
    int CutPaper() override;
    int JumpToNextPage() override;
    int Open(const char* portName) override;
    void Close() override;
    int IsOpen() override;
    int IsReady() override;
    int GetLastErrorCode() override;  // 0 always

    // --- Command bytes.
    static std::string RasterHeader(int rowBytes, int rows);  // 1D 76 30 30 xL xH yL yH
    static std::string CutCommand();                          // 0A 1D 56 31
    static std::string DrawerCommand(int m);                  // 1B 70 m 14 14
    static std::string NextLabelCommand();                    // 1D 0C
    // The drawer: the kick with m = 0, then with m = 1.
    static std::vector<std::string> DrawerCommands();

    // The serial port number of a port name: the first three characters are
    // skipped whatever they are, then a decimal number is read (leading
    // blanks and a sign allowed, as the scan format "%c%c%c%d" takes it).
    // False when there is no such number; a number too large for an int
    // saturates. A null name has none.
    static bool PortNumberOf(const char* name, int* number);

    // --- The jobs shared with WeiHuangPrinter.

    // Writes bytes to the printer's port; returns how many were moved (0:
    // none, the write failed or timed out).
    typedef std::function<int(const void* data, int length)> ByteWriter;

    // One GS v 0 image: the 8-byte header in one write, then all rowBytes x
    // rows bytes in one write. Each write counts as done when it moved at
    // least one byte; an image of no rows sends only its header. 1 when
    // done, else 0.
    static int SendImage(const ByteWriter& write, const BYTE* rows, int rowBytes, int rowCount);
    // Each command in one write, in order, each only when the one before was
    // written in full; 1 when every one was written in full.
    static int SendCommands(const ByteWriter& write, const std::vector<std::string>& commands);
    // Renders the text (split into lines with SPLITPRINT, else as one block)
    // one image per line at the current left margin and sends each with
    // SendImage. The paper comes from printer's GetPrinterDevMode for its
    // port name. 1 when every line was sent; the first failed line ends the
    // job with 0. Does not test whether the printer is open.
    static int SendTextJob(BasePrint& printer, const ByteWriter& write, const char* text, int fontSize);
    // Draws the bitmap file on a surface the width of the paper at the
    // current left margin and sends it as one image with SendImage.
    static int SendBitmapJob(BasePrint& printer, const ByteWriter& write, const char* path);

    // One write on the serial port: the number of bytes it moved (0: none,
    // the port is closed, the write failed or timed out). Every byte this
    // printer sends goes through it.
    virtual int writePort(const void* data, int length);

    cnComm* comm;                  // the serial port, owned; no monitor thread
    CRITICAL_SECTION printLock;    // held for the whole of every text job

private:
    GongdaPrinter(const GongdaPrinter&) = delete;
    GongdaPrinter& operator=(const GongdaPrinter&) = delete;
    // Image data (text lines, bitmaps): what one write left over goes out in
    // further writes until every byte is moved or a write moves none.
    ByteWriter imageWriter();
    // Fixed commands: one write each, which must move every byte.
    ByteWriter commandWriter();
};
