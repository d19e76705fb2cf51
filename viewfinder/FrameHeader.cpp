/*
 * Splits a sample into its little-endian header, assembled byte by byte from a zeroed local copy
 * so that alignment does not matter, and the payload, returned as a pointer into the sample
 * itself.
 */
#include "FrameHeader.h"

#include <algorithm>
#include <cstring>

namespace {

uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

int ReadFrameHeader(const uint8_t* sample, size_t length, FrameHeader* header, const uint8_t** payload,
                    size_t* payloadLength)
{
    uint8_t raw[sizeof(FrameHeader)] = {};
    if (!sample || length < 4)
        return -1;
    const uint32_t headerLength = Le32(sample);
    // A header as long as the sample is accepted and gives an empty payload.
    if (headerLength > length)
        return -1;
    // A header of 16 bytes leaves the caption zero; one of 100 has its last 20 bytes skipped.
    std::memcpy(raw, sample, std::min<size_t>(headerLength, sizeof(raw)));

    header->headerLength = headerLength;
    header->noScaling = Le16(raw + 4);
    header->kind = static_cast<int16_t>(Le16(raw + 6));
    header->flags = raw[8];
    std::memcpy(header->unused, raw + 9, sizeof(header->unused));
    header->time = Le32(raw + 12);
    for (size_t i = 0; i < 32; ++i)
        header->caption[i] = Le16(raw + 16 + 2 * i);
    *payload = sample + headerLength;
    *payloadLength = length - headerLength;
    return 0;
}
