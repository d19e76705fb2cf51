#ifndef PROTOCOLMGR_H
#define PROTOCOLMGR_H

#include "ReplyFrame.h"
#include "Uart.h"
#include "VQIMsg.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CProtocolMgr;

// Appends the argument bytes of a command to the frame being built:
// (upper-cased command name, argument text) -> 0, or -1 when the argument
// is not one the command knows.
typedef int (CProtocolMgr::*CmdEncoder)(const char* name, const char* arg);
// Reads the data of a reply into the transaction's text area:
// (data bytes, their number, text area) -> 0, or -1.
typedef int (CProtocolMgr::*ReplyParser)(const unsigned char* data, int len, char* text);

// One command template.
struct CmdStep {
    int totalLen;                       // frame length
    int cmdBytes;                       // template command bytes
    unsigned char bytes[CMDSTEP_BYTES];
    CmdEncoder encoder;                 // null for commands without argument
};

enum { STEP_AWAIT = 0, STEP_SEND = 1 };

// One step of a transaction: send this frame, or await the reply to it.
struct TransStep {
    int kind;
    int cmdBytes;
    MsgFrame frame;
};

enum { REPLY_TEXT_SIZE = 564 };

struct CmdTransaction {
    std::string name;
    std::deque<TransStep> steps;
    char text[REPLY_TEXT_SIZE];     // filled by reply parsers
    long long lastSentUs;           // monotonic time of the last transmission
    MsgFrame lastSent;              // length 0 while nothing was sent
    int resends;
    long long pauseUs;              // quiet time the line needs after each of its frames
};

// The camera module's protocol engine: command frames built from named
// templates, queued as transactions, sent and resent, and matched with the
// module's replies. A transaction waits in the queue for as long as those
// before it take: its reply time and resends count from its own
// transmission, so the start flag of the callers changes nothing. The message thread queues; the main thread sends,
// reads and handles replies. The queue mutex guards the transaction queue
// and serialises frame writes; the port's own mutex guards the descriptor.
// Tables are built before either thread starts and only read afterwards.
class CProtocolMgr : public CUart, public CVQIMsg {
public:
    enum {
        RESEND_US = 500000,     // wait for a reply before resending
        MAX_RESENDS = 10,       // resends beyond this drop the transaction
        NAME_SIZE = 128,
        ERR_UNKNOWN = -1,       // no such command or sequence
        ERR_ARGUMENT = -2,      // the command does not know the argument
        READ_FAILED = -2,       // ReadResponse: the line failed
    };
    // Modes of ReadResponse: probe for the start byte, or read the rest of
    // a reply after a probe found it.
    enum { READ_PROBE = 9, READ_AFTER_START = CReplyFrame::ST_HEADER1 };

    CProtocolMgr();
    ~CProtocolMgr() override;

    // The camera module's line: port 1 at 115200 baud, 8N1. 0, or -1.
    enum { MODULE_PORT = 1, MODULE_SPEED = 115200, MODULE_DATA_BITS = 8, MODULE_STOP_BITS = 1 };
    int OpenModuleLine();

    int InitTables();
    int SetSpeeds(const int* speeds);
    void SetRelayAck(int on) { m_fRelayAck = on; }
    void SetOrientation(int mirror, int vflip, int pivot);

    int EnqueueCmd(const char* name, const char* arg, int startFlag);
    // "NAME:ARGUMENT" (or "NAME;ARGUMENT"), split at the first separator.
    int EnqueueCmdText(const char* text, int startFlag);
    // A stored sequence by name; an argument after the last '_' is not used.
    int RunSequence(const char* text, int startFlag);
    // Raw bytes for the module to relay to the RS-485 bus; no frame goes to
    // the module sooner than pauseMs after this one (the bus device's pace).
    int EnqueueBypass(const unsigned char* bytes, int count, int startFlag, int pauseMs);

    int RegisterSequence(const char* name, const CmdStep* templates, int count, ReplyParser parser);
    int RegisterOptionTable(const char* name, const char* const texts[], const int values[], int count);

    // The next frame to send: 0, or -1 when there is none now. *dropped is
    // set to 1 when a transaction was given up after its resends (its name
    // into *droppedName when given), *idle to 0 when another transaction
    // waits after one was removed or a frame waits for the line's pause.
    int GetNextMsg(MsgFrame* out, int* dropped, int* idle, std::string* droppedName = nullptr);
    // Matches a reply with the head transaction: 1 acknowledged, 0 more
    // replies awaited (or parsed without text), the text length when the
    // transaction completed with parsed data, -1 when the reply belongs to
    // no queued command or was refused.
    int HandleResponse(const MsgFrame& frame, char* text, int size);
    // The number of bytes written; fewer than the frame's length is a failure.
    int WriteFrame(const MsgFrame& frame, int tries);
    // Reads one reply: READ_PROBE probes for the start byte (1 found, 0
    // not); other modes are the state to start in. The frame length, or -1 when
    // nothing complete and sound arrived, READ_FAILED when the line failed.
    virtual int ReadResponse(MsgFrame* out, int size, int wait, int mode);
    int CallParser(unsigned int key, const unsigned char* data, int len, char* text);

    int EncodeOption(const char* name, const char* arg);
    int EncodeNumber(const char* name, const char* arg);

    virtual int EncodeMove(const char* name, const char* arg) = 0;
    virtual int EncodeStop(const char* name, const char* arg) = 0;
    virtual int EncodeZoom(const char* name, const char* arg) = 0;
    virtual int EncodeFocus(const char* name, const char* arg) = 0;
    virtual int EncodeSetProtocol(const char* name, const char* arg) = 0;
    virtual int ParseMCUVersion(const unsigned char* data, int len, char* text) = 0;
    virtual int QueryFeatures(int* word) = 0;
    virtual int QueryMCUVersion(char* text, int size) = 0;
    virtual int QueryWarmUpStatus(int* status) = 0;
    virtual int SetDNStepAFLevels(const int* levels) = 0;
    virtual int FormatReplyText(const char* name, const char* area, char* text, int size) = 0;
    virtual int RegisterSequences() = 0;
    virtual int BuildCommandTable() = 0;
    virtual int BuildOptionTables() = 0;

    size_t QueueLength();

protected:
    // The monotonic clock in microseconds.
    virtual long long NowUs();
    int RegisterCommand(const char* name, const unsigned char* bytes, int count, CmdEncoder encoder);
    // Fills the transaction's bookkeeping and appends it to the queue.
    int Submit(CmdTransaction* trans, long long pauseUs = 0);
    // The await step of the relay acknowledgement.
    void AddAckStep(CmdTransaction* trans);
    static unsigned int ParserKey(const TransStep& step);
    // The head transaction, under the queue mutex; a head without steps is
    // removed and none is returned.
    CmdTransaction* ActiveHead();

    std::map<std::string, CmdStep> m_mCommands;
    std::map<std::string, std::map<std::string, int>> m_mOptions;
    std::deque<CmdTransaction> m_dqTransactions;
    std::mutex m_queueMutex;
    int m_nPanSpeed;
    int m_nTiltSpeed;
    int m_nZoomSpeed;
    int m_nFocusSpeed;
    volatile int m_fRelayAck;   // every command also awaits the module's status reply
    std::map<std::string, std::vector<TransStep>> m_mSequences;
    std::map<unsigned int, ReplyParser> m_mParsers;
    int m_fVFlip;
    int m_fMirror;
    int m_fPivot;
    char m_szModel[NAME_SIZE];
    long long m_llQuietUntilUs;     // no frame goes out before (under the queue mutex)
};

#endif
