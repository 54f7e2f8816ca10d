#pragma once
// The library's process-wide device objects, the selection of the current
// scale and printers, and the steps of loading and unloading.

#include <windows.h>
#include <string>
#include "api/DeviceLock.h"
#include "api/PrintQueue.h"
#include "class/scale/BaseScale.h"
#include "printer/BasePrint.h"

class LineDisplay;
class ScaleModuleScale;
class ScaleModuleSocketScale;
class Dialog06ModeScale;
class StreamModeScale;
class QT310ModeScale;
class QT5200ModeScale;
class MX7KScale;
class WeiHuangPrinter;
class InstructPrint;
class GongdaPrinter;
class TopwayPrinter;
class TopwayPrinterUSB;
class TopwayPrinter1601A;
class TopwayPrinter1602ALabel;
class TopwayPrinter1602AReceipt;
class KQ40Printer;
class KQ40UsbComPrinter;
class Lyn6300I;
class NonePrinter;

// One object of every device class, built before start-up whatever the
// configuration says.
extern ScaleModuleScale g_ScaleModuleScale;
extern ScaleModuleSocketScale g_ScaleModuleSocketScale;
extern Dialog06ModeScale g_Dialog06ModeScale;
extern StreamModeScale g_StreamModeScale;
extern QT310ModeScale g_QT310ModeScale;
extern QT5200ModeScale g_QT5200ModeScale;
extern MX7KScale g_MX7KScale;
extern LineDisplay g_LineDisplay;
extern WeiHuangPrinter g_WeiHuangPrinter;
extern InstructPrint g_InstructPrint;
extern GongdaPrinter g_GongdaPrinter;
extern TopwayPrinter g_TopwayPrinter;
extern TopwayPrinterUSB g_TopwayPrinterUSB;
extern TopwayPrinter1601A g_TopwayPrinter1601A;
extern TopwayPrinter1602ALabel g_TopwayPrinter1602ALabel;
extern TopwayPrinter1602AReceipt g_TopwayPrinter1602AReceipt;
extern KQ40Printer g_KQ40Printer;
extern KQ40UsbComPrinter g_KQ40UsbComPrinter;
extern Lyn6300I g_Lyn6300I;
extern NonePrinter g_NonePrinter;

extern PrintQueue g_printQueue1;
extern PrintQueue g_printQueue2;

extern BasePrint* g_pPrinter1;       // chosen at start-up by PRINTER_TYPE
extern BasePrint* g_pPrinter2;       // chosen at start-up by PRINTER2_TYPE
extern BasePrint* g_pCurPrinter;     // g_pPrinter1 or g_pPrinter2
extern PrintQueue* g_pCurQueue;      // the queue of the current printer
extern std::string g_strCurPort;     // the port of the current printer
extern HANDLE g_hPrinterThread1;     // null when PRINTQUEUE is 0
extern HANDLE g_hPrinterThread2;
extern tagPrinterSlot g_printerSlot1;
extern tagPrinterSlot g_printerSlot2;
// The slot whose thread serves the queue (null for any other queue).
tagPrinterSlot* PrinterSlotOf(PrintQueue* queue);

// The left margin of the current printer as the selection made it. Jobs
// carry the margin they were made with; the running thread's iPaperLeftMargin
// is set from the job for the time it runs.
extern volatile LONG g_iCurLeftMargin;

// A consistent copy of the current printer selection, taken under the
// selection lock (the host may switch printers from another thread).
struct tagPrinterSelection {
    BasePrint* printer;
    PrintQueue* queue;
    std::string port;
    int leftMargin;
};
tagPrinterSelection CurrentPrinterSelection();

enum PrinterSlotNumber { PRINTER_SLOT_1 = 1, PRINTER_SLOT_2 = 2 };

// The global printer object for a type number; unlisted numbers give the
// default instruction printer for printer 1 and no printer for printer 2.
BasePrint* PrinterForType(int type, int slot);
// The scale for a COMMMODE number; unlisted numbers give the stream scale.
BaseScale* ScaleForType(int commMode);

// The number of decimals of a scale's weights: the weighing-module scale's
// own, 3 for every other class.
int DecimalPointPositionOf(BaseScale* scale);

// The lock of one device object (printer, scale or display); the same object
// always gives the same lock. The scales' and the display's are light locks
// (held by host threads only); the printers' are abandon-safe.
DeviceLock& DeviceLockFor(const void* device);

// The host's calls into the scale and the display, as the library's unload
// sees them. From the start of the unload every scale and display export
// refuses at once, with its result for a device that cannot be used, and
// touches no device; the unload waits (bounded) until the calls that were
// already inside have left.
enum DeviceCallKind { SCALE_CALLS, DISPLAY_CALLS };

// One export's hold on its device: counted in for the unload, then the
// device's lock. Not admitted once the unload has begun (then the lock is
// not taken, or given back at once when it was waited for before).
class DeviceCall {
public:
    DeviceCall(DeviceCallKind kind, const void* device);
    ~DeviceCall();
    bool admitted() const { return admitted_; }
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;

private:
    DeviceCallKind kind_;
    DeviceLock& lock_;
    bool held_ = false;
    bool admitted_ = false;
};

// The unload: from now on every DeviceCall is refused.
void BeginUnload();
bool UnloadBegun();
// Waits until no call of the kind is inside, at most timeoutMs; when there is
// one, whileWaiting(context) (may be null) is called at once and then every
// everyMs. True when none is inside at the end; *hadCalls tells whether one
// was when the wait began.
bool WaitForDeviceCalls(DeviceCallKind kind, DWORD timeoutMs, DWORD everyMs, DeviceLock::WaitHook whileWaiting,
                        void* context, bool* hadCalls);

// Runs one job on a printer with this thread's iPaperLeftMargin set to the
// given margin (and put back afterwards); takes no lock of its own.
bool RunPrintEntryWithMargin(BasePrint* printer, const tagPrintEntry& entry, int leftMargin);
// Opens the printer on the given port unless it is open there already; a
// printer open on another port (one object serving both slots) is closed
// and opened on this one. The caller holds the printer's device lock.
// Returns whether the printer is open.
bool OpenPrinterOnPort(BasePrint* printer, const std::string& port);

// Reads every setting into its g_ value, in the fixed start-up order.
void LoadSettings();
// The steps of DllMain for process attach and detach.
void ProcessAttach(HINSTANCE module);
void ProcessDetach();

extern "C" {
int __stdcall SelectPrinter1();
int __stdcall SelectPrinter2();
}
