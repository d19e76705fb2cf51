#ifndef ENGINE_MPEG4VIDEOSTREAMFRAMER_H
#define ENGINE_MPEG4VIDEOSTREAMFRAMER_H

// Cuts an MPEG-4 Visual elementary stream into frames: the configuration
// (visual object sequence, visual object and video object layer headers) as
// one frame, each group-of-VOP header as one, each VOP as one (ending a
// picture), and the end-of-sequence code. Keeps the configuration that the
// MPEG-4 RTP sink announces.

#include "MPEGVideoStreamFramer.h"

#include <cstdint>

class MPEG4VideoStreamFramer : public MPEGVideoStreamFramer {
public:
    static MPEG4VideoStreamFramer* createNew(UsageEnvironment& env, FramedSource* inputSource);

    bool IsMPEG4VideoFramer() const override { return true; }

    // profile_and_level_indication of the last complete configuration; 0 = none.
    uint8_t ProfileAndLevelIndication() const { return m_uProfileAndLevelIndication; }
    // The last complete configuration, or null (numBytes 0) before one.
    const unsigned char* ConfigBytes(unsigned& numBytes) const
    {
        numBytes = m_uNumConfigBytes;
        return m_pConfigBytes;
    }

protected:
    MPEG4VideoStreamFramer(UsageEnvironment& env, FramedSource* inputSource);
    ~MPEG4VideoStreamFramer() override;

private:
    friend class MPEG4VideoStreamParser;

    void StartNewConfig(uint8_t profileAndLevelIndication);
    void AppendToNewConfig(const unsigned char* bytes, unsigned numBytes);
    void CompleteNewConfig();
    void AbandonNewConfig();

    uint8_t m_uProfileAndLevelIndication;
    unsigned char* m_pConfigBytes;
    unsigned m_uNumConfigBytes;
    uint8_t m_uNewProfileAndLevelIndication;
    unsigned char* m_pNewConfigBytes;
    unsigned m_uNumNewConfigBytes;
};

#endif
