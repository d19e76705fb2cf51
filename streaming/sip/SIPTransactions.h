#ifndef SIPTRANSACTIONS_H
#define SIPTRANSACTIONS_H

// The SIP device's transactions over UDP (RFC 3261 section 17), where a
// lost datagram makes the other side send again:
// - server side: the answer given to each of the server's requests other
//   than INVITE and ACK, kept for Timer J (64*T1) so that a retransmitted
//   request gets that answer again and is carried out once;
// - client side: each of the camera's own requests other than ACK, sent
//   again at Timer E (T1, doubling to T2; T2 once an answer is provisional)
//   until a final answer, given up at Timer F (64*T1); a final answer that
//   comes again is absorbed for Timer K (T4).
// Both tables are bounded. Owned by the device; event-loop thread: every
// timer is a task of the loop's scheduler.

#include "SIPHeader.h"
#include "engine/NetAddress.h"
#include "engine/UsageEnvironment.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

class CSIPTransactions {
public:
    enum {
        T1_MS = 500, T2_MS = 4000, T4_MS = 5000, TIMEOUT_MS = 64 * T1_MS,
        MAX_SERVER = 512, MAX_CLIENT = 256
    };
    // A request of the camera's went unanswered until Timer F.
    typedef void (*TimeoutHandler)(void* owner, int method, const std::string& callID);

    CSIPTransactions(TaskScheduler& scheduler, int udpSock, TimeoutHandler onTimeout, void* owner);
    ~CSIPTransactions();

    // The server transaction of a request, or of the answer to it: top Via
    // (its branch and sent-by), Call-ID and CSeq.
    static std::string Key(const CSIPHeader& message);
    // The branch parameter of the top Via ("" without one).
    static std::string TopBranch(const CSIPHeader& message);

    // true when the request was seen within Timer J: its last answer, if
    // any, has gone again to the address.
    bool Retransmitted(const std::string& key, const SocketAddress& from);
    // The request about to be handled: answers sent until End are kept for it.
    void Begin(const std::string& key);
    void End();

    // A request (other than ACK) or an answer the camera is sending over UDP.
    void NoteSent(const CSIPHeader& message, const std::string& text, const SocketAddress& to);
    // Stops sending again the camera's requests of the Call-ID and method
    // (a new REGISTER replaces the one before).
    void Cancel(const std::string& callID, int method);
    // An answer from the server; false when it repeats a final answer
    // already taken.
    bool Answered(const CSIPHeader& response);

    size_t ServerCount() const { return m_mServer.size(); }
    size_t ClientCount() const { return m_mClient.size(); }
    // The camera's requests still waiting for their final answer.
    size_t AwaitingCount() const;

private:
    struct CServerEntry {
        std::string answer;    // the last answer sent, "" before one
    };
    struct CClient {
        CSIPTransactions* owner;
        std::string branch;
        std::string callID;
        int method;
        std::string text;
        SocketAddress to;
        DelayedTaskId task;
        int intervalMs;
        int waitedMs;
        bool proceeding;       // a provisional answer came: sent again at T2
        bool completed;        // the final answer came: absorbing repeats of it
        uint64_t order;        // of starting, for eviction
    };

    void Remember(const std::string& key);
    void ArmExpiry();
    static void ExpireServerS(void* self);
    static void ClientTimerS(void* client);
    void ClientTimer(CClient* client);
    void StartClient(const CSIPHeader& request, const std::string& text, const SocketAddress& to);
    void Send(const std::string& text, const SocketAddress& to);

    TaskScheduler& m_scheduler;
    int m_nUDPSock;
    TimeoutHandler m_pfnTimeout;
    void* m_pOwner;

    std::unordered_map<std::string, CServerEntry> m_mServer;
    std::deque<std::pair<int64_t, std::string>> m_qExpiry;   // (end of Timer J in ns, key), oldest first
    DelayedTaskId m_expiryTask;
    std::string m_strCurrent;   // the request being handled

    std::map<std::string, std::unique_ptr<CClient>> m_mClient;   // by branch
    uint64_t m_nClientOrder;

    CSIPTransactions(const CSIPTransactions&) = delete;
    CSIPTransactions& operator=(const CSIPTransactions&) = delete;
};

#endif
