/*
 * Opens the G.726 encoder through OpenAndStart; without a configuration GetBitrate falls back to
 * 32 kbit/s.
 */
#include "G726Encode.h"

int CG726Encode::GetBitrate() const
{
    return m_pConfig && m_pConfig->Codec == AUD_CODEC_G726_24 ? NE3_CL_G726_24K : NE3_CL_G726_32K;
}

int CG726Encode::CreateCodec()
{
    return OpenAndStart([this] {
        tagNE3_CL_AENC_INI_G726 ini = {(uint16_t)GetBitrate(), 3, 1, 0, 0};
        return ne3_cl_aenc_open_g726(&ini, &m_hCodec);
    });
}
