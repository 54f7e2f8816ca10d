#pragma once
// Dialog06 scale that is polled for every reading (COMMMODE 0).
#include "class/scale/Dialog06/Dialog06Scale.h"

class Dialog06ModeScale : public Dialog06Scale {
public:
    Dialog06ModeScale();
    ~Dialog06ModeScale() override;

    tagScaleData getScaleData() override;
    int open() override;
    int SendUP(int unitPrice) override;
    int SendUPAndText(int unitPrice, const char* text) override;
    int SendUPAndTareAndText(int unitPrice, int tare, const char* text) override;

    // With READUNTILSTABLE the poll is repeated while the scale reports
    // itself not stable, for at most this long in all (then the last
    // reading is returned).
    static constexpr DWORD kReadUntilStableLimitMs = 5000;
};
