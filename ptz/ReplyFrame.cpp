/*
 * Builds a module reply byte by byte and checks its sum. Begin sets the frame and state, then Feed
 * stores bytes until it returns 1 or -1. Completion says nothing about the sum, which Verify tests
 * separately. The frame must outlive the feeding, since only its pointer is kept.
 */
#include "ReplyFrame.h"

#include <cstdio>

void CReplyFrame::Begin(MsgFrame* frame, int state)
{
    m_pFrame = frame;
    m_fStatus = 0;
    m_nDataLeft = 0;
    if (state == ST_HEADER1) {
        frame->data[0] = FRAME_START;
        frame->len = 1;
        m_nState = ST_HEADER1;
    } else {
        frame->len = 0;
        m_nState = ST_START;
    }
}

void CReplyFrame::Store(unsigned char b)
{
    m_pFrame->data[m_pFrame->len++] = b;
}

int CReplyFrame::Feed(unsigned char b)
{
    switch (m_nState) {
    case ST_START:
        if (b != FRAME_START) return 0;
        Store(b);
        m_nState = ST_HEADER1;
        return 0;
    case ST_HEADER1:
        Store(b);
        m_nState = ST_HEADER2;
        return 0;
    case ST_HEADER2:
        Store(b);
        m_nState = ST_BODY;
        return 0;
    case ST_BODY:
        Store(b);
        m_fStatus = (b == 0x80 || b == 0x02 || b == 0x03);
        m_nState = ST_LENGTH;
        return 0;
    case ST_LENGTH:
        Store(b);
        // Code 0x80 also opens version data, so this byte decides. With header bytes adding up to
        // 1, E5 + 1 + 80 = 166, whose low byte is 66; codes 02 and 03 give E8 and E9.
        if (m_fStatus && (b == 0x66 || b == 0xE8 || b == 0xE9)) {
            m_nState = ST_DONE;
            return 1;
        }
        m_nDataLeft = b == 0xD9 ? 2 : b;
        // Store checks no bounds, so this limit is what keeps the data and checksum inside the
        // record.
        if (m_nDataLeft > MAX_DATA) {
            m_nState = ST_REFUSED;
            return -1;
        }
        // Zero data must bypass ST_DATA, whose countdown would step past 0.
        m_nState = m_nDataLeft == 0 ? ST_CHECKSUM : ST_DATA;
        return 0;
    case ST_DATA:
        Store(b);
        if (--m_nDataLeft == 0) m_nState = ST_CHECKSUM;
        return 0;
    case ST_CHECKSUM:
        Store(b);
        m_nState = ST_DONE;
        return 1;
    default:
        return -1;
    }
}

int CReplyFrame::Verify(const MsgFrame& frame, unsigned char* computed)
{
    if (frame.len < 2 || frame.len > FRAME_SIZE) {
        *computed = 0;
        return -1;
    }
    *computed = SumBytes(frame.data, frame.len - 1);
    return frame.data[frame.len - 1] == *computed ? 0 : -1;
}

void CReplyFrame::PrintDump(const MsgFrame& frame, unsigned char computed)
{
    printf("Msg Length: %d\n", frame.len);
    printf("[MSG] %02X %02X %02X", frame.data[0], frame.data[1], frame.data[2]);
    for (int i = FRAME_HEADER; i < frame.len && i < FRAME_SIZE; ++i) printf(" %02X", frame.data[i]);
    printf("(%02X)\n", computed);
}
