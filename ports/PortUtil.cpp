#include "ports/PortUtil.h"
#include <cctype>
#include <cstdlib>

std::pair<std::string, int> ParsePortName(std::string name)
{
    for (size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));

    std::string prefix;
    if (name.compare(0, 3, "COM") == 0)
        prefix = "COM";
    else if (name.compare(0, 3, "LPT") == 0)
        prefix = "LPT";
    else
        return std::make_pair(std::string(), 0);

    // Leading white space is skipped, a sign is taken, reading stops at the
    // first character that is not a digit; 0 when no number follows.
    int number = static_cast<int>(std::strtol(name.c_str() + 3, nullptr, 10));
    return std::make_pair(prefix, number);
}

std::string BytesToString(std::vector<char> bytes, int offset, int count)
{
    // A negative offset or count names no range inside the buffer.
    if (offset < 0 || count < 0)
        return std::string();
    unsigned int end = static_cast<unsigned int>(offset) + static_cast<unsigned int>(count);
    if (bytes.size() < end)
        return std::string();
    std::string out;
    out.reserve(static_cast<unsigned int>(count));
    for (unsigned int i = 0; i < static_cast<unsigned int>(count); ++i)
        out.push_back(bytes[static_cast<unsigned int>(offset) + i]);
    return out;
}
