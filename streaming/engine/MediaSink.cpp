/*
 * Holds the playing state shared by all sinks: the source, and the procedure to call when that
 * source ends. startPlaying records them and hands over to the derived PullNextFrame; StopPlaying
 * clears them without calling the procedure.
 */
#include "MediaSink.h"

MediaSink::MediaSink(UsageEnvironment& env)
    : Medium(env), m_pSource(nullptr), m_pAfterPlayingProc(nullptr), m_pAfterPlayingData(nullptr)
{
}

MediaSink::~MediaSink()
{
    // In a destructor this call reaches MediaSink's own version, not an override, so derived
    // classes must release their own state themselves.
    StopPlaying();
}

bool MediaSink::LookupByName(UsageEnvironment& env, const char* name, MediaSink*& result)
{
    auto isSink = [](const Medium& m) { return m.IsSink(); };
    return FindOfKind(env, name, isSink, " is not a media sink", result);
}

bool MediaSink::AcceptsSource(MediaSource& source)
{
    return source.IsFramedSource();
}

bool MediaSink::startPlaying(FramedSource& source, AfterPlayingProc* afterPlayingProc, void* afterPlayingData)
{
    if (m_pSource != nullptr) {
        Env().SetResultText("This sink is already being played");
        return false;
    }
    if (!AcceptsSource(source)) {
        Env().SetResultText("MediaSink::startPlaying(): source is not compatible!");
        return false;
    }
    m_pSource = &source;
    m_pAfterPlayingProc = afterPlayingProc;
    m_pAfterPlayingData = afterPlayingData;
    return PullNextFrame();
}

void MediaSink::StopPlaying()
{
    if (m_pSource != nullptr) m_pSource->CancelRead();
    Env().Scheduler().RemoveDelayedTask(m_nPendingTask);
    m_pSource = nullptr;
    m_pAfterPlayingProc = nullptr;
}

void MediaSink::HandleSourceClosure(void* sink)
{
    MediaSink* self = static_cast<MediaSink*>(sink);
    // Cleared before the callback, so the callback may start the sink again. Nothing touches the
    // sink after it, as it may delete the sink.
    self->m_pSource = nullptr;
    if (self->m_pAfterPlayingProc != nullptr) self->m_pAfterPlayingProc(self->m_pAfterPlayingData);
}
