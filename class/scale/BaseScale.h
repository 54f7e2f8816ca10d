#pragma once
// The scale interface that the exported API drives, and the weight reading
// every scale returns.

#include <stdint.h>
#include <string>

// One weight reading. Weight and tare are integers in the scale's smallest
// weight step (thousandths of the displayed unit for the Dialog06 and stream
// scales). A failed reading is all zero with readError set.
struct tagScaleData {
    int32_t tare;
    int32_t weight;
    int32_t overflow;
    int32_t underflow;
    int32_t statusA;
    int32_t statusB;
    int32_t readError;
    int32_t unitPrice;
    int32_t totalPrice;
};

// Where the weight record of read_standard shows that a reading is over or
// under range. By the configured COMMMODE (not the scale class: an unlisted
// number reads through the stream scale): 1, 2 and 4 show "UF" or "OF" in
// place of the weight. With READ_PRICE the record's status byte carries the
// two flags for every scale type.
inline bool CommModeShowsUnderOver(int commMode)
{
    return commMode == 1 || commMode == 2 || commMode == 4;
}
inline bool RecordShowsRange(int commMode, bool readPrice)
{
    return readPrice || CommModeShowsUnderOver(commMode);
}

// Abstract scale. The slot order of the virtual operations is fixed.
// Command operations return 0 for success, -1 or a device status otherwise.
class BaseScale {
public:
    virtual ~BaseScale() {}                                          // slot 0
    virtual tagScaleData getScaleData() = 0;                         // slot 1
    virtual bool isOpen() = 0;                                       // slot 2
    virtual int open() = 0;                                          // slot 3
    virtual void close() = 0;                                        // slot 4
    virtual int SendUP(int unitPrice) = 0;                           // slot 5
    virtual int SendUPAndText(int unitPrice, const char* text) = 0;  // slot 6
    virtual int SendUPAndTareAndText(int unitPrice, int tare,
                                     const char* text) = 0;          // slot 7
    virtual int setTare(int tare) = 0;                               // slot 8
    virtual int oneTouchTare() = 0;                                  // slot 9
    virtual int clearTare() = 0;                                     // slot 10
    virtual int zeroReset() = 0;                                     // slot 11
    virtual int zeroResetPowerOn() = 0;                              // slot 12
    virtual std::string getLastErrorMessage() = 0;                   // slot 13
    virtual int writeSpec() = 0;                                     // slot 14
    virtual int onSpecReceived(const char* paramBlock) = 0;          // slot 15
    virtual bool writeCheckSum() = 0;                                // slot 16
    virtual int showUI(int show) { (void)show; return 0; }           // slot 17
};
