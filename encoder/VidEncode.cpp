/*
 * Opens, starts and closes one codec-core instance for an encoder id and turns frame rates into
 * codec codes. InitEncoder stores the settings and calls CreateCodec, which has CanCreate,
 * AfterOpen and StartOrFail as its helpers; DeleteCodec undoes their work. m_hCodec is 0 while
 * nothing is open, and DeleteCodec and the snapshot calls test it first. Initialize must fill the
 * static rate tables before a lookup, which answers -1 from an empty one.
 */
#include "VidEncode.h"
#include "CVThr.h"
#include "MJPEGEncode.h"

#include <cerrno>
#include <cstring>

std::map<int, uint16_t> CVidEncode::sm_mFramerateIdx25;
std::map<int, uint16_t> CVidEncode::sm_mFramerateIdx30;
std::map<int, uint16_t> CVidEncode::sm_mFramerateIdx50;
std::map<int, uint16_t> CVidEncode::sm_mFramerateIdx60;

namespace {

const uint32_t kRebootCommonParam = 0x81003567;
const uint32_t kRebootCore1 = 0x81E04510;
const uint32_t kRebootCore2 = 0x8100340C;

} // namespace

CVidEncode::CVidEncode()
    : m_pConfig(nullptr), m_pExtConfig(nullptr), m_tsPrevFrame{0, 0}, m_nFrameInterval(0), m_tsLastFetch{0, 0},
      m_nFactoryFlag(0)
{
    m_fetchTimer.m_nDuration = FRAME_FETCH_TIMEOUT_S;
}

CVidEncode::~CVidEncode()
{
    // Inside a destructor this call reaches the DeleteCodec of this class, not an override in a
    // derived one.
    DeleteCodec();
}

void CVidEncode::Initialize()
{
    static const struct {
        int fps;
        uint16_t code;
    } kCodes[] = {{1, NE3_CL_FRAMERATE_1},   {2, NE3_CL_FRAMERATE_2},   {3, NE3_CL_FRAMERATE_3},
                  {4, NE3_CL_FRAMERATE_4},   {5, NE3_CL_FRAMERATE_5},   {10, NE3_CL_FRAMERATE_10},
                  {15, NE3_CL_FRAMERATE_15}, {20, NE3_CL_FRAMERATE_20}, {25, NE3_CL_FRAMERATE_25},
                  {30, NE3_CL_FRAMERATE_30}, {50, NE3_CL_FRAMERATE_50}, {60, NE3_CL_FRAMERATE_60}};
    sm_mFramerateIdx25.clear();
    sm_mFramerateIdx30.clear();
    sm_mFramerateIdx50.clear();
    sm_mFramerateIdx60.clear();
    // Each table holds the steps up to its own sensor rate: 30 goes into the tables for 30, 50 and
    // 60 but not into the one for 25.
    for (const auto& c : kCodes) {
        if (c.fps <= 25) sm_mFramerateIdx25[c.fps] = c.code;
        if (c.fps <= 30) sm_mFramerateIdx30[c.fps] = c.code;
        if (c.fps <= 50) sm_mFramerateIdx50[c.fps] = c.code;
        sm_mFramerateIdx60[c.fps] = c.code;
    }
}

int CVidEncode::GetFramerateIdxS(int fps, int* key)
{
    CCVThr* thr = CCVThr::sm_pSelf;
    return GetFramerateIdxS(fps, key, thr ? thr->GetSensorFramerate() : 60);
}

bool CVidEncode::HasFramerateTable(int sensorRate)
{
    return sensorRate == 25 || sensorRate == 30 || sensorRate == 50 || sensorRate == 60;
}

int CVidEncode::GetFramerateIdxS(int fps, int* key, int sensorRate)
{
    const std::map<int, uint16_t>* map;
    switch (sensorRate) {
    case 60: map = &sm_mFramerateIdx60; break;
    case 50: map = &sm_mFramerateIdx50; break;
    case 30: map = &sm_mFramerateIdx30; break;
    case 25: map = &sm_mFramerateIdx25; break;
    default: return NE3_CL_FRAMERATE_60;
    }
    if (map->empty()) return -1;
    auto it = map->find(fps);
    // Between two steps the lower one is taken: 12 finds 15 above it and goes back to 10. Below
    // the lowest step there is nothing to go back to, so 0 becomes 1. At a 25 sensor, 27 has no
    // step above it and gives -1.
    if (it == map->end()) {
        auto above = map->upper_bound(fps);
        if (above == map->end()) return -1;
        it = above == map->begin() ? above : std::prev(above);
    }
    if (key) *key = it->first;
    return it->second;
}

unsigned int CVidEncode::GetVidStdRes()
{
    return m_pConfig ? m_pConfig->ResWord : 0xFFFFFFFFu;
}

int CVidEncode::EncodeFrame(tagNE3_CL_VENC_ENC_DATA*)
{
    // The codec core's frames are announced by the platform; nothing fetches them.
    return -1;
}

int CVidEncode::InitEncoder(int id, VidEncConfig* cfg, VidEncExtConfig* ext)
{
    CCVThr* thr = CCVThr::sm_pSelf;
    if (!thr || !thr->IsActiveProfile(id)) return -1;
    // These fields are set before CreateCodec because CanCreate reads the id, the settings and the
    // thread id. The pointers are kept, not copied, so both structures must outlive their use
    // here.
    m_nEncoderID = id;
    m_nQuendaThreadID = id >= 0 && id < 4 ? sm_nQuendaThreadIDMap[id] : -1;
    m_pConfig = cfg;
    m_pExtConfig = ext;
    int rc = CreateCodec();
    if (rc < 0) {
        m_pConfig = nullptr;
        m_nEncoderID = -1;
    }
    return rc;
}

bool CVidEncode::CanCreate() const
{
    CCVThr* thr = CCVThr::sm_pSelf;
    return thr && thr->IsActiveProfile(m_nEncoderID) && m_pConfig && m_nQuendaThreadID >= 0 && m_nQuendaThreadID <= 5;
}

int CVidEncode::AfterOpen()
{
    if (ne3_cl_venc_regist_error_notify(m_hCodec, OnCodecErr) < 0) return -1;
    ne3_cl_venc_clear_info(m_hCodec, 1);
    return 0;
}

int CVidEncode::StartOrFail(int rc)
{
    // A failed AfterOpen can be handed in as rc: the start is then skipped and the instance
    // closed.
    if (rc == 0 && ne3_cl_venc_start(m_hCodec) >= 0) return 0;
    DeleteCodec();
    return -1;
}

void CVidEncode::DeleteCodec()
{
    // With the handle already 0 a repeated call does nothing, as when the destructor follows a
    // failed start.
    if (!m_hCodec) return;
    tagNE3_CL_VENC_STOP stop;
    memset(&stop, 0, sizeof(stop));
    ne3_cl_venc_stop(m_hCodec, &stop);
    ne3_cl_venc_unregist_error_notify(m_hCodec);
    ne3_cl_venc_close(m_hCodec);
    m_hCodec = 0;
}

void CVidEncode::RebootIfNecessary(int error)
{
    CCVThr* thr = CCVThr::sm_pSelf;
    if (!thr) return;
    // The reboot codes have their top bit set, so they are negative as int; they are compared
    // unsigned.
    uint32_t code = (uint32_t)error;
    if (code == kRebootCommonParam) {
        thr->CheckCommonParamFile(0);
        thr->RequestReboot(code);
    } else if (code == kRebootCore1 || code == kRebootCore2) {
        thr->RequestReboot(code);
    } else {
        m_nFactoryFlag = 1;
    }
}

int CVidEncode::GetSnapshot(int quality, tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO* info)
{
    if (!m_hCodec) return -1;
    tagNE3_CL_VENC_SNAPSHOT_JPEG request = {(uint32_t)CMJPEGEncode::ReMapQualityVal(quality), 0};
    return ne3_cl_venc_snapshot_jpeg(&request, m_hCodec, info) >= 0 ? 0 : -1;
}

int CVidEncode::CloseSnapshot()
{
    if (!m_hCodec) return -1;
    return ne3_cl_venc_snapshot_jpeg_close(m_hCodec) >= 0 ? 0 : -1;
}
