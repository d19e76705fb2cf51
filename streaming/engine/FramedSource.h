#ifndef ENGINE_FRAMEDSOURCE_H
#define ENGINE_FRAMEDSOURCE_H

// A source that hands out one frame per read: the reader (a sink or a
// filter) calls getNextFrame, the source fills the buffer and completes the
// read with DeliverFrame, at once or from a task; the reader asks again from
// its after-getting procedure. One read at a time: a second getNextFrame
// while one is in progress is a programming error and ends the process.

#include "MediaSource.h"

#include <cstdint>
#include <sys/time.h>

typedef void AfterGettingProc(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                              struct timeval presentationTime, unsigned durationInMicroseconds);
typedef void OnCloseProc(void* clientData);

class FramedSource : public MediaSource {
public:
    static bool LookupByName(UsageEnvironment& env, const char* name, FramedSource*& result);

    void getNextFrame(unsigned char* to, unsigned maxSize, AfterGettingProc* afterGettingProc,
                      void* afterGettingData, OnCloseProc* onCloseProc, void* onCloseData);
    // Completes the current read (also usable as a delayed task on the source).
    static void DeliverFrame(void* source);
    // Reports the end of the source to the reader.
    static void SignalClosure(void* source);
    // Abandons the current read.
    void CancelRead();

    bool IsCurrentlyAwaitingData() const { return m_fAwaiting != 0; }
    bool IsFramedSource() const override { return true; }

    // The largest frame the source will deliver; 0 when it does not say.
    virtual unsigned FrameSizeLimit() const { return 0; }
    // Gives the RTP timestamp the stream should start with; 0 = none given.
    virtual int SupplyStartRtpTime(uint32_t& rtpTime);

protected:
    explicit FramedSource(UsageEnvironment& env);
    ~FramedSource() override;

    // Produce the next frame into m_pTo (at most m_uMaxSize bytes), set the
    // frame fields below, then call DeliverFrame.
    virtual void doGetNextFrame() = 0;
    // The reader gave up its read; stop whatever would deliver.
    virtual void StopDelivery();

    unsigned char* m_pTo;
    unsigned m_uMaxSize;
    unsigned m_uFrameSize;
    unsigned m_uNumTruncatedBytes;
    struct timeval m_tvPresentationTime;
    unsigned m_uDurationInMicroseconds;

private:
    AfterGettingProc* m_pAfterGettingProc;
    void* m_pAfterGettingData;
    OnCloseProc* m_pOnCloseProc;
    void* m_pOnCloseData;
    int m_fAwaiting;
};

#endif
