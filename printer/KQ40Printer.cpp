#include "printer/KQ40Printer.h"

#include <setupapi.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include "config/Log.h"
#include "config/Settings.h"
#include "printer/render/CMemBmp.h"
#include "printer/render/LXCanvas.h"

namespace {

// The USB printer device-interface class.
const GUID kGuidDevInterfaceUsbPrint = {0x28d78fad, 0x5a12, 0x11d1, {0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03, 0xa8, 0xc2}};

// Both ids must stay in lower case, because FindVendorIds lowers the path before it searches for
// them.
const char kVendorId1[] = "vid_1fc9";
const char kVendorId2[] = "vid_22a0";

// Builds a command from integer values. A std::string counts its length, so zero bytes inside a
// command, such as the third byte of the drawer command, are kept and sent.
std::string Bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += (char)(unsigned char)b;
    return s;
}

// Width in bytes and height in rows are each sent low byte first. With mode 0, 72 bytes per row
// and 600 rows (0x0258) the result is 1D 76 30 00 48 00 58 02. Values above 65535 do not fit the
// two-byte fields.
std::string RasterHeader(int mode, int rowBytes, int rows)
{
    return Bytes({0x1D, 0x76, 0x30, mode, rowBytes & 0xFF, (rowBytes >> 8) & 0xFF, rows & 0xFF, (rows >> 8) & 0xFF});
}

// Wait of an overlapped transfer: 2000 ms plus 5 ms per byte, capped below
// INFINITE.
DWORD TransferWait(int length)
{
    // The sum is done in 64 bits because 5 ms per byte passes the 32-bit range at roughly 859
    // million bytes. A 1000-byte transfer gets 7000 ms, and a negative length counts as zero.
    unsigned long long ms = 2000ULL + 5ULL * (unsigned long long)(length > 0 ? length : 0);
    return ms >= 0xFFFFFFF0ULL ? 0xFFFFFFF0UL : (DWORD)ms;
}

// Both values mean closed: nullptr is the resting state of this class, while CreateFileA reports
// failure as INVALID_HANDLE_VALUE.
bool HandleIsOpen(HANDLE h)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

// What a transfer worker reads: its printer and its own copy of the bytes
// (so that a worker which outlives its wait never touches the caller's
// buffer).
struct KQ40Printer::TransferRecord {
    KQ40Printer* printer;
    // For a write it is filled before the thread starts; for a read the worker fills it and
    // runTransfer copies it out afterwards.
    std::vector<char> buffer;
    // The exact byte count the worker must move; a shorter transfer counts as failed.
    int length;
};

KQ40Printer::KQ40Printer() : handle(nullptr), lastErrorCode(0)
{
    ZeroMemory(&readOverlapped, sizeof readOverlapped);
    // Manual-reset and initially unsignalled, as overlapped I/O expects: the event stays set after
    // completion, so a wait and a later result query both see it.
    readOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ZeroMemory(&writeOverlapped, sizeof writeOverlapped);
    writeOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

KQ40Printer::~KQ40Printer()
{
    if (readOverlapped.hEvent)
        CloseHandle(readOverlapped.hEvent);
    readOverlapped.hEvent = nullptr;
    if (writeOverlapped.hEvent)
        CloseHandle(writeOverlapped.hEvent);
    writeOverlapped.hEvent = nullptr;
}

// ---------------------------------------------------------------- commands

std::string KQ40Printer::InitCommand() { return Bytes({0x1B, 0x40}); }
// Mode 0 is used for one band of a bitmap job; ImageHeader uses mode 0x30 for a whole JSON layout.
std::string KQ40Printer::BandHeader(int rowBytes, int rows) { return RasterHeader(0x00, rowBytes, rows); }
std::string KQ40Printer::ImageHeader(int rowBytes, int rows) { return RasterHeader(0x30, rowBytes, rows); }
// Sent after the rows of each band by writeBand; the last byte is the feed amount, 0x18 or 24.
std::string KQ40Printer::BandFeed() { return Bytes({0x1B, 0x4A, 0x18}); }
std::string KQ40Printer::CutCommand() { return Bytes({0x1B, 0x69}); }
std::string KQ40Printer::DrawerCommand() { return Bytes({0x1B, 0x70, 0x00, 0x14, 0x14}); }
// checkSensorStatus sends this with n from 1 to 4 and reads one reply byte for each.
std::string KQ40Printer::StatusRequest(int n) { return Bytes({0x10, 0x04, n & 0xFF}); }

// Indents with spaces and ends with a line feed: margin 3 and "Total" give 3 + 5 + 1 = 9 bytes.
// Returns false for a negative margin, a null output or an allocation failure.
bool KQ40Printer::BuildTextPiece(int margin, const std::string& line, std::string* piece)
{
    if (margin < 0 || !piece)
        return false;
    try {
        std::string s;
        s.reserve((size_t)margin + line.size() + 1);
        s.append((size_t)margin, ' ');
        s += line;
        s += '\n';
        // Swapping last means *piece keeps its old content if building the string threw.
        piece->swap(s);
    } catch (...) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- USB search

void KQ40Printer::FindVendorIds(const std::string& path, int* p, int* p2)
{
    std::string lower = path;
    // The cast to unsigned char is required because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : lower)
        c = (char)std::tolower((unsigned char)c);
    size_t a = lower.find(kVendorId1);
    size_t b = lower.find(kVendorId2);
    if (p)
        *p = a == std::string::npos ? -1 : (int)a;
    if (p2)
        *p2 = b == std::string::npos ? -1 : (int)b;
}

// Share mode 0 gives exclusive access, so a second open of the same device fails while this handle
// is held. No overlapped flag is passed, so I/O on the handle is synchronous and can block, which
// is why runTransfer moves it to a worker.
HANDLE KQ40Printer::OpenUsbDevicePath(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Returns the first matching device that opens. Otherwise the result is nullptr when no path
// matched, or INVALID_HANDLE_VALUE when a match was found but could not be opened. Both callbacks
// are parameters, so the selection logic does not depend on SetupAPI.
HANDLE KQ40Printer::SearchUsbInterfaces(const UsbInterfaceSource& next, const UsbDeviceOpener& open)
{
    const char* name = "KQ40Printer::findAndOpenUsbPort";
    HANDLE result = nullptr;
    if (!next || !open)
        return result;
    // The fixed limit ends the loop even if the source never reports the end of the list.
    for (int i = 0; i < kMaxUsbInterfaces; ++i) {
        std::string path;
        UsbInterfaceRead r = next(i, &path);
        if (r == USB_IF_NONE)
            break;
        // An interface whose path could not be read is skipped, so later ones still get their
        // chance.
        if (r != USB_IF_PATH)
            continue;
        int p = -1, p2 = -1;
        FindVendorIds(path, &p, &p2);
        DebugTrace("[%s]: path: %s", name, path.c_str());
        DebugTrace("[%s]: CP2: p[%d], p2[%d]", name, p, p2);
        if (p < 0 && p2 < 0)
            continue;
        HANDLE h = open(path);
        if (HandleIsOpen(h))
            return h;
        // Remembers that a matching device existed, then goes on, since another matching interface
        // may still open.
        result = INVALID_HANDLE_VALUE;
    }
    return result;
}

HANDLE KQ40Printer::findAndOpenUsbPort()
{
    const char* name = "KQ40Printer::findAndOpenUsbPort";
    HDEVINFO set = SetupDiGetClassDevsA(&kGuidDevInterfaceUsbPrint, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        DebugTrace("[%s]: No hardware device", name);
        LogMessage("No hardware device");
        return nullptr;
    }
    LogMessage("finding Usb Printer Port...");

    std::vector<char> detailBuffer;
    UsbInterfaceSource source = [&](int index, std::string* path) -> UsbInterfaceRead {
        SP_DEVICE_INTERFACE_DATA data;
        ZeroMemory(&data, sizeof data);
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kGuidDevInterfaceUsbPrint, (DWORD)index, &data))
            return USB_IF_NONE;
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
        if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || need > 65536)
            return USB_IF_NO_DETAIL;
        try {
            detailBuffer.assign(need + 1, 0);
        } catch (...) {
            return USB_IF_NO_DETAIL;
        }
        SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail =
            reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailBuffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr))
            return USB_IF_NO_DETAIL;
        *path = std::string(detail->DevicePath);
        return USB_IF_PATH;
    };

    HANDLE result = nullptr;
    try {
        result = SearchUsbInterfaces(source, &KQ40Printer::OpenUsbDevicePath);
    } catch (...) {
        result = nullptr;
    }

    LogMessage(HandleIsOpen(result) ? "found Usb Printer Port" : "No found Usb Printer Port");
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

// ---------------------------------------------------------------- open / close

int KQ40Printer::Open(const char* portName)
{
    // The name does not select the device, which is found by vendor id. It is kept for
    // GetPrinterDevMode, which the bitmap job and split text use to get the paper settings.
    this->portName = portName ? portName : "";
    // A device still held from an earlier Open would be leaked and, being
    // opened without sharing, would make the search below pass it over.
    if (HandleIsOpen(handle))
        CloseHandle(handle);
    handle = findAndOpenUsbPort();
    if (IsOpen())
        return 1;
    DebugTrace("[%s]: Open Failed", "KQ40Printer::Open");
    // Turns a possible INVALID_HANDLE_VALUE from the search into the plain closed state.
    handle = nullptr;
    return 0;
}

// May be called repeatedly: the handle is closed once and then set to nullptr.
void KQ40Printer::Close()
{
    DebugTrace("[%s]: Close Printer", "KQ40Printer::Close");
    if (HandleIsOpen(handle))
        CloseHandle(handle);
    handle = nullptr;
}

int KQ40Printer::IsOpen() { return HandleIsOpen(handle) ? 1 : 0; }
// Reports only that the device is open; the printer itself is not asked. checkSensorStatus does
// that.
int KQ40Printer::IsReady() { return IsOpen() ? 1 : 0; }
// Returns the stored value without contacting the printer; checkSensorStatus refreshes it.
int KQ40Printer::GetLastErrorCode() { return lastErrorCode; }

// ---------------------------------------------------------------- transfers

int KQ40Printer::writeData(const void* data, int length)
{
    // The const is cast away only to share one signature; with write set, runTransfer just reads
    // from the data.
    return runTransfer(true, const_cast<void*>(data), length, "KQ40Printer::writeData");
}

int KQ40Printer::readData(void* buffer, int length)
{
    return runTransfer(false, buffer, length, "KQ40Printer::readData");
}

// Runs one transfer on its own thread and waits for it, up to kTransferWaitMs. Returns 1 only if
// the full length was moved. Zero length succeeds without a thread, provided the printer is open;
// negative lengths and null data with a positive length fail.
int KQ40Printer::runTransfer(bool write, void* data, int length, const char* name)
{
    if (!IsOpen())
        return 0;
    if (length < 0 || (length > 0 && !data))
        return 0;
    if (length == 0)
        return 1;  // nothing to move

    // The record lives on the heap, not on this stack frame, because the worker may still be using
    // it after this function has returned.
    TransferRecord* record = new (std::nothrow) TransferRecord();
    if (!record)
        return 0;
    try {
        record->buffer.resize((size_t)length);
    } catch (...) {
        delete record;
        return 0;
    }
    record->printer = this;
    record->length = length;
    // The copy must be made before the thread starts, since the worker begins reading the buffer
    // at once.
    if (write)
        std::memcpy(record->buffer.data(), data, (size_t)length);

    HANDLE thread = CreateThread(nullptr, 0, write ? &KQ40Printer::WriteThreadProc : &KQ40Printer::ReadThreadProc,
                                 record, 0, nullptr);
    if (!thread) {
        delete record;
        return 0;
    }

    // This limit covers the whole worker, including the waits inside WriteBytes or readBytes, so
    // whichever ends first decides.
    DWORD waited = WaitForSingleObject(thread, kTransferWaitMs);
    if (waited != WAIT_OBJECT_0) {
        DebugTrace(write ? "[%s]:timed out when writing" : "[%s]:timed out when reading", name);
        TerminateThread(thread, (DWORD)-1);
        // The termination completes asynchronously; the record is released
        // only once the worker is known to have ended.
        bool ended = WaitForSingleObject(thread, 1000) == WAIT_OBJECT_0;
        CloseHandle(thread);
        // If the worker has not ended, the record is deliberately left allocated: freeing it could
        // pull memory from under a running thread.
        if (ended)
            delete record;
        return 0;
    }

    DWORD code = (DWORD)-1;
    if (!GetExitCodeThread(thread, &code))
        code = (DWORD)-1;
    CloseHandle(thread);
    // The workers exit with 0 for a full transfer, -1 for an unusable record and -2 for a short
    // count.
    if (code != 0) {
        DebugTrace("[%s]: exit code: %ld", name, (long)code);
        delete record;
        return 0;
    }
    // Copied only after full success, so a failed or timed-out read leaves the caller's buffer
    // untouched.
    if (!write)
        std::memcpy(data, record->buffer.data(), (size_t)length);
    delete record;
    return 1;
}

DWORD WINAPI KQ40Printer::WriteThreadProc(LPVOID param)
{
    TransferRecord* record = static_cast<TransferRecord*>(param);
    if (!record || !record->printer)
        return (DWORD)-1;
    int n = record->printer->WriteBytes(record->buffer.data(), record->length);
    // A partial write counts as a failure, although the bytes already sent cannot be taken back.
    return n == record->length ? 0 : (DWORD)-2;
}

DWORD WINAPI KQ40Printer::ReadThreadProc(LPVOID param)
{
    TransferRecord* record = static_cast<TransferRecord*>(param);
    if (!record || !record->printer)
        return (DWORD)-1;
    int n = record->printer->readBytes(record->buffer.data(), record->length);
    return n == record->length ? 0 : (DWORD)-2;
}

int KQ40Printer::WriteBytes(const void* data, int length)
{
    const char* name = "KQ40Printer::WriteBytes";
    if (!IsOpen() || length < 0)
        return 0;
    LogMessage("Sending Data...");
    DWORD errors = 0;
    COMSTAT stat;
    if (ClearCommError(handle, &errors, &stat) && errors)
        PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
    DebugTrace("[%s]: byte count: %ld", name, (long)length);

    DWORD count = 0;
    writeOverlapped.Offset = 0;
    writeOverlapped.OffsetHigh = 0;
    if (!WriteFile(handle, data, (DWORD)length, &count, &writeOverlapped)) {
        DWORD error = GetLastError();
        DebugTrace("[%s]: WriteFile FAILED Last Error: %ld", name, (long)error);
        count = 0;
        if (error != ERROR_IO_PENDING) {
            PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
        } else {
            DWORD w = WaitForSingleObject(writeOverlapped.hEvent, TransferWait(length));
            if (w == WAIT_ABANDONED || w == WAIT_TIMEOUT || w == WAIT_FAILED) {
                DebugTrace("[%s]: Last Error:%ld", name, (long)GetLastError());
                // End the unfinished transfer before its block is reused.
                CancelIo(handle);
                WaitForSingleObject(writeOverlapped.hEvent, 1000);
                count = 0;
            } else if (!GetOverlappedResult(handle, &writeOverlapped, &count, FALSE)) {
                if (GetLastError() != ERROR_IO_INCOMPLETE)
                    count = 0;
            }
        }
    }
    LogMessage("Data " + std::to_string((unsigned long)count) + " Sent...");
    return (int)count;
}

int KQ40Printer::readBytes(void* buffer, int length)
{
    const char* name = "KQ40Printer::readBytes";
    if (!IsOpen() || length < 0)
        return 0;
    LogMessage("Reading Data...");
    DebugTrace("[%s]: ReadBytes...", name);

    DWORD count = 0;
    readOverlapped.Offset = 0;
    readOverlapped.OffsetHigh = 0;
    if (!ReadFile(handle, buffer, (DWORD)length, &count, &readOverlapped)) {
        DWORD error = GetLastError();
        DebugTrace("[%s]: ReadBytes FAILED Last Error: %ld", name, (long)error);
        count = 0;
        if (error != ERROR_IO_PENDING) {
            clearReadBuffer();
        } else {
            DWORD w = WaitForSingleObject(readOverlapped.hEvent, TransferWait(length));
            if (w == WAIT_ABANDONED || w == WAIT_TIMEOUT || w == WAIT_FAILED) {
                DebugTrace("[%s]: Last Error:%ld", name, (long)GetLastError());
                CancelIo(handle);
                WaitForSingleObject(readOverlapped.hEvent, 1000);
                count = 0;
            } else if (!GetOverlappedResult(handle, &readOverlapped, &count, FALSE)) {
                if (GetLastError() != ERROR_IO_INCOMPLETE)
                    count = 0;
            }
        }
    }
    LogMessage("Data " + std::to_string((unsigned long)count) + " Recv...");
    return (int)count;
}

// Drops unread input and aborts pending reads; does nothing when the printer is closed.
void KQ40Printer::clearReadBuffer()
{
    if (IsOpen())
        PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR);
}

// Asks for four status bytes and packs them into lastErrorCode, the first reply in the highest
// byte: replies 16, 12, 12, 12 (hex) give 0x16121212.
int KQ40Printer::checkSensorStatus()
{
    // Stale input must go first, or an old byte would be taken as the reply to the first request.
    clearReadBuffer();
    uint32_t packed = 0;
    for (int n = 1; n <= 4; ++n) {
        std::string request = StatusRequest(n);
        if (!writeData(request.data(), (int)request.size()))
            return 0;
        unsigned char status = 0;
        if (!readData(&status, 1))
            return 0;
        packed = (packed << 8) | status;
    }
    // Stored only after all four replies arrived, so a failed check keeps the previous value.
    lastErrorCode = (int32_t)packed;
    return 1;
}

// ---------------------------------------------------------------- jobs

int KQ40Printer::PrintText(const char* text, int fontSize)
{
    const char* name = "KQ40Printer::PrintText";
    if (!text)
        text = "";
    DebugTrace("[%s]: Ready to print Data: %s", name, text);
    if (!IsOpen())
        return 0;
    DebugTrace("[%s]: Print Data: %s", name, text);

    try {
        std::vector<std::string> lines;
        if (g_bSplitPrint) {
            std::unique_ptr<DEVMODEA> dm(GetPrinterDevMode(portName.c_str()));
            if (!dm)
                return 0;
            int lineHeight = 0;
            lines = GetSplitStringList(text, fontSize, dm->dmPaperWidth, dm->dmPrintQuality, &lineHeight);
        } else {
            lines.push_back(*text ? std::string(text) : std::string(" "));
        }

        for (size_t i = 0; i < lines.size(); ++i) {
            // A job asked to stop ends between two lines.
            if (i > 0 && JobStopRequested())
                return 0;
            const std::string& line = lines[i];
            const int margin = iPaperLeftMargin;
            LogMessage<100>("iPaperLeftMargin:%d", margin);
            LogMessage<100>("Print String:%s", line.c_str());
            std::string piece;
            if (!BuildTextPiece(margin, line, &piece))
                return 0;
            if (!writeData(piece.data(), (int)piece.size()))
                return 0;
        }
    } catch (...) {
        return 0;
    }
    return 1;
}

int KQ40Printer::writeBand(const BYTE* rows, int rowBytes, int index, int start, int count)
{
    const char* name = "KQ40Printer::PrintBitmap::writeBand";
    std::string header = BandHeader(rowBytes, count);
    const unsigned char* h = reinterpret_cast<const unsigned char*>(header.data());
    DebugTrace("[%s]: %02X %02X %02X %02X %02X %02X %02X %02X", name, h[0], h[1], h[2], h[3], h[4], h[5], h[6],
               h[7]);
    if (index > 0) {
        DebugTrace("%s - Delay Printing - %d", name, index);
        Sleep(20);
    }
    if (!writeData(header.data(), (int)header.size()))
        return 0;
    DebugTrace("%s - Printing - start: %d length: %d", name, start, count);

    bool ok = true;
    const BYTE* band = rows + (size_t)start * (size_t)rowBytes;
    ForEachChunk(count, kRowsPerWrite, [&](int, int offset, int size) {
        if (!writeData(band + (size_t)offset * rowBytes, size * rowBytes)) {
            LogMessage("Error on writing to port");
            ok = false;
        }
        return ok;
    });
    if (!ok)
        return 0;

    std::string feed = BandFeed();
    if (!writeData(feed.data(), (int)feed.size()))
        return 0;
    DebugTrace("%s - Page %d Printed", name, index + 1);
    return 1;
}

int KQ40Printer::PrintBitmap(const char* path)
{
    if (!IsOpen())
        return 0;
    try {
        CMemBmp target(1);
        target.leftMarginDots = (uint16_t)g_iPaperLeftMarginDot;
        std::unique_ptr<DEVMODEA> dm(GetPrinterDevMode(portName.c_str()));
        if (!dm)
            return 0;
        {
            // A file that is not a loadable bitmap prints nothing: the job
            // fails before anything is sent. So does a picture whose surface
            // cannot be made.
            CMemBmp source(1);
            if (!source.LoadBitmapFile(0, 0, path ? path : "", 0))
                return 0;
            if (!target.CreateMMW((uint16_t)dm->dmPaperWidth, source.height))
                return 0;
            target.DrawBitmap(iPaperLeftMargin, 0, &source, 0, true);
        }

        std::string init = InitCommand();
        if (!writeData(init.data(), (int)init.size()))
            return 0;

        int length = 0;
        const BYTE* bits = target.GetMonoBits(&length);
        const int rowBytes = target.monoRowBytes;
        const int rows = target.height;
        if (rows > 0 && !bits)
            return 0;

        bool ok = true;
        int bands = 0;
        if (rows > 0 && rowBytes > 0) {
            bands = ForEachChunk(rows, kBandRows, [&](int index, int start, int count) {
                // Each band is whole in itself: a job asked to stop ends between two.
                if (index > 0 && JobStopRequested()) {
                    ok = false;
                    return false;
                }
                ok = writeBand(bits, rowBytes, index, start, count) != 0;
                return ok;
            });
        }
        if (!ok)
            return 0;
        if (bands == 1) {
            DebugTrace("%s - Delay Only once", "KQ40Printer::PrintBitmap");
            Sleep(20);
        }
    } catch (...) {
        return 0;
    }
    return 1;
}

// Renders the layout and sends it as one image: a single header and a single block, without the
// init command, bands or feeds that PrintBitmap uses.
int KQ40Printer::PrintJsonFmt(const char* json)
{
    if (!IsOpen())
        return 0;
    try {
        CMemBmp target;
        target.leftMarginDots = (uint16_t)g_iPaperLeftMarginDot;
        LXCanvas canvas(&target);
        if (!canvas.ParseJson(json ? json : ""))
            return 0;
        // Must come before the sizes are multiplied by 10 and narrowed to 16 bits: a width of 7000
        // would become 70000 and wrap to 4464.
        if (!LayoutSizeFits(canvas.width, canvas.height, true))
            return 0;
        if (!target.CreateMM((uint16_t)(canvas.width * 10), (uint16_t)(canvas.height * 10)))
            return 0;
        canvas.Draw();

        const BYTE* bits = target.GetBits();
        // The header and the data length both use this stride, so the announced size matches the
        // bytes sent.
        const int rowBytes = target.rowStride;
        const int rows = target.height;
        if (!bits)
            return 0;
        std::string header = ImageHeader(rowBytes, rows);
        if (!writeData(header.data(), (int)header.size()))
            return 0;
        if (!writeData(bits, rowBytes * rows))
            return 0;
    } catch (...) {
        return 0;
    }
    return 1;
}

// Raw commands are not passed on: nothing is sent and the result is 0. JumpToNextPage behaves the
// same way.
int KQ40Printer::PrintCommand(const char*, int) { return 0; }
int KQ40Printer::JumpToNextPage() { return 0; }

// Sends the cut command, or only line feeds when g_bFeedOnlyNoCut is set: a count of 3 sends
// three, 0 succeeds without sending, and a negative count fails.
int KQ40Printer::CutPaper()
{
    if (!IsOpen() || !IsReady())
        return 0;
    if (g_bFeedOnlyNoCut) {
        DebugTrace("[%s]: g_iFeedBeforeCut: %d", "KQ40Printer::CutPaper", g_iFeedBeforeCut);
        const int count = g_iFeedBeforeCut;
        // A negative count has to be refused before the cast to size_t, which would turn it into a
        // huge length.
        if (count < 0)
            return 0;
        if (count == 0)
            return 1;
        try {
            std::string feed((size_t)count, '\n');
            return writeData(feed.data(), count) ? 1 : 0;
        } catch (...) {
            return 0;
        }
    }
    std::string cut = CutCommand();
    return writeData(cut.data(), (int)cut.size()) ? 1 : 0;
}

// Returning 1 means that the command was written in full; no reply is read to confirm that the
// drawer opened.
int KQ40Printer::OpenCashDrawer()
{
    if (!IsOpen() || !IsReady())
        return 0;
    std::string drawer = DrawerCommand();
    return writeData(drawer.data(), (int)drawer.size()) ? 1 : 0;
}
