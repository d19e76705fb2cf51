/*
 * Carries one stream's frames and codec parameters from a producer to its readers. Frame notices
 * set the format, PushFrame and PushDataFrame queue descriptors, and ReadFrame takes them out
 * after a waker call or WaitFrame. Parameters, queue and motion timer share one mutex, while
 * wakers and the push counter have another, taken only after the first is released. A registry of
 * live sub-streams, with a mutex of its own, tells holders of a pointer whether it may still be
 * used and decides how long the shared status block stays attached.
 */
#include "SubStream.h"
#include "MonoClock.h"
#include "QuendaCustomShm.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

// Guards the live set and the making and deleting of the status block. It is taken before a
// sub-stream's own mutex, since UseIfLive runs callbacks under it that lock the sub-stream; the
// opposite order could deadlock.
std::mutex CSubStream::sm_mtxLive;
CTKXSet<CSubStream*> CSubStream::sm_setLive;
CQuendaCustomShm* CSubStream::sm_pStatusShm = nullptr;

namespace {

const int64_t NS_PER_SEC = 1000000000LL;

int64_t TimespecNs(const struct timespec& ts)
{
    return CMonoClock::ToNs(ts);
}

} // namespace

// ---- CMDEventTimer ----

CMDEventTimer::CMDEventTimer(int initState)
{
    m_nInitState = initState;
    m_nFlag = 0;
    m_nDuration = CSubStream::MOTION_HOLD_SECONDS;
    m_tsStart = {0, 0};
}

// Motion opens a hold of ten seconds that each further motion frame restarts. With the last motion
// at 3 s, non-key frames pass until just before 13 s; one at exactly 13 s is held back.
bool CMDEventTimer::Pass(bool keyFrame, uint8_t motionByte, const struct timespec& now)
{
    if (keyFrame) return true;
    // Motion windows 1 to 5.
    const bool motion = (motionByte & 0x3E) != 0;
    const bool started = IsStarted();
    const bool holding = started && TimespecNs(now) < TimespecNs(m_tsStart) + (int64_t)m_nDuration * NS_PER_SEC;
    bool pass;
    if (holding) {
        // ReplaceMotionTimer gives the codec as the initial state, and its callers ask for a timer
        // only with codec 1, so frames within the hold pass.
        pass = m_nInitState != 0;
        if (motion) m_tsStart = now;
    } else if (motion && !m_nFlag) {
        // Motion that begins after a frame without it opens the hold at once, so this frame is not
        // lost.
        pass = true;
        m_tsStart = now;
    } else {
        // The hold has run out, or none was open. If the previous non-key frame already had
        // motion, as after a long gap between frames, this frame is dropped.
        pass = false;
        Clear();
        if (motion) m_tsStart = now;
    }
    // Remembers the last non-key frame's motion, so that the next call can tell a beginning from a
    // continuation.
    m_nFlag = motion;
    return pass;
}

// ---- CSubStream ----

CSubStream::CSubStream()
    : m_pWindow(nullptr), m_nEncoder(-1), m_nKind(KIND_VIDEO), m_nLastSequence(0), m_nCodec(-1),
      m_nInterval(0), m_nGeneration(-1), m_nJPEGHeaderLength(0), m_uJPEGQ(0), m_uJPEGWidth(0), m_uJPEGHeight(0),
      m_nSessionNumber(-1), m_fConfigured(0), m_fHighProfile(0), m_uProfileLevelId(0), m_nRequestMarkNs(0),
      m_nBoostDeadlineNs(0), m_nBoostInterval(0), m_pMotionTimer(nullptr), m_fMotionControl(0),
      m_pStatus(nullptr), m_uPushes(0)
{
    m_szSprop[0] = '\0';
    std::lock_guard<std::mutex> live(sm_mtxLive);
    // From here on UseIfLive finds this sub-stream.
    sm_setLive.m_set.insert(this);
}

CSubStream::~CSubStream()
{
    {
        // UseIfLive holds this mutex while its callback runs, so the destructor waits for a
        // callback in progress, and later calls find the pointer gone.
        std::lock_guard<std::mutex> live(sm_mtxLive);
        sm_setLive.m_set.erase(this);
        // The status block stays attached while any sub-stream exists.
        if (sm_setLive.m_set.empty()) {
            delete sm_pStatusShm;
            sm_pStatusShm = nullptr;
        }
    }
    delete m_pMotionTimer;
}

// Attaches the shared segment at the first call and returns the same one afterwards. The caller
// must not hold a sub-stream mutex.
SharedStatusBlock* CSubStream::AttachStatusBlock()
{
    std::lock_guard<std::mutex> live(sm_mtxLive);
    if (!sm_pStatusShm)
        sm_pStatusShm = new CQuendaCustomShm(STATUS_SHM_LOCK_NAME, STATUS_SHM_LOCK_FILE, STATUS_SHM_KEY, STATUS_SHM_SIZE);
    return (SharedStatusBlock*)sm_pStatusShm->GetSegment();
}

// Comes before Configure, which reads the kind and the motion flag to decide whether a motion
// timer is made.
void CSubStream::Attach(int encoder, int kind, CQuendaPhyMemMgmt* window, int motionControl)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nEncoder = encoder;
    m_nKind = kind;
    m_pWindow = window;
    m_fMotionControl = motionControl;
}

bool CSubStream::IsNewFormat(int generation) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any different generation counts as new, a lower one too.
    return !m_fConfigured || m_nGeneration != generation;
}

// Each step locks for itself, so none of them may be called with the mutex held. On a first format
// the configured flag is set last, so a reader that sees it set finds the codec's parameters in
// place.
void CSubStream::TakeVideoFormat(const MsgQuendaBuf& n)
{
    Invalidate();
    Configure(n.codec, n.interval, n.generation, n.u.video.h264Profile == 2, n.u.video.gopLength);
    if (n.codec == 0)
        SetJPEGSpec(n.u.video.jpegQ, n.u.video.jpegWidth, n.u.video.jpegHeight, n.u.video.jpegHeaderLen);
    else
        SetProfileLevelId(CFrameNotice::ProfileLevelId(n.u.video.h264Level, n.u.video.h264Profile));
    SetConfigured(1);
}

// Unlike the video path this does not invalidate, so the session number stays as it was.
void CSubStream::TakeFormat(const MsgQuendaBuf& n)
{
    Configure(n.codec, n.interval, n.generation, 0, 0);
    SetConfigured(1);
}

void CSubStream::FollowVideoNotice(const MsgQuendaBuf& n)
{
    // A new GOP is the running stream's: only the queue's budget follows it.
    SetGroupLength(n.u.video.gopLength);
    if (n.codec == 0 && n.u.video.jpegQ != GetJPEGQ()) {
        // Queued frames belong to the old Q, so they go before the new value is set; otherwise a
        // reader could pair them with the wrong Q.
        Flush();
        SetJPEGQ(n.u.video.jpegQ);
    }
}

// The caller holds the mutex and has already set m_nCodec, which becomes the timer's initial
// state. A hold in progress is lost with the old timer.
void CSubStream::ReplaceMotionTimer(bool create)
{
    delete m_pMotionTimer;
    m_pMotionTimer = create ? new CMDEventTimer(m_nCodec) : nullptr;
}

void CSubStream::Configure(int codec, int interval, int generation, int highProfile, int groupLength)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nCodec = codec;
    m_nInterval = interval;
    m_nGeneration = generation;
    m_fHighProfile = highProfile;
    // Must follow the assignments above, because the new timer takes its state from m_nCodec.
    // Video and data can have a timer, audio cannot.
    ReplaceMotionTimer(m_nKind != KIND_AUDIO && codec == 1 && m_fMotionControl);
    m_buffer.Reset(groupLength, interval);
}

void CSubStream::SetGroupLength(int groupLength)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buffer.SetGroupLength(groupLength);
}

void CSubStream::SetConfigured(int configured)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fConfigured = configured;
}

int CSubStream::IsConfigured() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fConfigured;
}

int CSubStream::GetGeneration() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nGeneration;
}

void CSubStream::Invalidate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A session number of -1 marks streams built on the old parameters as stale.
    m_nSessionNumber = -1;
    m_szSprop[0] = '\0';
}

int CSubStream::GetSprop(char* buf, int size) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_szSprop[0]) return -1;
    // A null buffer only asks whether a text exists; a small one gets a truncated but terminated
    // text.
    if (buf && size > 0) snprintf(buf, size, "%s", m_szSprop);
    return 0;
}

int CSubStream::HasSprop() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_szSprop[0] != '\0';
}

int CSubStream::ExtractSprop(const uint8_t* frame, uint32_t length)
{
    // Parsed into a local buffer without the mutex, so a slow parse does not hold up others and a
    // failed one leaves the stored text alone.
    char text[SPROP_TEXT_SIZE];
    int rc = CFrameNotice::ExtractSprop(frame, length, text, sizeof(text));
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> lock(m_mutex);
    memcpy(m_szSprop, text, sizeof(m_szSprop));
    return 0;
}

void CSubStream::SetProfileLevelId(uint32_t profileLevelId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uProfileLevelId = profileLevelId;
}

void CSubStream::SetJPEGSpec(uint8_t q, uint8_t width8, uint8_t height8, int headerLength)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uJPEGQ = q;
    m_uJPEGWidth = width8;
    m_uJPEGHeight = height8;
    m_nJPEGHeaderLength = headerLength;
}

int CSubStream::GetJPEGQ() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uJPEGQ;
}

void CSubStream::SetJPEGQ(uint8_t q)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uJPEGQ = q;
}

// Called after the sub-stream mutex is released, so a waker can read the queue. A waker must not
// add or remove wakers from within the call, as the wait mutex is held and is not recursive.
void CSubStream::Notify()
{
    {
        std::lock_guard<std::mutex> wait(m_mtxWait);
        // WaitFrame compares this counter, which tells a real push from a spurious wakeup.
        ++m_uPushes;
        for (CFrameWaker* w : m_vWakers) w->FrameQueued(this);
    }
    m_cvWait.notify_all();
}

// Returns 0 and wakes the readers even when the motion filter dropped the frame, so a woken reader
// can find nothing new. The last sequence number advances for dropped frames as well.
int CSubStream::PushFrame(const FrameDescriptor& desc)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nLastSequence = desc.sequence;
        if (m_nKind == KIND_AUDIO) {
            m_buffer.PushTimed(desc, TIMED_WINDOW_MS, 0);
        } else {
            struct timespec now;
            CMonoClock::Now(&now);
            if (!m_pMotionTimer || m_pMotionTimer->Pass(desc.keyFrame != 0, desc.motion, now))
                m_buffer.Push(desc);
        }
    }
    Notify();
    return 0;
}

int CSubStream::PushDataFrame(const FrameDescriptor& desc)
{
    // Attached outside the sub-stream mutex: the registry's mutex comes first.
    SharedStatusBlock* block = desc.vcaStatus != 0 ? AttachStatusBlock() : nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The pointer stays valid while this sub-stream lives, because the block is detached only
        // when the last one is destroyed.
        if (block) m_pStatus = block;
        m_nLastSequence = desc.sequence;
        if (m_pMotionTimer) {
            struct timespec now;
            CMonoClock::Now(&now);
            // The result is ignored: data frames are queued whatever the filter says, and the call
            // only keeps the timer's state current.
            m_pMotionTimer->Pass(desc.keyFrame != 0, desc.motion, now);
        }
        // The caller's descriptor is const, so the analytics result goes into a copy. Without a
        // block the copy is queued as it came.
        FrameDescriptor copy = desc;
        if (block) {
            // Under the writer's lock, so the copy never mixes two results.
            sm_pStatusShm->Lock(STATUS_SHM_LOCK_NAME);
            memcpy(&copy.analytics, &block->svaResult, sizeof(copy.analytics));
            sm_pStatusShm->Unlock(STATUS_SHM_LOCK_NAME);
        }
        m_buffer.PushTimed(copy, TIMED_WINDOW_MS, 1);
    }
    Notify();
    return 0;
}

int CSubStream::ReadFrame(FrameDescriptor* out, int* left, int keepKey)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keeping the key frame is honoured for video with codec 1 only; other streams ignore the
    // request.
    return m_buffer.Read(out, left, keepKey && m_nKind == KIND_VIDEO && m_nCodec == 1);
}

int CSubStream::WaitFrame(long ns)
{
    std::unique_lock<std::mutex> wait(m_mtxWait);
    // Only pushes after this point count. A frame queued just before the call does not end the
    // wait, so a timeout does not prove the queue empty.
    const uint64_t seen = m_uPushes;
    bool pushed = m_cvWait.wait_for(wait, std::chrono::nanoseconds(ns), [&] { return m_uPushes != seen; });
    return pushed ? 0 : 1;
}

void CSubStream::DropFirst()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buffer.DropFirst();
}

void CSubStream::Flush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buffer.Flush();
}

size_t CSubStream::QueueLength() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buffer.Size();
}

bool CSubStream::QueuesKindOf(const FrameDescriptor& desc) const
{
    // A descriptor with null data counts as audio, any other as video.
    const bool audio = desc.data == nullptr;
    bool found = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buffer.ForEach([&](const FrameDescriptor& queued) { found = found || (queued.data == nullptr) == audio; });
    return found;
}

// Duplicates are not refused: a waker added twice is called twice per push and must be removed
// twice.
int CSubStream::AddWaker(CFrameWaker* waker)
{
    if (!waker) return -1;
    std::lock_guard<std::mutex> wait(m_mtxWait);
    m_vWakers.push_back(waker);
    return 0;
}

int CSubStream::RemoveWaker(CFrameWaker* waker)
{
    // Notify holds this mutex while it calls the wakers, so taking it waits for a running call to
    // end. Calling this from inside FrameQueued would deadlock.
    std::lock_guard<std::mutex> wait(m_mtxWait);
    for (auto it = m_vWakers.begin(); it != m_vWakers.end(); ++it) {
        if (*it == waker) {
            m_vWakers.erase(it);
            return 0;
        }
    }
    return -1;
}

int CSubStream::GetCodec() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nCodec;
}

int CSubStream::GetSessionNumber() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nSessionNumber;
}

void CSubStream::SetSessionNumber(int number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nSessionNumber = number;
}

int CSubStream::GetMotionControl() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fMotionControl;
}

void CSubStream::SetMotionControl(int on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fMotionControl = on;
    if (m_nKind != KIND_AUDIO && m_nCodec == 1 && on) {
        // An existing timer is kept, so switching on again does not cut a hold short. Before a
        // format is taken the codec is -1 and no timer is made; Configure makes it later from the
        // flag.
        if (!m_pMotionTimer) ReplaceMotionTimer(true);
    } else {
        ReplaceMotionTimer(false);
    }
}

int CSubStream::HasMotionTimer() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pMotionTimer != nullptr;
}

// The two mutexes are never held together, so copies in opposite directions cannot deadlock. The
// session number, configured flag, parameter sets and profile-level-id of this sub-stream stay as
// they are.
void CSubStream::CopySpec(const CSubStream& other)
{
    if (&other == this) return;
    SubStreamSpec spec;
    other.GetSpec(&spec);
    int groupLength = 0;
    {
        std::lock_guard<std::mutex> lock(other.m_mutex);
        groupLength = other.m_buffer.GroupLength();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The queue thins and skips to key frames as the other's does.
    m_buffer.Reset(groupLength, spec.baseInterval);
    m_nCodec = spec.codec;
    // The base interval is taken, so that a passing boost of the other stream does not become
    // permanent here.
    m_nInterval = spec.baseInterval;
    m_nGeneration = spec.generation;
    m_nJPEGHeaderLength = spec.jpegHeaderLength;
    m_uJPEGQ = spec.jpegQ;
    m_uJPEGWidth = spec.jpegWidth;
    m_uJPEGHeight = spec.jpegHeight;
}

void CSubStream::GetSpec(SubStreamSpec* spec) const
{
    const int64_t now = CMonoClock::NowNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    spec->encoder = m_nEncoder;
    spec->kind = m_nKind;
    spec->codec = m_nCodec;
    // Within a boost this is the boosted interval; an expired boost is cleared by the call.
    spec->interval = IntervalLocked(now);
    spec->baseInterval = m_nInterval;
    spec->generation = m_nGeneration;
    spec->configured = m_fConfigured;
    spec->sessionNumber = m_nSessionNumber;
    spec->highProfile = m_fHighProfile;
    spec->groupLength = m_buffer.GroupLength();
    spec->profileLevelId = m_uProfileLevelId;
    spec->jpegHeaderLength = m_nJPEGHeaderLength;
    spec->jpegQ = m_uJPEGQ;
    spec->jpegWidth = m_uJPEGWidth;
    spec->jpegHeight = m_uJPEGHeight;
    memcpy(spec->sprop, m_szSprop, sizeof(spec->sprop));
}

// A rate of 30 gives 1000000 / 30 = 33333 microseconds, which is also the default for a rate of
// zero or less. A new call replaces a boost in progress.
void CSubStream::SetBoost(int rate, int seconds)
{
    const int interval = rate > 0 ? 1000000 / rate : DEFAULT_BOOST_INTERVAL;
    // Rates above 1000000 divide to zero; they leave the current state unchanged.
    if (interval == 0) return;
    const int64_t now = CMonoClock::NowNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nBoostInterval = interval;
    // One second is added, so a boost of 10 seconds ends after 11. The cast makes the sum 64-bit
    // before the multiplication.
    m_nBoostDeadlineNs = now + ((int64_t)seconds + 1) * NS_PER_SEC;
}

// The caller holds the mutex. The deadline itself still counts as boosted, and the first later
// call clears it, which is why the field is mutable.
int CSubStream::IntervalLocked(int64_t nowNs) const
{
    if (m_nBoostDeadlineNs != 0) {
        if (nowNs <= m_nBoostDeadlineNs) return m_nBoostInterval;
        m_nBoostDeadlineNs = 0;
    }
    return m_nInterval;
}

int CSubStream::GetFrameInterval() const
{
    const int64_t now = CMonoClock::NowNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    return IntervalLocked(now);
}

void CSubStream::ClearBoost()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nBoostDeadlineNs = 0;
}

int CSubStream::ApplyDSCP(int sock)
{
    const int dscp = m_dscp ? m_dscp(m_nKind) : -1;
    if (sock < 0 || dscp < 0) return -1;
    // The DSCP fills the upper six bits of the TOS byte: 46 becomes 184.
    const int tos = dscp << 2;
    int current = 0;
    socklen_t len = sizeof(current);
    // Skips the write when the socket already carries the value; a failed query falls through to
    // setting it.
    if (getsockopt(sock, IPPROTO_IP, IP_TOS, &current, &len) == 0 && current == tos) return 0;
    return setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0 ? 0 : -1;
}

void CSubStream::RequestRenumber()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buffer.RequestRenumber();
}

void CSubStream::TouchRequest()
{
    const int64_t now = CMonoClock::NowNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nRequestMarkNs = now;
}

int CSubStream::GetRequestMark(struct timespec* mark) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Zero stands for no mark. A null pointer only asks whether one is set.
    if (m_nRequestMarkNs == 0) return -1;
    if (mark) *mark = CMonoClock::FromNs(m_nRequestMarkNs);
    return 0;
}

void CSubStream::ClearRequestMark()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nRequestMarkNs = 0;
}

// ---- CSubStreams ----

CSubStream* CSubStreams::Get(int kind)
{
    switch (kind) {
    case CSubStream::KIND_VIDEO: return &m_video;
    case CSubStream::KIND_AUDIO: return &m_audio;
    case CSubStream::KIND_DATA: return &m_data;
    default: return nullptr;
    }
}
