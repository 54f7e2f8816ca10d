// Small helpers of the device classes.
#pragma once
#include <string>
#include <utility>
#include <vector>

// "COM4" -> ("COM", 4), "lpt1" -> ("LPT", 1); any other name -> ("", 0).
std::pair<std::string, int> ParsePortName(std::string name);

// count bytes of bytes from offset (zero bytes included); empty when
// offset + count exceeds the buffer.
std::string BytesToString(std::vector<char> bytes, int offset, int count);
