#ifndef ENGINE_MPEGVIDEOSTREAMPARSER_H
#define ENGINE_MPEGVIDEOSTREAMPARSER_H

// The byte-stream parser of an MPEG video framer: it cuts the stream into
// frames written into the framer's read buffer. A byte that would pass the
// buffer's end is counted as truncated instead of written.

#include "StreamParser.h"

class MPEGVideoStreamFramer;

class MPEGVideoStreamParser : public StreamParser {
public:
    MPEGVideoStreamParser(MPEGVideoStreamFramer* framer, FramedSource* inputSource);
    ~MPEGVideoStreamParser() override;

    // Where the next frame goes.
    void RegisterReadInterest(unsigned char* to, unsigned maxSize);
    // Parses the next frame into the registered buffer. Its size including
    // truncated bytes, or 0 when the bytes ran out (the parse goes on when
    // they arrive) or the input is exhausted.
    unsigned Parse();

    unsigned CurFrameSize() const { return (unsigned)(m_pTo - m_pStartOfFrame); }
    unsigned NumTruncatedBytes() const { return m_uNumTruncatedBytes; }

protected:
    // One step of the parse: the size of the completed frame, or 0 to go on.
    virtual unsigned ParseFrame() = 0;

    void RestoreSavedParserState() override;
    void OnBankOverflow() override;

    // Saves the stream position together with the frame written so far.
    void SetParseState();
    // Empties the frame being built.
    void DropFrame();

    void SaveByte(uint8_t byte)
    {
        if (m_pTo >= m_pLimit) {
            ++m_uNumTruncatedBytes;
            return;
        }
        *m_pTo++ = byte;
    }
    void Save4Bytes(uint32_t word);
    unsigned AcquiredFrameSize() const { return CurFrameSize() + m_uNumTruncatedBytes; }
    UsageEnvironment& Env() const;

    MPEGVideoStreamFramer* m_pFramer;

private:
    unsigned char* m_pStartOfFrame;
    unsigned char* m_pTo;
    unsigned char* m_pSavedTo;
    unsigned char* m_pLimit;
    unsigned m_uNumTruncatedBytes;
    unsigned m_uSavedNumTruncatedBytes;
};

#endif
