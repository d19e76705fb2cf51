/*
 * Runs a restartable parse loop that keeps the output frame in step with the input position. A
 * derived ParseFrame writes bytes and marks resumable points with SetParseState; when a step is
 * suspended by an exception, RestoreSavedParserState takes both positions back to the last mark.
 * RegisterReadInterest has to come before Parse, since it supplies the buffer.
 */
#include "MPEGVideoStreamParser.h"

#include "MPEGVideoStreamFramer.h"

MPEGVideoStreamParser::MPEGVideoStreamParser(MPEGVideoStreamFramer* framer, FramedSource* inputSource)
    : StreamParser(inputSource, FramedSource::SignalClosure, framer, MPEGVideoStreamFramer::ContinueReadProcessingS,
                   framer),
      m_pFramer(framer), m_pStartOfFrame(nullptr), m_pTo(nullptr), m_pSavedTo(nullptr), m_pLimit(nullptr),
      m_uNumTruncatedBytes(0), m_uSavedNumTruncatedBytes(0)
{
}

MPEGVideoStreamParser::~MPEGVideoStreamParser()
{
}

void MPEGVideoStreamParser::RegisterReadInterest(unsigned char* to, unsigned maxSize)
{
    m_pStartOfFrame = m_pTo = m_pSavedTo = to;
    m_pLimit = to + maxSize;
    m_uNumTruncatedBytes = m_uSavedNumTruncatedBytes = 0;
}

unsigned MPEGVideoStreamParser::Parse()
{
    for (;;) {
        try {
            unsigned acquired;
            do {
                acquired = ParseFrame();
            } while (acquired == 0);
            return acquired;
        } catch (EParseSuspended) {
            // When ResumeNow returns true the step is tried again at once; otherwise the caller
            // gets 0.
            if (!ResumeNow()) return 0;
        }
    }
}

void MPEGVideoStreamParser::RestoreSavedParserState()
{
    StreamParser::RestoreSavedParserState();
    // Without this rollback, bytes parsed a second time would be appended to the frame twice.
    m_pTo = m_pSavedTo;
    m_uNumTruncatedBytes = m_uSavedNumTruncatedBytes;
}

void MPEGVideoStreamParser::OnBankOverflow()
{
    DropFrame();
    // The saved copies are emptied too, so a later restore cannot bring back part of the dropped
    // frame.
    m_pSavedTo = m_pTo;
    m_uSavedNumTruncatedBytes = 0;
}

void MPEGVideoStreamParser::SetParseState()
{
    m_pSavedTo = m_pTo;
    m_uSavedNumTruncatedBytes = m_uNumTruncatedBytes;
    SaveParserState();
}

void MPEGVideoStreamParser::DropFrame()
{
    m_pTo = m_pStartOfFrame;
    m_uNumTruncatedBytes = 0;
}

UsageEnvironment& MPEGVideoStreamParser::Env() const
{
    return m_pFramer->Env();
}

void MPEGVideoStreamParser::Save4Bytes(uint32_t word)
{
    // Most significant byte first: 0x000001B3 is written as 00 00 01 B3.
    SaveByte((uint8_t)(word >> 24));
    SaveByte((uint8_t)(word >> 16));
    SaveByte((uint8_t)(word >> 8));
    SaveByte((uint8_t)word);
}
