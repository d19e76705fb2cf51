#ifndef ENGINE_MEDIASINK_H
#define ENGINE_MEDIASINK_H

// A sink pulls frames from a FramedSource, one at a time, and sends them
// somewhere. It is idle (no source) or playing.

#include "FramedSource.h"
#include "Media.h"

typedef void AfterPlayingProc(void* clientData);

class MediaSink : public Medium {
public:
    // Fails with " is not a media sink" after the name when the medium found
    // is not a sink.
    static bool LookupByName(UsageEnvironment& env, const char* name, MediaSink*& result);

    // Starts pulling from the source; false (with the reason in the result
    // message) when already playing or when the source does not fit.
    bool startPlaying(FramedSource& source, AfterPlayingProc* afterPlayingProc, void* afterPlayingData);
    virtual void StopPlaying();

    bool IsSink() const override { return true; }
    virtual bool IsRTPSink() const { return false; }

    FramedSource* Source() const { return m_pSource; }

    // The on-close procedure sinks give to getNextFrame: the source has ended.
    static void HandleSourceClosure(void* sink);

protected:
    explicit MediaSink(UsageEnvironment& env);
    ~MediaSink() override;

    virtual bool AcceptsSource(MediaSource& source);
    // Starts pulling; returns whether it could.
    virtual bool PullNextFrame() = 0;

    FramedSource* m_pSource;   // not owned; null when not playing

private:
    AfterPlayingProc* m_pAfterPlayingProc;
    void* m_pAfterPlayingData;
};

#endif
