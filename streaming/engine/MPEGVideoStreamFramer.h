#ifndef ENGINE_MPEGVIDEOSTREAMFRAMER_H
#define ENGINE_MPEGVIDEOSTREAMFRAMER_H

// Cuts an MPEG video elementary stream into frames (headers and pictures)
// with their presentation times. The times follow the stream's time codes
// from the wall-clock time the framer was reset at; the parser a subclass
// creates does the cutting.

#include "FramedFilter.h"
#include "TimeCode.h"

#include <cstdint>
#include <sys/time.h>

class MPEGVideoStreamParser;

class MPEGVideoStreamFramer : public FramedFilter {
public:
    // Pictures (or, for MPEG-4, time ticks) per second; 0 while unknown.
    double FrameRate() const { return m_dFrameRate; }
    // Set when the frame just delivered completed a picture; a reader that
    // acts on it clears it.
    bool PictureEndMarker() const { return m_fPictureEndMarker; }
    void SetPictureEndMarker(bool value) { m_fPictureEndMarker = value; }

    // Forgets buffered input and the timeline; only between reads.
    void Flush();

    static void ContinueReadProcessingS(void* clientData, unsigned char* ptr, unsigned size,
                                        struct timeval presentationTime);

protected:
    MPEGVideoStreamFramer(UsageEnvironment& env, FramedSource* inputSource);
    ~MPEGVideoStreamFramer() override;

    // A new timeline from the wall clock now.
    void Reset();
    // The time code of a new group. picturesSinceLastGOP: how many pictures
    // the previous group had, counted on when the time code repeats.
    void SetTimeCode(unsigned hours, unsigned minutes, unsigned seconds, unsigned pictures,
                     uint64_t picturesSinceLastGOP);
    // The presentation time of the picture numAdditionalPictures after the
    // group's time code.
    void ComputePresentationTime(uint64_t numAdditionalPictures);

    void doGetNextFrame() override;
    void StopDelivery() override;

    friend class MPEGVideoStreamParser;
    friend class MPEG4VideoStreamParser;

    double m_dFrameRate;
    unsigned m_uPictureCount;   // pictures (ticks) the delivered frame lasts
    bool m_fPictureEndMarker;
    struct timeval m_tvPresentationTimeBase;
    double m_dPictureTimeBase;
    uint64_t m_uTcSecsBase;
    uint64_t m_uPicturesAdjustment;
    bool m_fHaveSeenFirstTimeCode;
    TimeCode m_curGOPTimeCode;
    TimeCode m_prevGOPTimeCode;
    MPEGVideoStreamParser* m_pParser;   // owned; the subclass creates it

private:
    void ContinueReadProcessing();
    static void DeliverFrameS(void* clientData);
};

#endif
