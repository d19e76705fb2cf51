#ifndef SUBSTREAM_H
#define SUBSTREAM_H

// One media of an encoder (or of a SIP call): the stream's codec parameters
// and its frame queue. The message thread configures it and pushes frames;
// the media sources of the event-loop thread read them. Every field is
// guarded by the sub-stream's mutex; readers that wait use a separate wait
// mutex, so a reader never holds up the producer. A reader on the event loop
// does not wait at all: it registers a waker, which the producer calls after
// each push.

#include "FrameDescriptor.h"
#include "FrameNotice.h"
#include "StreamBuffer.h"
#include "TKXLibrary.h"

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

class CQuendaCustomShm;
class CQuendaPhyMemMgmt;
class CSubStream;

// Holds non-key H.264 frames back while no motion was seen for ten seconds
// (motion-controlled frames). Owned by its sub-stream, under its mutex.
class CMDEventTimer : public CTKXStateTimer {
public:
    explicit CMDEventTimer(int initState);

    // Whether a frame passes the filter; updates the timer. Key frames pass
    // and leave it alone.
    bool Pass(bool keyFrame, uint8_t motionByte, const struct timespec& now);
};

// Told after each frame pushed into a sub-stream, on the producer's thread.
// It must not block; an event-loop reader posts itself a call.
class CFrameWaker {
public:
    virtual ~CFrameWaker() {}
    virtual void FrameQueued(CSubStream* subStream) = 0;
};

// A snapshot of a sub-stream's parameters, taken under its mutex.
struct SubStreamSpec {
    int encoder;
    int kind;
    int codec;
    int interval;             // microseconds, boost included
    int baseInterval;         // microseconds, without a boost
    int generation;
    int configured;
    int sessionNumber;
    int highProfile;
    int groupLength;          // the queue's: frames from one key frame to the next
    uint32_t profileLevelId;
    int jpegHeaderLength;
    uint8_t jpegQ, jpegWidth, jpegHeight;
    char sprop[SPROP_TEXT_SIZE];
};

class CSubStream {
public:
    enum EKind { KIND_VIDEO = 0, KIND_AUDIO = 1, KIND_DATA = 2 };
    enum { TIMED_WINDOW_MS = 300, MOTION_HOLD_SECONDS = 10, DEFAULT_BOOST_INTERVAL = 33333 };

    CSubStream();
    virtual ~CSubStream();

    void Attach(int encoder, int kind, CQuendaPhyMemMgmt* window, int motionControl);
    // ---- a frame notice's format ----
    // Whether a notice of that generation begins a format not taken yet.
    bool IsNewFormat(int generation) const;
    // A video notice that begins a format: the streams built on the old one
    // are stale, the parameter sets gone; configured with the notice's codec,
    // interval, profile, group length and JPEG spec or profile-level-id.
    void TakeVideoFormat(const MsgQuendaBuf& notice);
    // Audio and data: configured with the notice's codec, interval and generation.
    void TakeFormat(const MsgQuendaBuf& notice);
    // A video notice within its format: the queue's budget follows a GOP
    // change, and a new JPEG Q flushes the queue.
    void FollowVideoNotice(const MsgQuendaBuf& notice);

    void Configure(int codec, int interval, int generation, int highProfile, int groupLength);
    // The group length of the running stream changed (a GOP change).
    void SetGroupLength(int groupLength);
    void SetConfigured(int configured);
    int IsConfigured() const;
    int GetGeneration() const;
    // Session number -1 and no parameter sets: the streams built on it are stale.
    void Invalidate();

    // The sprop text into buf; 0, or -1 when there is none.
    int GetSprop(char* buf, int size) const;
    int HasSprop() const;
    // Fills the sprop text from a key frame: CFrameNotice::ExtractSprop's result.
    int ExtractSprop(const uint8_t* frame, uint32_t length);
    void SetProfileLevelId(uint32_t profileLevelId);
    void SetJPEGSpec(uint8_t q, uint8_t width8, uint8_t height8, int headerLength);
    int GetJPEGQ() const;
    void SetJPEGQ(uint8_t q);

    int PushFrame(const FrameDescriptor& desc);
    // Analytics data: copies the analytics result of the status block into
    // the queued copy when the frame carries an analytics status.
    int PushDataFrame(const FrameDescriptor& desc);
    int ReadFrame(FrameDescriptor* out, int* left, int keepKey);
    // Waits for a push for up to ns on the monotonic clock (never on the
    // event-loop thread): 0 signalled, 1 timed out.
    int WaitFrame(long ns);
    void DropFirst();
    void Flush();
    size_t QueueLength() const;
    // Whether a frame of desc's kind (audio or video: a program stream's
    // queue holds both) is queued.
    bool QueuesKindOf(const FrameDescriptor& desc) const;

    int AddWaker(CFrameWaker* waker);
    // After it returns the waker is not running and will not be called.
    int RemoveWaker(CFrameWaker* waker);

    int GetEncoder() const { return m_nEncoder; }
    int GetKind() const { return m_nKind; }
    int GetCodec() const;
    int GetSessionNumber() const;
    void SetSessionNumber(int number);
    int GetMotionControl() const;
    void SetMotionControl(int on);
    int HasMotionTimer() const;
    void CopySpec(const CSubStream& other);
    void GetSpec(SubStreamSpec* spec) const;

    void SetBoost(int rate, int seconds);
    int GetFrameInterval() const;
    void ClearBoost();

    // The DSCP of a kind of media, or -1 where the camera marks none.
    typedef std::function<int(int kind)> DSCPFn;
    // Given by the sub-stream's maker, before any reader uses it.
    void SetDSCPSource(DSCPFn dscp) { m_dscp = std::move(dscp); }
    // Whether a reader sends the SPS and PPS in band before each key frame (a
    // model feature); given by the maker, before any reader uses it.
    void SetSendSPSPPS(int on) { m_fSendSPSPPS = on; }
    int IsSendSPSPPS() const { return m_fSendSPSPPS; }
    // The stream's DSCP on the socket (IP_TOS); 0, or -1.
    int ApplyDSCP(int sock);
    void RequestRenumber();

    // Request mark: a session for the stream was built or found.
    void TouchRequest();
    // 0 and the mark, or -1 when none is set.
    int GetRequestMark(struct timespec* mark) const;
    void ClearRequestMark();

    // Every sub-stream alive in the process; sources check theirs here
    // before each use of the pointer.
    static std::mutex sm_mtxLive;
    static CTKXSet<CSubStream*> sm_setLive;

    // Runs fn(sub) under the registry's mutex while sub is alive, so that
    // its owner cannot delete it meanwhile; false when it is gone.
    template <class F>
    static bool UseIfLive(CSubStream* sub, F fn)
    {
        std::lock_guard<std::mutex> live(sm_mtxLive);
        if (!sub || !sm_setLive.m_set.count(sub)) return false;
        fn(sub);
        return true;
    }

private:
    CSubStream(const CSubStream&) = delete;
    CSubStream& operator=(const CSubStream&) = delete;

    void Notify();
    static SharedStatusBlock* AttachStatusBlock();
    void ReplaceMotionTimer(bool create);
    int IntervalLocked(int64_t nowNs) const;

    CQuendaPhyMemMgmt* m_pWindow;
    mutable std::mutex m_mutex;
    int m_nEncoder;
    int m_nKind;
    int m_nLastSequence;
    CStreamBuffer m_buffer;
    int m_nCodec;                 // -1: not configured
    int m_nInterval;
    int m_nGeneration;
    int m_nJPEGHeaderLength;
    uint8_t m_uJPEGQ, m_uJPEGWidth, m_uJPEGHeight;
    int m_nSessionNumber;
    int m_fConfigured;
    int m_fHighProfile;
    uint32_t m_uProfileLevelId;
    char m_szSprop[SPROP_TEXT_SIZE];
    int64_t m_nRequestMarkNs;     // 0: none
    mutable int64_t m_nBoostDeadlineNs;   // 0: no boost
    int m_nBoostInterval;
    CMDEventTimer* m_pMotionTimer;
    int m_fMotionControl;
    SharedStatusBlock* m_pStatus;
    DSCPFn m_dscp;
    int m_fSendSPSPPS = 0;

    std::mutex m_mtxWait;         // guards the three below
    std::condition_variable m_cvWait;
    uint64_t m_uPushes;
    std::vector<CFrameWaker*> m_vWakers;

    static CQuendaCustomShm* sm_pStatusShm;
};

// The three sub-streams of an encoder or a SIP call: video, audio, data.
// Made and deleted by the message thread; each member guards itself.
class CSubStreams {
public:
    CSubStreams() {}
    virtual ~CSubStreams() {}
    CSubStream* Get(int kind);

    CSubStream m_video;
    CSubStream m_audio;
    CSubStream m_data;
};

#endif
