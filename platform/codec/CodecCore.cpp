#include "CodecCore.h"
#include "g711.h"
#include "QuendaCustomShm.h"
#include "QuendaPhyMemMgmt.h"
#include "Sqlite3Wrap.h"
#include "SysPath.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ctime>
#include <time.h>
#include <unistd.h>

std::mutex CCodecCore::sm_mutex;
CCodecCore* CCodecCore::sm_pSelf = nullptr;
std::atomic<CCodecCore::WallSource> CCodecCore::sm_pfnWallSource(nullptr);

CCodecCore* CCodecCore::Instance()
{
    std::lock_guard<std::mutex> lock(sm_mutex);
    if (sm_pSelf) return sm_pSelf;
    CCodecCore* core = new CCodecCore();
    if (core->Init() != 0) {
        delete core;
        return nullptr;
    }
    sm_pSelf = core;
    // Producer threads must be ended before the process tears down the
    // libraries they run in.
    atexit(ShutdownS);
    return sm_pSelf;
}

CCodecCore::CCodecCore()
    : m_nNextHandle(0x100), m_nSensorFps(FULL_SENSOR_FPS), m_loudspeaker(LOUDSPEAKER_FILE), m_pfnSystemError(nullptr),
      m_ring(RETENTION_NS), m_uLaidNeed(0), m_pWindow(nullptr), m_uWindowSize(0), m_nGeneration(0), m_nInvert(0)
{
    memset(m_aMask, 0, sizeof(m_aMask));
    memset(m_aHeldNeed, 0, sizeof(m_aHeldNeed));
    memset(m_aHeldUntil, 0, sizeof(m_aHeldUntil));
}

CCodecCore::~CCodecCore()
{
    Shutdown();
}

int CCodecCore::Init()
{
    G711_Init();
    av_log_set_level(AV_LOG_ERROR);
    // The simulated camera has no device: the window is a file that the
    // codec core creates before anything maps it.
    CQuendaPhyMemMgmt::CreateStandInWindow();
    CQuendaPhyMemMgmt* window = CQuendaPhyMemMgmt::InitInstance();
    if (!window->GetBase()) return -1;
    m_pWindow = (uint8_t*)window->GetBase();
    m_uWindowSize = window->GetSize();
    if (m_uWindowSize < AUDIO_BASE + AUDIO_BYTES) return -1;
    m_ring.Lay(AUDIO_REGION, AUDIO_BASE, AUDIO_BYTES);

    m_nSensorFps = ReadSensorFps();

    m_pStatusShm.reset(new CQuendaCustomShm(STATUS_SHM_LOCK_NAME, STATUS_SHM_LOCK_FILE, STATUS_SHM_KEY, STATUS_SHM_SIZE));
    const volatile SharedStatusBlock* block = (const volatile SharedStatusBlock*)m_pStatusShm->GetSegment();

    // Generations of earlier runs were numbered from their own start time;
    // beginning at this run's keeps a reader's stored value from matching.
    m_nGeneration = (int)((time(nullptr) & 0x3FFFFF) << 8);
    return m_pacer.Start(block);
}

int CCodecCore::ReadSensorFps()
{
    // The camera's firmware sets the sensor up from the camera's settings
    // before the codec core starts; a change of them restarts the core.
    if (access(CSqlite3::CONFIG_DB, F_OK) != 0) return FULL_SENSOR_FPS;
    sqlite3* db = nullptr;
    if (CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &db) != 0) return FULL_SENSOR_FPS;
    CSqlite3Wrap q;
    q.SetSQL("select s.SensorFramerate, (select VideoSourceFeature from Spec) from VideoSource s");
    int fps = FULL_SENSOR_FPS;
    if (q.GetTable(db) == 0 && q.Rows() > 0 && q.Cell(0, 0)) {
        // Only a sensor whose rate is set (feature bit 6) runs below its full rate.
        const bool settable = !q.Cell(0, 1) || (strtol(q.Cell(0, 1), nullptr, 10) & 64);
        const long set = strtol(q.Cell(0, 0), nullptr, 10);
        if (settable && set >= 1 && set < FULL_SENSOR_FPS) fps = (int)set;
    }
    sqlite3_close(db);
    return fps;
}

void CCodecCore::ShutdownS()
{
    std::lock_guard<std::mutex> lock(sm_mutex);
    if (sm_pSelf) sm_pSelf->Shutdown();
}

void CCodecCore::Shutdown()
{
    std::lock_guard<std::mutex> lock(m_apiMutex);
    m_mVideo.clear();
    m_mAudio.clear();
    m_mDecoders.clear();
    m_pacer.Stop();
}

struct timeval CCodecCore::WallOf(int64_t monoNs)
{
    // The wall clock's lead over the monotonic one, read between two
    // monotonic readings close together and kept: a lead read afresh for
    // each frame moves with a preempted reading and with rounding, and
    // frames one interval apart would not be one interval apart in wall time
    // (players time the frames by it). It follows the wall clock only when
    // the time is set: a new reading replaces the kept lead when the two
    // differ by more than both readings' uncertainty allows, never to refine
    // it, which on a busy machine would step the frames off their grid.
    const int64_t kTightNs = 1000000;
    const int64_t kStepNs = 5000000;
    static std::mutex s_mutex;
    static int64_t s_nLeadNs = 0;
    static int64_t s_nGapNs = -1;   // reading gap of the kept lead, -1 none yet
    int64_t lead = 0;
    int64_t gap = INT64_MAX;
    for (int i = 0; i < 4 && gap > kTightNs / 10; ++i) {
        const int64_t before = NowNs();
        struct timespec wall;
        const WallSource source = sm_pfnWallSource;
        if (source)
            source(&wall);
        else
            clock_gettime(CLOCK_REALTIME, &wall);
        const int64_t after = NowNs();
        if (after - before < gap) {
            gap = after - before;
            lead = (int64_t)wall.tv_sec * 1000000000LL + wall.tv_nsec - (before + gap / 2);
        }
    }
    int64_t wallNs;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_nGapNs < 0 || std::llabs(lead - s_nLeadNs) > kStepNs + (gap + s_nGapNs) / 2) {
            s_nLeadNs = lead;
            s_nGapNs = gap;
        }
        wallNs = monoNs + s_nLeadNs;
    }
    struct timeval tv;
    tv.tv_sec = (time_t)(wallNs / 1000000000LL);
    tv.tv_usec = (suseconds_t)(wallNs % 1000000000LL / 1000);
    return tv;
}

int64_t CCodecCore::NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

MsgQuendaBuf CCodecCore::NoticeOf(int64_t captureNs, const struct timeval& wall, int generation, int32_t sequence)
{
    MsgQuendaBuf n;
    memset(&n, 0, sizeof(n));
    memcpy(n.hdr.sender, EP_ENCODER, 4);
    n.hdr.id = MSG_QuendaFrame;
    n.generation = generation;
    n.sequence = sequence;
    n.wallTime.tv_sec = (int32_t)wall.tv_sec;
    n.wallTime.tv_usec = (int32_t)wall.tv_usec;
    n.monoTime.tv_sec = (int32_t)(captureNs / 1000000000LL);
    n.monoTime.tv_usec = (int32_t)(captureNs % 1000000000LL);
    return n;
}

namespace {

// The instance of a handle, called under the caller's lock; -1 for none.
template <class Map, class Call>
int CallOn(Map& map, NE3_CL_HANDLE handle, const Call& call)
{
    auto it = map.find(handle);
    return it == map.end() ? -1 : call(*it->second);
}

} // namespace

template <class P>
NE3_CL_HANDLE CCodecCore::Keep(std::map<NE3_CL_HANDLE, std::unique_ptr<P>>& map, P* producer)
{
    std::unique_ptr<P> owned(producer);
    if (owned->Open() != 0) return 0;
    NE3_CL_HANDLE handle = m_nNextHandle++;
    map[handle] = std::move(owned);
    return handle;
}

NE3_CL_HANDLE CCodecCore::AddVideo(const VideoSettings& settings)
{
    std::lock_guard<std::mutex> lock(m_apiMutex);
    NE3_CL_HANDLE handle = Keep(m_mVideo, new CVideoProducer(*this, m_nNextHandle, settings));
    LayRegions();
    return handle;
}

void CCodecCore::LayRegions()
{
    uint64_t need[AUDIO_REGION] = {};
    for (const auto& v : m_mVideo) {
        const VideoSettings& s = v.second->Settings();
        if (s.threadId < 0 || s.threadId >= AUDIO_REGION) continue;
        need[s.threadId] += CVideoProducer::WindowNeed(s, RETENTION_NS);
    }
    // A region keeps what it was laid for while the frames of its larger or
    // closed stream are young: a stream that comes back on its codec-core
    // thread (a new codec) goes on where the oldest of them lie.
    const int64_t now = NowNs();
    uint64_t held[AUDIO_REGION];
    uint64_t total = 0;
    for (int r = 0; r < AUDIO_REGION; ++r) {
        if (need[r] >= m_aHeldNeed[r] || (m_aHeldUntil[r] && now >= m_aHeldUntil[r])) {
            m_aHeldNeed[r] = need[r];
            m_aHeldUntil[r] = 0;
        } else if (!m_aHeldUntil[r]) {
            m_aHeldUntil[r] = now + RETENTION_NS;
        }
        held[r] = m_aHeldNeed[r];
        total += held[r];
    }
    if (total > VIDEO_BYTES && total != m_uLaidNeed)
        m_pacer.Log(2, "Codec window: the streams need %llu bytes to keep their frames %d s, the window has %u; "
                       "the largest share what the others leave and keep fewer of their frames",
                    (unsigned long long)total, (int)(RETENTION_NS / 1000000000LL), VIDEO_BYTES);
    m_uLaidNeed = total;

    uint64_t share[AUDIO_REGION] = {};
    if (total <= VIDEO_BYTES) {
        // All fit: the spare room in proportion too, so that a region keeps
        // its frames longer still.
        for (int r = 0; r < AUDIO_REGION; ++r) share[r] = total ? VIDEO_BYTES * held[r] / total : 0;
    } else {
        // The smaller needs whole, smallest first, while each is within an
        // equal share of what is left; the larger ones share the rest in
        // proportion.
        bool whole[AUDIO_REGION] = {};
        uint64_t left = VIDEO_BYTES, rest = total;
        for (;;) {
            int smallest = -1, open = 0;
            for (int r = 0; r < AUDIO_REGION; ++r) {
                if (whole[r] || !held[r]) continue;
                ++open;
                if (smallest < 0 || held[r] < held[smallest]) smallest = r;
            }
            if (smallest < 0 || held[smallest] > left / open) break;
            whole[smallest] = true;
            share[smallest] = held[smallest];
            left -= held[smallest];
            rest -= held[smallest];
        }
        for (int r = 0; r < AUDIO_REGION; ++r)
            if (!whole[r] && held[r]) share[r] = left * held[r] / rest;
    }
    std::lock_guard<std::mutex> lock(m_ringMutex);
    uint32_t base = 0;
    for (int r = 0; r < AUDIO_REGION; ++r) {
        const uint32_t size = (uint32_t)share[r] & ~0xFFFu;   // on 4 KB pages
        m_ring.Lay(r, base, size, need[r] > share[r]);
        base += size;
    }
}

void CCodecCore::RegionPlace(int region, uint32_t* base, uint32_t* size)
{
    std::lock_guard<std::mutex> lock(m_ringMutex);
    *base = m_ring.Base(region);
    *size = m_ring.Size(region);
}

NE3_CL_HANDLE CCodecCore::AddAudio(int codecNumber)
{
    std::lock_guard<std::mutex> lock(m_apiMutex);
    return Keep(m_mAudio, new CAudioProducer(*this, m_nNextHandle, codecNumber));
}

NE3_CL_HANDLE CCodecCore::AddDecoder()
{
    std::lock_guard<std::mutex> lock(m_apiMutex);
    NE3_CL_HANDLE handle = m_nNextHandle++;
    m_mDecoders[handle].reset(new DecoderState{false, std::vector<uint8_t>(4096)});
    return handle;
}

int CCodecCore::WithVideo(NE3_CL_HANDLE handle, const std::function<int(CVideoProducer&)>& call)
{
    std::lock_guard<std::mutex> lock(m_apiMutex);
    int rc = CallOn(m_mVideo, handle, call);
    LayRegions();
    return rc;
}

int CCodecCore::WithAudio(NE3_CL_HANDLE handle, const std::function<int(CAudioProducer&)>& call)
{
    std::lock_guard<std::mutex> lock(m_apiMutex);
    return CallOn(m_mAudio, handle, call);
}

int CCodecCore::WithDecoder(NE3_CL_HANDLE handle, const std::function<int(DecoderState&)>& call)
{
    std::lock_guard<std::mutex> lock(m_apiMutex);
    return CallOn(m_mDecoders, handle, call);
}

void CCodecCore::Play(const uint8_t* data, uint32_t len)
{
    int16_t pcm[4096];
    while (len) {
        uint32_t n = len < 4096 ? len : 4096;
        G711_Decode(0, pcm, data, (int)n);
        m_loudspeaker.Append(pcm, n);
        data += n;
        len -= n;
    }
}

int CCodecCore::Close(NE3_CL_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(m_apiMutex);
    size_t video = m_mVideo.erase(handle);
    if (video) LayRegions();
    size_t n = video + m_mAudio.erase(handle) + m_mDecoders.erase(handle);
    return n ? 0 : -1;
}

int CCodecCore::CamCtrl(const void* command, void* result)
{
    const uint8_t* c = (const uint8_t*)command;
    const bool subModeWrite = c && c[7] == CIspRegisters::OP_WRITE && c[8] == CIspRegisters::ADJUST_BANK &&
                              (c[9] << 8 | c[10]) == CIspRegisters::ADJUST_SUBMODE;
    CIspRegisters::EAdjust mode = subModeWrite ? TakeAdjustMode() : CIspRegisters::ADJUST_NORMAL;
    std::lock_guard<std::mutex> lock(m_apiMutex);
    if (subModeWrite) m_isp.SetAdjustMode(mode);
    int rc = m_isp.Execute(c, (uint8_t*)result, NowNs());
    // The latest commands, as "cam_ctrl" records.
    std::vector<std::vector<uint8_t>>& kept = m_mRecords["cam_ctrl"];
    if (kept.size() >= CAM_CTRL_RECORDS) kept.erase(kept.begin(), kept.begin() + CAM_CTRL_RECORDS / 2);
    if (c) kept.emplace_back(c, c + NE3_CL_CAM_CTRL_SIZE);
    m_post.SetTuning(m_isp.Value(CIspRegisters::EXPOSURE_REGISTER, CPostProcessor::NEUTRAL),
                     m_isp.Value(CIspRegisters::SATURATION_REGISTER, CPostProcessor::NEUTRAL));
    return rc;
}

CIspRegisters::EAdjust CCodecCore::TakeAdjustMode()
{
    char text[16] = {};
    FILE* f = fopen(CSysPath("/tmp/ne3codec-isp-adjust"), "r");
    if (!f) return CIspRegisters::ADJUST_NORMAL;
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = '\0';
    if (strncmp(text, "255", 3) == 0) return CIspRegisters::ADJUST_FAIL;
    if (strncmp(text, "stall", 5) == 0) return CIspRegisters::ADJUST_STALL;
    return CIspRegisters::ADJUST_NORMAL;
}

int64_t CCodecCore::PlaceFrame(int region, const uint8_t* data, uint32_t len, int64_t captureNs)
{
    std::lock_guard<std::mutex> lock(m_ringMutex);
    int64_t offset = m_ring.Reserve(region, len, captureNs, NowNs());
    if (offset < 0 || (uint64_t)offset + len > m_uWindowSize) return -1;
    memcpy(m_pWindow + offset, data, len);
    return offset;
}

int CCodecCore::WriteWindow(uint32_t offset, const uint8_t* data, uint32_t len)
{
    // Between the video regions and the audio region: never over a frame.
    if (offset < VIDEO_BYTES || (uint64_t)offset + len > AUDIO_BASE) return -1;
    memcpy(m_pWindow + offset, data, len);
    return 0;
}

int CCodecCore::NextGeneration()
{
    return ++m_nGeneration;
}

int CCodecCore::NotifySystemError(const tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG& arg)
{
    NE3_CL_SYSTEM_ERROR_NOTIFY callback = m_pfnSystemError;
    if (!callback) return -1;
    tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG copy = arg;
    callback(&copy);
    return 0;
}

int CCodecCore::TakeOpenRefusal()
{
    CSysPath path("/tmp/ne3codec-refuse-open");
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char text[32] = "";
    if (!fgets(text, sizeof(text), f)) text[0] = '\0';
    fclose(f);
    unlink(path);
    return (int)strtoul(text, nullptr, 0);
}

void CCodecCore::KeepRecord(const char* call, const void* record, size_t size)
{
    std::lock_guard<std::mutex> lock(m_apiMutex);
    const uint8_t* bytes = (const uint8_t*)record;
    m_mRecords[call].emplace_back(bytes, bytes + size);
}

std::vector<std::vector<uint8_t>> CCodecCore::Records(const char* call)
{
    std::lock_guard<std::mutex> lock(m_apiMutex);
    auto it = m_mRecords.find(call);
    return it == m_mRecords.end() ? std::vector<std::vector<uint8_t>>() : it->second;
}
