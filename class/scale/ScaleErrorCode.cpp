/*
 * Turns the two status characters of a scale into a code through a table search, then turns that
 * code into text in two ways: a fixed English string for the log, or a string resource of the
 * library's module for display. The enum values link both, so the table, the switch and the
 * resource entries have to change together.
 */
#include "class/scale/ScaleErrorCode.h"

#include <windows.h>
#include "config/Settings.h"

// The arguments are compared as characters: '2' '0' gives SCALE_ERR_NOT_STABLE (8), while the
// binary values 2 and 0 match no row and give SCALE_ERR_UNKNOWN.
int ScaleErrorCodeFromStatus(char s1, char s2)
{
    struct Row { char s1, s2; int code; };
    static const Row rows[] = {
        {'0', '1', SCALE_ERR_GENERAL},
        {'0', '2', SCALE_ERR_PARITY},
        {'1', '0', SCALE_ERR_RECORD_NUMBER},
        {'1', '1', SCALE_ERR_UNIT_PRICE},
        {'1', '2', SCALE_ERR_TARE},
        {'1', '3', SCALE_ERR_TEXT},
        {'2', '0', SCALE_ERR_NOT_STABLE},
        {'2', '1', SCALE_ERR_NO_MOVEMENT},
        {'2', '2', SCALE_ERR_PRICE_NOT_CALCULATED},
        {'3', '0', SCALE_ERR_MIN_LOAD},
        {'3', '1', SCALE_ERR_UNDERLOAD},
        {'3', '2', SCALE_ERR_OVERLOAD},
    };
    for (const Row& r : rows)
        if (r.s1 == s1 && r.s2 == s2) return r.code;
    return SCALE_ERR_UNKNOWN;
}

const char* ScaleErrorEnglishText(int code)
{
    switch (code) {
    case SCALE_ERR_UNKNOWN: return "Unknown Error";
    case SCALE_ERR_GENERAL: return "General Scale Error";
    case SCALE_ERR_PARITY: return "Parity Error";
    case SCALE_ERR_RECORD_NUMBER: return "Incorrect record number";
    case SCALE_ERR_UNIT_PRICE: return "Invalid unit price";
    case SCALE_ERR_TARE: return "Invalid tare";
    case SCALE_ERR_TEXT: return "Invalid text";
    case SCALE_ERR_NOT_STABLE: return "Scale not stable";
    case SCALE_ERR_NO_MOVEMENT: return "No movement since last weighting operation";
    case SCALE_ERR_PRICE_NOT_CALCULATED: return "Price calculation not made";
    case SCALE_ERR_MIN_LOAD: return "Scale within minimun load range";
    case SCALE_ERR_UNDERLOAD: return "Underload";
    case SCALE_ERR_OVERLOAD: return "Overload";
    default: return "";
    }
}

std::string LoadScaleResString(int entry)
{
    char buf[200] = {0};
    int n = LoadStringA(g_hInstance, (UINT)entry, buf, sizeof buf);
    if (n <= 0) return std::string();
    return std::string(buf);  // up to the first NUL
}
