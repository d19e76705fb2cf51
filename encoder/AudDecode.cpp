/*
 * Feeds coded audio to the codec core's decoder through the handle m_hCodec, where zero means
 * closed. Start and Stop do nothing and return 0 on a closed handle, while DecodeFrame returns -1.
 * A mode change closes the handle, which stops the decoder first, and then opens a new one.
 */
#include "AudDecode.h"
#include "TKXValProfiling.h"

#include <cstring>

CTKXValProfiling CAudDecode::sm_frameLen("FrameLen");

CAudDecode::CAudDecode() : m_fStarted(0), m_nLoopBackMode(0), m_uSecondHandle(0)
{
}

CAudDecode::~CAudDecode()
{
    CAudDecode::DeleteCodec();
}

int CAudDecode::Start()
{
    if (!m_hCodec || m_fStarted) return 0;
    if (ne3_cl_adec_start(m_hCodec) < 0) return -1;
    m_fStarted = 1;
    return 0;
}

int CAudDecode::Stop()
{
    if (!m_hCodec || !m_fStarted) return 0;
    ne3_cl_adec_stop(m_hCodec);
    m_fStarted = 0;
    return 0;
}

void CAudDecode::DeleteCodec()
{
    if (!m_hCodec) return;
    Stop();
    ne3_cl_adec_close(m_hCodec);
    m_hCodec = 0;
}

int CAudDecode::SetLoopBackMode(int mode)
{
    if (mode == m_nLoopBackMode) return 0;
    m_nLoopBackMode = mode;
    DeleteCodec();
    return CreateCodec();
}

int CAudDecode::DecodeFrame(const uint8_t* data, int length)
{
    if (!m_hCodec) return -1;
    int done = 0;
    do {
        uint32_t requested = (uint32_t)(length - done);
        tagNE3_CL_ADEC_BUFFER buffer;
        memset(&buffer, 0, sizeof(buffer));
        if (ne3_cl_adec_get_buffer(m_hCodec, &requested, 0, &buffer) < 0 || !buffer.address) return -1;
        // Each pass copies the smaller of the granted buffer and the rest. A block of 1000 bytes
        // with grants of 400 goes in as 400, 400 and 200.
        uint32_t n = buffer.size < (uint32_t)(length - done) ? buffer.size : (uint32_t)(length - done);
        if (n) memcpy(buffer.address, data + done, n);
        sm_frameLen.Add(buffer.size);
        tagNE3_CL_ADEC_STREAM stream = {buffer.address, n, 0};
        if (ne3_cl_adec_put_stream_data(m_hCodec, &stream) < 0) return -1;
        // A decoder that grants nothing for a non-empty rest would never take it.
        if (n == 0 && done < length) return -1;
        done += (int)n;
    } while (done < length);
    return 0;
}
