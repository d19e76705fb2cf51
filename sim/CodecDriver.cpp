/*
 * Turns database rows into calls on the codec core and keeps the result in two parallel arrays,
 * m_aConfig for the settings and m_aVideo for the open handles. Initialize reads the platform
 * limits first, because ReadEncoder clamps and chooses sizes by them, then fills m_aConfig,
 * publishes to the status block and opens the encoders. OpenEncoder and ApplyRate take their
 * settings from m_aConfig, so a new configuration has to be stored there before either is called.
 * Later changes arrive through ConfigUpdate, which compares the fresh row with the stored one and
 * picks between reopening the encoder and adjusting it while it runs.
 */
#include "CodecDriver.h"
#include "QuendaCustomShm.h"
#include "Sqlite3Wrap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Codec-core thread of each profile, the codec core's fixed assignment.
const uint32_t kThreadOfProfile[CCodecDriver::PROFILES] = {1, 2, 3, 0};
// Status-block thread map for 1..4 profiles.
const int32_t kThreadMap[4][6] = {
    {-1, 0, -1, -1, -1, -1}, {-1, 0, 1, -1, -1, -1}, {-1, 0, 1, 2, -1, -1}, {3, 0, 1, 2, -1, -1}};

struct FrameRateKey {
    int fps;
    uint16_t code;
};
// Must stay in ascending order of fps: FrameRateCode keeps the last entry that fits.
const FrameRateKey kFrameRates[] = {
    {1, NE3_CL_FRAMERATE_1},   {2, NE3_CL_FRAMERATE_2},   {3, NE3_CL_FRAMERATE_3},   {4, NE3_CL_FRAMERATE_4},
    {5, NE3_CL_FRAMERATE_5},   {10, NE3_CL_FRAMERATE_10}, {15, NE3_CL_FRAMERATE_15}, {20, NE3_CL_FRAMERATE_20},
    {25, NE3_CL_FRAMERATE_25}, {30, NE3_CL_FRAMERATE_30}, {50, NE3_CL_FRAMERATE_50}, {60, NE3_CL_FRAMERATE_60},
};

// The fallback applies only to a null pointer. Text without a leading number gives 0, and "12abc"
// gives 12.
int Int(const char* text, int fallback)
{
    return text ? (int)strtol(text, nullptr, 10) : fallback;
}

// H.264 level code and bit-rate cap (kbit/s) by picture size and frame rate.
void LevelAndCap(int w, int h, int fps, uint8_t* level, int* cap)
{
    // 30 frames per second still counts as slow, so 1920x1080 gets level 4.0 at 30 and 4.2 at 31.
    bool fast = fps > 30;
    // Tested from the widest down, so each branch relies on the ones before it. The height matters
    // only from 1280 to 1919: 1280x720 at 60 gets level 3.2 and 8000, 1280x1024 at 60 gets 4.2 and
    // 32000.
    if (w >= 1920) {
        *level = fast ? NE3_CL_H264_LEVEL_4_2 : NE3_CL_H264_LEVEL_4_0;
        *cap = 32000;
    } else if (w >= 1280 && h <= 720) {
        *level = fast ? NE3_CL_H264_LEVEL_3_2 : NE3_CL_H264_LEVEL_3_1;
        *cap = 8000;
    } else if (w >= 1280) {
        *level = fast ? NE3_CL_H264_LEVEL_4_2 : NE3_CL_H264_LEVEL_3_2;
        *cap = fast ? 32000 : 8000;
    } else if (w >= 704) {
        *level = NE3_CL_H264_LEVEL_3_1;
        *cap = 8000;
    } else {
        *level = fast ? NE3_CL_H264_LEVEL_3_1 : NE3_CL_H264_LEVEL_2_1;
        *cap = 1000;
    }
}

// JPEG quantiser of a quality level (0 the best).
uint32_t JpegQuantiser(int quality)
{
    static const uint32_t kQ[5] = {75, 63, 51, 40, 33};
    // A quality outside 0..4 gets 31, just under the value of level 4, instead of indexing past
    // the table.
    return quality >= 0 && quality <= 4 ? kQ[quality] : 31;
}

} // namespace

// The feature default 0x60 sets both bits tested here, 32 for the 4:3 sizes and 64 for a settable
// sensor rate. They hold when the Spec table gives no row.
CCodecDriver::CCodecDriver()
    : m_uChannel(0), m_uMixer(0), m_uAudio(0), m_nHighProfileSupport(1), m_nVideoSourceFeature(0x60),
      m_nCaptureMode(0), m_nSensorRate(60), m_pBlock(nullptr)
{
    memset(m_aVideo, 0, sizeof(m_aVideo));
    memset(m_aConfig, 0, sizeof(m_aConfig));
}

// Releases in the reverse order of creation. Handles still 0 are skipped, so this also works after
// an Initialize that stopped halfway.
CCodecDriver::~CCodecDriver()
{
    for (int e = 0; e < PROFILES; ++e) CloseEncoder(e);
    if (m_uAudio) ne3_cl_aenc_close(m_uAudio);
    if (m_uMixer) AMixer_ReleaseInstance(m_uMixer);
    if (m_uChannel) VChan_ReleaseInstance(m_uChannel);
}

int CCodecDriver::ReadPlatform()
{
    CSqlite3Wrap q;
    q.SetSQL("select sp.HighProfileSupport, sp.VideoSourceFeature from Spec sp");
    // A missing Spec row is no error, the constructor's defaults remain. The VideoSource row below
    // is required.
    if (q.GetTable(m_pDB) == 0 && q.Rows() > 0) {
        m_nHighProfileSupport = Int(q.Cell(0, 0), 1);
        m_nVideoSourceFeature = Int(q.Cell(0, 1), 0x60);
    }
    q.SetSQL("select s.CapTureMode, s.SensorFramerate from VideoSource s");
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1) return -1;
    m_nCaptureMode = Int(q.Cell(0, 0), 0);
    // A sensor whose frame rate cannot be set runs at 60.
    int rate = Int(q.Cell(0, 1), 60);
    // Upper limit for every encoder's frame rate and GOP size. With bit 64 set, a stored 25 gives
    // 25; with it clear, the same 25 gives 60.
    m_nSensorRate = (m_nVideoSourceFeature & 64) && rate >= 1 ? rate : 60;
    return 0;
}

// The encoder number must be 0..3, as it also indexes the default sizes. On failure cfg is left
// untouched, so a caller's zeroed entry stays disabled.
int CCodecDriver::ReadEncoder(int encoder, EncoderConfig* cfg)
{
    CSqlite3Wrap q;
    q.SetSQL("select cap.VideoStandard, vid.Enable, vid.Codec, vid.Resolution, vid.FrameRate, vid.GOPSize, "
             "vid.QualityType, vid.Quality, vid.BitRate, ve.CBRPriority, ve.SmartCodecType, ve.EnabledRegions, "
             "ve.SRC1X, ve.SRC1Y, ve.SRC1W, ve.SRC1H, ve.SRC1Q, ve.SRC2X, ve.SRC2Y, ve.SRC2W, ve.SRC2H, ve.SRC2Q, "
             "s.EnableMCF from VideoEncoder vid, VideoSource cap, VideoEncoderExt ve, Stream s where "
             "vid.VideoEncoderID = %d AND ve.VideoEncoderID = %d AND s.VideoEncoderID = %d",
             encoder, encoder, encoder);
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1) return -1;
    memset(cfg, 0, sizeof(*cfg));
    cfg->enable = Int(q.Cell(0, 1), 0);
    // Code 0 is JPEG and every other code H.264. Code 2 also asks for High profile, and falls back
    // to the default profile when the platform lacks it.
    int codec = Int(q.Cell(0, 2), 1);
    cfg->codec = codec == 0 ? 0 : 1;
    cfg->high = codec == 2 && m_nHighProfileSupport ? 1 : 0;

    // Resolution codes; the 4:3 sizes where the sensor has them and the
    // capture is not 16:9.
    static const int kDefault[PROFILES][2] = {{1920, 1080}, {1280, 720}, {1280, 720}, {352, 240}};
    // With this true, code 4 gives 1280x1024 and code 5 gives 2048x1536; otherwise 1280x720 and
    // 1920x1080. An unknown or absent code takes the encoder's own default size, for example
    // 352x240 for encoder 3.
    bool fourThree = (m_nVideoSourceFeature & 32) && m_nCaptureMode != 2;
    switch (Int(q.Cell(0, 3), -1)) {
    case 0: cfg->width = 720, cfg->height = 576; break;
    case 2: cfg->width = 352, cfg->height = 240; break;
    case 4: cfg->width = 1280, cfg->height = fourThree ? 1024 : 720; break;
    case 5: cfg->width = fourThree ? 2048 : 1920, cfg->height = fourThree ? 1536 : 1080; break;
    default: cfg->width = kDefault[encoder][0], cfg->height = kDefault[encoder][1]; break;
    }
    // The frame rate is clamped first because it is also the fallback for the GOP size. With a
    // sensor at 25, a stored rate of 30 becomes 25, and an absent GOP size becomes 25 as well.
    cfg->fps = Int(q.Cell(0, 4), 1);
    if (cfg->fps < 1) cfg->fps = 1;
    if (cfg->fps > m_nSensorRate) cfg->fps = m_nSensorRate;
    cfg->gop = Int(q.Cell(0, 5), cfg->fps);
    if (cfg->gop > m_nSensorRate) cfg->gop = m_nSensorRate;
    if (cfg->gop < 1) cfg->gop = 1;
    cfg->qualityType = Int(q.Cell(0, 6), 0);
    cfg->quality = Int(q.Cell(0, 7), 2);
    cfg->bitRate = Int(q.Cell(0, 8), 1024);
    return 0;
}

int CCodecDriver::FrameRateCode(int fps) const
{
    // The allowed rate at or below fps, up to the sensor's frame rate.
    uint16_t code = NE3_CL_FRAMERATE_1;
    // For 12 the scan passes 1, 2, 3, 4, 5 and 10 and returns the code of 10. A request below 1
    // keeps the initial code of 1.
    for (const FrameRateKey& k : kFrameRates)
        if (k.fps <= fps && k.fps <= m_nSensorRate) code = k.code;
    return code;
}

void CCodecDriver::PublishProfiles(int count)
{
    // The map is indexed by codec thread and holds the profile on it, the inverse of
    // kThreadOfProfile. For two profiles, threads 1 and 2 hold profiles 0 and 1, and -1 marks an
    // idle thread. A count of 0 leaves the block as it was.
    if (!m_pBlock || count < 1 || count > PROFILES) return;
    memcpy(m_pBlock->threadMap, kThreadMap[count - 1], sizeof(m_pBlock->threadMap));
}

void CCodecDriver::PublishRecordedProfiles()
{
    if (!m_pBlock) return;
    // Collected locally and copied in one go at the end, so the block is not cleared while the
    // queries run. A profile counts as recorded if at least one query names it; repeated ids do no
    // harm.
    uint8_t recorded[PROFILES] = {0, 0, 0, 0};
    static const char* const kQueries[] = {
        "select VideoEncoderID from SDConfig where RecordingType != 0 AND SDRecording=1",
        "select VideoEncoderID from SDConfig where NetworkFailureRecording != 0 OR NetworkFailureRecording IS NULL",
        "select VideoEncoderID from Event where SDRecording = 1 or FTPServerID != -1",
    };
    for (const char* sql : kQueries) {
        CSqlite3Wrap q;
        // SetSQL takes a format string, so the query is passed as an argument and not as the
        // format.
        q.SetSQL("%s", sql);
        // A query that fails adds nothing, and the others still count.
        if (q.GetTable(m_pDB) != 0) continue;
        for (int r = 0; r < q.Rows(); ++r) {
            int id = Int(q.Cell(r, 0), -1);
            if (id >= 0 && id < PROFILES) recorded[id] = 1;
        }
    }
    memcpy(m_pBlock->recProfile, recorded, sizeof(recorded));
}

// A disabled encoder counts as success with no handle. The caller must have closed an earlier
// encoder first, since its handle would be overwritten.
int CCodecDriver::OpenEncoder(int encoder)
{
    const EncoderConfig& c = m_aConfig[encoder];
    if (!c.enable) return 0;
    NE3_CL_HANDLE handle = 0;
    int rc;
    if (c.codec == 1) {
        tagNE3_CL_VENC_INI_H264 ini;
        memset(&ini, 0, sizeof(ini));
        int cap = 0;
        LevelAndCap(c.width, c.height, c.fps, &ini.level, &cap);
        ini.threadId = kThreadOfProfile[encoder];
        ini.width = (uint16_t)c.width;
        ini.height = (uint16_t)c.height;
        // The database holds kbit/s and the codec core takes bit/s: 10000 at 1280x720 is capped to
        // 8000 and sent as 8000000.
        ini.bitRate = (uint32_t)(c.bitRate < cap ? c.bitRate : cap) * 1000;
        ini.frameRateCode = (uint16_t)FrameRateCode(c.fps);
        ini.profile = c.high ? NE3_CL_H264_PROFILE_HIGH : NE3_CL_H264_PROFILE_DEFAULT;
        ini.gopSize = (uint16_t)c.gop;
        ini.option = c.qualityType == 0 ? NE3_CL_H264_OPT_CBR : NE3_CL_H264_OPT_VBR;
        tagNE3_CL_VENC_INI_H264_INFO info;
        memset(&info, 0, sizeof(info));
        info.size = sizeof(info);
        rc = ne3_cl_venc_open_h264(&ini, &handle, &info);
    } else {
        tagNE3_CL_VENC_INI_JPEG ini;
        memset(&ini, 0, sizeof(ini));
        ini.threadId = kThreadOfProfile[encoder];
        ini.width = (uint16_t)c.width;
        ini.height = (uint16_t)c.height;
        // Large pictures run at 30 frames per second at most.
        ini.frameRateCode = (uint16_t)FrameRateCode(c.height >= 720 && c.fps > 30 ? 30 : c.fps);
        ini.quantiser = JpegQuantiser(c.quality);
        tagNE3_CL_VENC_INI_JPEG_INFO info;
        memset(&info, 0, sizeof(info));
        rc = ne3_cl_venc_open_jpeg(&ini, &handle, &info);
    }
    if (rc < 0 || !handle) {
        char text[96];
        snprintf(text, sizeof(text), "Fail to create encoder %d", encoder);
        SendLog(LOG_LVL_WARNING, text);
        return -1;
    }
    // Stored before ApplyRate, which looks the handle up here. It stays stored if the start fails,
    // so CloseEncoder can still release it.
    m_aVideo[encoder] = handle;
    ne3_cl_venc_clear_info(handle, 1);
    // The open call has no quantiser range and uses the plain bit rate even for a quality-driven
    // stream, so both are set before the start. JPEG already got its quantiser at opening.
    if (c.codec == 1) ApplyRate(encoder);
    return ne3_cl_venc_start(handle) < 0 ? -1 : 0;
}

// Clearing the handle makes a second call do nothing, which ConfigUpdate and the destructor rely
// on for encoders that are not open.
void CCodecDriver::CloseEncoder(int encoder)
{
    NE3_CL_HANDLE handle = m_aVideo[encoder];
    if (!handle) return;
    tagNE3_CL_VENC_STOP stop;
    memset(&stop, 0, sizeof(stop));
    ne3_cl_venc_stop(handle, &stop);
    ne3_cl_venc_close(handle);
    m_aVideo[encoder] = 0;
}

// Changes an open encoder without reopening it, and returns -1 if there is none. Size, codec and
// profile cannot be changed this way.
int CCodecDriver::ApplyRate(int encoder)
{
    const EncoderConfig& c = m_aConfig[encoder];
    NE3_CL_HANDLE handle = m_aVideo[encoder];
    if (!handle) return -1;
    if (c.codec == 0) {
        tagNE3_CL_VENC_CHG_JPEGQP qp;
        memset(&qp, 0, sizeof(qp));
        qp.quantiser = JpegQuantiser(c.quality);
        return ne3_cl_venc_change_jpeg_qp(handle, &qp) < 0 ? -1 : 0;
    }
    // Constant bit rate, or the bit rate and quantiser range of a quality level.
    static const int kQuality[5][3] = {{27, 42, 8192}, {26, 44, 6144}, {28, 46, 4096}, {30, 48, 2048}, {33, 51, 512}};
    int minQp = 27, maxQp = 51, kbps = c.bitRate;
    if (c.qualityType != 0) {
        bool known = c.quality >= 0 && c.quality <= 4;
        minQp = known ? kQuality[c.quality][0] : 28;
        maxQp = known ? kQuality[c.quality][1] : 46;
        kbps = known ? kQuality[c.quality][2] : c.bitRate;
        // High profile gets 60 percent of the table's rate: quality 2 gives 4096 * 0.6 = 2457
        // after truncation. This comes before the cap, so the cap applies to the reduced rate.
        if (c.high) kbps = (int)(kbps * 0.6);
    }
    uint8_t level;
    int cap;
    LevelAndCap(c.width, c.height, c.fps, &level, &cap);
    tagNE3_CL_VENC_CHG_H264PRM prm;
    memset(&prm, 0, sizeof(prm));
    prm.bitRate = (uint32_t)(kbps < cap ? kbps : cap) * 1000;
    prm.frameRateCode = (uint16_t)FrameRateCode(c.fps);
    prm.gopSize = (uint16_t)c.gop;
    prm.reserved30 = 30;
    prm.minQp = minQp;
    prm.maxQp = maxQp;
    prm.reservedM3 = -3;
    return ne3_cl_venc_change_h264_param(handle, &prm) < 0 ? -1 : 0;
}

int CCodecDriver::OpenAudio()
{
    CSqlite3Wrap q;
    q.SetSQL("select ai.Enable, ai.Codec, ao.Enable, ai.Mic from Audio ai, Audio ao where ai.Type = 0 AND ao.Type = 1");
    // Disabled or unconfigured audio returns 0 like success. The join needs both the type 0 and
    // the type 1 row to give a result.
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1 || Int(q.Cell(0, 0), 0) != 1) return 0;
    int codec = Int(q.Cell(0, 1), 0);
    // Codes 0 and 1 are G.711 u-law and A-law, 2 and 3 are G.726 at 24 and 32 kbit/s. Other codes
    // become u-law.
    if (codec < 0 || codec > 3) codec = 0;
    int rc;
    if (codec <= 1) {
        tagNE3_CL_AENC_INI_G711 ini = {(uint16_t)(codec == 1 ? NE3_CL_G711_ALAW : NE3_CL_G711_ULAW), 1, 1, 0, 0};
        rc = ne3_cl_aenc_open_g711(&ini, &m_uAudio);
    } else {
        tagNE3_CL_AENC_INI_G726 ini = {(uint16_t)(codec == 2 ? NE3_CL_G726_24K : NE3_CL_G726_32K), 3, 1, 0, 0};
        rc = ne3_cl_aenc_open_g726(&ini, &m_uAudio);
    }
    if (rc < 0 || !m_uAudio) return -1;
    return ne3_cl_aenc_start(m_uAudio) < 0 ? -1 : 0;
}

int CCodecDriver::Initialize()
{
    if (!m_pDB) return -1;
    if (VChan_CreateInstance(0, &m_uChannel) != 0) return -1;
    AMixer_CreateInstance(0, &m_uMixer);
    // The mixer is optional, while a missing video channel ends the start-up.
    if (m_uMixer) {
        AMixer_ResetCodec(m_uMixer);
        AMixer_SetAudioInVolume(m_uMixer, 80, 80);
        AMixer_SetAudioOutVolume(m_uMixer, 100, 100);
    }
    m_pStatusShm.reset(new CQuendaCustomShm(STATUS_SHM_LOCK_NAME, STATUS_SHM_LOCK_FILE, STATUS_SHM_KEY, STATUS_SHM_SIZE));
    // May be null, in which case both publish methods do nothing and encoding goes on.
    m_pBlock = (SharedStatusBlock*)m_pStatusShm->GetSegment();
    if (ReadPlatform() != 0) return -1;

    // Ends as the highest readable encoder plus one, not as a count of rows. If only 0 and 2 can
    // be read it is 3, and encoder 1 stays zeroed and therefore disabled.
    int profiles = 0;
    for (int e = 0; e < PROFILES; ++e)
        if (ReadEncoder(e, &m_aConfig[e]) == 0) profiles = e + 1;
    PublishProfiles(profiles);
    PublishRecordedProfiles();
    // Results are not checked, so one encoder or the audio failing to open does not keep the rest
    // from running.
    for (int e = 0; e < profiles; ++e) OpenEncoder(e);
    OpenAudio();

    // Registered before the endpoint is set up, so the handler is in place for the first update.
    RegMsgHandler(MSG_ConfigUpdate, ConfigUpdateS);
    if (InitMsgSvr(EP_CAMVIDEO, 1) != 0) return -1;
    AddListener();
    SendLog(LOG_LVL_INFO, "Init Completed");
    return 0;
}

int CCodecDriver::ConfigUpdateS(void* obj, MsgHeader* msg)
{
    return static_cast<CCodecDriver*>(obj)->ConfigUpdate((MsgInt*)msg);
}

int CCodecDriver::ConfigUpdate(MsgInt* msg)
{
    // These sections are handled from the header alone; the value is read only for a video-encoder
    // section, where it is the encoder number.
    if (msg->hdr.flag == CFG_SDConfig || msg->hdr.flag == CFG_EventRecord) {
        PublishRecordedProfiles();
        return 0;
    }
    if (msg->hdr.flag != CFG_VideoEncoder) return -1;
    int e = msg->value;
    if (e < 0 || e >= PROFILES) return -1;
    EncoderConfig next;
    if (ReadEncoder(e, &next) != 0) return -1;
    EncoderConfig& cur = m_aConfig[e];
    // A change in one of these fields needs a new encoder, while GOP size, bit rate and quality
    // can change on the running one. Going from 30 to 15 frames per second reopens it; going from
    // 2048 to 4096 kbit/s does not.
    bool recreate = next.enable != cur.enable || next.width != cur.width || next.height != cur.height ||
                    next.codec != cur.codec || next.qualityType != cur.qualityType || next.high != cur.high ||
                    next.fps != cur.fps;
    bool rate = next.gop != cur.gop || next.bitRate != cur.bitRate || next.quality != cur.quality;
    char text[160];
    if (recreate) {
        // Formatted before cur is overwritten, since cur refers to the stored configuration. Width
        // and height share one number, width in the upper 16 bits: 1920x1080 prints as 125830200.
        snprintf(text, sizeof(text), "Configuration Update (Video%d), Enable %d->%d, Resolution; %d->%d, Codec: %d->%d",
                 e, cur.enable, next.enable, cur.width << 16 | cur.height, next.width << 16 | next.height, cur.codec,
                 next.codec);
        cur = next;
        SendLog(LOG_LVL_INFO, text);
        // The stream service drops the encoder's streams before the new ones come.
        MsgInt stop;
        memset(&stop, 0, sizeof(stop));
        memcpy(stop.hdr.sender, EP_CAMVIDEO, 4);
        stop.hdr.id = MSG_StopStreamer;
        stop.value = e;
        SendTo(EP_STREAMER, &stop, sizeof(stop));
        CloseEncoder(e);
        // For an encoder that was just disabled this opens nothing and returns 0, leaving it
        // closed.
        return OpenEncoder(e);
    }
    if (!rate) return 0;
    snprintf(text, sizeof(text), "Configuration Update (Video%d), Apply dynamic config change, GOP: %d->%d", e,
             cur.gop, next.gop);
    cur = next;
    SendLog(LOG_LVL_INFO, text);
    return ApplyRate(e);
}
