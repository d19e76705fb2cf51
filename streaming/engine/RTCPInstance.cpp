/*
 * Sends periodic RTCP reports for a sink or a source and digests the reports that arrive. A timer
 * drives the output: OnExpire draws an interval, sends a compound packet if it is due, and
 * schedules itself again. Input runs from the read handler through ProcessIncomingPacket, which
 * updates statistics and calls the registered handlers, to OnReceive. Both sides share the member
 * table, the average packet size and the report times, so arriving traffic alters when the next
 * report goes out. The outgoing report count serves as the clock by which silent members are
 * dropped.
 */
#include "RTCPInstance.h"

#include "DelayQueue.h"
#include "Groupsock.h"
#include "HashTable.h"
#include "PacketOutBuffer.h"
#include "RTPSink.h"
#include "RTPSource.h"
#include "SocketHelpers.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/time.h>
#include <vector>

namespace {

const unsigned RTCP_PT_SR = 200;
const unsigned RTCP_PT_RR = 201;
const unsigned RTCP_PT_SDES = 202;
const unsigned RTCP_PT_BYE = 203;
const unsigned SDES_CNAME = 1;
// An IPv4 header (20) plus a UDP header (8), added to the packet sizes that feed the average.
const unsigned IP_UDP_HEADER_SIZE = 28;
const unsigned REPORT_BLOCK_SIZE = 24;
const unsigned SR_SIZE = 28;   // header, SSRC and sender info
const unsigned RR_SIZE = 8;    // header and SSRC
// Seconds from the NTP epoch, 1900, to the Unix epoch, 1970: 70 years with 17 leap days, 25567 *
// 86400.
const uint32_t NTP_OFFSET_1970 = 2208988800u;

struct RRHandlerRecord {
    RTCPHandlerProc* handler;
    void* clientData;
};

// Reads a big-endian word byte by byte, so the pointer needs no alignment.
uint32_t Word(const uint8_t* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

const char* KeyOf(uint32_t ssrc)
{
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(ssrc));
}

// Put, Find and Erase on the handler table must use the same mask to reach the same entry, so it
// is built in one place.
SocketAddress LookupMask()
{
    SocketAddress mask{};
    mask.sa.sa_family = AF_INET6;
    memset(mask.in6.sin6_addr.s6_addr, 0xFF, 16);
    return mask;
}

}  // namespace

// ---- RTCPMemberDatabase ----

RTCPMemberDatabase::RTCPMemberDatabase(RTCPInstance& ourRTCPInstance)
    : m_ourRTCPInstance(ourRTCPInstance), m_nNumMembers(1), m_pTable(HashTable::create(ONE_WORD_HASH_KEYS))
{
}

RTCPMemberDatabase::~RTCPMemberDatabase()
{
    delete m_pTable;
}

bool RTCPMemberDatabase::IsMember(uint32_t ssrc) const
{
    return m_pTable->Find(KeyOf(ssrc)) != nullptr;
}

bool RTCPMemberDatabase::NoteMembership(uint32_t ssrc, unsigned curTimeCount)
{
    bool isNew = !IsMember(ssrc);
    // A full table turns away new members only; known ones are still refreshed below.
    if (isNew && m_pTable->Count() >= MAX_MEMBERS) return false;
    // The count starts at 1 with an empty table, so it stays one above the number of entries and
    // never drops to zero.
    if (isNew) ++m_nNumMembers;
    // The count is stored as the value; +1 keeps it from being null.
    m_pTable->Put(KeyOf(ssrc), reinterpret_cast<void*>(static_cast<uintptr_t>(curTimeCount) + 1));
    return isNew;
}

bool RTCPMemberDatabase::Remove(uint32_t ssrc)
{
    bool wasPresent = m_pTable->Erase(KeyOf(ssrc));
    if (wasPresent) --m_nNumMembers;
    return wasPresent;
}

void RTCPMemberDatabase::ReapOldMembers(unsigned threshold)
{
    // The silent ones are collected first: removing them changes the table.
    std::vector<uint32_t> silent;
    HashTable::Iterator* iter = HashTable::MakeIterator(*m_pTable);
    const char* key;
    void* value;
    while ((value = iter->NextEntry(key)) != nullptr) {
        // Undoes the +1 that NoteMembership added.
        unsigned lastHeard = (unsigned)(reinterpret_cast<uintptr_t>(value) - 1);
        if (lastHeard < threshold) silent.push_back((uint32_t)reinterpret_cast<uintptr_t>(key));
    }
    delete iter;
    // Goes through the instance rather than Remove, so that the statistics of the SSRC are dropped
    // together with the membership.
    for (uint32_t ssrc : silent) m_ourRTCPInstance.RemoveSSRC(ssrc);
}

// ---- RTCPInstance ----

RTCPInstance* RTCPInstance::createNew(UsageEnvironment& env, Groupsock* RTCPgs, unsigned totSessionBW,
                                      const unsigned char* cname, RTPSink* sink, RTPSource* source,
                                      bool isSSMSource)
{
    return new RTCPInstance(env, RTCPgs, totSessionBW, cname, sink, source, isSSMSource);
}

bool RTCPInstance::LookupByName(UsageEnvironment& env, const char* instanceName, RTCPInstance*& result)
{
    auto isRTCPInstance = [](const Medium& m) { return m.IsRTCPInstance(); };
    return FindOfKind(env, instanceName, isRTCPInstance, " is not a RTCP instance", result);
}

RTCPInstance::RTCPInstance(UsageEnvironment& env, Groupsock* RTCPgs, unsigned totSessionBW,
                           const unsigned char* cname, RTPSink* sink, RTPSource* source, bool isSSMSource)
    : Medium(env), m_pInBuf(nullptr), m_pOutBuf(nullptr), m_rtcpInterface(this, RTCPgs),
      m_uTotSessionBW(totSessionBW), m_pSink(sink), m_pSource(source), m_fIsSSMSource(isSSMSource),
      m_uCNameLength(0), m_pKnownMembers(nullptr), m_uOutgoingReportCount(1), m_dAveRTCPSize(0),
      m_fIsInitial(true), m_dPrevReportTime(0), m_dNextReportTime(0), m_nPrevNumMembers(0), m_nLastSentSize(0),
      m_nLastReceivedSize(0), m_uLastReceivedSSRC(0), m_nTypeOfEvent(EVENT_UNKNOWN),
      m_nTypeOfPacket(PACKET_UNKNOWN_TYPE), m_fHaveJustSentPacket(false), m_uLastPacketSentSize(0),
      m_pByeHandler(nullptr), m_pByeHandlerData(nullptr), m_fByeHandleActiveParticipantsOnly(true),
      m_pSRHandler(nullptr), m_pSRHandlerData(nullptr), m_pRRHandler(nullptr), m_pRRHandlerData(nullptr),
      m_pRRHandlerTable(nullptr)
{
    // Interval divides by a bandwidth derived from this value, so zero can't be kept.
    if (m_uTotSessionBW == 0) {
        env << "RTCPInstance::RTCPInstance error: totSessionBW parameter should not be zero!\n";
        m_uTotSessionBW = 1;
    }
    const char* text = reinterpret_cast<const char*>(cname != nullptr ? cname : (const unsigned char*)"");
    size_t length = strlen(text);
    // A longer name is cut, since its length has to fit the item's length byte in AddSDES.
    m_uCNameLength = length > (size_t)MAX_CNAME_SIZE ? (unsigned)MAX_CNAME_SIZE : (unsigned)length;
    memcpy(m_szCName, text, m_uCNameLength);
    m_szCName[m_uCNameLength] = '\0';

    if (isSSMSource && RTCPgs != nullptr) RTCPgs->LeaveAllGroups();

    // With both times at the present, the OnExpire call below finds no report due and only
    // schedules one. The average size is still 0, so the minimum of 2.5 s applies and the first
    // report comes after roughly 1.03 to 3.08 s.
    m_dPrevReportTime = m_dNextReportTime = Now();
    m_pKnownMembers = new RTCPMemberDatabase(*this);
    m_pInBuf = new uint8_t[MAX_RTCP_PACKET_SIZE];
    m_pOutBuf = new PacketOutBuffer(1000, MAX_RTCP_PACKET_SIZE, MAX_RTCP_PACKET_SIZE);

    // Started only now because the handler uses the input buffer and the member table.
    m_rtcpInterface.StartNetworkReading(IncomingReportHandlerS);
    m_nTypeOfEvent = EVENT_REPORT;
    OnExpire();
}

RTCPInstance::~RTCPInstance()
{
    // The sink must not keep a pointer to this object, but a different instance registered there
    // is left alone.
    if (m_pSink != nullptr && m_pSink->ReportBeforeNextPacket() == this) m_pSink->SetReportBeforeNextPacket(nullptr);
    m_rtcpInterface.StopNetworkReading();
    m_nTypeOfEvent = EVENT_BYE;
    // Builds a last report from the sink or source, so these must outlive this object, and the
    // output buffer is deleted only afterwards.
    SendBYE();

    // The table holds bare pointers; the records belong to this object.
    if (m_pRRHandlerTable != nullptr) {
        AddressPortLookupTable::Iterator iter(*m_pRRHandlerTable);
        RRHandlerRecord* record;
        while ((record = static_cast<RRHandlerRecord*>(iter.Next())) != nullptr) delete record;
        delete m_pRRHandlerTable;
    }
    delete m_pKnownMembers;
    delete m_pOutBuf;
    delete[] m_pInBuf;
}

// Monotonic seconds, so a change of the wall clock doesn't disturb the schedule. The wall-clock
// time in sender reports is read separately in AddSR.
double RTCPInstance::Now()
{
    TimeValue now = MonotonicNow();
    return now.Seconds() + now.USeconds() / 1000000.0;
}

void RTCPInstance::AddTcpChannel(int sock, uint8_t channel)
{
    // Reading is restarted with the same handler once the new channel is in place.
    m_rtcpInterface.StopNetworkReading();
    m_rtcpInterface.AddTcpChannel(sock, channel);
    m_rtcpInterface.StartNetworkReading(IncomingReportHandlerS);
}

void RTCPInstance::RemoveTcpChannel(int sock, uint8_t channel)
{
    m_rtcpInterface.RemoveTcpChannel(sock, channel);
}

// Makes a lookup key, not a real address: the socket number fills the first address bytes and the
// channel the port. ProcessIncomingPacket builds the same key for reports arriving over TCP, so
// handlers for such clients must be registered with it.
SocketAddress RTCPInstance::InterleavedClientAddress(int tcpSocket, uint8_t channel)
{
    SocketAddress address{};
    address.sa.sa_family = AF_INET6;
    address.in6.sin6_port = NetPort(channel).Num();
    uint32_t sock = (uint32_t)tcpSocket;
    memcpy(address.in6.sin6_addr.s6_addr, &sock, sizeof(sock));
    return address;
}

void RTCPInstance::SetReceiverReportHandler(const SocketAddress& clientAddress, NetPort clientPort,
                                            RTCPHandlerProc* handler, void* clientData)
{
    const SocketAddress mask = LookupMask();
    // Null for both arguments means removal. A null handler with client data is stored, but
    // skipped when a report arrives.
    if (handler == nullptr && clientData == nullptr) {
        if (m_pRRHandlerTable == nullptr) return;
        RRHandlerRecord* record =
            static_cast<RRHandlerRecord*>(m_pRRHandlerTable->Find(clientAddress, mask, clientPort.Num()));
        if (record != nullptr) {
            m_pRRHandlerTable->Erase(clientAddress, mask, clientPort.Num());
            delete record;
        }
        return;
    }
    if (m_pRRHandlerTable == nullptr) m_pRRHandlerTable = new AddressPortLookupTable;
    RRHandlerRecord* record = new RRHandlerRecord{handler, clientData};
    // Put returns the record it replaced, if there was one, and that is freed here.
    delete static_cast<RRHandlerRecord*>(m_pRRHandlerTable->Put(clientAddress, mask, clientPort.Num(), record));
}

void RTCPInstance::SetByeHandler(RTCPHandlerProc* handler, void* clientData, bool handleActiveParticipantsOnly)
{
    m_pByeHandler = handler;
    m_pByeHandlerData = clientData;
    m_fByeHandleActiveParticipantsOnly = handleActiveParticipantsOnly;
}

void RTCPInstance::SetSRHandler(RTCPHandlerProc* handler, void* clientData)
{
    m_pSRHandler = handler;
    m_pSRHandlerData = clientData;
}

void RTCPInstance::SetRRHandler(RTCPHandlerProc* handler, void* clientData)
{
    m_pRRHandler = handler;
    m_pRRHandlerData = clientData;
}

// Forgets the SSRC everywhere: in the member count as well as in the sink's and the source's
// statistics. The sink's database hands its record back, so it is deleted here.
void RTCPInstance::RemoveSSRC(uint32_t ssrc)
{
    m_pKnownMembers->Remove(ssrc);
    if (m_pSink != nullptr) delete m_pSink->TransmissionStatsDB().Remove(ssrc);
    if (m_pSource != nullptr) m_pSource->ReceptionStatsDB().RemoveRecord(ssrc);
}

// ---- input ----

void RTCPInstance::IncomingReportHandlerS(void* instance, int)
{
    static_cast<RTCPInstance*>(instance)->IncomingReportHandler();
}

void RTCPInstance::IncomingReportHandler()
{
    unsigned packetSize = 0;
    SocketAddress from{};
    int tcpSocket = -1;
    uint8_t tcpChannel = 0xFF;
    bool incomplete = false;
    if (!m_rtcpInterface.HandleRead(m_pInBuf, MAX_RTCP_PACKET_SIZE, packetSize, from, tcpSocket, tcpChannel,
                                    incomplete))
        return;
    // A multicast packet of our own can loop back. It is dropped once per packet sent, and only if
    // the size matches too; anything else from this address is processed normally. TCP input isn't
    // subject to this.
    if (tcpSocket < 0 && m_rtcpInterface.Gs() != nullptr && m_rtcpInterface.Gs()->IsOwnEcho(Env(), from)) {
        if (m_fHaveJustSentPacket && m_uLastPacketSentSize == packetSize) {
            m_fHaveJustSentPacket = false;
            return;
        }
    }
    ProcessIncomingPacket(m_pInBuf, packetSize, from, tcpSocket, tcpChannel);
}

// The caller must have made sure that count blocks lie within the packet.
void RTCPInstance::ProcessReportBlocks(const uint8_t* blocks, unsigned count, uint32_t senderSSRC,
                                       const SocketAddress& from)
{
    if (m_pSink == nullptr) return;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* b = blocks + i * REPORT_BLOCK_SIZE;
        // A block about another sender says nothing about our stream.
        if (Word(b) != m_pSink->SSRC()) continue;
        m_pSink->TransmissionStatsDB().NoteIncomingRR(senderSSRC, from, Word(b + 4), Word(b + 8), Word(b + 12),
                                                      Word(b + 16), Word(b + 20));
    }
}

// Tells whether statistics may be kept for the sender. The limit on the member table thereby also
// limits the statistics: a new SSRC is refused once the table is full. Outside the reporting state
// nobody new is entered.
bool RTCPInstance::AdmitSender(uint32_t ssrc)
{
    if (m_nTypeOfEvent != EVENT_REPORT) return m_pKnownMembers->IsMember(ssrc);
    m_pKnownMembers->NoteMembership(ssrc, m_uOutgoingReportCount);
    return m_pKnownMembers->IsMember(ssrc);
}

void RTCPInstance::ProcessIncomingPacket(const uint8_t* packet, unsigned packetSize, const SocketAddress& from,
                                         int tcpSocket, uint8_t tcpChannel)
{
    if (packetSize < 4) return;
    uint32_t header = Word(packet);
    // Requires version 2, no padding and type 200 or 201 in the first packet. The mask leaves out
    // the lowest type bit, the only one in which SR and RR differ.
    if ((header & 0xE0FE0000) != (0x80000000u | (RTCP_PT_SR << 16))) return;

    int typeOfPacket = PACKET_UNKNOWN_TYPE;
    uint32_t reportSenderSSRC = 0;
    bool packetOK = false;
    const uint8_t* p = packet;
    unsigned remaining = packetSize;
    for (;;) {
        unsigned rc = (header >> 24) & 0x1F;
        unsigned pt = (header >> 16) & 0xFF;
        // The length field counts 32-bit words minus one: a value of 6 means 4 * 7 = 28 bytes, a
        // sender report without blocks.
        unsigned length = 4 * ((header & 0xFFFF) + 1);   // bytes, header included
        // Leaves the loop with packetOK still false.
        if (length > remaining) break;
        if (length >= 8) reportSenderSSRC = Word(p + 4);

        switch (pt) {
        case RTCP_PT_SR:
        case RTCP_PT_RR: {
            unsigned fixedSize = pt == RTCP_PT_SR ? SR_SIZE : RR_SIZE;
            // Leaves only the switch; the walk goes on with the next packet of the compound.
            if (length < fixedSize) break;
            bool admitted = AdmitSender(reportSenderSSRC);
            if (pt == RTCP_PT_SR) {
                if (m_pSource != nullptr && admitted)
                    m_pSource->ReceptionStatsDB().NoteIncomingSR(reportSenderSSRC, Word(p + 8), Word(p + 12),
                                                                 Word(p + 16));
                // Called even if the sender wasn't admitted; admission governs only the
                // statistics.
                if (m_pSRHandler != nullptr) m_pSRHandler(m_pSRHandlerData);
            }
            // Only the blocks that lie inside the packet's own length count.
            unsigned blocksThatFit = (length - fixedSize) / REPORT_BLOCK_SIZE;
            // An RR of 32 bytes that claims 5 blocks has room for (32 - 8) / 24 = 1, so one is
            // read.
            if (admitted)
                ProcessReportBlocks(p + fixedSize, rc < blocksThatFit ? rc : blocksThatFit, reportSenderSSRC, from);
            if (pt == RTCP_PT_RR) {
                if (m_pRRHandlerTable != nullptr) {
                    SocketAddress clientAddress = from;
                    NetPort clientPort;
                    if (tcpSocket >= 0) {
                        clientAddress = InterleavedClientAddress(tcpSocket, tcpChannel);
                        clientPort = InterleavedClientPort(tcpChannel);
                    } else {
                        clientPort = NetPort(ntohs(from.in4.sin_port));
                    }
                    RRHandlerRecord* record = static_cast<RRHandlerRecord*>(
                        m_pRRHandlerTable->Find(clientAddress, LookupMask(), clientPort.Num()));
                    if (record != nullptr && record->handler != nullptr) record->handler(record->clientData);
                }
                if (m_pRRHandler != nullptr) m_pRRHandler(m_pRRHandlerData);
            }
            typeOfPacket = PACKET_RTCP_REPORT;
            break;
        }
        case RTCP_PT_BYE:
            // Unless the handler was set for everyone, a BYE counts only from an SSRC that the
            // sink or the source has statistics for.
            if (m_pByeHandler != nullptr &&
                (!m_fByeHandleActiveParticipantsOnly ||
                 (m_pSink != nullptr && m_pSink->TransmissionStatsDB().Lookup(reportSenderSSRC) != nullptr) ||
                 (m_pSource != nullptr && m_pSource->ReceptionStatsDB().Lookup(reportSenderSSRC) != nullptr))) {
                RTCPHandlerProc* handler = m_pByeHandler;
                // The handler fires once. It is cleared before the call, so that a handler
                // installed from within the call survives.
                m_pByeHandler = nullptr;
                handler(m_pByeHandlerData);
            }
            // Overrides the report type set earlier in the same compound, so OnReceive treats a
            // report followed by a BYE as a departure.
            typeOfPacket = PACKET_BYE;
            break;
        default:
            break;
        }

        p += length;
        remaining -= length;
        if (remaining == 0) {
            packetOK = true;
            break;
        }
        if (remaining < 4) break;
        header = Word(p);
        // Later packets need only version 2; their padding bit is ignored.
        if ((header & 0xC0000000) != 0x80000000) break;
    }
    // A malformed tail keeps the packet out of the average and the schedule, but the handlers and
    // statistics for the parts before it have already run.
    if (!packetOK) return;
    OnReceive(typeOfPacket, (int)(packetSize + IP_UDP_HEADER_SIZE), reportSenderSSRC);
}

// ---- output ----

void RTCPInstance::SendReport()
{
    // No report goes out and the count stands still while the sink's next timestamp is preset;
    // OnExpire still schedules the next attempt.
    if (m_pSink != nullptr && m_pSink->NextTimestampHasBeenPreset()) return;
    AddReport();
    AddSDES();
    SendBuiltPacket();

    ++m_uOutgoingReportCount;
    // At count 10 the threshold is 5, so members last heard at count 4 or earlier go. At count 5
    // the threshold is 0 and nobody does.
    if (m_uOutgoingReportCount % 5 == 0) m_pKnownMembers->ReapOldMembers(m_uOutgoingReportCount - 5);
}

void RTCPInstance::ReportBeforeNextPacket()
{
    if (m_pSink != nullptr) m_pSink->SetReportBeforeNextPacket(this);
}

void RTCPInstance::ReportBeforePacketFrom(uint32_t rtpTime)
{
    if (m_pSink != nullptr) m_pSink->SetReportBeforePacketFrom(this, rtpTime);
}

// The report comes first because a compound packet has to open with an SR or RR, the same rule
// ProcessIncomingPacket applies to input.
void RTCPInstance::SendBYE()
{
    AddReport();
    AddBYE();
    SendBuiltPacket();
}

// A sink takes precedence over a source; with neither, nothing is added.
void RTCPInstance::AddReport()
{
    if (m_pSink != nullptr)
        AddSR();
    else if (m_pSource != nullptr)
        AddRR();
}

void RTCPInstance::AddRR()
{
    RTPReceptionStatsDB& db = m_pSource->ReceptionStatsDB();
    unsigned numBlocks = db.NumActiveSourcesSinceLastReset();
    // The count field in the header has five bits.
    if (numBlocks > 31) numBlocks = 31;
    // Two blocks give a length of 1 + 12 = 13, which stands for 14 words: 8 bytes of header and
    // SSRC plus 48 bytes of blocks.
    m_pOutBuf->AppendWord(0x80000000u | numBlocks << 24 | RTCP_PT_RR << 16 | (1 + 6 * numBlocks));
    m_pOutBuf->AppendWord(m_pSource->SSRC());
    RTPReceptionStatsDB::Iterator iter(db);
    unsigned written = 0;
    RTPReceptionStats* stats;
    while (written < numBlocks && (stats = iter.Next()) != nullptr) {
        uint32_t words[RTPReceptionStats::REPORT_BLOCK_WORDS];
        stats->ReportBlock(words);
        for (uint32_t w : words) m_pOutBuf->AppendWord(w);
        ++written;
    }
    db.Reset();
    if (written < numBlocks) {
        // Fewer active senders than counted: the header says what follows.
        uint32_t header = m_pOutBuf->ReadWordAt(0);
        // The mask clears the count and the length and keeps version and type. Position 0 is right
        // only because the report is the first thing in the buffer.
        m_pOutBuf->WriteWordAt((header & 0xE0FF0000u) | written << 24 | (1 + 6 * written), 0);
    }
}

void RTCPInstance::AddSR()
{
    // One wall-clock reading gives both times, so the pair names one instant
    // on the timeline of the packets' timestamps.
    struct timeval now = RTPSink::RtpClockNow();
    uint32_t ntpSeconds = (uint32_t)now.tv_sec + NTP_OFFSET_1970;
    // Scales microseconds to units of 1/2^32 second: 1000000 / 15625 is 64, and 64 * 2^26 is 2^32.
    // Half a second gives 32 * 0x04000000 = 0x80000000.
    uint32_t ntpFraction = (uint32_t)((now.tv_usec / 15625.0) * 0x04000000 + 0.5);
    uint32_t rtpTimestamp = m_pSink->ConvertToRtpTime(now);

    // A sender report carries no reception blocks here, so its length is 6, for 7 words.
    const unsigned numReportingSources = 0;
    m_pOutBuf->AppendWord(0x80000000u | numReportingSources << 24 | RTCP_PT_SR << 16 |
                          (1 + 5 + 6 * numReportingSources));
    m_pOutBuf->AppendWord(m_pSink->SSRC());
    m_pOutBuf->AppendWord(ntpSeconds);
    m_pOutBuf->AppendWord(ntpFraction);
    m_pOutBuf->AppendWord(rtpTimestamp);
    m_pOutBuf->AppendWord(m_pSink->PacketCount());
    m_pOutBuf->AppendWord(m_pSink->OctetCount());
}

void RTCPInstance::AddSDES()
{
    if (m_pSink == nullptr && m_pSource == nullptr) return;
    uint32_t ssrc = m_pSource != nullptr ? m_pSource->SSRC() : m_pSink->SSRC();
    // One chunk: SSRC, the CNAME item, and at least one null byte that ends
    // the item list and pads the chunk to a 32-bit boundary.
    unsigned itemsSize = 2 + m_uCNameLength;
    // A CNAME of 9 bytes makes 11 bytes of items and a chunk of 16 with one zero; one of 10 bytes
    // makes 12 and a chunk of 20 with four zeros. The length field is chunkSize / 4 because the
    // header word isn't counted.
    unsigned chunkSize = 4 + ((itemsSize + 1 + 3) & ~3u);
    m_pOutBuf->AppendWord(0x81000000u | RTCP_PT_SDES << 16 | (chunkSize / 4));
    m_pOutBuf->AppendWord(ssrc);
    uint8_t item[2] = {(uint8_t)SDES_CNAME, (uint8_t)m_uCNameLength};
    m_pOutBuf->Append(item, 2);
    m_pOutBuf->Append(reinterpret_cast<const uint8_t*>(m_szCName), m_uCNameLength);
    uint8_t zeros[4] = {0, 0, 0, 0};
    m_pOutBuf->Append(zeros, chunkSize - 4 - itemsSize);
}

void RTCPInstance::AddBYE()
{
    m_pOutBuf->AppendWord(0x81000000u | RTCP_PT_BYE << 16 | 1);
    m_pOutBuf->AppendWord(m_pSource != nullptr ? m_pSource->SSRC() : m_pSink != nullptr ? m_pSink->SSRC() : 0);
}

void RTCPInstance::SendBuiltPacket()
{
    unsigned size = m_pOutBuf->CurPacketSize();
    if (size > 0) m_rtcpInterface.SendPacket(m_pOutBuf->Packet(), size);
    // The next packet must start at position 0 again, whether or not anything was sent.
    m_pOutBuf->ResetOffset();
    // Two sizes are kept: this one with headers for the average, and the bare one below for
    // recognising our own echo.
    m_nLastSentSize = (int)(IP_UDP_HEADER_SIZE + size);
    m_fHaveJustSentPacket = true;
    m_uLastPacketSentSize = size;
}

// ---- schedule (RFC 3550 appendix A.7) ----

double RTCPInstance::Interval(int members, int senders, double rtcpBW, int weSent) const
{
    const double RTCP_MIN_TIME = 5.0;
    const double RTCP_SENDER_BW_FRACTION = 0.25;
    const double RTCP_RCVR_BW_FRACTION = 1 - RTCP_SENDER_BW_FRACTION;
    const double COMPENSATION = 2.71828 - 1.5;

    // Until the first report has been sent, the minimum is halved so that a newcomer is heard
    // sooner.
    double minTime = m_fIsInitial ? RTCP_MIN_TIME / 2 : RTCP_MIN_TIME;
    double n = members;
    // Senders share a quarter of the bandwidth while they are less than a quarter of the members.
    // With 1 sender among 10, the sender computes with n = 1 and a quarter of the bandwidth, a
    // receiver with n = 9 and three quarters.
    if (senders > 0 && senders < members * RTCP_SENDER_BW_FRACTION) {
        if (weSent) {
            rtcpBW *= RTCP_SENDER_BW_FRACTION;
            n = senders;
        } else {
            rtcpBW *= RTCP_RCVR_BW_FRACTION;
            n -= senders;
        }
    }
    double t = m_dAveRTCPSize * n / rtcpBW;
    if (t < minTime) t = minTime;
    // Lies in [0, 1), so the factor below runs from 0.5 to 1.5 and keeps members from reporting in
    // step. For t = 5 the result lies between about 2.05 and 6.16 s.
    double r = (double)(nextRandom() & 0x3FFFFFFF) / (double)(1u << 30);
    return t * (r + 0.5) / COMPENSATION;
}

void RTCPInstance::OnExpireS(void* instance)
{
    RTCPInstance* self = static_cast<RTCPInstance*>(instance);
    // The task has just run, so its token no longer names anything to cancel.
    self->m_nPendingTask = 0;
    self->OnExpire();
}

void RTCPInstance::OnExpire()
{
    if (m_nTypeOfEvent != EVENT_REPORT) return;
    // Five percent of the session bandwidth, from kilobits to bytes per second: 500 gives 3200.
    double rtcpBW = 0.05 * m_uTotSessionBW * 1024 / 8;
    int members = NumMembers();
    int senders = m_pSink != nullptr ? 1 : 0;
    double tc = Now();

    // The interval is drawn afresh from the present membership when the timer fires. If many
    // members have joined meanwhile, the new time may lie ahead, and the report is put off until
    // then.
    double tn = m_dPrevReportTime + Interval(members, senders, rtcpBW, senders);
    if (tn <= tc) {
        SendReport();
        // A moving average with weight 1/16 for the newest packet: from 0, a packet of 128 bytes
        // brings it to 8.
        m_dAveRTCPSize = (1.0 / 16.0) * m_nLastSentSize + (15.0 / 16.0) * m_dAveRTCPSize;
        m_dPrevReportTime = tc;
        Schedule(tc + Interval(members, senders, rtcpBW, senders));
        // Cleared after the Schedule call, so the interval following the first report still uses
        // the halved minimum.
        m_fIsInitial = false;
    } else {
        Schedule(tn);
    }
    m_nPrevNumMembers = members;
}

void RTCPInstance::OnReceive(int typeOfPacket, int totPacketSize, uint32_t ssrc)
{
    m_nTypeOfPacket = typeOfPacket;
    m_nLastReceivedSize = totPacketSize;
    m_uLastReceivedSSRC = ssrc;

    if (typeOfPacket == PACKET_RTCP_REPORT) {
        // Known members are refreshed too, so that only silent ones are reaped.
        if (m_nTypeOfEvent == EVENT_REPORT) m_pKnownMembers->NoteMembership(ssrc, m_uOutgoingReportCount);
        m_dAveRTCPSize = (1.0 / 16.0) * totPacketSize + (15.0 / 16.0) * m_dAveRTCPSize;
    } else if (typeOfPacket == PACKET_BYE) {
        m_dAveRTCPSize = (1.0 / 16.0) * totPacketSize + (15.0 / 16.0) * m_dAveRTCPSize;
        if (m_nTypeOfEvent == EVENT_REPORT) {
            m_pKnownMembers->Remove(ssrc);
            int members = NumMembers();
            if (members < m_nPrevNumMembers && m_nPrevNumMembers > 0) {
                double tc = Now();
                // When members leave, both times are pulled toward the present in proportion. If
                // 10 become 5, a report due in 4 s is due in 2 s, and a last report 6 s ago counts
                // as 3 s ago.
                double ratio = (double)members / m_nPrevNumMembers;
                double tn = tc + ratio * (m_dNextReportTime - tc);
                m_dPrevReportTime = tc - ratio * (tc - m_dPrevReportTime);
                Reschedule(tn);
                m_nPrevNumMembers = members;
            }
        }
    }
}

void RTCPInstance::Schedule(double nextTime)
{
    m_dNextReportTime = nextTime;
    double secondsToDelay = nextTime - Now();
    // A time already past means running as soon as possible.
    if (secondsToDelay < 0) secondsToDelay = 0;
    int64_t usToGo = (int64_t)(secondsToDelay * 1000000);
    m_nPendingTask = Env().Scheduler().AddDelayedTask(usToGo, OnExpireS, this);
}

void RTCPInstance::Reschedule(double nextTime)
{
    // The old task has to go first; otherwise two timers would run, each scheduling its own
    // successor.
    Env().Scheduler().RemoveDelayedTask(m_nPendingTask);
    Schedule(nextTime);
}
