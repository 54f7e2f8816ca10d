#include "printer/TopwayPrinter.h"

#include "config/Log.h"
#include "config/Settings.h"
#include "ports/PortTransfer.h"
#include "printer/render/CMemBmp.h"
#include "printer/render/LXCanvas.h"

namespace {

std::string bytesOf(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s += (char)(b & 0xFF);
    return s;
}

// Whether the layout job would stop at its size before sending anything: a
// layout that parses with a size that cannot be printed.
bool LayoutSizeRefused(const char* json)
{
    LXCanvas canvas(nullptr);
    return canvas.ParseJson(json ? json : "") && !LayoutSizeFits(canvas.width, canvas.height, false);
}

DEVMODEA* FixedDevMode(const char* logText, short paperWidth)
{
    if (g_bDebugMessage) LogInfo(logText);
    return BasePrint::NewDevMode(paperWidth);
}

}  // namespace

// ------------------------------------------------------------ TopwayPrinter

// The serial port opens without a monitor thread: the printer's writes and
// its status reads need none (its event hooks do nothing here), and a job
// that opens the port while the library is being unloaded must not make a
// thread that cannot begin before the unload is over.
TopwayPrinter::TopwayPrinter() : checkSensor(0), comm(false, FILE_FLAG_OVERLAPPED), useSerial(0)
{
    // comm's constructor has initialised it already; a second Init would
    // leak its events.
}

TopwayPrinter::~TopwayPrinter() {}

// ---- command bytes

int TopwayPrinter::BlackMarkDots(unsigned maxSearchMM)
{
    // A search longer than the command can carry is kept at the longest one
    // rather than wrapped round to a short (or zero) distance.
    unsigned long long dots = (unsigned long long)maxSearchMM * 8;
    return dots > 0xFFFF ? 0xFFFF : (int)dots;
}

std::string TopwayPrinter::BlackMarkFeed(unsigned maxSearchMM)
{
    const int n = BlackMarkDots(maxSearchMM);
    return bytesOf({0x12, 0x6D, 0x00, n, n >> 8});
}

std::string TopwayPrinter::NextLabelCommand() { return bytesOf({0x12, 0x3E}); }
std::string TopwayPrinter::StatusRequest() { return bytesOf({0x12, 0x65, 0x01, 0x12, 0x65, 0x00}); }
std::string TopwayPrinter::HandshakeCommand() { return bytesOf({0xAA, 0x55}); }
std::string TopwayPrinter::ModelCommand(int model) { return bytesOf({0x12, 0x2F, model}); }
std::string TopwayPrinter::SensorCommand(int sensor) { return bytesOf({0x12, 0x70, sensor}); }

std::vector<std::string> TopwayPrinter::Startup1601A(int density, bool linelessSensor)
{
    std::vector<std::string> seq(5, ResetCommand());
    seq.push_back(DensityCommand(density));
    seq.push_back(SensorCommand(linelessSensor ? 1 : 0));
    return seq;
}

std::vector<std::string> TopwayPrinter::Startup1602A(int model, int density, int sensor)
{
    std::vector<std::string> seq(5, ResetCommand());
    seq.push_back(HandshakeCommand());
    seq.push_back(ModelCommand(model));
    seq.push_back(Dc2LessThan1());
    seq.push_back(DensityCommand(density));
    seq.push_back(SensorCommand(sensor));
    return seq;
}

int TopwayPrinter::LabelSensorValue(bool labelSensorSetting) { return labelSensorSetting ? 1 : 3; }

int TopwayPrinter::StatusErrorCode(uint8_t s0, uint8_t s1)
{
    if ((s0 & 0x3B) == 0 && (s1 & 0x11) == 0) return 0;
    return (int)s0 * 65536 + (int)s1 * 256 + 0xF4;
}

int TopwayPrinter::SerialPortNumber(const char* name)
{
    if (!name) return 0;
    if ((name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'm') return 0;
    const char* digits = name + 3;
    if (*digits < '1' || *digits > '9') return 0;
    int n = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        if (n > 1024) return 0;
    }
    return n;
}

// ---- port operations

int TopwayPrinter::openPort(const char* name)
{
    if (IsOpen()) return 0;  // as the device file: an open port stays, the name is ignored
    useSerial = 0;
    const int number = SerialPortNumber(name);
    if (number == 0) return port.Open(name ? name : "");
    // A printer on a serial port: no line settings are named for these
    // printers, so the port keeps the ones it has (as it does when opened as
    // a device file).
    comm.SetPort(number);
    if (!comm.Open()) return -1;
    if (!comm.Setup()) {
        comm.Close();
        return -1;
    }
    useSerial = 1;
    return 0;
}

void TopwayPrinter::closePort()
{
    if (useSerial)
        comm.Close();
    else
        port.Close();
}

int TopwayPrinter::writeData(const void* data, int length)
{
    if (!useSerial) return port.Write(data, length);
    if (length < 0 || (length > 0 && !data)) return 0;
    // The port's own write time-out (1000 ms + 1 ms per byte) may end a long
    // write on a slow line early: the rest goes on until all of it is out, a
    // write moves nothing, or the time of the whole write (5 ms per byte +
    // 20 ms, as one cnComm::Write) has passed. Only a whole write counts.
    const char* p = static_cast<const char*>(data);
    DWORD left = (DWORD)length;
    const DWORD bound = ports_detail::TransferWait(length, 5, 20);
    const DWORD start = GetTickCount();
    while (left > 0) {
        const DWORD n = comm.Write(p, left);
        if (n == 0) return 0;
        p += n;
        left -= n;
        if (left > 0 && GetTickCount() - start >= bound) return 0;
    }
    return length > 0 || comm.handle != INVALID_HANDLE_VALUE ? 1 : 0;
}

int TopwayPrinter::readData(void* buffer, int length)
{
    if (useSerial)
        return (length >= 0 && comm.Read(buffer, (DWORD)length, kSerialReadWaitMs) != 0) ? 1 : 0;
    return port.Read(buffer, length);
}

int TopwayPrinter::readAnswer(void* buffer, int length)
{
    if (length <= 0 || !buffer || !IsOpen()) return 0;
    char* p = static_cast<char*>(buffer);
    // The whole answer has one deadline. On the serial port the port's own
    // read time-out (1000 ms + 1 ms per byte) ends each single read with what
    // has come, so it is read again until the answer is whole or the deadline
    // has passed; on a pipe or USB device the answer may come as two pieces.
    const DWORD bound = useSerial ? kSerialReadWaitMs : ports_detail::TransferWait(length, 10, 1000);
    const DWORD start = GetTickCount();
    int got = 0;
    while (got < length) {
        const DWORD spent = GetTickCount() - start;
        if (spent >= bound) break;
        const DWORD wait = bound - spent;
        TransferResult r = useSerial ? comm.ReadResult(p + got, (DWORD)(length - got), wait)
                                     : port.ReadResult(p + got, length - got, wait);
        if (!r.done()) break;  // failed, or nothing more within the time
        got += (int)r.count;
        if (r.count == 0 && !useSerial) Sleep(10);  // an empty read: do not spin
    }
    return got;
}

int TopwayPrinter::clearReadBuffer()
{
    if (!IsOpen()) return 0;
    if (useSerial) return PurgeComm(comm.handle, PURGE_RXABORT | PURGE_RXCLEAR) ? 1 : 0;
    const BOOL purged = PurgeComm(port.handle, PURGE_RXABORT | PURGE_RXCLEAR);
    // A pipe or a USB printer has no driver queue that PurgeComm empties: a
    // late answer to an earlier request would wait there and be taken for the
    // next one's. Read away what is already there.
    port.DiscardInput();
    return purged ? 1 : 0;
}

int TopwayPrinter::IsOpen()
{
    if (useSerial) return comm.handle != INVALID_HANDLE_VALUE ? 1 : 0;
    return port.IsOpen() ? 1 : 0;
}

int TopwayPrinter::SendSequence(const std::vector<std::string>& writes, size_t traceBefore, const char* trace)
{
    for (size_t i = 0; i < writes.size(); ++i) {
        if (i == traceBefore && trace) DebugTrace("%s", trace);
        if (!WriteString(writes[i])) return 0;
    }
    return 1;
}

int TopwayPrinter::OpenPortChecked(const char* name)
{
    portName = name ? name : "";
    if (openPort(name) != 0) return 0;
    return IsOpen() ? 1 : 0;
}

// ---- operations

int TopwayPrinter::checkSensorStatus() { return 1; }

int TopwayPrinter::QuerySensorStatus()
{
    clearReadBuffer();
    if (!WriteString(StatusRequest())) {
        DebugTrace("check sensor error on writing");
        lastErrorCode = kErrorWriteStatus;
        return 0;
    }
    uint8_t status[2] = {0, 0};
    // Both bytes or no answer: a missing second byte would read as "no
    // error" in the bits it carries.
    if (readAnswer(status, 2) != 2) {
        DebugTrace("check sensor error on reading");
        lastErrorCode = kErrorReadStatus;
        return 0;
    }
    DebugTrace("printer status:%x %x", status[0], status[1]);
    lastErrorCode = StatusErrorCode(status[0], status[1]);
    return lastErrorCode == 0 ? 1 : 0;
}

int TopwayPrinter::PrintText(const char* text, int fontSize)
{
    if (!IsOpen()) return 0;
    if (checkSensor && !checkSensorStatus()) return 0;
    return InstructPrint::PrintText(text, fontSize);
}

// With the sensor check, the file is loaded and the layout's size checked
// first: a job that would print nothing sends nothing, not even the status
// request; every job that prints is preceded by the check.
int TopwayPrinter::PrintBitmap(const char* path)
{
    if (!IsOpen()) return 0;
    if (!checkSensor) return InstructPrint::PrintBitmap(path);
    lastErrorCode = 0;  // a job refused before its check reports its own failure
    try {
        CMemBmp source(1);
        if (!source.LoadBitmapFile(0, 0, path ? path : "", 0)) return 0;
        if (!checkSensorStatus()) return 0;
        if (!IsOpen() || !IsReady()) return 0;
        return SendBitmapJob(source);
    } catch (...) {
        return 0;  // an allocation failed: the job fails
    }
}

int TopwayPrinter::PrintJsonFmt(const char* json)
{
    if (!IsOpen()) return 0;
    if (checkSensor) {
        lastErrorCode = 0;  // a job refused before its check reports its own failure
        try {
            if (LayoutSizeRefused(json)) return 0;
        } catch (...) {
            return 0;  // the layout reader or an allocation failed: the job fails
        }
        if (!checkSensorStatus()) return 0;
    }
    return InstructPrint::PrintJsonFmt(json);
}

int TopwayPrinter::OpenCashDrawer()
{
    if (!IsOpen()) return 0;
    return InstructPrint::OpenCashDrawer();
}

int TopwayPrinter::CutPaper()
{
    if (!IsOpen()) return 0;
    DebugTrace("Cutting Paper");
    return InstructPrint::CutPaper();
}

int TopwayPrinter::JumpToNextPage()
{
    if (!IsOpen()) return 0;
    if (checkSensor && !checkSensorStatus()) return 0;
    if (!IsReady()) return 0;
    return WriteString(BlackMarkFeed(g_wMaxSearchForBlackLabel)) ? 1 : 0;
}

// ------------------------------------------------------------ TopwayPrinterUSB

TopwayPrinterUSB::TopwayPrinterUSB() {}
TopwayPrinterUSB::~TopwayPrinterUSB() {}

DEVMODEA* TopwayPrinterUSB::GetPrinterDevMode(const char*)
{
    return FixedDevMode("TopwayPrinterUSB::GetPrinterDevMode Called", 480);
}

// ------------------------------------------------------------ TopwayPrinter1601A

TopwayPrinter1601A::TopwayPrinter1601A() {}
TopwayPrinter1601A::~TopwayPrinter1601A() {}

DEVMODEA* TopwayPrinter1601A::GetPrinterDevMode(const char*)
{
    return FixedDevMode("TopwayPrinter1601A::GetPrinterDevMode Called", 601);
}

int TopwayPrinter1601A::Open(const char* name)
{
    try {
        if (!g_bLinelessPrinterSensor) {
            DebugTrace("Lineless Printer Sensor On");
            checkSensor = 1;
        }
        if (!OpenPortChecked(name)) return 0;
        if (g_bSIIWriteMSB &&
            !SendSequence(Startup1601A(g_iPrintDensity, g_bLinelessPrinterSensor), 5, "1601A initialization"))
            return 0;
        pageMode = 0;
        return 1;
    } catch (...) {
        return 0;
    }
}

int TopwayPrinter1601A::JumpToNextPage() { return 1; }

int TopwayPrinter1601A::checkSensorStatus() { return QuerySensorStatus(); }

// ------------------------------------------------------------ TopwayPrinter1602AReceipt

TopwayPrinter1602AReceipt::TopwayPrinter1602AReceipt() {}
TopwayPrinter1602AReceipt::~TopwayPrinter1602AReceipt() {}

DEVMODEA* TopwayPrinter1602AReceipt::GetPrinterDevMode(const char*)
{
    return FixedDevMode("TopwayPrinter1602AReceipt::GetPrinterDevMode Called", 1081);
}

int TopwayPrinter1602AReceipt::Open(const char* name)
{
    try {
        if (!OpenPortChecked(name)) return 0;
        if (g_bSIIWriteMSB && !SendSequence(Startup1602A(1, g_iPrintDensity, 0))) return 0;
        pageMode = 0;
        resetBeforeJob = 1;
        return 1;
    } catch (...) {
        return 0;
    }
}

int TopwayPrinter1602AReceipt::JumpToNextPage() { return 1; }

// ------------------------------------------------------------ TopwayPrinter1602ALabel

TopwayPrinter1602ALabel::TopwayPrinter1602ALabel() {}
TopwayPrinter1602ALabel::~TopwayPrinter1602ALabel() {}

DEVMODEA* TopwayPrinter1602ALabel::GetPrinterDevMode(const char*)
{
    return FixedDevMode("TopwayPrinter1602ALabel::GetPrinterDevMode Called", 1081);
}

int TopwayPrinter1602ALabel::Open(const char* name)
{
    try {
        bandingSupported = 0;
        const int sensor = LabelSensorValue(g_bLabelPrinterSensor);
        if (!g_bLabelPrinterSensor) {
            DebugTrace("Label Printer Sensor On");
            checkSensor = 1;
        }
        if (!OpenPortChecked(name)) return 0;
        if (g_bSIIWriteMSB && !SendSequence(Startup1602A(2, g_iPrintDensity, sensor))) return 0;
        pageMode = 0;
        resetBeforeJob = 1;
        return 1;
    } catch (...) {
        return 0;
    }
}

int TopwayPrinter1602ALabel::PrintText(const char*, int) { return 0; }

int TopwayPrinter1602ALabel::IsReady() { return 1; }

int TopwayPrinter1602ALabel::JumpToNextPage()
{
    if (!IsOpen()) return 0;
    if (!IsReady()) return 0;
    return WriteString(NextLabelCommand()) ? 1 : 0;
}

int TopwayPrinter1602ALabel::checkSensorStatus() { return QuerySensorStatus(); }
