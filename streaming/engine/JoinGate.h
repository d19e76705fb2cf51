#ifndef ENGINE_JOINGATE_H
#define ENGINE_JOINGATE_H

// Where a receiver of a running RTP stream begins: at a packet a decoder can
// begin at (a sync point), never inside a frame whose beginning it missed,
// and, once told the RTP time it starts at (PLAY's rtptime), never at a
// packet stamped before that time. From its first packet on it takes every
// packet. Event-loop thread only, like the sender it belongs to.
//
// Such a receiver's first packet is seldom the sender's next one, so the
// sequence number it was told (PLAY's seq) cannot be the sender's: the gate
// renumbers its packets, the first one carrying that number and every later
// one its own shifted as much, so that a packet it misses later shows as a
// gap.
//
// The start holds for sources that stamp their frames on the sink's clock
// (the capture time), where a frame that waited is a little behind it. A
// sync point stamped more than the patience before the start comes from a
// source on another clock: the receiver begins there, since no start can be
// kept with such a source, rather than wait for a time it may never reach.

#include <cstdint>

// Whether RTP time a is at or after b, in serial (modulo 2^32) arithmetic.
inline bool RtpTimeNotBefore(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b) >= 0;
}

class JoinGate {
public:
    // Takes every packet.
    JoinGate() = default;
    // Waits for a sync point; inFrame: a frame is under way whose beginning
    // the receiver did not get.
    static JoinGate AtSync(bool inFrame);
    // The same, at a sync point stamped at or after rtpTime, the first
    // packet numbered firstSeq; patience in RTP ticks.
    static JoinGate AtTime(uint32_t rtpTime, bool inFrame, uint32_t patience, uint16_t firstSeq);

    bool IsOpen() const { return !m_fWaiting; }
    // What the receiver's packets add to their sequence numbers: 0 until
    // the gate first opens.
    uint16_t SeqShift() const { return m_uSeqShift; }
    // Whether the RTP packet goes to the receiver; the first one that does
    // opens the gate.
    bool Admits(const uint8_t* packet, unsigned size, bool syncPoint, bool endsFrame);
    // The receiver misses packets up to one that ends its frame (or not):
    // it begins again at a sync point after them, at its start time still
    // when it had not begun.
    void Missed(bool endsFrame);

private:
    bool m_fWaiting = false;
    bool m_fInFrame = false;
    bool m_fTimed = false;
    uint32_t m_uStart = 0;
    uint32_t m_uPatience = 0;
    bool m_fNumbering = false;   // the first packet is still to be numbered m_uFirstSeq
    uint16_t m_uFirstSeq = 0;
    uint16_t m_uSeqShift = 0;
};

// Adds shift to the sequence number of an RTP packet.
void ShiftSequenceNumber(uint8_t* packet, unsigned size, uint16_t shift);

#endif
