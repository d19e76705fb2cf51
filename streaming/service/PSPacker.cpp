/*
 * Builds one MPEG-2 program stream delivery as a list of pieces and hands it out as one run of
 * bytes. Clear starts a delivery, AddPackHeader comes next, AddVideo and AddAudio append PES
 * packets, and CopyOut reads the pieces in the order they were added. Pack and PES headers lie in
 * m_aHeaders, while a payload piece keeps just the caller's pointer, so the payload must stay in
 * place and unchanged until CopyOut has passed it. The system header and the stream map are
 * constant and shared by all packers.
 */
#include "PSPacker.h"

#include <cstring>

namespace {

const uint8_t kSystemHeader[CPSPacker::SYSTEM_HEADER_SIZE] = {
    0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C,   // header_length 12
    0x80, 0xCC, 0xF5,                     // rate_bound 26234 between marker bits
    0x04,                                 // audio_bound 1
    0xE1,                                 // audio and video locked, video_bound 1
    0x7F,
    0xE0, 0xE0, 0xE8,                     // video: buffer bound scale 1, size 232
    0xC0, 0xC0, 0x20,                     // audio: scale 0, size 32
};

// Without the CRC, which StreamMap fills in once.
const uint8_t kStreamMapBody[CPSPacker::STREAM_MAP_SIZE - 4] = {
    0x00, 0x00, 0x01, 0xBC, 0x00, 0x1E,   // program_stream_map_length 30
    0xE1, 0xFF,                           // current, version 1
    0x00, 0x00,                           // no program stream info
    0x00, 0x14,                           // elementary_stream_map_length: the two entries
    0x1B, 0xE0, 0x00, 0x0C,               // H.264, 12 bytes of descriptor
    0x2A, 0x0A, 0x7F, 0xFF, 0x00, 0x00, 0x07, 0x08, 0x1F, 0xFE, 0xF0, 0x87,
    0x90, 0xC0, 0x00, 0x00,               // G.711 as GB/T 28181 numbers it
};

// Joins the fixed map and its CRC, which goes most significant byte first into bytes 32 to 35. The
// length of 30 in the map counts all that follows its sixth byte, the CRC included: 36 - 6.
struct CStreamMap {
    uint8_t bytes[CPSPacker::STREAM_MAP_SIZE];
    CStreamMap()
    {
        memcpy(bytes, kStreamMapBody, sizeof(kStreamMapBody));
        const uint32_t crc = CPSPacker::Crc32(bytes, sizeof(kStreamMapBody));
        for (int i = 0; i < 4; ++i) bytes[sizeof(kStreamMapBody) + i] = (uint8_t)(crc >> (24 - 8 * i));
    }
};

} // namespace

CPSPacker::CPSPacker()
    : m_nPieces(0), m_uHeaderUsed(0), m_uPayload(0), m_uTotal(0), m_uDone(0), m_nPiece(0), m_uPieceDone(0)
{
}

// A microsecond is 0.09 tick; adding half the divisor rounds to the nearest tick, so 5 us give 0
// and 6 us give 1. Second 1 with 500000 us gives 90000 + 45000 = 135000.
uint32_t CPSPacker::ClockOf(int32_t sec, int32_t usec)
{
    const uint64_t ticks = ((uint64_t)(int64_t)usec * 180000u + 1000000u) / 2000000u;
    return (uint32_t)((uint64_t)(uint32_t)sec * 90000u + ticks);
}

// Splits the clock into groups of 3, 15 and 15 bits with a marker bit 1 after each. The value
// 90000 becomes 21 00 05 BF 21 in hex.
void CPSPacker::WriteTimeStamp(uint8_t out[5], uint32_t t)
{
    out[0] = (uint8_t)(((t >> 30) << 1) | 0x21);
    out[1] = (uint8_t)(t >> 22);
    out[2] = (uint8_t)((t >> 15) << 1 | 1);
    out[3] = (uint8_t)(t >> 7);
    out[4] = (uint8_t)(t << 1 | 1);
}

// The clock 90000 puts 44 00 16 FC 84 (hex) into bytes 4 to 8. Byte 9 carries a clock extension of
// 0 with its marker bit, and the low three bits of byte 13 say that no stuffing follows.
void CPSPacker::WritePackHeader(uint8_t out[PACK_HEADER_SIZE], uint32_t scr)
{
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = 0x01;
    out[3] = 0xBA;
    out[4] = (uint8_t)(0x44 | ((scr >> 30) & 3) << 3 | ((scr >> 28) & 3));
    out[5] = (uint8_t)(scr >> 20);
    out[6] = (uint8_t)(((scr >> 15) & 0x1F) << 3 | 0x04 | ((scr >> 13) & 3));
    out[7] = (uint8_t)(scr >> 5);
    out[8] = (uint8_t)((scr & 0x1F) << 3 | 0x04);
    out[9] = 0x01;
    out[10] = 0x00;   // program_mux_rate 6106 and two marker bits
    out[11] = 0x5F;
    out[12] = 0x6B;
    out[13] = 0xF8;
}

const uint8_t* CPSPacker::SystemHeader()
{
    return kSystemHeader;
}

const uint8_t* CPSPacker::StreamMap()
{
    static const CStreamMap s_map;
    return s_map.bytes;
}

uint32_t CPSPacker::Crc32(const uint8_t* data, uint32_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= (uint32_t)data[i] << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

void CPSPacker::Clear()
{
    m_nPieces = 0;
    m_uHeaderUsed = 0;
    m_uPayload = 0;
    m_uTotal = 0;
    m_uDone = 0;
    m_nPiece = 0;
    m_uPieceDone = 0;
}

// Only reserves the bytes; the caller fills them and enters them with AddPiece, or they never
// reach the output.
uint8_t* CPSPacker::HeaderRoom(uint32_t size)
{
    if (m_uHeaderUsed + size > HEADER_ROOM || m_nPieces >= MAX_PIECES) return nullptr;
    uint8_t* p = m_aHeaders + m_uHeaderUsed;
    m_uHeaderUsed += size;
    return p;
}

int CPSPacker::AddPiece(const uint8_t* data, uint32_t length)
{
    if (m_nPieces >= MAX_PIECES) return -1;
    if (length == 0) return 0;
    m_aPieces[m_nPieces++] = Piece{data, length};
    m_uTotal += length;
    return 0;
}

int CPSPacker::AddPackHeader(uint32_t scr, bool withMap)
{
    uint8_t* pack = HeaderRoom(PACK_HEADER_SIZE);
    // Room for all three pieces is checked here, so the AddPiece results below need no check.
    if (!pack || (withMap && m_nPieces + 3 > MAX_PIECES)) return -1;
    WritePackHeader(pack, scr);
    AddPiece(pack, PACK_HEADER_SIZE);
    if (withMap) {
        AddPiece(SystemHeader(), SYSTEM_HEADER_SIZE);
        AddPiece(StreamMap(), STREAM_MAP_SIZE);
    }
    return 0;
}

int CPSPacker::AddPES(uint8_t streamId, const uint8_t* data, uint32_t length, bool withPts, uint32_t pts)
{
    const bool audio = streamId == STREAM_AUDIO;
    const uint32_t maxPayload = audio ? MAX_AUDIO_PAYLOAD : MAX_VIDEO_PAYLOAD;
    if (!data || m_uPayload + length > MAX_DELIVERY_PAYLOAD) return -1;
    for (uint32_t done = 0; done < length;) {
        // With a PTS, 100000 bytes of video become packets of 65484 and 34516 bytes.
        const uint32_t chunk = length - done < maxPayload ? length - done : maxPayload;
        const uint32_t headerSize =
            audio ? AUDIO_PES_HEADER_SIZE : withPts ? VIDEO_PES_HEADER_SIZE : VIDEO_PES_PLAIN_HEADER_SIZE;
        uint8_t* h = HeaderRoom(headerSize);
        if (!h || m_nPieces + 2 > MAX_PIECES) return -1;
        // Counts what follows the length field, hence the 6. The largest audio packet gives 65525
        // + 16 - 6 = 65535, the most that two bytes can hold.
        const uint32_t packetLength = chunk + headerSize - 6;
        h[0] = 0x00;
        h[1] = 0x00;
        h[2] = 0x01;
        h[3] = streamId;
        h[4] = (uint8_t)(packetLength >> 8);
        h[5] = (uint8_t)packetLength;
        h[6] = 0x8C;   // aligned, priority
        h[7] = withPts ? 0x80 : 0x00;
        // Bytes of PTS and stuffing after this one: 18 - 9 = 9 for video with a PTS, of which 5
        // are the PTS and 4 stuffing.
        h[8] = (uint8_t)(headerSize - 9);
        uint32_t at = 9;
        if (withPts) {
            WriteTimeStamp(h + at, pts);
            at += 5;
        }
        memset(h + at, 0xFF, headerSize - at);   // stuffing
        AddPiece(h, headerSize);
        AddPiece(data + done, chunk);
        done += chunk;
    }
    m_uPayload += length;
    return 0;
}

int CPSPacker::AddVideo(const uint8_t* data, uint32_t length, bool withPts, uint32_t pts)
{
    return AddPES(STREAM_VIDEO, data, length, withPts, pts);
}

int CPSPacker::AddAudio(const uint8_t* data, uint32_t length, uint32_t pts)
{
    return AddPES(STREAM_AUDIO, data, length, true, pts);
}

uint32_t CPSPacker::CopyOut(uint8_t* to, uint32_t max)
{
    uint32_t copied = 0;
    // A piece may be split between reads: with pieces of 14 and 18 bytes and max 20, this call
    // gives 14 + 6 and the next one goes on at byte 6 of the second.
    while (copied < max && m_nPiece < m_nPieces) {
        const Piece& piece = m_aPieces[m_nPiece];
        uint32_t n = piece.length - m_uPieceDone;
        if (n > max - copied) n = max - copied;
        memcpy(to + copied, piece.data + m_uPieceDone, n);
        copied += n;
        m_uPieceDone += n;
        if (m_uPieceDone == piece.length) {
            ++m_nPiece;
            m_uPieceDone = 0;
        }
    }
    m_uDone += copied;
    return copied;
}
