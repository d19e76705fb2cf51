/*
 * Opens the G.711 decoder unless one is open, then starts it; a failed open goes through
 * DeleteCodec.
 */
#include "G711Decode.h"

int CG711Decode::CreateCodec()
{
    if (m_hCodec) return 0;
    tagNE3_CL_ADEC_INI_G711 ini = {(uint16_t)(m_nLoopBackMode ? 3 : 1), 1, {0, 3, 0, 1, 0, 0, 1}};
    if (ne3_cl_adec_open_g711(&ini, &m_hCodec, &m_uSecondHandle, 1) < 0 || !m_hCodec) {
        DeleteCodec();
        return -1;
    }
    Start();
    return 0;
}
