// Small text/number converters of the scale classes and the built-in driver.
#pragma once
#include <string>

// The decimal text of a number (4 gives "4", -5 gives "-5").
std::string IntToString(int value);
// Read a decimal number (leading white space, optional sign, digits) from the
// start of text; reading stops at the first character that cannot continue
// it. The target is left unchanged when no number can be read or it does not
// fit the target's type.
void StringToLong(const std::string& text, long& target);
void StringToInt(const std::string& text, int& target);
// The first character that is not white space; target unchanged when none.
void StringToChar(const std::string& text, char& target);

// A weight or tare text as the built-in driver's scales and the weighing
// module send it: an optional leading '-', digits and at most one '.' or ','
// (either is a decimal point); at least one digit, nothing else.
bool IsSignedDecimalItem(const std::string& text);

// The path by which a serial port is opened: a name "COM" followed by digits
// goes through the device namespace ("\\.\COM12"), which every port number
// needs from 10 up and the lower ones accept; any other name stays as given.
std::string SerialDevicePath(const std::string& name);
