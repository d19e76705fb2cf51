/*
 * Builds packets in one fixed buffer, with a movable packet start and a write offset counted from
 * it. Appending advances the offset, while positioned writes patch fields already laid down. Data
 * that doesn't fit the current packet is only recorded by offset and size; it stays where it is
 * until TakeOverflow moves it to the write position. Moving the packet start therefore has to
 * adjust the recorded offset as well.
 */
#include "PacketOutBuffer.h"

#include <arpa/inet.h>
#include <cstring>

PacketOutBuffer::PacketOutBuffer(unsigned preferredPacketSize, unsigned maxPacketSize, unsigned bufferSize)
    : m_uPacketStart(0), m_uCurOffset(0), m_uPreferred(preferredPacketSize), m_uMax(maxPacketSize),
      m_uLimit(0), m_pBuf(nullptr), m_uOverflowDataOffset(0), m_uOverflowDataSize(0),
      m_tvOverflowPresentationTime{0, 0}, m_uOverflowDurationInMicroseconds(0)
{
    if (bufferSize == 0) bufferSize = DEFAULT_BUFFER_SIZE;
    // Room for whole packets only.
    m_uLimit = maxPacketSize == 0 ? 0 : maxPacketSize * (bufferSize / maxPacketSize);
    // With a maximum of 1456 and the default size, the limit is 720 * 1456 = 1048320. A zero limit
    // still gets one byte, so the buffer pointer is valid.
    m_pBuf = new unsigned char[m_uLimit > 0 ? m_uLimit : 1];
}

PacketOutBuffer::~PacketOutBuffer()
{
    delete[] m_pBuf;
}

unsigned PacketOutBuffer::TotalBytesAvailable() const
{
    unsigned used = m_uPacketStart + m_uCurOffset;
    return used >= m_uLimit ? 0 : m_uLimit - used;
}

void PacketOutBuffer::Append(const unsigned char* from, unsigned numBytes)
{
    unsigned room = TotalBytesAvailable();
    if (numBytes > room) numBytes = room;
    // Data may have been written in place at CurPtr(), in which case only the offset moves.
    if (from != CurPtr() && numBytes > 0) memmove(CurPtr(), from, numBytes);
    m_uCurOffset += numBytes;
}

void PacketOutBuffer::AppendWord(uint32_t word)
{
    uint32_t net = htonl(word);
    Append((const unsigned char*)&net, 4);
}

void PacketOutBuffer::WriteAt(const unsigned char* from, unsigned numBytes, unsigned position)
{
    unsigned start = m_uPacketStart + position;
    // Checked first because the unsigned subtraction below would wrap.
    if (start > m_uLimit) return;
    if (numBytes > m_uLimit - start) numBytes = m_uLimit - start;
    if (numBytes > 0) memmove(&m_pBuf[start], from, numBytes);
    // The packet grows only if the write ends beyond its current end; patching a header leaves the
    // size alone.
    if (position + numBytes > m_uCurOffset) m_uCurOffset = position + numBytes;
}

void PacketOutBuffer::WriteWordAt(uint32_t word, unsigned position)
{
    uint32_t net = htonl(word);
    WriteAt((const unsigned char*)&net, 4, position);
}

void PacketOutBuffer::ReadAt(unsigned char* to, unsigned numBytes, unsigned position) const
{
    unsigned start = m_uPacketStart + position;
    if (start > m_uLimit) return;
    if (numBytes > m_uLimit - start) numBytes = m_uLimit - start;
    if (numBytes > 0) memmove(to, &m_pBuf[start], numBytes);
}

uint32_t PacketOutBuffer::ReadWordAt(unsigned position) const
{
    // Stays zero when the position lies outside the buffer.
    uint32_t net = 0;
    ReadAt((unsigned char*)&net, 4, position);
    return ntohl(net);
}

void PacketOutBuffer::Skip(unsigned numBytes)
{
    unsigned room = TotalBytesAvailable();
    m_uCurOffset += numBytes > room ? room : numBytes;
}

void PacketOutBuffer::SaveOverflow(unsigned overflowDataOffset, unsigned overflowDataSize,
                                   struct timeval presentationTime, unsigned durationInMicroseconds)
{
    m_uOverflowDataOffset = overflowDataOffset;
    m_uOverflowDataSize = overflowDataSize;
    m_tvOverflowPresentationTime = presentationTime;
    m_uOverflowDurationInMicroseconds = durationInMicroseconds;
}

void PacketOutBuffer::TakeOverflow()
{
    unsigned from = m_uPacketStart + m_uOverflowDataOffset;
    unsigned numBytes = m_uOverflowDataSize;
    unsigned room = TotalBytesAvailable();
    if (numBytes > room) numBytes = room;
    if (from < m_uLimit && numBytes > m_uLimit - from) numBytes = m_uLimit - from;
    // The regions may overlap, hence memmove. The write offset isn't advanced; the caller accounts
    // for the bytes.
    if (from < m_uLimit && numBytes > 0) memmove(CurPtr(), &m_pBuf[from], numBytes);
    ResetOverflowData();
}

void PacketOutBuffer::ShiftPacketStart(unsigned numBytes)
{
    m_uPacketStart += numBytes;
    if (m_uPacketStart > m_uLimit) m_uPacketStart = m_uLimit;
    // The offset is relative to the packet start: overflow at 1500 is at 100 after a shift by
    // 1400. Overflow that would end up before the new start is forgotten.
    if (m_uOverflowDataOffset >= numBytes) {
        m_uOverflowDataOffset -= numBytes;
    } else {
        ResetOverflowData();
    }
}

void PacketOutBuffer::RewindPacketStart()
{
    // Adding the old start keeps the offset on the same bytes once the start is zero.
    if (HaveOverflowData()) m_uOverflowDataOffset += m_uPacketStart;
    m_uPacketStart = 0;
}
