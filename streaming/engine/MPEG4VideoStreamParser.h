#ifndef ENGINE_MPEG4VIDEOSTREAMPARSER_H
#define ENGINE_MPEG4VIDEOSTREAMPARSER_H

// The parser of MPEG-4 Visual (ISO/IEC 14496-2) elementary streams. Each
// unit (start code up to the next start code) is copied into the frame
// first and looked into only once it is complete, so a parse that resumes
// after the bytes ran out never counts anything twice.

#include "BitCursor.h"
#include "MPEGVideoStreamParser.h"

#include <cstdint>

class MPEG4VideoStreamFramer;

enum EMPEG4ParseState {
    PARSING_VISUAL_OBJECT_SEQUENCE,             // looking for the sequence start code
    PARSING_VISUAL_OBJECT_SEQUENCE_SEEN_CODE,
    PARSING_VISUAL_OBJECT,
    PARSING_VIDEO_OBJECT_LAYER,
    PARSING_GROUP_OF_VIDEO_OBJECT_PLANE,
    PARSING_VIDEO_OBJECT_PLANE,
    PARSING_VISUAL_OBJECT_SEQUENCE_END_CODE,
    PARSING_RESYNCHRONISING                     // dropping bytes up to a point to resume at
};

class MPEG4VideoStreamParser : public MPEGVideoStreamParser {
public:
    MPEG4VideoStreamParser(MPEG4VideoStreamFramer* framer, FramedSource* inputSource);
    ~MPEG4VideoStreamParser() override;

    // Also resumes at the next sequence, group or VOP start code.
    void Flush() override;

protected:
    unsigned ParseFrame() override;
    void OnBankOverflow() override;

private:
    MPEG4VideoStreamFramer* Framer() const;
    void SetParseState(EMPEG4ParseState state);
    // The state of the unit a start code begins; the codes that may follow a
    // VOP or a group header, otherwise resynchronising.
    EMPEG4ParseState StateForCode(uint32_t code) const;

    unsigned ParseVisualObjectSequence(bool haveSeenStartCode);
    unsigned ParseVisualObject();
    unsigned ParseVideoObjectLayer();
    unsigned ParseGroupOfVideoObjectPlane();
    unsigned ParseVideoObjectPlane();
    unsigned ParseVisualObjectSequenceEndCode();
    unsigned Resynchronise();

    // Copies bytes into the frame up to the next start code: true there,
    // false when the input ended first (the rest is copied).
    bool CopyToNextStartCode();
    // Copies the unit at the current start code; the code after it, as above.
    bool CopyUnit(uint32_t& nextCode);
    // The bits of the unit just copied, after its start code.
    BitCursor BitsAfterStartCode();
    // The frame is complete; parsing goes on in nextState.
    unsigned FinishFrame(EMPEG4ParseState nextState);
    // The configuration collected so far becomes the framer's; the frame is done.
    unsigned FinishConfigFrame(EMPEG4ParseState nextState);
    void AnalyzeVOLHeader(unsigned char* vol, unsigned numBytes);

    EMPEG4ParseState m_eCurrentParseState;
    unsigned m_uVopTimeIncrementResolution;
    unsigned m_uNumVopTimeIncrementBits;
    bool m_fFixedVopRate;
    unsigned m_uFixedVopTimeIncrement;
    // Time-code counters: whole seconds since the group's time code of the
    // last I/P VOP and of the one before it (B-VOPs count from the latter),
    // and ticks since the time code of the last VOP with the step before it.
    unsigned m_uSecondsSinceLastTimeCode;
    unsigned m_uPrevIPSecondsSinceLastTimeCode;
    uint64_t m_uLastVopTicks;
    uint64_t m_uLastVopStep;
};

#endif
