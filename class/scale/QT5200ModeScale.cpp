/*
 * Reuses the QT310 driver code, choosing board type 0 on open and 4-bit parameters on receipt.
 */
#include "class/scale/QT5200ModeScale.h"

#include "config/Settings.h"

QT5200ModeScale::QT5200ModeScale() {}
QT5200ModeScale::~QT5200ModeScale() {}

int QT5200ModeScale::open() { return openWithBoardType(0); }

int QT5200ModeScale::onSpecReceived(const char* paramBlock)
{
    return receiveSpec(paramBlock, g_strQT5200SpecList, true);
}
