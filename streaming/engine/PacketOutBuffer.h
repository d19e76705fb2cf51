#ifndef ENGINE_PACKETOUTBUFFER_H
#define ENGINE_PACKETOUTBUFFER_H

// The buffer in which RTP and RTCP packets are built. Positions are relative
// to the start of the current packet; no write ever passes the limit (the
// excess is dropped). A piece of data already in the buffer can be kept
// aside as overflow for the next packet.

#include <cstdint>
#include <sys/time.h>

class PacketOutBuffer {
public:
    enum { DEFAULT_BUFFER_SIZE = 1048576 };

    // bufferSize 0 means the default. The limit is the largest multiple of
    // the maximum packet size that fits in the buffer size.
    PacketOutBuffer(unsigned preferredPacketSize, unsigned maxPacketSize, unsigned bufferSize = 0);
    ~PacketOutBuffer();

    unsigned char* CurPtr() const { return &m_pBuf[m_uPacketStart + m_uCurOffset]; }
    // Room left behind the current position.
    unsigned TotalBytesAvailable() const;
    unsigned TotalBufferSize() const { return m_uLimit; }
    unsigned char* Packet() const { return &m_pBuf[m_uPacketStart]; }
    unsigned CurPacketSize() const { return m_uCurOffset; }
    unsigned PreferredPacketSize() const { return m_uPreferred; }
    unsigned MaxPacketSize() const { return m_uMax; }

    void Append(const unsigned char* from, unsigned numBytes);
    void AppendWord(uint32_t word);
    void WriteAt(const unsigned char* from, unsigned numBytes, unsigned position);
    void WriteWordAt(uint32_t word, unsigned position);
    void ReadAt(unsigned char* to, unsigned numBytes, unsigned position) const;
    uint32_t ReadWordAt(unsigned position) const;
    void Skip(unsigned numBytes);

    bool HaveOverflowData() const { return m_uOverflowDataSize > 0; }
    unsigned OverflowDataSize() const { return m_uOverflowDataSize; }
    unsigned OverflowDataOffset() const { return m_uOverflowDataOffset; }
    struct timeval OverflowPresentationTime() const { return m_tvOverflowPresentationTime; }
    unsigned OverflowDurationInMicroseconds() const { return m_uOverflowDurationInMicroseconds; }
    void SaveOverflow(unsigned overflowDataOffset, unsigned overflowDataSize, struct timeval presentationTime,
                      unsigned durationInMicroseconds);
    void TakeOverflow();
    void ResetOverflowData() { m_uOverflowDataOffset = m_uOverflowDataSize = 0; }

    void ShiftPacketStart(unsigned numBytes);
    void RewindPacketStart();
    void ResetOffset() { m_uCurOffset = 0; }

private:
    unsigned m_uPacketStart;
    unsigned m_uCurOffset;
    unsigned m_uPreferred;
    unsigned m_uMax;
    unsigned m_uLimit;
    unsigned char* m_pBuf;
    unsigned m_uOverflowDataOffset;
    unsigned m_uOverflowDataSize;
    struct timeval m_tvOverflowPresentationTime;
    unsigned m_uOverflowDurationInMicroseconds;

    PacketOutBuffer(const PacketOutBuffer&) = delete;
    PacketOutBuffer& operator=(const PacketOutBuffer&) = delete;
};

#endif
