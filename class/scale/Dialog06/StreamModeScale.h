#pragma once
// Scale that sends its weight line by itself (COMMMODE 1, the default). With
// fetch mode (HV735ScaleFetchMode) a monitor thread keeps the last reading
// and getScaleData returns it at once.
#include "class/scale/Dialog06/Dialog06Scale.h"

class StreamModeScale : public Dialog06Scale {
public:
    StreamModeScale();
    ~StreamModeScale() override;

    tagScaleData getScaleData() override;
    int open() override;
    int SendUP(int unitPrice) override;
    int SendUPAndText(int unitPrice, const char* text) override;
    int SendUPAndTareAndText(int unitPrice, int tare, const char* text) override;
    std::string getLastErrorMessage() override;
};
