/*
 * Supplies refusing defaults: the InitEncoder and EncodeFrame overloads return -1 unless a derived
 * class overrides them.
 */
#include "QuendaEncode.h"

int CQuendaEncode::sm_nTotCodecAge = 1;
const int CQuendaEncode::sm_nQuendaThreadIDMap[4] = {1, 2, 3, 0};

// The shared counter is raised before it is read, so from its start value of 1 the first object
// gets age 2.
CQuendaEncode::CQuendaEncode() : m_nFrameCnt(0), m_nCodecAge(++sm_nTotCodecAge), m_nEncoderID(-1),
                                 m_nQuendaThreadID(-1), m_hCodec(0)
{
}

int CQuendaEncode::InitEncoder(int, VidEncConfig*)
{
    return -1;
}

int CQuendaEncode::InitEncoder(int, AudEncConfig*)
{
    return -1;
}

int CQuendaEncode::EncodeFrame(tagNE3_CL_VENC_ENC_DATA*)
{
    return -1;
}

int CQuendaEncode::EncodeFrame(tagNE3_CL_AENC_ENC_DATA*)
{
    return -1;
}

void CQuendaEncode::OnCodecErr(tagNE3_CL_CODEC_ERROR_NOTIFY_ARG*)
{
}
