/*
 * Build zeroed frame notices and small H.264 byte streams, so that a test can store a frame and
 * describe it with a matching offset and length. The caller keeps the two consistent: nothing here
 * checks a notice against a frame. The frames carry real NAL header bytes followed by filler.
 */
#ifndef NOTICETESTUTIL_H
#define NOTICETESTUTIL_H

// Frame notices as the platform sends them, and H.264 frames to point them at.

#include "QuendaShared.h"

#include <cstring>
#include <vector>

inline MsgQuendaBuf VideoNotice(int encoder, int generation, int sequence, uint32_t offset, uint32_t length,
                                bool key, int codec = 1)
{
    MsgQuendaBuf n;
    memset(&n, 0, sizeof(n));
    memcpy(n.hdr.sender, "EAS", 3);
    n.hdr.id = MSG_QuendaFrame;
    n.region = 1;
    n.offset = offset;
    n.length = length;
    n.profile = (uint16_t)encoder;
    n.type = 0;
    n.generation = generation;
    n.sequence = sequence;
    n.codec = codec;
    n.interval = 33333;
    n.u.video.keyFrame = key ? 1 : 0;
    n.u.video.h264Level = 13;     // 4.1
    n.u.video.h264Profile = 2;    // High
    n.u.video.gopLength = 30;
    n.u.video.jpegQ = 50;
    return n;
}

inline MsgQuendaBuf AudioNotice(int encoder, int generation, int parts, uint32_t offset)
{
    MsgQuendaBuf n;
    memset(&n, 0, sizeof(n));
    memcpy(n.hdr.sender, "EAu", 3);
    n.hdr.id = MSG_QuendaFrame;
    n.region = 2;
    n.profile = (uint16_t)encoder;
    n.type = 1;
    n.generation = generation;
    n.codec = 0;
    n.interval = 20000;
    n.partCount = parts;
    // The parts lie back to back, 160 bytes each: with offset 1000, part 2 starts at 1320. The
    // loop fills QUENDA_AUDIO_PARTS entries whatever parts says, which sets only partCount.
    for (int i = 0; i < QUENDA_AUDIO_PARTS; ++i) {
        n.u.partOffset[i] = offset + 160 * i;
        n.partLength[i] = 160;
    }
    return n;
}

// 00 00 00 01 SPS(10) 00 00 00 01 PPS(4) 00 00 00 01 IDR(rest).
inline std::vector<uint8_t> KeyFrame(size_t idrBytes = 20, size_t spsBytes = 10)
{
    // Both sizes count the NAL header byte but not the four-byte start code, so the defaults give
    // 14 + 8 + 24 = 46 bytes.
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x67};
    for (size_t i = 1; i < spsBytes; ++i) f.push_back((uint8_t)(0x40 + i));
    f.insert(f.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
    f.insert(f.end(), {0, 0, 0, 1, 0x65});
    for (size_t i = 1; i < idrBytes; ++i) f.push_back(0x88);
    return f;
}

inline std::vector<uint8_t> PFrame(size_t bytes = 30)
{
    // Here bytes is the whole length, start code included; below 5, the five fixed bytes remain.
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x41};
    while (f.size() < bytes) f.push_back(0x9A);
    return f;
}

#endif
