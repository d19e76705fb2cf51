#ifndef PSPACKER_H
#define PSPACKER_H

// MPEG-2 program stream (ISO/IEC 13818-1) of the GB/T 28181 calls: pack
// header, system header, program stream map and PES packets around H.264
// video and G.711 audio. One CPSPacker holds one delivery to the RTP sink:
// headers are written into the packer, payloads are referred to where they
// lie (the codec window), and CopyOut hands the bytes out in order, as many
// as the reader takes, so a delivery longer than the reader's buffer goes on
// at the next read. No I/O. Owned by one source, event-loop thread.

#include <cstdint>

class CPSPacker {
public:
    enum {
        PACK_HEADER_SIZE = 14,
        SYSTEM_HEADER_SIZE = 18,
        STREAM_MAP_SIZE = 36,
        VIDEO_PES_HEADER_SIZE = 18,        // with PTS
        VIDEO_PES_PLAIN_HEADER_SIZE = 12,  // without PTS
        AUDIO_PES_HEADER_SIZE = 16,
        MAX_VIDEO_PAYLOAD = 65484,         // PES_packet_length at most 65496
        MAX_AUDIO_PAYLOAD = 65525,
        MAX_DELIVERY_PAYLOAD = 1048576,               // payload bytes of one delivery
        MAX_PIECES = 64,
        HEADER_ROOM = 1024,
    };
    enum { STREAM_VIDEO = 0xE0, STREAM_AUDIO = 0xC0 };

    CPSPacker();

    // The 90 kHz clock of a wall-clock capture time (modulo 2^32; the 33rd
    // bit of SCR and PTS stays 0).
    static uint32_t ClockOf(int32_t sec, int32_t usec);
    static void WriteTimeStamp(uint8_t out[5], uint32_t clock);
    static void WritePackHeader(uint8_t out[PACK_HEADER_SIZE], uint32_t scr);
    static const uint8_t* SystemHeader();
    // The map of one H.264 and one G.711 stream, its CRC_32 filled in.
    static const uint8_t* StreamMap();
    // CRC_32 of the MPEG-2 sections (polynomial 0x04C11DB7, no reflection).
    static uint32_t Crc32(const uint8_t* data, uint32_t length);

    // Starts a new delivery, dropping what was left of the previous one.
    void Clear();
    // A pack header; withMap adds the system header and the stream map.
    int AddPackHeader(uint32_t scr, bool withMap);
    // PES packets of at most MAX_VIDEO_PAYLOAD bytes over the payload, each
    // with the PTS when withPts. 0, or -1 when the delivery has no room.
    int AddVideo(const uint8_t* data, uint32_t length, bool withPts, uint32_t pts);
    int AddAudio(const uint8_t* data, uint32_t length, uint32_t pts);

    uint32_t Size() const { return m_uTotal; }
    uint32_t Left() const { return m_uTotal - m_uDone; }
    // Copies the next bytes of the delivery, at most max; the count.
    uint32_t CopyOut(uint8_t* to, uint32_t max);

private:
    struct Piece {
        const uint8_t* data;
        uint32_t length;
    };
    uint8_t* HeaderRoom(uint32_t size);
    int AddPiece(const uint8_t* data, uint32_t length);
    int AddPES(uint8_t streamId, const uint8_t* data, uint32_t length, bool withPts, uint32_t pts);

    Piece m_aPieces[MAX_PIECES];
    int m_nPieces;
    uint8_t m_aHeaders[HEADER_ROOM];
    uint32_t m_uHeaderUsed;
    uint32_t m_uPayload;
    uint32_t m_uTotal;
    uint32_t m_uDone;
    int m_nPiece;           // piece CopyOut continues in
    uint32_t m_uPieceDone;  // bytes of that piece already out
};

#endif
