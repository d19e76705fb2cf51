#ifndef ENGINE_SIMPLERTPSOURCE_H
#define ENGINE_SIMPLERTPSOURCE_H

#include "MultiFramedRTPSource.h"

// A receiver for payloads sent frame by frame: skips a fixed number of
// bytes at the start of each payload and ends a frame either at every
// packet or, with the marker rule, at a packet with the marker bit.
class SimpleRTPSource : public MultiFramedRTPSource {
public:
    static SimpleRTPSource* createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                                      unsigned timestampFrequency, const char* mimeType, unsigned offset = 0,
                                      bool useMBitForFrameEnd = true);

    const char* MimeType() override { return m_pszMimeType; }

protected:
    SimpleRTPSource(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat, unsigned timestampFrequency,
                    const char* mimeType, unsigned offset, bool useMBitForFrameEnd);
    ~SimpleRTPSource() override;

    bool ProcessSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

private:
    char* m_pszMimeType;
    unsigned m_uOffset;
    bool m_fUseMBitForFrameEnd;
};

#endif
