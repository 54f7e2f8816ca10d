#include "printer/TopwayPrinter.h"

#include "config/Log.h"
#include "config/Settings.h"

namespace {

std::string bytesOf(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s += (char)(b & 0xFF);
    return s;
}

DEVMODEA* FixedDevMode(const char* logText, short paperWidth)
{
    if (g_bDebugMessage) LogInfo(logText);
    return BasePrint::NewDevMode(paperWidth);
}

}  // namespace

// ------------------------------------------------------------ TopwayPrinter

TopwayPrinter::TopwayPrinter() : checkSensor(0), comm(true, FILE_FLAG_OVERLAPPED), useSerial(0)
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

// ---- port operations

int TopwayPrinter::openPort(const char* name)
{
    useSerial = 0;
    return port.Open(name ? name : "");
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
    if (useSerial) return (length >= 0 && comm.Write(data, (DWORD)length) != 0) ? 1 : 0;
    return port.Write(data, length);
}

int TopwayPrinter::readData(void* buffer, int length)
{
    if (useSerial) return (length >= 0 && comm.Read(buffer, (DWORD)length, 5000) != 0) ? 1 : 0;
    return port.Read(buffer, length);
}

int TopwayPrinter::clearReadBuffer()
{
    HANDLE h = useSerial ? comm.handle : port.handle;
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return 0;
    return PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR) ? 1 : 0;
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
    if (!readData(status, 2)) {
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

int TopwayPrinter::PrintBitmap(const char* path)
{
    if (!IsOpen()) return 0;
    if (checkSensor && !checkSensorStatus()) return 0;
    return InstructPrint::PrintBitmap(path);
}

int TopwayPrinter::PrintJsonFmt(const char* json)
{
    if (!IsOpen()) return 0;
    if (checkSensor && !checkSensorStatus()) return 0;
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
