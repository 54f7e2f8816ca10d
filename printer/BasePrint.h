// The printer interface, the print job record and the job runner.
#pragma once
#include <windows.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Job kinds of tagPrintEntry::type.
enum PrintEntryType {
    PRINT_ENTRY_TEXT = 0,        // PrintText(data, param)
    PRINT_ENTRY_BITMAP = 1,      // PrintBitmap(data)
    PRINT_ENTRY_JSON = 2,        // PrintJsonFmt(data)
    PRINT_ENTRY_CUT = 3,         // CutPaper()
    PRINT_ENTRY_CASHDRAWER = 4,  // OpenCashDrawer()
    PRINT_ENTRY_NEXTPAGE = 5,    // JumpToNextPage()
    PRINT_ENTRY_COMMAND = 6,     // PrintCommand(data, param)
};

// One print job, carried by value from the export through the queue to the
// runner.
struct tagPrintEntry {
    int32_t type = 0;             // job kind (PRINT_ENTRY_...)
    std::string data;             // text, bitmap path, JSON layout or command bytes
    int32_t param = 0;            // font size (points) or command byte count
    HANDLE hSemaphore = nullptr;  // released by one when the job has run; none from the exports
    int32_t result = 0;           // the operation's result, stored by the runner in its copy
};

// Printer interface. Operations return non-zero for success and 0 for failure
// unless noted.
class BasePrint {
public:
    BasePrint();
    virtual ~BasePrint();                                        // slot 0

    // slot 1: a new DEVMODEA (allocated with new; the caller releases it with
    // delete) with only dmPaperWidth (0.1 mm) and dmPrintQuality (203 dpi)
    // set; NULL when it cannot be allocated. The port name is not used.
    virtual DEVMODEA* GetPrinterDevMode(const char* portName);
    virtual int PrintText(const char* text, int fontSize) = 0;    // slot 2
    virtual int PrintBitmap(const char* path) = 0;                // slot 3
    virtual int PrintJsonFmt(const char* json) = 0;               // slot 4
    virtual int PrintCommand(const char* bytes, int count) = 0;   // slot 5
    virtual int OpenCashDrawer() = 0;                             // slot 6
    virtual int CutPaper() = 0;                                   // slot 7
    virtual int JumpToNextPage() = 0;                             // slot 8
    virtual int Open(const char* portName) = 0;                   // slot 9: 1 opened, 0 failed
    virtual void Close() = 0;                                     // slot 10
    virtual int IsOpen() = 0;                                     // slot 11
    virtual int IsReady() = 0;                                    // slot 12
    virtual int GetLastErrorCode() = 0;                           // slot 13: 0 or an export result code

    // Runs one job on this printer: calls the operation its kind names,
    // releases its semaphore (when it has one) and returns result != 0.
    // No exception leaves it: a job that throws fails (false).
    bool RunPrintEntry(tagPrintEntry entry);

    // The lines of a text: cut at every LF and, with SPLITTOOLONG, into
    // pieces that fit the printable width of the paper. lineHeight receives
    // the height of one line in dots (always measured at 203 dpi).
    static std::vector<std::string> GetSplitStringList(const char* text, int fontSize, int paperWidth,
                                                       int dpi, int* lineHeight);

    // A zeroed DEVMODEA (new) with the given paper width (0.1 mm) and
    // dmPrintQuality 203; NULL when it cannot be allocated. For the slot 1
    // overrides of the model classes.
    static DEVMODEA* NewDevMode(short paperWidth);

    std::string portName;  // the port name given to the last Open
};

// Gives the calling thread an event that asks its jobs to stop early: once
// it is set, a job of this thread ends at its next band or frame boundary
// (a text between two lines, a banded bitmap between two bands, its page
// then ended), so that the printer is never left inside a page or a raster
// block. The printer threads use it when the library is unloaded. Other
// threads have none (null) and are never asked.
void SetThreadJobStopEvent(HANDLE stop);
// Whether the calling thread's jobs have been asked to stop.
bool JobStopRequested();
// A pause of a job (between bands, between jobs): waits ms, or less when the
// job is asked to stop meanwhile. Returns false when it was asked to stop.
bool JobPause(DWORD ms);

// Calls f(index, offset, size) for consecutive chunks of total (the last one
// shorter) until f returns false; returns the number of chunks. chunk > 0.
// An empty f throws std::bad_function_call; exceptions of f pass through.
int ForEachChunk(int total, int chunk, const std::function<bool(int index, int offset, int size)>& f);
