#ifndef BASICMSGSVR_H
#define BASICMSGSVR_H

#include "Messages.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <pthread.h>

// A message handler: the receiving endpoint and the datagram as received.
// The buffer lives only for the call; bytes past what arrived read as zero.
// A handler changes at most the bytes that arrived.
typedef int (*MsgHandler)(void* obj, MsgHeader* msg);

// A poll-table callback: returned events, user pointer, descriptor.
struct SockHandler {
    void* user;
    int (*callback)(int revents, void* user, int fd);
};

// The process's debug-print switch, toggled by SIGUSR2.
extern volatile unsigned char g_fDebug;

// A service's message endpoint: an AF_UNIX datagram socket bound under a
// three-letter id, a table of handlers by message id, and a loop that runs
// the owner's timed work between messages.
// Thread: the thread that runs MsgLoop owns it; SendTo, SendLog and
// SendLiveness may be called from any thread, and the running flag is
// read and cleared across threads.
class CBasicMsgSvr {
public:
    enum { RECV_BUF_SIZE = 65499, POLL_ENTRIES = 7, POLL_EVENTS = 0x303B, PENDING_LOGS_MAX = 64 };

    CBasicMsgSvr();
    virtual ~CBasicMsgSvr();

    virtual int IncomingMsgHandler(int revents, int fd);
    virtual int DoOwnTasks() { return 0; }
    virtual int MsgLoop();
    virtual void ExitLoop();

    int InitMsgSvr(const char* id, int mode);
    void AddListener();
    int RegMsgHandler(int id, MsgHandler handler);
    int ProcessMsg();

    // One datagram; a receiver whose queue is full fails it at once.
    int SendTo(const char* dest, const void* data, int len);
    // The same from any datagram socket (bound or not) to an endpoint path.
    static int SendToS(int sock, const char* dest, const void* data, int len);
    // A line the log service's queue has no room for now is kept (at most
    // PENDING_LOGS_MAX, the oldest going first) and sent again, in order,
    // before the next line and at each pass of the loop: a burst of logging
    // elsewhere in the camera loses none, and the sender never waits.
    int SendLog(int level, const char* text);
    // SendLog of a printf-formatted text (cut to the message's text area).
    int SendLogF(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    int SendLiveness(int ms);

    // Sends the kept log lines while the log service takes them.
    void FlushPendingLogs();

    int FlushIncomingMsg();
    int AddClient(int fd);
    int RemoveClient(int fd);
    int IncomingConnectionHandler(int revents, int fd);

    static int IncomingMsgHandlerS(int revents, void* obj, int fd);
    static int IncomingConnectionHandlerS(int revents, void* obj, int fd);
    static int ExitLoopS(void* svr, MsgHeader* msg);
    static void SignalHandler(int sig);

    // Bytes of the datagram being handled (valid inside a handler).
    int GetMsgLen() const { return m_nMsgLen; }
    const char* GetName() const { return m_szName; }
    int GetSocket() const { return m_nSock; }
    unsigned int GetPassCount() const { return m_uPassCount; }
    int IsRunning() const { return m_fRunning.load(); }
    int IsNothingReceived() const { return m_fNothingReceived; }

    static volatile int sm_fShowMsg;

protected:
    unsigned int m_uPassCount;
    char m_szName[4];
    pthread_mutex_t m_mutex;
    int m_nSock;
    std::atomic<int> m_fRunning;
    std::map<int, SockHandler> m_mSockHandlers;
    int m_nEntriesInUse;
    struct pollfd m_pollfds[POLL_ENTRIES];
    std::map<int, MsgHandler> m_mMsgHandlers;
    int m_nPollTimeout;
    int m_nRecvMode;
    int m_fNothingReceived;
    int m_nMsgLen;

private:
    // Removes the socket file this endpoint bound, unless another endpoint has
    // bound the name since.
    void UnlinkOwnSocketFile();

    // Hands the datagram in the receive buffer to its handler.
    void Dispatch(ssize_t len);
    // One log message; the sendto result, errno set on failure.
    int SendLogMsg(int level, const char* text);
    void FlushPendingLogsLocked();

    std::mutex m_logMutex;                               // the kept log lines
    std::deque<std::pair<int, std::string>> m_dPendingLogs;
    std::atomic<int> m_nPendingLogs;
    unsigned m_uLogsLost;

    friend class CProgramLifecycle;   // clears m_fRunning from a signal handler

    // All zero between datagrams: after each one only its own bytes are cleared.
    char m_abRecvBuf[RECV_BUF_SIZE];

    // The socket file as bound: its name, device and inode.
    std::string m_strBoundPath;
    dev_t m_devBound;
    ino_t m_inoBound;

    CBasicMsgSvr(const CBasicMsgSvr&) = delete;
    CBasicMsgSvr& operator=(const CBasicMsgSvr&) = delete;
};

#endif
