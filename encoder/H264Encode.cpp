/*
 * Translates the video settings into the codec core's H.264 structures and drives the encoder with
 * them. CreateCodec opens the codec with BuildIni's values, then applies the rate and QP limits
 * through ApplyDynParams, sets the regions of interest and starts it. ApplyDynParams needs an open
 * handle and leaves the regions alone. LevelAndCapS serves both the opening and the change, so the
 * two share one bit rate cap.
 */
#include "H264Encode.h"
#include "CVThr.h"

#include <cerrno>
#include <cstring>

namespace {

// One row per quality 0 to 4, from finest to coarsest: a higher QP means coarser quantization.
// kbps is the target before the High profile reduction and the resolution cap.
struct QualityRow {
    int base;
    int minQp;
    int maxQp;
    int kbps;
};
const QualityRow kQuality[5] = {{27, 27, 42, 8192}, {29, 26, 44, 6144}, {31, 28, 46, 4096},
                                {33, 30, 48, 2048}, {36, 33, 51, 512}};

bool SmartRegions(const VidEncExtConfig* ext)
{
    // EnabledRegions is a bit mask: 1 is the first region, 2 the second, 3 both.
    return ext && ext->SmartCodecType > 0 && ext->EnabledRegions >= 1 && ext->EnabledRegions <= 3;
}

// One region scaled from the 352 x 240 reference frame and kept inside the
// picture; false when nothing of it is left.
bool ScaleRegion(int x, int y, int w, int h, int hScale, int vScale, int hLimit, int vLimit,
                 tagNE3_CL_VENC_ROI_AREA* area)
{
    // In a 640 x 480 picture the region 176,120 of 176 x 120 scales to 320,240 of 320 x 240. It
    // reaches the edges, so the limits below trim it to 319 x 239.
    long sx = (long)x * hScale / 352, sy = (long)y * vScale / 240;
    long sw = (long)w * hScale / 352, sh = (long)h * vScale / 240;
    // An origin at or past the edge would leave a negative size.
    if (sx > hLimit - 1) sx = hLimit - 1;
    if (sy > vLimit - 1) sy = vLimit - 1;
    // The lower bound comes last, so the origin is never negative, even for a limit of 0.
    if (sx < 0) sx = 0;
    if (sy < 0) sy = 0;
    if (sx + sw >= hLimit) sw = hLimit - 1 - sx;
    if (sy + sh >= vLimit) sh = vLimit - 1 - sy;
    area->x = (uint16_t)sx;
    area->y = (uint16_t)sy;
    area->width = (uint16_t)(sw > 0 ? sw : 0);
    area->height = (uint16_t)(sh > 0 ? sh : 0);
    area->value = -15;
    return sw > 0 && sh > 0;
}

} // namespace

int CH264Encode::ReMapQualityVal(int quality)
{
    // An unknown quality gets 31, the base of quality 2.
    return quality >= 0 && quality <= 4 ? kQuality[quality].base : 31;
}

// The cap is in kbit/s. Above 30 fps counts as fast: 1280 x 1024 gets level 3.2 and 8000 at 30
// fps, but level 4.2 and 32000 at 60.
void CH264Encode::LevelAndCapS(int w, int h, int fps, uint8_t* level, int* cap)
{
    bool fast = fps > 30;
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

int CH264Encode::BuildIni(const VidEncConfig& cfg, int threadId, int sensorRate, int pivot, int eis,
                          tagNE3_CL_VENC_INI_H264* ini)
{
    memset(ini, 0, sizeof(*ini));
    // ResWord holds the width in its upper 16 bits and the height in the lower: 0x07800438 is 1920
    // x 1080.
    int w = (int)(cfg.ResWord >> 16), h = (int)(cfg.ResWord & 0xFFFF);
    int code = GetFramerateIdxS(cfg.FrameRate, nullptr, sensorRate);
    if (code < 0) return -1;
    int cap = 0;
    ini->threadId = (uint32_t)threadId;
    ini->width = (uint16_t)w;
    ini->height = (uint16_t)h;
    LevelAndCapS(w, h, cfg.FrameRate, &ini->level, &cap);
    // A BitRate of 10000 at 1280 x 720 is cut to the cap of 8000 and passed as 8000000 bit/s.
    ini->bitRate = (uint32_t)(cfg.BitRate < cap ? cfg.BitRate : cap) * 1000;
    ini->frameRateCode = (uint16_t)code;
    ini->profile = cfg.HighProfile == 1 ? NE3_CL_H264_PROFILE_HIGH : NE3_CL_H264_PROFILE_DEFAULT;
    ini->gopSize = (uint16_t)cfg.GOPSize;
    ini->option = cfg.QualityType == 0 ? NE3_CL_H264_OPT_CBR : NE3_CL_H264_OPT_VBR;
    if (pivot) ini->option |= NE3_CL_H264_OPT_PIVOT;
    if (eis) ini->option |= NE3_CL_H264_OPT_EIS;
    return 0;
}

int CH264Encode::BuildChgParam(const VidEncConfig& cfg, const VidEncExtConfig* ext, int sensorRate,
                               tagNE3_CL_VENC_CHG_H264PRM* prm)
{
    memset(prm, 0, sizeof(*prm));
    int code = GetFramerateIdxS(cfg.FrameRate, nullptr, sensorRate);
    if (code < 0) return -1;
    // These limits hold for constant bit rate; with any other QualityType the quality row replaces
    // them, BitRate included.
    int minQp = 27, maxQp = 51, kbps = cfg.BitRate;
    if (cfg.QualityType != 0) {
        bool known = cfg.Quality >= 0 && cfg.Quality <= 4;
        minQp = known ? kQuality[cfg.Quality].minQp : 28;
        maxQp = known ? kQuality[cfg.Quality].maxQp : 46;
        kbps = known ? kQuality[cfg.Quality].kbps : cfg.BitRate;
        // Smart regions allow coarser quantization: quality 1 goes from 44 to 50, while quality 2
        // would reach 52 and is held at 51, the highest H.264 QP.
        if (SmartRegions(ext)) maxQp += 6;
        // Quality 2 with High profile targets 2457 kbit/s instead of 4096.
        if (cfg.HighProfile == 1) kbps = (int)(kbps * 0.6);
        if (maxQp > 51) maxQp = 51;
    }
    uint8_t level;
    int cap;
    LevelAndCapS((int)(cfg.ResWord >> 16), (int)(cfg.ResWord & 0xFFFF), cfg.FrameRate, &level, &cap);
    prm->bitRate = (uint32_t)(kbps < cap ? kbps : cap) * 1000;
    prm->frameRateCode = (uint16_t)code;
    prm->gopSize = (uint16_t)cfg.GOPSize;
    prm->reserved30 = 30;
    prm->minQp = minQp;
    prm->maxQp = maxQp;
    prm->reservedM3 = -3;
    return 0;
}

int CH264Encode::BuildROI(const VidEncExtConfig& ext, int width, int height, int pivot, tagNE3_CL_VENC_H264_ROI* roi)
{
    memset(roi, 0, sizeof(*roi));
    if (!SmartRegions(&ext)) return -1;
    // A turned picture swaps the axes of the reference frame.
    int hScale = pivot ? height : width, vScale = pivot ? width : height;
    // A region with nothing left after scaling loses its bit below; the mask may end at 0 and the
    // result is still 0.
    roi->enabled = (uint32_t)ext.EnabledRegions;
    if (!ScaleRegion(ext.SRC1X, ext.SRC1Y, ext.SRC1W, ext.SRC1H, hScale, vScale, hScale, vScale, &roi->area[0]))
        roi->enabled &= ~1u;
    if (!ScaleRegion(ext.SRC2X, ext.SRC2Y, ext.SRC2W, ext.SRC2H, hScale, vScale, hScale, vScale, &roi->area[1]))
        roi->enabled &= ~2u;
    return 0;
}

int CH264Encode::CreateCodec()
{
    CCVThr* thr = CCVThr::sm_pSelf;
    tagNE3_CL_VENC_INI_H264 ini;
    if (!CanCreate() || BuildIni(*m_pConfig, m_nQuendaThreadID, thr->GetSensorFramerate(), thr->GetPivot(),
                                 thr->GetEIS(), &ini) != 0)
        return StartOrFail(-1);
    // Profile in the high byte, level in the low byte.
    m_wProfileLv = (uint16_t)(ini.profile << 8 | ini.level);
    tagNE3_CL_VENC_INI_H264_INFO info;
    memset(&info, 0, sizeof(info));
    info.size = sizeof(info);
    if (ne3_cl_venc_open_h264(&ini, &m_hCodec, &info) < 0 || !m_hCodec) {
        // Saved at once, since later calls may overwrite errno before RebootIfNecessary gets it.
        int error = errno;
        m_hCodec = 0;
        RebootIfNecessary(error);
        return -1;
    }
    if (AfterOpen() != 0) return StartOrFail(-1);
    // BuildIni sets no QP limits, so they reach the codec here, before it starts; for variable bit
    // rate this also replaces the opening rate with the quality row's.
    ApplyDynParams(1);
    tagNE3_CL_VENC_H264_ROI roi;
    if (m_pExtConfig && BuildROI(*m_pExtConfig, ini.width, ini.height, thr->GetPivot(), &roi) == 0)
        ne3_cl_venc_set_h264_roi(m_hCodec, &roi);
    return StartOrFail(0);
}

int CH264Encode::ApplyDynParams(int)
{
    if (!m_hCodec || !m_pConfig) return -1;
    CCVThr* thr = CCVThr::sm_pSelf;
    tagNE3_CL_VENC_CHG_H264PRM prm;
    // Without a camera/video thread the frame rate code is worked out for a sensor rate of 60.
    if (BuildChgParam(*m_pConfig, m_pExtConfig, thr ? thr->GetSensorFramerate() : 60, &prm) != 0) return -1;
    return ne3_cl_venc_change_h264_param(m_hCodec, &prm) >= 0 ? 0 : -1;
}

int CH264Encode::InsertIFrame()
{
    if (!m_hCodec) return -1;
    return ne3_cl_venc_insert_ipicture(m_hCodec, 1) >= 0 ? 0 : -1;
}
