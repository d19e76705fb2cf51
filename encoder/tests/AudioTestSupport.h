/*
 * Reads the loudspeaker file under the test root and returns what follows its first 44 bytes as
 * 16-bit samples.
 */
#ifndef AUDIOTESTSUPPORT_H
#define AUDIOTESTSUPPORT_H

#include "CodecCore.h"
#include "TestRoot.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

// The samples the codec stand-in's loudspeaker has played so far.
inline std::vector<int16_t> PlayedSamples(const CTestRoot& root)
{
    std::ifstream f(root.RootPath(CCodecCore::LOUDSPEAKER_FILE), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm;
    // A missing file reads as empty and gives no samples; 364 bytes give 160.
    if (bytes.size() < 44) return pcm;
    pcm.resize((bytes.size() - 44) / 2);
    memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
    return pcm;
}

#endif
