/*
 * Decides packet by packet whether a receiver joining a running stream gets it, and works out the
 * shift for its sequence numbers. The factories set the waiting conditions, Admits clears them as
 * they are met, and Missed closes the gate again.
 */
#include "JoinGate.h"

JoinGate JoinGate::AtSync(bool inFrame)
{
    JoinGate gate;
    gate.m_fWaiting = true;
    gate.m_fInFrame = inFrame;
    return gate;
}

JoinGate JoinGate::AtTime(uint32_t rtpTime, bool inFrame, uint32_t patience, uint16_t firstSeq)
{
    JoinGate gate = AtSync(inFrame);
    gate.m_fTimed = true;
    gate.m_uStart = rtpTime;
    gate.m_uPatience = patience;
    gate.m_fNumbering = true;
    gate.m_uFirstSeq = firstSeq;
    return gate;
}

bool JoinGate::Admits(const uint8_t* packet, unsigned size, bool syncPoint, bool endsFrame)
{
    if (!m_fWaiting) return true;
    if (m_fInFrame) {
        // The packet that ends the frame is still withheld; the next one may open the gate.
        if (endsFrame) m_fInFrame = false;
        return false;
    }
    if (!syncPoint) return false;
    if (m_fTimed) {
        if (size < 8) return false;
        const uint32_t timestamp =
            (uint32_t)packet[4] << 24 | (uint32_t)packet[5] << 16 | (uint32_t)packet[6] << 8 | packet[7];
        // With start 1000 and patience 500, a stamp of 900 is refused but 400 is admitted, as 400
        // + 500 is still before the start.
        if (!RtpTimeNotBefore(timestamp, m_uStart) && RtpTimeNotBefore(timestamp + m_uPatience, m_uStart))
            return false;
    }
    if (m_fNumbering) {
        if (size < 4) return false;
        // Wraps modulo 65536: first number 10 and packet number 65530 give shift 16.
        m_uSeqShift = (uint16_t)(m_uFirstSeq - ((uint16_t)packet[2] << 8 | packet[3]));
        m_fNumbering = false;
    }
    m_fWaiting = false;
    m_fTimed = false;
    return true;
}

void JoinGate::Missed(bool endsFrame)
{
    // The shift and a pending start time are left alone, so numbering continues across the gap.
    m_fWaiting = true;
    m_fInFrame = !endsFrame;
}

void ShiftSequenceNumber(uint8_t* packet, unsigned size, uint16_t shift)
{
    if (size < 4 || shift == 0) return;
    const uint16_t seq = (uint16_t)(((uint16_t)packet[2] << 8 | packet[3]) + shift);
    packet[2] = (uint8_t)(seq >> 8);
    packet[3] = (uint8_t)seq;
}
