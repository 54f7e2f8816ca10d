// The scale exports: every one runs on the caller's thread and reaches the
// scale only through g_pScale, holding that scale's lock for the whole call.
// Once the library's unload has begun, each returns at once with its result
// for a scale that cannot be used (the scale is being closed).
#include <stdio.h>
#include <string.h>
#include <string>
#include "api/ApiResult.h"
#include "api/Exports.h"
#include "api/Globals.h"
#include "api/ScaleFormat.h"
#include "config/Log.h"
#include "config/Settings.h"

namespace {

// Opens the scale when it is closed and tells whether it is open now.
bool OpenOnDemand(BaseScale* scale)
{
    // The result of open() is not looked at; the second isOpen() decides, so a failed open gives
    // false. The exports call this with the scale's DeviceCall held, which keeps another export
    // from closing the scale between the test and the use.
    if (!scale->isOpen()) {
        scale->open();
        return scale->isOpen();
    }
    return true;
}

int DecimalPointPosition(BaseScale* scale)
{
    return DecimalPointPositionOf(scale);
}

}  // namespace

// Fills the caller's record with one reading. RESULT_ERROR_2 means that the open scale reported a
// read error; a missing record, a missing or closed scale, a refused call or an exception gives
// RESULT_ERROR_1.
extern "C" int __stdcall read_standard(char* record)
{
    if (!record) return RESULT_ERROR_1;
    // Cleared before the first check that can fail, so that a failing call leaves zeros and not
    // the previous reading. The caller's buffer must hold StandardRecordSize bytes for the current
    // g_bReadPrice setting.
    memset(record, 0, StandardRecordSize(g_bReadPrice));
    // Read once into a local, so that the null check, the lock and the calls all use the same
    // object.
    BaseScale* scale = g_pScale;
    if (!scale) return RESULT_ERROR_1;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_ERROR_1;
    try {
        if (!OpenOnDemand(scale)) return RESULT_ERROR_1;
        tagScaleData data = scale->getScaleData();
        if (data.readError) return RESULT_ERROR_2;
        // The outcome is not checked: the reading is already in data, so the record is built even
        // if the scale stays closed. Only an exception turns this into a failure.
        if (!scale->isOpen()) scale->open();   // as GetDecimalPointPositionOfScale does
        tagRecordOptions opt;
        opt.decimals = DecimalPointPosition(scale);
        opt.weightInGrams = g_bIsWeightG;
        opt.readPrice = g_bReadPrice;
        opt.commMode = g_iCommMode;
        BuildStandardRecord(record, data, opt);
        if (g_bDebugMessage && g_bDebugWeightMsg) {
            // The weight is logged as the plain number from the reading, the tare with the
            // decimals and unit used for the record.
            LogInfo("weight:" + std::to_string(data.weight));
            LogInfo("tare:" + FormatScaleValue(data.tare, opt.decimals, opt.weightInGrams));
        }
        return RESULT_OK;
    } catch (...) {
        // Wipes what BuildStandardRecord may have written before the exception, so that a failure
        // never comes with a half-filled record.
        memset(record, 0, StandardRecordSize(g_bReadPrice));
        return RESULT_ERROR_1;
    }
}

extern "C" int __stdcall send_tare(const char* tare)
{
    // Tested ahead of the log line, so that a call made after the unload began logs nothing.
    // DeviceCall still has to be asked below, because the unload may begin in between.
    if (UnloadBegun()) return RESULT_ERROR_1;
    if (g_bDebugMessage) {
        char line[100];
        // Longer text is cut in the log only: the prefix takes 10 of the 100 bytes and the
        // terminator one, which leaves 89 characters.
        snprintf(line, sizeof line, "send_tare:%s", tare ? tare : "");
        LogInfo(line);
    }
    BaseScale* scale = g_pScale;
    if (!scale) return RESULT_ERROR_1;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_ERROR_1;
    try {
        if (!OpenOnDemand(scale)) return RESULT_ERROR_1;
        int r;
        // Null or empty text asks for a one-touch tare; any other text, "0" included, is converted
        // and set as a value.
        if (tare && *tare) {
            int32_t value = 0;
            // Text that cannot be converted ends the call before any tare is set, though the scale
            // may have been opened by then.
            if (!TareTextToValue(tare, &value)) return RESULT_ERROR_1;
            r = scale->setTare(value);
        } else {
            r = scale->oneTouchTare();
        }
        return TareResultCode(r);
    } catch (...) {
        return RESULT_ERROR_1;
    }
}

extern "C" int __stdcall send_zero()
{
    if (UnloadBegun()) return RESULT_ERROR_1;
    LogMessage("send_zero");
    BaseScale* scale = g_pScale;
    if (!scale) return RESULT_ERROR_1;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_ERROR_1;
    try {
        if (!OpenOnDemand(scale)) return RESULT_ERROR_1;
        return scale->zeroReset() == 0 ? RESULT_OK : RESULT_ERROR_1;
    } catch (...) {
        return RESULT_ERROR_1;
    }
}

extern "C" int __stdcall clear_tare()
{
    BaseScale* scale = g_pScale;
    if (!scale) return RESULT_ERROR_1;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_ERROR_1;
    try {
        if (!OpenOnDemand(scale)) return RESULT_ERROR_1;
        // Clearing is setting a tare of 0. Empty text to send_tare does not clear but takes a
        // one-touch tare.
        return scale->setTare(0) == 0 ? RESULT_OK : RESULT_ERROR_1;
    } catch (...) {
        return RESULT_ERROR_1;
    }
}

// A price that a scale which takes prices did not accept (out of range,
// refused, no answer: it still shows the previous item's price) gives 242.
// Every other call gives 240: a scale that takes no price at all (its SendUP
// answers -1 without sending anything), a scale that stays closed, or a
// failure inside.
extern "C" int __stdcall SendUnitPrice(int price)
{
    BaseScale* scale = g_pScale;
    if (!scale) return RESULT_OK;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_OK;
    try {
        // The order matters: the price is sent in every mode, and the mode only decides whether a
        // nonzero answer is reported. An answer of -1 gives RESULT_ERROR_2 where
        // CommModeSendsPrices is true and RESULT_OK elsewhere.
        if (OpenOnDemand(scale) && scale->SendUP(price) != 0 && CommModeSendsPrices(g_iCommMode))
            return RESULT_ERROR_2;
    } catch (...) {
    }
    return RESULT_OK;
}

extern "C" int __stdcall SendUnitPriceAndText(int price, const char* text)
{
    BaseScale* scale = g_pScale;
    if (!scale || !text) return RESULT_ERROR_1;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_ERROR_1;
    try {
        if (!OpenOnDemand(scale)) return RESULT_ERROR_1;
        // RESULT_ERROR_1 above means that nothing was sent; RESULT_ERROR_2 covers a nonzero answer
        // and any exception, even one thrown while opening.
        return scale->SendUPAndText(price, text) == 0 ? RESULT_OK : RESULT_ERROR_2;
    } catch (...) {
        return RESULT_ERROR_2;
    }
}

// Gives the same results as SendUnitPriceAndText. The tare is passed on as the integer given,
// without the text conversion of send_tare.
extern "C" int __stdcall SendUnitPriceAndTareAndText(int price, int tare, const char* text)
{
    BaseScale* scale = g_pScale;
    if (!scale || !text) return RESULT_ERROR_1;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_ERROR_1;
    try {
        if (!OpenOnDemand(scale)) return RESULT_ERROR_1;
        return scale->SendUPAndTareAndText(price, tare, text) == 0 ? RESULT_OK : RESULT_ERROR_2;
    } catch (...) {
        return RESULT_ERROR_2;
    }
}

extern "C" int __stdcall GetDecimalPointPositionOfScale()
{
    BaseScale* scale = g_pScale;
    // There is no error result here: without a scale the answer is 3, the value of every class but
    // the weighing-module scale.
    if (!scale) return 3;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return DecimalPointPosition(scale);
    try {
        // A failed open is ignored, and the position is then answered for the closed scale.
        if (!scale->isOpen()) scale->open();
    } catch (...) {
    }
    return DecimalPointPosition(scale);
}

extern "C" int __stdcall ZeroResetPowerOn()
{
    BaseScale* scale = g_pScale;
    if (!scale) return RESULT_ERROR_2;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_ERROR_2;
    try {
        // A closed scale is not opened here, unlike in send_zero; it gives RESULT_ERROR_2, while a
        // reset that fails gives RESULT_ERROR_1.
        if (!scale->isOpen()) return RESULT_ERROR_2;
        return scale->zeroResetPowerOn() == 0 ? RESULT_OK : RESULT_ERROR_1;
    } catch (...) {
        return RESULT_ERROR_1;
    }
}

extern "C" void __stdcall ResetScale()
{
    BaseScale* scale = g_pScale;
    if (!scale) return;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return;
    try {
        // Only closes the scale; the next export that opens on demand brings it back.
        if (scale->isOpen()) scale->close();
    } catch (...) {
    }
}

extern "C" int __stdcall SetSpec(int /*unused*/)
{
    BaseScale* scale = g_pScale;
    if (!scale) return RESULT_OK;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_OK;
    try {
        // Neither the argument nor the outcome counts: the host gets RESULT_OK even when this
        // throws.
        scale->writeSpec();
    } catch (...) {
    }
    return RESULT_OK;
}

extern "C" int __stdcall write_checksum()
{
    BaseScale* scale = g_pScale;
    if (!scale) return RESULT_ERROR_1;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_ERROR_1;
    try {
        // writeCheckSum answers true for success, whereas zeroReset, setTare and showUI answer 0.
        return scale->writeCheckSum() ? RESULT_OK : RESULT_ERROR_1;
    } catch (...) {
        return RESULT_ERROR_1;
    }
}

extern "C" int __stdcall showScaleUI(int flag)
{
    BaseScale* scale = g_pScale;
    if (!scale) return RESULT_ERROR_1;
    DeviceCall call(SCALE_CALLS, scale);
    if (!call.admitted()) return RESULT_ERROR_1;
    try {
        // The scale's lock stays held until showUI returns, so other exports on this scale wait
        // that long.
        return scale->showUI(flag) == 0 ? RESULT_OK : RESULT_ERROR_1;
    } catch (...) {
        return RESULT_ERROR_1;
    }
}

extern "C" unsigned __stdcall read_last_scale_error_message(char* buffer, unsigned size)
{
    BaseScale* scale = g_pScale;
    if (!scale) return CopyErrorText(std::string(), buffer, size);
    DeviceCall call(SCALE_CALLS, scale);
    // A refused call leaves the buffer as it was, so the host must go by the returned 0 and not by
    // the buffer's content.
    if (!call.admitted()) return 0;
    try {
        return CopyErrorText(scale->getLastErrorMessage(), buffer, size);
    } catch (...) {
        return 0;
    }
}
