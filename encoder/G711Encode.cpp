/*
 * Opens the G.711 encoder through OpenAndStart; without a configuration GetBitType falls back to
 * µ-law.
 */
#include "G711Encode.h"

int CG711Encode::GetBitType() const
{
    return m_pConfig && m_pConfig->Codec == AUD_CODEC_ALAW ? NE3_CL_G711_ALAW : NE3_CL_G711_ULAW;
}

int CG711Encode::CreateCodec()
{
    return OpenAndStart([this] {
        tagNE3_CL_AENC_INI_G711 ini = {(uint16_t)GetBitType(), 1, 1, 0, 0};
        return ne3_cl_aenc_open_g711(&ini, &m_hCodec);
    });
}
