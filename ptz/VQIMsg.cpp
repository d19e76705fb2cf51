/*
 * Builds request frames in place inside a TransStep. BeginFrame lays down the header, the command
 * bytes and a fixed total length; AddByte and AddWord then fill the gap before the last byte. The
 * checksum is recomputed after each appended byte, so the frame can be sent without a closing
 * step.
 */
#include "VQIMsg.h"
#include "ProtocolMgr.h"

#include <cstring>

unsigned char SumBytes(const unsigned char* bytes, int n)
{
    unsigned int sum = 0;
    for (int i = 0; i < n; ++i) sum += bytes[i];
    return (unsigned char)sum;
}

CVQIMsg::CVQIMsg()
    : m_pStep(nullptr), m_bStart(FRAME_START), m_nChecksumPos(0), m_nWritePos(0), m_nCmdBytes(0), m_nTotalLen(0)
{
}

CVQIMsg::~CVQIMsg()
{
}

int CVQIMsg::BeginFrame(TransStep* step, const unsigned char* cmd, int cmdBytes, int total)
{
    // Cleared first so that a refused frame also refuses later appends.
    m_pStep = nullptr;
    // The bound leaves a byte for the checksum: 4 command bytes with total 10 put it at 9 and
    // leave positions 7 and 8 for arguments.
    if (!step || cmdBytes < 0 || total > FRAME_SIZE || FRAME_HEADER + cmdBytes >= total) return -1;
    MsgFrame& f = step->frame;
    memset(&f, 0, sizeof(f));
    f.data[0] = m_bStart;
    f.data[1] = 0x01;
    f.data[2] = 0x00;
    if (cmdBytes > 0) memcpy(f.data + FRAME_HEADER, cmd, cmdBytes);
    f.len = total;
    step->cmdBytes = cmdBytes;
    m_pStep = step;
    m_nCmdBytes = cmdBytes;
    m_nTotalLen = total;
    m_nChecksumPos = total - 1;
    m_nWritePos = FRAME_HEADER + cmdBytes;
    UpdateChecksum();
    return 0;
}

int CVQIMsg::AddByte(unsigned char b)
{
    if (!m_pStep || m_nWritePos >= m_nChecksumPos) return -1;
    m_pStep->frame.data[m_nWritePos++] = b;
    UpdateChecksum();
    return 0;
}

int CVQIMsg::AddWord(unsigned short w)
{
    // Checked for both bytes at once, so a word is never half appended.
    if (!m_pStep || m_nWritePos + 2 > m_nChecksumPos) return -1;
    AddByte((unsigned char)(w >> 8));
    return AddByte((unsigned char)w);
}

void CVQIMsg::UpdateChecksum()
{
    if (!m_pStep) return;
    m_pStep->frame.data[m_nChecksumPos] = SumBytes(m_pStep->frame.data, m_nChecksumPos);
}
