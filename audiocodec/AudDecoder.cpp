#include "AudDecoder.h"
#include "g711.h"

CAudDecoder::CAudDecoder() : m_g726(), m_nCodec(1), m_nULaw(0), m_ashPcm(), m_pfnDecode(&CAudDecoder::G711Decode)
{
    G711_Init();
}

int CAudDecoder::G711Decode(const uint8_t* data, int length)
{
    return G711_Decode(m_nULaw, m_ashPcm, data, length);
}

int CAudDecoder::G726Decode(const uint8_t* data, int length)
{
    return G726_Decode(&m_g726, m_ashPcm, data, length);
}

int CAudDecoder::SelectCodec(int codec)
{
    if (codec == m_nCodec) return 0;
    switch (codec) {
    case 0:
    case 1:
        m_nULaw = codec == 0;
        m_pfnDecode = &CAudDecoder::G711Decode;
        break;
    case 2:
    case 3:
        G726_Init(&m_g726, codec == 2 ? 24000 : 32000);
        m_pfnDecode = &CAudDecoder::G726Decode;
        break;
    default:
        return -1;
    }
    m_nCodec = codec;
    return 0;
}

// G.711 yields a sample a byte; G.726 at b bits a sample yields exactly
// PCM_SAMPLES from 256 * b bytes, with fewer than b bits left pending.
int CAudDecoder::PieceBytes() const
{
    return m_pfnDecode == &CAudDecoder::G711Decode ? (int)PCM_SAMPLES : PCM_SAMPLES / 8 * m_g726.bitsPerSample;
}
