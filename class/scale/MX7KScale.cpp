#include "class/scale/MX7KScale.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "class/scale/ReceiverReading.h"
#include "class/scale/driver/StringConvert.h"
#include "config/Log.h"
#include "config/Settings.h"

namespace {

int Ignore(void*, const void*, const void*) { return 0; }

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a);
}

// One part read as an integer, leading blanks skipped; 0 when unreadable.
int ReadInt(const std::string& part)
{
    int value = 0;
    if (sscanf(part.c_str(), "%d", &value) != 1) value = 0;
    return value;
}

}  // namespace

MX7KScale::MX7KScale()
{
    memset(&m_callbacks, 0, sizeof m_callbacks);
    opened = false;
    memset(&m_spec, 0, sizeof m_spec);
}

MX7KScale::~MX7KScale()
{
    // After a failed open the unit's receive thread may still run on this
    // object's callbacks block, with the scale not counting as open (so the
    // unload code does not close it): stop it before the block goes away.
    if (Mx7000ReceiveCallbacks() == &m_callbacks) close();
}

std::string MX7KScale::portName()
{
    if (!g_strScalePortName.empty()) return g_strScalePortName;
    char name[32];
    snprintf(name, sizeof name, "COM%d", g_iCommPortScale);
    return name;
}

tagMxPortConfig MX7KScale::buildPortConfig(const std::string& name, const std::string& params)
{
    tagMxPortConfig c;
    memset(&c, 0, sizeof c);
    strncpy(c.name, name.c_str(), sizeof c.name - 1);
    std::string parts[4];
    int count = 0;
    size_t pos = 0;
    while (count < 4 && pos <= params.size()) {
        size_t comma = count < 3 ? params.find(',', pos) : std::string::npos;
        if (comma == std::string::npos) {
            parts[count++] = params.substr(pos);
            break;
        }
        parts[count++] = params.substr(pos, comma - pos);
        pos = comma + 1;
    }
    if (count > 0) c.baud = ReadInt(parts[0]);
    if (count > 1) {
        std::string p = Trim(parts[1]);
        c.parity = p.empty() ? 0 : p[0];
    }
    if (count > 2) c.dataBits = ReadInt(parts[2]);
    if (count > 3) c.stopBits = ReadInt(parts[3]);
    return c;
}

tagScaleData MX7KScale::mapWeight(const tagMxWeight& w)
{
    tagScaleData d;
    memset(&d, 0, sizeof d);
    d.tare = w.tare;
    d.weight = w.weight;
    d.overflow = w.overUnder == 2 ? 1 : 0;
    d.underflow = w.overUnder == 1 ? 1 : 0;
    d.statusA = w.statusBit4;
    d.statusB = w.statusBit3;
    return d;
}

tagScaleData MX7KScale::getScaleData()
{
    // Only a well-formed frame the module sent since this open, and recently,
    // is a reading: before the first frame, after the unit has cleared its
    // record for a lost link, or with the stream silent or garbled, the
    // reading is failed. Right after a command the next frame may be waited for.
    tagMxWeight w;
    if (!opened || !Mx7000GetCurrentWeight(&w, MX7000_WEIGHT_MAX_AGE_MS, kCurrentFrameWaitMs)) {
        tagScaleData d;
        memset(&d, 0, sizeof d);
        d.readError = 1;
        return d;
    }
    return mapWeight(w);
}

bool MX7KScale::isOpen() { return opened; }

int MX7KScale::open()
{
    const char* F = "MX7KScale::open";
    if (Mx7000WaitsInterrupted()) return -1;
    std::string name = portName();
    // COM10 and above open only through the device namespace; the trace
    // shows the name as configured.
    tagMxPortConfig config = buildPortConfig(SerialDevicePath(name), g_strComm310ParamScale);
    DebugTrace("%s: port:%s", F, name.c_str());
    DebugTrace("%s: baudrate:%d, databit:%d, parity:%c, stopbit:%d", F, (int)config.baud,
               (int)config.dataBits, config.parity, (int)config.stopBits);
    if (Mx7000Open(&config) != 0) {
        DebugTrace("%s: Open Scale Failed", F);
        return -1;
    }
    DebugTrace("%s: OpenScale Successfully", F);
    m_callbacks.user = this;
    m_callbacks.onWeight = Ignore;
    m_callbacks.onSpec = Ignore;
    m_callbacks.onDRecord = Ignore;
    m_callbacks.onVersion = Ignore;
    m_callbacks.onReply = Ignore;
    if (Mx7000StartReceive(&m_callbacks) != 0) {
        DebugTrace("%s: Start Scale ScaleFailed", F);
        return -1;
    }
    DebugTrace("%s: StartScale Successfully", F);
    if (Mx7000ValidateChkSum(g_strMX7000CheckSumString.c_str()) != 0) {
        DebugTrace("%s: ValidateChkSum Failed", F);
        return -1;
    }
    DebugTrace("%s: validateChkSum Successfully", F);
    memset(&m_spec, 0, sizeof m_spec);
    int spec = Mx7000ReadSpec();
    if (spec != 0) {
        DebugTrace("%s: Get Spec Result:%02x", F, spec);
    } else {
        Mx7000GetSpec(&m_spec);
        DebugTrace("%s: Point Position:%d", F, (int)m_spec.pointPosition);
    }
    if (g_bQT310ZeroResetOnStart) {
        int r = Mx7000ZeroPowerOn();
        DebugTrace("%s: ZeroReset PowerOn %s, result = %d", F, r == 0 ? "Successfully" : "Failed", r);
        if (r != 0) return -1;
    }
    opened = true;
    return 0;
}

void MX7KScale::close()
{
    Mx7000StopReceive();
    Mx7000Close();
    opened = false;
}

void MX7KScale::interruptWaits() { Mx7000InterruptWaits(); }

int MX7KScale::SendUP(int) { return -1; }
int MX7KScale::SendUPAndText(int, const char*) { return -1; }
int MX7KScale::SendUPAndTareAndText(int, int, const char*) { return -1; }
int MX7KScale::setTare(int tare) { return Mx7000PresetTare(tare); }

int MX7KScale::oneTouchTare()
{
    if (g_iLYN4100TareMode != 0) {
        DebugTrace("%s: Lyn4100 Tare Mode", "MX7KScale::oneTouchTare");
        return Mx7000TareY();
    }
    return Mx7000Tare();
}

int MX7KScale::clearTare() { return Mx7000PresetTare(0); }
int MX7KScale::zeroReset() { return Mx7000Zero(); }
int MX7KScale::zeroResetPowerOn() { return Mx7000ZeroPowerOn(); }
std::string MX7KScale::getLastErrorMessage() { return std::string(); }
int MX7KScale::writeSpec() { return 0; }
int MX7KScale::onSpecReceived(const char*) { return 0; }
bool MX7KScale::writeCheckSum() { return Mx7000WriteChkSum(g_strMX7000CheckSumString.c_str()) == 0; }
