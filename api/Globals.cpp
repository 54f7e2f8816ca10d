// The global device objects, in the order in which they are built (and so,
// reversed, destroyed after the library's detach step), and the selection of
// the current scale and printers.
#include "api/Globals.h"
#include <mutex>
#include "api/ApiResult.h"
#include "config/Settings.h"
#include "display/LineDisplay.h"
#include "printer/NonePrinter.h"
#include "class/scale/Dialog06/Dialog06ModeScale.h"
#include "class/scale/Dialog06/StreamModeScale.h"
#include "printer/InstructPrint.h"
#include "printer/Lyn6300I.h"
#include "class/scale/ScaleModuleScale.h"
#include "class/scale/ScaleModuleSocketScale.h"
#include "class/scale/QT310ModeScale.h"
#include "class/scale/QT5200ModeScale.h"
#include "class/scale/MX7KScale.h"
#include "printer/WeiHuangPrinter.h"
#include "printer/GongdaPrinter.h"
#include "printer/TopwayPrinter.h"
#include "printer/KQ40Printer.h"
#include "printer/KQ40UsbComPrinter.h"

// Construction order (reversed for destruction after the detach step).
ScaleModuleScale g_ScaleModuleScale;
ScaleModuleSocketScale g_ScaleModuleSocketScale;
Dialog06ModeScale g_Dialog06ModeScale;
StreamModeScale g_StreamModeScale;
QT310ModeScale g_QT310ModeScale;
QT5200ModeScale g_QT5200ModeScale;
MX7KScale g_MX7KScale;

LineDisplay g_LineDisplay;

// Built from a literal rather than from g_strParallelPortPrinter: the two
// live in different files, whose construction order is not fixed. Start-up
// sets it from the setting before anything reads it.
std::string g_strCurPort = "LPT1";

WeiHuangPrinter g_WeiHuangPrinter;
InstructPrint g_InstructPrint;
GongdaPrinter g_GongdaPrinter;
TopwayPrinter g_TopwayPrinter;
TopwayPrinterUSB g_TopwayPrinterUSB;
TopwayPrinter1601A g_TopwayPrinter1601A;
TopwayPrinter1602ALabel g_TopwayPrinter1602ALabel;
TopwayPrinter1602AReceipt g_TopwayPrinter1602AReceipt;
KQ40Printer g_KQ40Printer;
KQ40UsbComPrinter g_KQ40UsbComPrinter;
Lyn6300I g_Lyn6300I;
NonePrinter g_NonePrinter;

PrintQueue g_printQueue1;
PrintQueue g_printQueue2;

BasePrint* g_pPrinter1 = nullptr;
BasePrint* g_pPrinter2 = nullptr;
BasePrint* g_pCurPrinter = nullptr;
PrintQueue* g_pCurQueue = &g_printQueue1;
HANDLE g_hPrinterThread1 = nullptr;
HANDLE g_hPrinterThread2 = nullptr;
volatile LONG g_iCurLeftMargin = 9;

tagPrinterSlot g_printerSlot1 = {&g_printQueue1, &g_pPrinter1, &g_strParallelPortPrinter,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0};
tagPrinterSlot g_printerSlot2 = {&g_printQueue2, &g_pPrinter2, &g_strParallelPortPrinter2,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0};

tagPrinterSlot* PrinterSlotOf(PrintQueue* queue)
{
    if (queue == g_printerSlot1.queue) return &g_printerSlot1;
    if (queue == g_printerSlot2.queue) return &g_printerSlot2;
    return nullptr;
}

BasePrint* PrinterForType(int type, int slot)
{
    switch (type) {
    case 0: return &g_InstructPrint;
    case 1: return &g_WeiHuangPrinter;
    case 2: return &g_GongdaPrinter;
    case 3: return &g_TopwayPrinter;
    case 4: return &g_TopwayPrinterUSB;
    case 6: return &g_TopwayPrinter1601A;
    case 7: return &g_TopwayPrinter1602ALabel;
    case 8: return &g_TopwayPrinter1602AReceipt;
    case 5: return &g_Lyn6300I;
    case 9: return &g_KQ40Printer;
    case 90: return &g_KQ40UsbComPrinter;
    default:
        // Unlisted: printer 1 is the default instruction printer, printer 2 none.
        if (slot == PRINTER_SLOT_1) return &g_InstructPrint;
        return &g_NonePrinter;
    }
}

BaseScale* ScaleForType(int commMode)
{
    switch (commMode) {
    case 0: return &g_Dialog06ModeScale;
    case 2: return &g_QT310ModeScale;
    case 3: return &g_QT5200ModeScale;
    case 4: return &g_MX7KScale;
    case 5: return &g_ScaleModuleScale;
    case 6: return &g_ScaleModuleSocketScale;
    default: return &g_StreamModeScale;   // 1 and every number without a scale of its own
    }
}

int DecimalPointPositionOf(BaseScale* scale)
{
    if (MX7KScale* mx = dynamic_cast<MX7KScale*>(scale)) return mx->m_spec.pointPosition;
    return 3;
}

// Each global device has a lock of its own, found without a lock of the
// table's: the addresses are fixed before the library's entry point runs and
// never change. They are the addresses the callers hand over: a scale's
// BaseScale part, a printer's BasePrint part (each may lie inside its object).
// The scales and the display are only ever held by the host's threads inside
// an export, so they take the light kind; printers are also held by the
// printer threads, which unload may end by force.
namespace {
struct tagLockedDevice {
    const void* device;
    DeviceLock lock;
};
const void* AsScale(BaseScale* scale) { return scale; }
const void* AsPrinter(BasePrint* printer) { return printer; }
tagLockedDevice s_lockedDevices[] = {
    {AsScale(&g_ScaleModuleScale), DeviceLock(DeviceLock::LIGHT)},
    {AsScale(&g_ScaleModuleSocketScale), DeviceLock(DeviceLock::LIGHT)},
    {AsScale(&g_Dialog06ModeScale), DeviceLock(DeviceLock::LIGHT)},
    {AsScale(&g_StreamModeScale), DeviceLock(DeviceLock::LIGHT)},
    {AsScale(&g_QT310ModeScale), DeviceLock(DeviceLock::LIGHT)},
    {AsScale(&g_QT5200ModeScale), DeviceLock(DeviceLock::LIGHT)},
    {AsScale(&g_MX7KScale), DeviceLock(DeviceLock::LIGHT)},
    {&g_LineDisplay, DeviceLock(DeviceLock::LIGHT)},
    {AsPrinter(&g_WeiHuangPrinter), DeviceLock()},
    {AsPrinter(&g_InstructPrint), DeviceLock()},
    {AsPrinter(&g_GongdaPrinter), DeviceLock()},
    {AsPrinter(&g_TopwayPrinter), DeviceLock()},
    {AsPrinter(&g_TopwayPrinterUSB), DeviceLock()},
    {AsPrinter(&g_TopwayPrinter1601A), DeviceLock()},
    {AsPrinter(&g_TopwayPrinter1602ALabel), DeviceLock()},
    {AsPrinter(&g_TopwayPrinter1602AReceipt), DeviceLock()},
    {AsPrinter(&g_KQ40Printer), DeviceLock()},
    {AsPrinter(&g_KQ40UsbComPrinter), DeviceLock()},
    {AsPrinter(&g_Lyn6300I), DeviceLock()},
    {AsPrinter(&g_NonePrinter), DeviceLock()},
};

// Objects other than the global devices (stand-ins that tests put in their
// place) each claim one of a few slots on first use, without a lock; any
// beyond them share the last lock. All abandon-safe.
const int kOtherDeviceSlots = 8;
const void* volatile s_otherDevices[kOtherDeviceSlots];
DeviceLock s_otherLocks[kOtherDeviceSlots + 1];

DeviceLock& OtherDeviceLock(const void* device)
{
    for (int i = 0; i < kOtherDeviceSlots; ++i) {
        const void* owner = s_otherDevices[i];
        if (!owner) {
            owner = InterlockedCompareExchangePointer((PVOID volatile*)&s_otherDevices[i], (PVOID)device, nullptr);
            if (!owner) return s_otherLocks[i];   // claimed now
        }
        if (owner == device) return s_otherLocks[i];
    }
    return s_otherLocks[kOtherDeviceSlots];
}
}  // namespace

DeviceLock& DeviceLockFor(const void* device)
{
    for (tagLockedDevice& d : s_lockedDevices)
        if (d.device == device) return d.lock;
    return OtherDeviceLock(device);
}

// ------------------------------------------------------------ calls and the unload

namespace {
volatile LONG s_unloading = 0;
volatile LONG s_callsInside[2] = {0, 0};   // by DeviceCallKind
}  // namespace

void BeginUnload() { InterlockedExchange(&s_unloading, 1); }

bool UnloadBegun() { return InterlockedCompareExchange(&s_unloading, 0, 0) != 0; }

DeviceCall::DeviceCall(DeviceCallKind kind, const void* device) : kind_(kind), lock_(DeviceLockFor(device))
{
    // Counted in before the look at the unload, which sets its flag before it
    // counts: either the unload sees this call and waits for it, or this call
    // sees the unload.
    InterlockedIncrement(&s_callsInside[kind_]);
    if (UnloadBegun()) return;
    held_ = lock_.lock();
    // A caller that waited for the device while the unload began goes no
    // further either.
    admitted_ = held_ && !UnloadBegun();
}

DeviceCall::~DeviceCall()
{
    if (held_) lock_.unlock();
    InterlockedDecrement(&s_callsInside[kind_]);
}

bool WaitForDeviceCalls(DeviceCallKind kind, DWORD timeoutMs, DWORD everyMs, DeviceLock::WaitHook whileWaiting,
                        void* context, bool* hadCalls)
{
    volatile LONG* inside = &s_callsInside[kind];
    const bool any = InterlockedCompareExchange(inside, 0, 0) != 0;
    if (hadCalls) *hadCalls = any;
    if (!any) return true;
    const DWORD start = GetTickCount();
    DWORD lastHook = start;
    if (whileWaiting) whileWaiting(context);
    for (;;) {
        if (InterlockedCompareExchange(inside, 0, 0) == 0) return true;
        const DWORD now = GetTickCount();
        if (now - start >= timeoutMs) return false;
        if (whileWaiting && now - lastHook >= everyMs) {
            lastHook = now;
            whileWaiting(context);
        }
        Sleep(1);
    }
}

bool RunPrintEntryWithMargin(BasePrint* printer, const tagPrintEntry& entry, int leftMargin)
{
    // The margin is this thread's own: a job of another printer rendering on
    // another thread at the same time keeps its margin, and nothing here
    // waits for it.
    const int previous = iPaperLeftMargin;
    iPaperLeftMargin = leftMargin;
    bool ok = false;
    try {
        ok = printer->RunPrintEntry(entry);
    } catch (...) {
        ok = false;
    }
    iPaperLeftMargin = previous;
    return ok;
}

bool OpenPrinterOnPort(BasePrint* printer, const std::string& port)
{
    // One object may serve both printer slots, each on its own port: when it
    // is still open on the other slot's port, it is closed first.
    if (printer->IsOpen() && printer->portName != port) printer->Close();
    if (!printer->IsOpen()) printer->Open(port.c_str());
    return printer->IsOpen() != 0;
}

static std::mutex& SelectionLock()
{
    static std::mutex lock;
    return lock;
}

tagPrinterSelection CurrentPrinterSelection()
{
    std::lock_guard<std::mutex> g(SelectionLock());
    return tagPrinterSelection{g_pCurPrinter, g_pCurQueue, g_strCurPort, (int)g_iCurLeftMargin};
}

static void Select(BasePrint* printer, PrintQueue* queue, const std::string& port, int margin)
{
    std::lock_guard<std::mutex> g(SelectionLock());
    g_pCurPrinter = printer;
    g_pCurQueue = queue;
    g_strCurPort = port;
    InterlockedExchange(&g_iCurLeftMargin, margin);
    // The caller's own margin; every job sets the margin it was made with.
    iPaperLeftMargin = margin;
}

extern "C" int __stdcall SelectPrinter1()
{
    Select(g_pPrinter1, &g_printQueue1, g_strParallelPortPrinter, g_iPaperLeftMargin);
    return RESULT_OK;
}

extern "C" int __stdcall SelectPrinter2()
{
    Select(g_pPrinter2, &g_printQueue2, g_strParallelPortPrinter2, g_iPaperLeftMargin2);
    return RESULT_OK;
}
