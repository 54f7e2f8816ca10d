#pragma once
// Error codes that a price-computing scale reports in answer to a status
// request, with their texts. The texts shown to the caller are entries 1 to 13
// of the library's string table (the entry number equals the code).

#include <string>

enum ScaleErrorCode {
    SCALE_ERR_NONE = 0,
    SCALE_ERR_UNKNOWN = 1,
    SCALE_ERR_GENERAL = 2,
    SCALE_ERR_PARITY = 3,
    SCALE_ERR_RECORD_NUMBER = 4,
    SCALE_ERR_UNIT_PRICE = 5,
    SCALE_ERR_TARE = 6,
    SCALE_ERR_TEXT = 7,
    SCALE_ERR_NOT_STABLE = 8,
    SCALE_ERR_NO_MOVEMENT = 9,
    SCALE_ERR_PRICE_NOT_CALCULATED = 10,
    SCALE_ERR_MIN_LOAD = 11,
    SCALE_ERR_UNDERLOAD = 12,
    SCALE_ERR_OVERLOAD = 13
};

const int SCALE_ERR_FIRST_TEXT = 1;
const int SCALE_ERR_LAST_TEXT = 13;

// The code that the two status digits of a status record (record 09) give;
// SCALE_ERR_UNKNOWN for any pair without a code of its own ('0' '0' included).
int ScaleErrorCodeFromStatus(char status1, char status2);

// The English text that the status exchange logs for a code ("" for 0 and
// for numbers outside 1..13).
const char* ScaleErrorEnglishText(int code);

// Entry `entry` of the library's string table (module g_hInstance), loaded
// with LoadStringA into a 200-byte buffer: ANSI code page, at most 199 bytes;
// a missing entry gives "".
std::string LoadScaleResString(int entry);
