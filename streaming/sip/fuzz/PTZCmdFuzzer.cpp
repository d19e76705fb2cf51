// The PTZCmd frame decoder over any text.

#include "GBTSession.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text((const char*)data, size);
    std::string command;
    DecodePTZCmd(text.c_str(), &command);
    return 0;
}
