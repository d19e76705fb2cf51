#ifndef REPLYFRAME_H
#define REPLYFRAME_H

#include "VQIMsg.h"

// Assembles one reply of the camera module from the bytes of the line, one
// at a time, into a frame record; does no I/O. A status reply is 5 bytes
// (E5, two header bytes, status 0x80, 0x02 or 0x03, checksum); a data reply
// is E5, two header bytes, a reply code, a length byte L, L data bytes and
// the checksum, where L = 0xD9 stands for 2 data bytes. A length that does
// not fit the frame record is refused. Owned by the caller's thread.
class CReplyFrame {
public:
    enum EState {
        ST_START = 1,   // await the start byte
        ST_HEADER1,
        ST_HEADER2,
        ST_BODY,        // reply code or status
        ST_LENGTH,      // length byte, or the checksum of a status reply
        ST_DATA,
        ST_CHECKSUM,
        ST_DONE,
        ST_REFUSED,
    };
    enum { MAX_DATA = FRAME_SIZE - 6 };

    // Starts in state ST_START with an empty frame, or in ST_HEADER1 after a
    // probe stored the start byte as byte 0.
    void Begin(MsgFrame* frame, int state);
    // 1 when the frame is complete, 0 when more bytes are needed or the
    // byte was not a start byte, -1 when the frame cannot be held.
    int Feed(unsigned char b);
    int State() const { return m_nState; }

    // Checks a complete frame: 0 when its last byte is the sum of the
    // others, else -1; *computed is that sum.
    static int Verify(const MsgFrame& frame, unsigned char* computed);
    // "CheckSum Error" console report of a frame and its computed sum.
    static void PrintDump(const MsgFrame& frame, unsigned char computed);

private:
    void Store(unsigned char b);

    MsgFrame* m_pFrame;
    int m_nState;
    int m_fStatus;
    int m_nDataLeft;
};

#endif
