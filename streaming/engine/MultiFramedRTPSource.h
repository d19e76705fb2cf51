#ifndef ENGINE_MULTIFRAMEDRTPSOURCE_H
#define ENGINE_MULTIFRAMEDRTPSOURCE_H

// An RTP receiver that puts packets back into sequence order and rebuilds
// frames from them: a packet may carry several frames, a frame may span
// several packets. Payload formats add their header rules by overriding
// ProcessSpecialHeader and the buffered packet's frame splitting.
// Event-loop thread only.
//
// Packets are outside input: every header length is checked against the
// bytes received before it is skipped, and nothing is written past the
// packet buffer or the reader's buffer.

#include "RTPSource.h"

#include <cstdint>
#include <sys/time.h>

class BufferedPacket;
class BufferedPacketFactory;
class ReorderingPacketBuffer;

class MultiFramedRTPSource : public RTPSource {
public:
    // How long a gap in the sequence numbers is waited for, in microseconds.
    void SetPacketReorderingThresholdTime(unsigned uSeconds);

protected:
    // factory (owned) null: plain BufferedPackets.
    MultiFramedRTPSource(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                         unsigned timestampFrequency, BufferedPacketFactory* factory = nullptr);
    ~MultiFramedRTPSource() override;

    // The payload format's header at the front of the packet's payload:
    // sets the begins- and completes-frame flags and the number of bytes to
    // skip. false drops the packet.
    virtual bool ProcessSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize);

    bool m_fCurrentPacketBeginsFrame;
    bool m_fCurrentPacketCompletesFrame;

private:
    void doGetNextFrame() override;
    void StopDelivery() override;

    void DoGetNextFrame1();
    // A gap in the sequence blocks delivery: look again once it has been
    // waited for, even when no further packet arrives.
    static void GapTimeoutS(void* source);
    static void NetworkReadHandlerS(void* source, int condition);
    void NetworkReadHandler();
    // Checks and strips the RTP header; false when the packet is not ours.
    bool ParseRtpHeader(BufferedPacket* packet);

    ReorderingPacketBuffer* m_pReorderingBuffer;
    BufferedPacket* m_pPacketReadInProgress;
    bool m_fNeedDelivery;
    bool m_fPacketLossInFragmentedFrame;
    bool m_fAreDoingNetworkReads;
    DelayedTaskId m_nGapTask;
    unsigned char* m_pSavedTo;
    unsigned m_uSavedMaxSize;
};

// One received packet. The payload starts at the head and ends at the
// tail; room in front of the packet lets a payload format put a rebuilt
// header before the data.
class BufferedPacket {
public:
    enum {
        MAX_PACKET_SIZE = 10000,
        // Room in front of the packet for headers a format rebuilds.
        HEADROOM = 1024
    };

    BufferedPacket();
    virtual ~BufferedPacket();

    bool HasUsableData() const { return m_uTail > m_uHead; }
    unsigned UseCount() const { return m_uUseCount; }

    // Reads one packet through the interface. false on a read failure or an
    // empty read.
    bool FillInData(RTPInterface& rtpInterface, SocketAddress& from, bool& packetReadWasIncomplete);
    void AssignMiscParams(uint16_t rtpSeqNo, uint32_t rtpTimestamp, struct timeval presentationTime,
                          bool hasBeenSyncedUsingRTCP, bool rtpMarkerBit, struct timeval timeReceived);

    // Drops bytes from the front / the end of the payload (never more than
    // there are).
    void Skip(unsigned numBytes);
    void RemovePadding(unsigned numBytes);
    // Puts bytes in front of the payload; false when there is no room.
    bool Prepend(const uint8_t* data, unsigned size);
    // Adds bytes after the payload; false when there is no room.
    bool Append(const uint8_t* data, unsigned size);

    // Copies the next frame of the packet into to (at most toSize bytes;
    // the rest of the frame is counted as truncated).
    void Use(unsigned char* to, unsigned toSize, unsigned& bytesUsed, unsigned& bytesTruncated,
             uint16_t& rtpSeqNo, uint32_t& rtpTimestamp, struct timeval& presentationTime,
             bool& hasBeenSyncedUsingRTCP, bool& rtpMarkerBit);

    uint8_t* Data() { return &m_buf[m_uHead]; }
    unsigned DataSize() const { return m_uTail - m_uHead; }
    uint16_t RTPSeqNo() const { return m_uRTPSeqNo; }
    uint32_t RTPTimestamp() const { return m_uRTPTimestamp; }
    bool RTPMarkerBit() const { return m_fRTPMarkerBit; }
    const struct timeval& TimeReceived() const { return m_tvTimeReceived; }

    BufferedPacket* m_pNextPacket;   // in the reordering buffer

    virtual void Reset();

protected:
    // The size of the next frame at framePtr among dataSize bytes; may
    // advance framePtr over a per-frame header (whose bytes then no longer
    // count in dataSize). Default: the whole rest.
    virtual unsigned NextEnclosedFrameSize(uint8_t*& framePtr, unsigned dataSize);

private:
    uint8_t m_buf[HEADROOM + MAX_PACKET_SIZE];
    unsigned m_uHead;
    unsigned m_uTail;
    unsigned m_uUseCount;
    uint16_t m_uRTPSeqNo;
    uint32_t m_uRTPTimestamp;
    struct timeval m_tvPresentationTime;
    bool m_fHasBeenSyncedUsingRTCP;
    bool m_fRTPMarkerBit;
    struct timeval m_tvTimeReceived;

    BufferedPacket(const BufferedPacket&) = delete;
    BufferedPacket& operator=(const BufferedPacket&) = delete;
};

class BufferedPacketFactory {
public:
    BufferedPacketFactory();
    virtual ~BufferedPacketFactory();

    virtual BufferedPacket* CreateNewPacket(MultiFramedRTPSource* source);
};

// Packets in sequence order. A packet with the expected number goes out at
// once; a gap is waited for at most the threshold time after the head
// packet arrived, then skipped. Duplicates and late packets are dropped.
class ReorderingPacketBuffer {
public:
    explicit ReorderingPacketBuffer(BufferedPacketFactory* factory);
    virtual ~ReorderingPacketBuffer();

    BufferedPacket* GetFreePacket(MultiFramedRTPSource* source);
    // false when the packet was refused (the caller frees it).
    bool StorePacket(BufferedPacket* packet);
    BufferedPacket* GetNextCompletedPacket(bool& packetLossPreceded);
    // Microseconds until the gap in front of the head packet is given up;
    // -1 when no packet waits.
    int64_t GapWaitRemaining() const;
    void ReleaseUsedPacket(BufferedPacket* packet);
    void FreePacket(BufferedPacket* packet);
    void Reset();

    void SetThresholdTime(unsigned uSeconds) { m_uThresholdTime = uSeconds; }

private:
    BufferedPacketFactory* m_pPacketFactory;
    unsigned m_uThresholdTime;   // microseconds
    bool m_fHaveSeenFirstPacket;
    uint16_t m_uNextExpectedSeqNo;
    BufferedPacket* m_pHeadPacket;
    BufferedPacket* m_pSavedPacket;   // one spare packet kept for reuse

    ReorderingPacketBuffer(const ReorderingPacketBuffer&) = delete;
    ReorderingPacketBuffer& operator=(const ReorderingPacketBuffer&) = delete;
};

#endif
