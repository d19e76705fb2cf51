/*
 * Holds what the audio encoders share: the settings pointer, reading frames, closing and the
 * guarded open. InitEncoder must come before OpenAndStart, which refuses to run without the
 * settings pointer.
 */
#include "AudEncode.h"
#include "CVThr.h"

#include <cstring>

CAudEncode::CAudEncode() : m_pConfig(nullptr)
{
}

CAudEncode::~CAudEncode()
{
    CAudEncode::DeleteCodec();
}

int CAudEncode::InitEncoder(int id, AudEncConfig* cfg)
{
    if (!CCVThr::sm_pSelf || !CCVThr::sm_pSelf->IsActiveProfile(id)) return -1;
    m_nEncoderID = id;
    m_pConfig = cfg;
    return 0;
}

int CAudEncode::EncodeFrame(tagNE3_CL_AENC_ENC_DATA* data)
{
    if (!m_hCodec) return -1;
    return ne3_cl_aenc_get_stream_data(m_hCodec, 0, data);
}

void CAudEncode::DeleteCodec()
{
    if (!m_hCodec) return;
    ne3_cl_aenc_close(m_hCodec);
    m_hCodec = 0;
}

void CAudEncode::FlushOldFrames()
{
    if (!m_hCodec) return;
    ne3_cl_aenc_clear_info(m_hCodec, 1);
    // The count is taken once, so the loop ends even if the encoder adds frames meanwhile.
    int n = ne3_cl_aenc_get_stream_info(m_hCodec);
    for (int i = 0; i < n; ++i) {
        tagNE3_CL_AENC_ENC_DATA data;
        memset(&data, 0, sizeof(data));
        ne3_cl_aenc_get_stream_data(m_hCodec, 0, &data);
    }
}

int CAudEncode::OpenAndStart(const std::function<int()>& open)
{
    if (!CCVThr::sm_pSelf || !CCVThr::sm_pSelf->IsActiveProfile(m_nEncoderID) || !m_pConfig) return -1;
    if (open() >= 0 && m_hCodec && ne3_cl_aenc_start(m_hCodec) >= 0) return 0;
    // DeleteCodec does nothing on a zero handle, so one path serves a failed open and a failed
    // start.
    DeleteCodec();
    return -1;
}
