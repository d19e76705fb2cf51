#ifndef ENGINE_MULTIFRAMEDRTPSINK_H
#define ENGINE_MULTIFRAMEDRTPSINK_H

// Pulls frames from the source and packs them into RTP packets: several
// small frames per packet where the payload format allows it, one frame
// split over several packets where it is too large. The sink sends as fast
// as its source delivers (the sources pace): the packets of one frame are
// built one after the other in the same event-loop step (they go to TCP
// viewers together anyway), and the packet that ends a frame queues the
// building of the next as a zero-delay task, so that other work runs
// between frames. Payload formats derive from it and fill in the hooks.

#include "PacketOutBuffer.h"
#include "RTPSink.h"

#include <cstdint>

class MultiFramedRTPSink : public RTPSink {
public:
    // Packet and buffer sizes of the H.264 and JPEG formats: 8180-byte
    // packets while non-zero, 1448 otherwise. Read when a sink is made.
    static int sm_nLargePackets;

    // Does nothing when preferred > maximum or preferred is 0.
    void ResizePacketBuffer(unsigned preferredPacketSize, unsigned maxPacketSize, unsigned bufferSize = 0);
    unsigned MaxPacketSize() const { return m_uMaxPacketSize; }

    void StopPlaying() override;

protected:
    MultiFramedRTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                       uint32_t rtpTimestampFrequency, const char* rtpPayloadFormatName, unsigned numChannels = 1);
    ~MultiFramedRTPSink() override;

    bool PullNextFrame() override;

    // Hooks of the payload formats.
    // fragmentationOffset: offset of the piece in its frame; numRemainingBytes:
    // bytes of the frame still to come. By default stamps the packet with the
    // first frame in it.
    virtual void FinishFrameInPacket(unsigned fragmentationOffset, unsigned char* frameStart,
                                     unsigned numBytesInFrame, struct timeval framePresentationTime,
                                     unsigned numRemainingBytes);
    virtual bool MayFragmentAfterPacketStart() const { return false; }
    virtual bool MayFollowLastFragment() const { return false; }
    virtual bool FrameMayFollowOthers(unsigned char* frameStart, unsigned numBytesInFrame) const;
    virtual unsigned PayloadHeaderSize() const { return 0; }
    virtual unsigned PerFrameHeaderSize() const { return 0; }
    // Of the packet about to be sent: whether a viewer may begin with it (by
    // default, when it begins a frame), and whether it completes what the
    // TCP viewers get in one write (by default, when it ends its frame).
    virtual bool PacketBeginsSyncPoint() const { return m_fPacketBeginsFrame; }
    virtual bool PacketEndsFrame() const { return m_uCurFragmentationOffset == 0; }

    // Helpers of the payload formats.
    bool IsTooBigForAPacket(unsigned numBytes) const;
    void MarkPacket();
    void StampPacket(struct timeval framePresentationTime);
    void SetPayloadHeaderBytes(const unsigned char* bytes, unsigned numBytes, unsigned bytePosition = 0);
    void SetPayloadHeaderWord(uint32_t word, unsigned wordPosition = 0);
    void SetPerFrameHeaderBytes(const unsigned char* bytes, unsigned numBytes, unsigned bytePosition = 0);
    void SetPerFrameHeaderWord(uint32_t word, unsigned wordPosition = 0);
    void AddPadding(unsigned numPaddingBytes);

    // The payload of the packet being built (behind the RTP header and the
    // payload-format header) and its length so far.
    const unsigned char* PacketPayload() const;
    unsigned PacketPayloadSize() const;
    bool IsPacketMarked() const;

    bool IsFirstPacket() const { return m_fIsFirstPacket; }
    bool IsFirstFrameInPacket() const { return m_uNumFramesUsedSoFar == 0; }
    unsigned CurFragmentationOffset() const { return m_uCurFragmentationOffset; }
    unsigned NumFramesUsedSoFar() const { return m_uNumFramesUsedSoFar; }

private:
    void StartPacket(bool isFirstPacket);
    void FillPacket();
    static void TakeFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                           struct timeval presentationTime, unsigned durationInMicroseconds);
    void TakeFrame(unsigned frameSize, struct timeval presentationTime, unsigned durationInMicroseconds);
    void FlushPacket();
    // Builds packets while each one that is sent leaves its frame unfinished
    // and the next piece is at hand.
    void SendRestOfFrame();
    static void SendNextS(void* clientData);
    static void OnSourceClosedS(void* clientData);

    PacketOutBuffer* m_pOutBuf;
    bool m_fNoFramesLeft;
    unsigned m_uNumFramesUsedSoFar;
    unsigned m_uCurFragmentationOffset;
    bool m_fPreviousFrameEndedFragmentation;
    bool m_fIsFirstPacket;
    bool m_fPacketBeginsFrame;
    unsigned m_uTimestampPosition;
    unsigned m_uSpecialHeaderPosition;
    unsigned m_uSpecialHeaderSize;
    unsigned m_uCurFrameSpecificHeaderPosition;
    unsigned m_uCurFrameSpecificHeaderSize;
    unsigned m_uTotalFrameSpecificHeaderSizes;
    unsigned m_uMaxPacketSize;
    // While SendRestOfFrame runs: its state, which FlushPacket and the
    // destructor set.
    enum ESendLoop { LOOP_DONE, LOOP_AGAIN, LOOP_SINK_GONE };
    ESendLoop* m_pSendLoop;
};

#endif
