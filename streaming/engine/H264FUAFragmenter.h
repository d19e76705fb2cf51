#ifndef ENGINE_H264FUAFRAGMENTER_H
#define ENGINE_H264FUAFRAGMENTER_H

#include "FramedFilter.h"

#include <cstdint>

// Turns NAL units into RTP payloads (RFC 6184, packetization-mode 1): a NAL
// unit that fits is passed whole as a single NAL unit packet, a larger one is
// cut into FU-A fragments of at most the maximum output size. The fragmenter
// does not own the framer it reads from: closing it leaves the framer alone.
class H264FUAFragmenter : public FramedFilter {
public:
    H264FUAFragmenter(UsageEnvironment& env, FramedSource* inputSource, unsigned inputBufferSize,
                      unsigned maxOutputSize);
    ~H264FUAFragmenter() override;

    // Whether the piece delivered last ended its NAL unit.
    bool LastFragmentCompletedNalUnit() const { return m_fLastFragmentCompletedNalUnit; }

protected:
    void doGetNextFrame() override;

private:
    static void AfterGettingFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);
    void AfterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes,
                           struct timeval presentationTime, unsigned durationInMicroseconds);
    void Deliver(const uint8_t* from, unsigned size);

    uint8_t* m_pInputBuffer;            // byte 0 kept free for the FU indicator
    unsigned m_uInputBufferSize;
    unsigned m_uMaxOutputSize;
    unsigned m_uNumValidDataBytes;      // 1: empty
    unsigned m_uCurDataOffset;
    unsigned m_uSavedNumTruncatedBytes;
    bool m_fLastFragmentCompletedNalUnit;
};

#endif
