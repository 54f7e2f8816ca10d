// The instruction printer with a 54 mm print head: 432 dots, 54 bytes a row.
#pragma once
#include "printer/InstructPrint.h"

class Lyn6300I : public InstructPrint {
public:
    Lyn6300I();
    ~Lyn6300I() override;
    // Paper width 541 (0.1 mm).
    DEVMODEA* GetPrinterDevMode(const char* portName) override;
};
