#pragma once
// Result codes of the exported functions.

enum ApiResult {
    RESULT_OK = 240,
    RESULT_ERROR_1 = 241,
    RESULT_ERROR_2 = 242,
    RESULT_ERROR_3 = 243,
    RESULT_ERROR_4 = 244,
    RESULT_ERROR_5 = 245
};
