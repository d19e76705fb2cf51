// The privacy-zone text stored as "PMZone": parsed, mapped onto each
// capture geometry with and without pivot, and put into a mask buffer.
//
// Input: the zone text.

#include "PrivacyMask.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    CPrivacyMaskParser parser;
    parser.ParseConf(text.c_str());
    if (parser.m_vAreas.size() > size) abort();
    for (int pivot = 0; pivot < 2; ++pivot) {
        CPrivacyMaskParser mapped = parser;
        mapped.RemappingArea(1920, 1080, 0, 0, pivot);
        CPrivacyMask mask;
        for (const MaskArea& a : mapped.m_vAreas) mask.AddArea(&a, 16, 128, 128);
    }
    return 0;
}
