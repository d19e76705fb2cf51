/*
 * Opens a JPEG codec instance from the settings and afterwards changes its quantiser in place.
 * Both paths take the quantiser from ReMapQualityVal, and ApplyDynParams needs the handle that
 * CreateCodec opened.
 */
#include "MJPEGEncode.h"
#include "CVThr.h"

#include <cerrno>
#include <cstring>

int CMJPEGEncode::ReMapQualityVal(int quality)
{
    // A higher level gives a lower quantiser: 0 gives 75 and 4 gives 33. Levels outside 0..4 give
    // 31.
    static const int kQuantiser[5] = {75, 63, 51, 40, 33};
    return quality >= 0 && quality <= 4 ? kQuantiser[quality] : 31;
}

int CMJPEGEncode::BuildIni(const VidEncConfig& cfg, int threadId, int sensorRate, tagNE3_CL_VENC_INI_JPEG* ini)
{
    memset(ini, 0, sizeof(*ini));
    uint16_t height = (uint16_t)(cfg.ResWord & 0xFFFF);
    int fps = cfg.FrameRate;
    // The limit goes by height: 1280x720 at 60 is opened as 30, while 704x480 keeps 60.
    if (height >= 720 && fps > 30) fps = 30;
    int code = GetFramerateIdxS(fps, nullptr, sensorRate);
    if (code < 0) return -1;
    ini->threadId = (uint32_t)threadId;
    ini->width = (uint16_t)(cfg.ResWord >> 16);
    ini->height = height;
    ini->frameRateCode = (uint16_t)code;
    ini->quantiser = (uint32_t)ReMapQualityVal(cfg.Quality);
    return 0;
}

int CMJPEGEncode::CreateCodec()
{
    tagNE3_CL_VENC_INI_JPEG ini;
    if (!CanCreate() || BuildIni(*m_pConfig, m_nQuendaThreadID, CCVThr::sm_pSelf->GetSensorFramerate(), &ini) != 0)
        return StartOrFail(-1);
    tagNE3_CL_VENC_INI_JPEG_INFO info;
    memset(&info, 0, sizeof(info));
    if (ne3_cl_venc_open_jpeg(&ini, &m_hCodec, &info) < 0 || !m_hCodec) {
        // errno is saved first, before a later call can change it.
        int error = errno;
        m_hCodec = 0;
        RebootIfNecessary(error);
        return -1;
    }
    return StartOrFail(AfterOpen());
}

int CMJPEGEncode::ApplyDynParams(int)
{
    if (!m_hCodec || !m_pConfig) return -1;
    tagNE3_CL_VENC_CHG_JPEGQP qp;
    memset(&qp, 0, sizeof(qp));
    qp.quantiser = (uint32_t)ReMapQualityVal(m_pConfig->Quality);
    return ne3_cl_venc_change_jpeg_qp(m_hCodec, &qp) >= 0 ? 0 : -1;
}
