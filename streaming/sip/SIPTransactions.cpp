/*
 * Makes requests and answers survive lost datagrams by remembering both directions. For an
 * incoming request the calls belong in the order Retransmitted, Begin, NoteSent, End: an answer
 * noted in between is stored under the request's key. An outgoing request passed to NoteSent
 * becomes a client entry by branch, whose single timer repeats it, gives it up, or drops it after
 * a final answer. NoteSent only records; the first sending is left to its caller.
 */
#include "SIPTransactions.h"

#include "MonoClock.h"

#include <sys/socket.h>

CSIPTransactions::CSIPTransactions(TaskScheduler& scheduler, int udpSock, TimeoutHandler onTimeout, void* owner)
    : m_scheduler(scheduler), m_nUDPSock(udpSock), m_pfnTimeout(onTimeout), m_pOwner(owner), m_expiryTask(0),
      m_nClientOrder(0)
{
}

CSIPTransactions::~CSIPTransactions()
{
    // Pending tasks hold raw pointers to this object and its entries, so none may outlive them.
    m_scheduler.RemoveDelayedTask(m_expiryTask);
    for (auto& entry : m_mClient) m_scheduler.RemoveDelayedTask(entry.second->task);
}

std::string CSIPTransactions::Key(const CSIPHeader& message)
{
    const std::string& via = message.m_lVia.m_list.empty() ? std::string() : message.m_lVia.m_list.front();
    return via + '\n' + message.m_strCallID + '\n' + std::to_string(message.m_nCSeq) + ' ' +
           message.CSeqMethodText();
}

std::string CSIPTransactions::TopBranch(const CSIPHeader& message)
{
    if (message.m_lVia.m_list.empty()) return "";
    const std::string& via = message.m_lVia.m_list.front();
    size_t at = via.find(";branch=");
    if (at == std::string::npos) return "";
    // 8 is the length of ";branch=". From ";branch=z9hG4bK12;rport" this takes "z9hG4bK12"; with
    // no delimiter after the value, it takes the rest of the string.
    at += 8;
    return via.substr(at, via.find_first_of(";, \t", at) - at);
}

void CSIPTransactions::Send(const std::string& text, const SocketAddress& to)
{
    sendto(m_nUDPSock, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL, &to.sa, SocketAddressLength(to));
}

// ---- server transactions ----

bool CSIPTransactions::Retransmitted(const std::string& key, const SocketAddress& from)
{
    auto it = m_mServer.find(key);
    if (it == m_mServer.end()) return false;
    // With no answer stored yet, the repeat is swallowed in silence and still reported as seen.
    if (!it->second.answer.empty()) Send(it->second.answer, from);
    return true;
}

void CSIPTransactions::Begin(const std::string& key)
{
    Remember(key);
    m_strCurrent = key;
}

void CSIPTransactions::End()
{
    m_strCurrent.clear();
}

void CSIPTransactions::Remember(const std::string& key)
{
    // Full: the oldest goes first; a late repeat of it is carried out again.
    while (m_mServer.size() >= MAX_SERVER && !m_qExpiry.empty()) {
        m_mServer.erase(m_qExpiry.front().second);
        m_qExpiry.pop_front();
    }
    // A key already there gets no second queue entry, so its Timer J is not prolonged.
    if (!m_mServer.emplace(key, CServerEntry()).second) return;
    // The period is the same for each key, so appending keeps the queue in order of time. 32000 ms
    // is 32,000,000,000 ns, which needs the 64-bit cast.
    m_qExpiry.emplace_back(CMonoClock::NowNs() + (int64_t)TIMEOUT_MS * 1000000, key);
    // With earlier entries a task is already set; ExpireServerS sets the next one when it runs.
    if (m_qExpiry.size() == 1) ArmExpiry();
}

void CSIPTransactions::ArmExpiry()
{
    if (m_qExpiry.empty()) {
        m_scheduler.RemoveDelayedTask(m_expiryTask);
        return;
    }
    const int64_t wait = (m_qExpiry.front().first - CMonoClock::NowNs()) / 1000;
    m_scheduler.MoveDelayedTask(m_expiryTask, wait > 0 ? wait : 0, ExpireServerS, this);
}

void CSIPTransactions::ExpireServerS(void* data)
{
    CSIPTransactions* self = static_cast<CSIPTransactions*>(data);
    self->m_expiryTask = 0;
    const int64_t now = CMonoClock::NowNs();
    while (!self->m_qExpiry.empty() && self->m_qExpiry.front().first <= now) {
        self->m_mServer.erase(self->m_qExpiry.front().second);
        self->m_qExpiry.pop_front();
    }
    self->ArmExpiry();
}

// ---- what the camera sends ----

void CSIPTransactions::NoteSent(const CSIPHeader& message, const std::string& text, const SocketAddress& to)
{
    if (message.IsRequest()) {
        if (message.m_nMethodOrStatus != SIP_ACK) StartClient(message, text, to);
        return;
    }
    // An answer sent outside Begin and End, or to another request, is not kept. A later one
    // overwrites: after 100 and then 200, a repeat gets the 200.
    if (m_strCurrent.empty() || Key(message) != m_strCurrent) return;
    auto it = m_mServer.find(m_strCurrent);
    if (it != m_mServer.end()) it->second.answer = text;
}

void CSIPTransactions::StartClient(const CSIPHeader& request, const std::string& text, const SocketAddress& to)
{
    const std::string branch = TopBranch(request);
    if (branch.empty()) return;
    if (m_mClient.size() >= MAX_CLIENT) {
        auto oldest = m_mClient.begin();
        for (auto it = m_mClient.begin(); it != m_mClient.end(); ++it)
            if (it->second->order < oldest->second->order) oldest = it;
        m_scheduler.RemoveDelayedTask(oldest->second->task);
        m_mClient.erase(oldest);
    }
    std::unique_ptr<CClient>& slot = m_mClient[branch];
    // Resetting the slot frees the old entry, so its timer has to go first.
    if (slot) m_scheduler.RemoveDelayedTask(slot->task);
    slot.reset(new CClient{this, branch, request.m_strCallID, request.m_nMethodOrStatus, text, to, 0, T1_MS, 0,
                           false, false, ++m_nClientOrder});
    m_scheduler.MoveDelayedTask(slot->task, T1_MS * 1000LL, ClientTimerS, slot.get());
}

void CSIPTransactions::Cancel(const std::string& callID, int method)
{
    for (auto it = m_mClient.begin(); it != m_mClient.end();) {
        if (it->second->callID == callID && it->second->method == method) {
            m_scheduler.RemoveDelayedTask(it->second->task);
            it = m_mClient.erase(it);
        } else {
            ++it;
        }
    }
}

bool CSIPTransactions::Answered(const CSIPHeader& response)
{
    auto it = m_mClient.find(TopBranch(response));
    // An answer that matches no entry is let through as new; only known repeats are held back.
    if (it == m_mClient.end() || it->second->method != response.m_eCSeqMethod) return true;
    CClient* client = it->second.get();
    if (client->completed) return false;
    if (response.m_nMethodOrStatus < 200) {
        client->proceeding = true;
        return true;
    }
    client->completed = true;
    // Replaces the pending repeat, so sending stops; when the 5000 ms are over the same timer
    // erases the entry.
    m_scheduler.MoveDelayedTask(client->task, T4_MS * 1000LL, ClientTimerS, client);
    return true;
}

size_t CSIPTransactions::AwaitingCount() const
{
    size_t count = 0;
    for (const auto& entry : m_mClient) count += !entry.second->completed;
    return count;
}

void CSIPTransactions::ClientTimerS(void* data)
{
    CClient* client = static_cast<CClient*>(data);
    client->task = 0;
    client->owner->ClientTimer(client);
}

void CSIPTransactions::ClientTimer(CClient* client)
{
    if (client->completed) {
        m_mClient.erase(client->branch);
        return;
    }
    client->waitedMs += client->intervalMs;
    if (client->waitedMs >= TIMEOUT_MS) {
        // Copied because the erase frees client. The handler is called last, when nothing here
        // uses the table any more.
        const int method = client->method;
        const std::string callID = client->callID;
        m_mClient.erase(client->branch);
        if (m_pfnTimeout) m_pfnTimeout(m_pOwner, method, callID);
        return;
    }
    Send(client->text, client->to);
    const int doubled = client->intervalMs * 2;
    // Without any answer the repeats go out 500, 1500, 3500 and 7500 ms after the start, then
    // every 4000 ms up to 31500; the last wait is cut to 500 ms and ends at 32000.
    client->intervalMs = !client->proceeding && doubled < T2_MS ? doubled : T2_MS;
    // Timer F runs out 64*T1 after the first sending, between two repeats.
    if (client->waitedMs + client->intervalMs > TIMEOUT_MS) client->intervalMs = TIMEOUT_MS - client->waitedMs;
    m_scheduler.MoveDelayedTask(client->task, client->intervalMs * 1000LL, ClientTimerS, client);
}
