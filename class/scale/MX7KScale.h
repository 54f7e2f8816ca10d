#pragma once
// The scale class of the weighing module (COMMMODE 4), on top of the module's
// protocol unit. Readings come from the unit's current weight record, kept
// current by its receive thread; weight and tare are in units of the module's
// last decimal place, whose count m_spec.pointPosition holds.
#include <string>

#include "class/scale/BaseScale.h"
#include "class/scale/module/Mx7000.h"

class MX7KScale : public BaseScale {
public:
    MX7KScale();
    ~MX7KScale() override;

    tagScaleData getScaleData() override;
    bool isOpen() override;
    int open() override;
    void close() override;
    int SendUP(int unitPrice) override;
    int SendUPAndText(int unitPrice, const char* text) override;
    int SendUPAndTareAndText(int unitPrice, int tare, const char* text) override;
    int setTare(int tare) override;
    int oneTouchTare() override;
    int clearTare() override;
    int zeroReset() override;
    int zeroResetPowerOn() override;
    std::string getLastErrorMessage() override;
    int writeSpec() override;
    int onSpecReceived(const char* paramBlock) override;
    bool writeCheckSum() override;

    // The library's unload, under a host thread that may be inside a
    // command or an open: the unit's waits end at once, and no command is
    // sent and no thread started from then on (for good).
    void interruptWaits();

    // The port name that open uses: SCALE_PORT_NAME, else COM and COMMPORT_SCALE.
    static std::string portName();
    // A port configuration from a name and a "baud, parity, data bits, stop bits" text.
    static tagMxPortConfig buildPortConfig(const std::string& name, const std::string& params);
    // A unit weight record as a reading.
    static tagScaleData mapWeight(const tagMxWeight& w);

    tagMxCallbacks m_callbacks;
    bool opened;
    tagMxSpec m_spec;   // taken at open; pointPosition = decimals of the weights
};

extern MX7KScale g_MX7KScale;
