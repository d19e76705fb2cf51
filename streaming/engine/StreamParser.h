#ifndef ENGINE_STREAMPARSER_H
#define ENGINE_STREAMPARSER_H

// Parses a byte stream that arrives as frames of an input source. Bytes are
// read into one of two banks; the parser works from its current position and
// marks with SaveParserState where it may resume. When it needs bytes that
// have not arrived, it starts one read of the input and abandons the parse by
// throwing; the parse entry point of the subclass catches that (the one place
// in the engine that throws) and returns "no frame yet". When the bytes
// arrive, the saved state is restored and the client's continue procedure
// parses again. Every read is bounded by what is valid in the bank.

#include "FramedSource.h"

#include <cstdint>
#include <sys/time.h>

typedef void ClientContinueProc(void* clientData, unsigned char* ptr, unsigned size,
                                struct timeval presentationTime);

class StreamParser {
public:
    enum { BANK_SIZE = 150000 };

    virtual ~StreamParser();

    // Forgets every buffered byte; only while no read of the input is pending.
    virtual void Flush();

    // The input has closed.
    bool InputEnded() const { return m_fInputEnded; }
    // The input has closed and the parse ran out of its bytes: nothing more
    // will come.
    bool InputExhausted() const { return m_fInputExhausted; }
    // Passes the input's closure on to the client.
    void ReportInputClosure();

protected:
    // The input's closure is passed on through onInputCloseProc once every
    // buffered byte has been parsed (ReportInputClosure).
    StreamParser(FramedSource* inputSource, OnCloseProc* onInputCloseProc, void* onInputCloseData,
                 ClientContinueProc* clientContinueProc, void* clientContinueData);

    // What a parse throws when the bytes run out.
    enum EParseSuspended { PARSE_SUSPENDED };

    void SaveParserState();
    virtual void RestoreSavedParserState();
    // The unit being parsed cannot fit in a bank: every buffered byte has been
    // dropped and parsing goes on with the bytes that come next; the subclass
    // drops its partial frame and looks for a point to resume.
    virtual void OnBankOverflow();

    // After a parse was abandoned: true (with the saved state restored) when
    // the bytes or the end of the input came while the read was being
    // started, so the parse may run again at once.
    bool ResumeNow();

    uint32_t Get4Bytes();
    uint32_t Test4Bytes();
    uint8_t Get1Byte();
    void SkipBytes(unsigned numBytes);
    // Up to 32 bits, most-significant first.
    uint32_t GetBits(unsigned numBits);

    // Valid bytes not parsed yet.
    unsigned BytesLeft() const { return m_uTotNumValidBytes - m_uCurParserIndex; }
    // The bytes parsed since the last SaveParserState; contiguous in the bank.
    unsigned char* BytesSinceSave(unsigned& numBytes);

    UsageEnvironment& Env() const { return m_pInputSource->Env(); }

private:
    void EnsureValidBytes(unsigned numBytesNeeded)
    {
        if (m_uCurParserIndex + numBytesNeeded > m_uTotNumValidBytes) EnsureValidBytes1(numBytesNeeded);
    }
    void EnsureValidBytes1(unsigned numBytesNeeded);
    static void AfterGettingBytesS(void* clientData, unsigned numBytesRead, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);
    void AfterGettingBytes(unsigned numBytesRead, struct timeval presentationTime);
    static void OnInputClosureS(void* clientData);

    FramedSource* m_pInputSource;
    OnCloseProc* m_pOnInputCloseProc;
    void* m_pOnInputCloseData;
    ClientContinueProc* m_pClientContinueProc;
    void* m_pClientContinueData;

    unsigned char* m_pBank[2];
    unsigned char m_uCurBankNum;
    unsigned char* m_pCurBank;

    unsigned m_uSavedParserIndex;
    unsigned char m_uSavedRemainingUnparsedBits;
    unsigned m_uCurParserIndex;
    unsigned char m_uRemainingUnparsedBits;
    unsigned m_uTotNumValidBytes;

    bool m_fInputEnded;
    bool m_fInputExhausted;
    bool m_fStartingRead;   // inside the input's getNextFrame
    bool m_fResumeNow;      // the read completed or the input closed while it was being started
};

#endif
