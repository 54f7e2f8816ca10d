#include "printer/Lyn6300I.h"

#include "config/Log.h"
#include "config/Settings.h"

Lyn6300I::Lyn6300I() {}

Lyn6300I::~Lyn6300I() {}

DEVMODEA* Lyn6300I::GetPrinterDevMode(const char* /*portName*/)
{
    LogMessage("Lyn6300I::GetPrinterDevMode Called");
    return NewDevMode(541);
}
