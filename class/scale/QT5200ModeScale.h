// The QT5200 scale over the built-in serial driver (board type 0); its
// parameter list carries 4-bit values.
#pragma once
#include "class/scale/QT310ModeScale.h"

class QT5200ModeScale : public QT310ModeScale {
public:
    QT5200ModeScale();
    ~QT5200ModeScale() override;
    int open() override;
    int onSpecReceived(const char* paramBlock) override;
};
