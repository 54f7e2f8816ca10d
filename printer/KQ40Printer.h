// KQ40 receipt and label printer on its USB printer interface: found among
// the present USB printer device interfaces by the vendor id in the device
// path and opened as a device file. Text goes as plain lines in the printer's
// own font, bitmap files as GS v 0 bands of 24 rows, layouts as one GS v 0
// image. Every transfer runs on a short-lived worker thread that the caller
// waits for at most 3000 ms.
#pragma once
#include <windows.h>
#include <cstdint>
#include <functional>
#include <string>
#include "printer/BasePrint.h"

class KQ40Printer : public BasePrint {
public:
    KQ40Printer();
    ~KQ40Printer() override;  // closes the two events, not the device

    int PrintText(const char* text, int fontSize) override;
    int PrintBitmap(const char* path) override;
    int PrintJsonFmt(const char* json) override;
    int PrintCommand(const char* bytes, int count) override;  // unsupported: 0
    int OpenCashDrawer() override;
    int CutPaper() override;
    int JumpToNextPage() override;  // unsupported: 0
    int Open(const char* portName) override;
    void Close() override;
    int IsOpen() override;
    int IsReady() override;
    int GetLastErrorCode() override;

    // Transport (slots 14 to 16): every print operation sends through
    // writeData. 1 when every byte was moved, else 0.
    virtual int writeData(const void* data, int length);
    virtual int readData(void* buffer, int length);
    virtual void clearReadBuffer();

    // The transfers that the worker threads run on the device: bytes moved.
    int WriteBytes(const void* data, int length);
    int readBytes(void* buffer, int length);

    // Finds the first present USB printer interface (of at most 20) whose
    // path carries one of the vendor ids and opens it; NULL when there is no
    // interface set or no matching interface, INVALID_HANDLE_VALUE when the
    // last matching one could not be opened.
    HANDLE findAndOpenUsbPort();

    // Status query DLE EOT n for n = 1..4, one status byte read after each;
    // lastErrorCode = s1 << 24 | s2 << 16 | s3 << 8 | s4. 1 when all four
    // exchanges went through, else 0 (lastErrorCode then unchanged).
    int checkSensorStatus();

    // --- Pieces of the USB search, kept apart so that they can be driven
    // without a device.
    enum UsbInterfaceRead {
        USB_IF_NONE,       // no interface at this index: the search ends
        USB_IF_NO_DETAIL,  // the interface's detail could not be read: next index
        USB_IF_PATH,       // *path holds the device path
    };
    typedef std::function<UsbInterfaceRead(int index, std::string* path)> UsbInterfaceSource;
    typedef std::function<HANDLE(const std::string& path)> UsbDeviceOpener;
    // The search loop over interface indexes 0..kMaxUsbInterfaces-1.
    static HANDLE SearchUsbInterfaces(const UsbInterfaceSource& next, const UsbDeviceOpener& open);
    // Positions of "vid_1fc9" (p) and "vid_22a0" (p2) in the path, any letter
    // case; -1 where absent.
    static void FindVendorIds(const std::string& path, int* p, int* p2);
    // The device open: read/write, no sharing, not overlapped.
    static HANDLE OpenUsbDevicePath(const std::string& path);

    // --- Command bytes.
    static std::string InitCommand();                       // 1B 40
    static std::string BandHeader(int rowBytes, int rows);   // 1D 76 30 00 xL xH yL yH
    static std::string ImageHeader(int rowBytes, int rows);  // 1D 76 30 30 xL xH yL yH
    static std::string BandFeed();                          // 1B 4A 18
    static std::string CutCommand();                        // 1B 69
    static std::string DrawerCommand();                     // 1B 70 00 14 14
    static std::string StatusRequest(int n);                // 10 04 n
    // margin blanks, the line unchanged, LF; false for a negative margin.
    static bool BuildTextPiece(int margin, const std::string& line, std::string* piece);

    static const DWORD kTransferWaitMs = 3000;
    static const int kMaxUsbInterfaces = 20;
    static const int kBandRows = 24;
    static const int kRowsPerWrite = 16;

    HANDLE handle;               // the open device; NULL or INVALID_HANDLE_VALUE: closed
    OVERLAPPED readOverlapped;   // used only by readBytes
    OVERLAPPED writeOverlapped;  // used only by WriteBytes
    int32_t lastErrorCode;

private:
    struct TransferRecord;
    int runTransfer(bool write, void* data, int length, const char* name);
    int writeBand(const BYTE* rows, int rowBytes, int index, int start, int count);
    static DWORD WINAPI WriteThreadProc(LPVOID param);
    static DWORD WINAPI ReadThreadProc(LPVOID param);
};
