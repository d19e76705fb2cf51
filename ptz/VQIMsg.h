#ifndef VQIMSG_H
#define VQIMSG_H

// Frames of the camera module's serial protocol: start byte 0xE5, two
// header bytes, command bytes, and a checksum that is the sum of all
// preceding bytes modulo 256.

enum {
    FRAME_SIZE = 128,       // the frame record; no frame on the line is longer
    FRAME_START = 0xE5,
    FRAME_HEADER = 3,       // start byte and the two header bytes
    CMDSTEP_BYTES = 124,    // template command bytes of one command
};

struct MsgFrame {
    unsigned char data[FRAME_SIZE];
    int len;
};

struct CmdStep;
struct TransStep;

// The sum of n bytes modulo 256: the checksum of the module's frames and of
// its boot loader's.
unsigned char SumBytes(const unsigned char* bytes, int n);

// Builds one request frame: the header and template bytes first, then the
// argument bytes that an encoder appends, with the checksum kept current in
// the last byte. Used by one thread at a time: the message thread, or the
// main thread before the message thread starts.
class CVQIMsg {
public:
    CVQIMsg();
    virtual ~CVQIMsg();

    // A frame from a command template, and a frame that carries raw bytes
    // for the module to relay. 0, or -1 when the frame would not fit.
    virtual int InitFrame(const CmdStep& tmpl, TransStep* step) = 0;
    virtual int InitBypassFrame(const unsigned char* bytes, TransStep* step, int count) = 0;

    // Appends at the write position; -1 once it reached the checksum.
    int AddByte(unsigned char b);
    // Two bytes, high byte first; -1 when they do not both fit.
    int AddWord(unsigned short w);
    void UpdateChecksum();
    // Ends the building of the current frame: later appends are refused.
    void EndFrame() { m_pStep = nullptr; }

protected:
    // Starts a frame of total bytes: start byte, 0x01, 0x00 and the command
    // bytes; positions not filled stay 0. 0, or -1 when it does not fit.
    int BeginFrame(TransStep* step, const unsigned char* cmd, int cmdBytes, int total);

    TransStep* m_pStep;     // the step whose frame is being built
    unsigned char m_bStart;
    int m_nChecksumPos;
    int m_nWritePos;
    int m_nCmdBytes;
    int m_nTotalLen;
};

#endif
