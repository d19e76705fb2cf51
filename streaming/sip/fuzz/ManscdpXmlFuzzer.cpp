// The MANSCDP body parser over any bytes, and the answer a parsed query
// would get written back.

#include "GBTParser.h"
#include "GBTWriter.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int ready = InitGBTElements();
    (void)ready;
    const std::string body((const char*)data, size);
    CGBTParser parser;
    if (parser.ParseManscdpXml(body.c_str(), (int)body.size()) != 0) return 0;
    CGBTHeader answer;
    CGBTHeader::CopyHeader(&answer, &parser.GBTHeader(), "Response");
    answer.SetField("Result", parser.GBTHeader().GetField("PTZCmd"));
    CGBTWriter writer;
    writer.BuildBody(&answer);
    GBTDeviceStatus status{};
    status.alarmInputs = 1;
    writer.WriteDeviceStatus(&answer, status);
    return 0;
}
