#ifndef ENGINE_RTCPINSTANCE_H
#define ENGINE_RTCPINSTANCE_H

// RTCP (RFC 3550) of one RTP stream: sender reports with a CNAME on the
// randomised schedule of RFC 3550 appendix A.7, receiver reports taken in
// over UDP or interleaved in the RTSP connection and fed to the sink's
// transmission statistics and to a per-client handler (which keeps the
// client's session alive), and a BYE when the instance is deleted.
//
// Incoming packets are read only within their own length fields; outgoing
// packets are well formed for any CNAME (cut at 255 bytes, the most an SDES
// item holds). Event-loop thread only.

#include "Media.h"
#include "NetAddress.h"
#include "RTPInterface.h"

#include <cstdint>

class Groupsock;
class PacketOutBuffer;
class RTPSink;
class RTPSource;
class RTCPInstance;
class AddressPortLookupTable;

typedef void RTCPHandlerProc(void* clientData);

// The members heard from, by SSRC (a hash table: a lookup costs the same
// however many there are), with the outgoing report count at which each was
// last heard. This participant counts as one member without an entry. The
// table is bounded: a flood of SSRCs cannot grow it, and a new SSRC beyond
// the bound is refused until silent members are reaped.
class RTCPMemberDatabase {
public:
    enum { MAX_MEMBERS = 1000 };   // entries, this participant not counted

    explicit RTCPMemberDatabase(RTCPInstance& ourRTCPInstance);
    virtual ~RTCPMemberDatabase();

    bool IsMember(uint32_t ssrc) const;
    // Records the SSRC as heard now; true when it was new. A new SSRC while
    // the table is full is not recorded (false, and IsMember stays false).
    bool NoteMembership(uint32_t ssrc, unsigned curTimeCount);
    bool Remove(uint32_t ssrc);
    int NumMembers() const { return m_nNumMembers; }
    // Removes every member last heard before the threshold count, in one
    // pass over the table.
    void ReapOldMembers(unsigned threshold);

private:
    RTCPInstance& m_ourRTCPInstance;
    int m_nNumMembers;
    class HashTable* m_pTable;
};

class RTCPInstance : public Medium {
public:
    enum { MAX_RTCP_PACKET_SIZE = 1450, MAX_CNAME_SIZE = 255 };

    // totSessionBW in kbit/s (0 is taken as 1); cname: the CNAME text.
    // The first report is scheduled at once.
    static RTCPInstance* createNew(UsageEnvironment& env, Groupsock* RTCPgs, unsigned totSessionBW,
                                   const unsigned char* cname, RTPSink* sink, RTPSource* source,
                                   bool isSSMSource = false);
    // Fails with " is not a RTCP instance" appended when the medium is not one.
    static bool LookupByName(UsageEnvironment& env, const char* instanceName, RTCPInstance*& result);

    bool IsRTCPInstance() const override { return true; }

    // Reports also travel in this RTSP connection on the channel.
    void AddTcpChannel(int sock, uint8_t channel);
    void SetTcpChannel(int sock, uint8_t channel) { AddTcpChannel(sock, channel); }
    void RemoveTcpChannel(int sock, uint8_t channel);

    // The handler runs for every receiver report from the client at address
    // and port; a null handler and null data remove the registration.
    void SetReceiverReportHandler(const SocketAddress& clientAddress, NetPort clientPort, RTCPHandlerProc* handler,
                                  void* clientData);
    // The address and port under which reports arriving on an interleaved
    // channel of an RTSP connection are looked up.
    static SocketAddress InterleavedClientAddress(int tcpSocket, uint8_t channel);
    static NetPort InterleavedClientPort(uint8_t channel) { return NetPort(channel); }

    void SetByeHandler(RTCPHandlerProc* handler, void* clientData, bool handleActiveParticipantsOnly = true);
    void SetSRHandler(RTCPHandlerProc* handler, void* clientData);
    void SetRRHandler(RTCPHandlerProc* handler, void* clientData);

    unsigned TotSessionBW() const { return m_uTotSessionBW; }
    const char* CName() const { return m_szCName; }
    int NumMembers() const { return m_pKnownMembers->NumMembers(); }
    unsigned OutgoingReportCount() const { return m_uOutgoingReportCount; }
    double NextReportTime() const { return m_dNextReportTime; }
    double PrevReportTime() const { return m_dPrevReportTime; }
    RTPInterface& Interface() { return m_rtcpInterface; }

    // Called by the member database when it reaps a member.
    void RemoveSSRC(uint32_t ssrc);

    // A sender report (with the CNAME) at once, outside the schedule; nothing
    // while the sink has not anchored its timeline.
    void SendReport();
    // The same, right before the sink's next RTP packet leaves: for a
    // receiver just added (see RTPSink::SetReportBeforeNextPacket).
    void ReportBeforeNextPacket();
    // The same for a receiver that begins at the first sync point stamped
    // at or after rtpTime (see RTPSink::SetReportBeforePacketFrom).
    void ReportBeforePacketFrom(uint32_t rtpTime);

protected:
    RTCPInstance(UsageEnvironment& env, Groupsock* RTCPgs, unsigned totSessionBW, const unsigned char* cname,
                 RTPSink* sink, RTPSource* source, bool isSSMSource);
    ~RTCPInstance() override;

private:
    enum { EVENT_UNKNOWN = 0, EVENT_REPORT = 1, EVENT_BYE = 2 };
    enum { PACKET_UNKNOWN_TYPE = 0, PACKET_RTP = 1, PACKET_RTCP_REPORT = 2, PACKET_BYE = 3 };

    static void IncomingReportHandlerS(void* instance, int condition);
    void IncomingReportHandler();
    void ProcessIncomingPacket(const uint8_t* packet, unsigned packetSize, const SocketAddress& from,
                               int tcpSocket, uint8_t tcpChannel);
    void ProcessReportBlocks(const uint8_t* blocks, unsigned count, uint32_t senderSSRC,
                             const SocketAddress& from);
    // Notes the sender of a report as a member; false when the member table
    // is full and the sender is not in it: its report then makes no
    // statistics, which would never be reaped.
    bool AdmitSender(uint32_t ssrc);

    void SendBYE();
    void AddReport();
    void AddSR();
    void AddRR();
    void AddSDES();
    void AddBYE();
    void SendBuiltPacket();

    static void OnExpireS(void* instance);
    void OnExpire();
    void OnReceive(int typeOfPacket, int totPacketSize, uint32_t ssrc);
    void Schedule(double nextTime);
    void Reschedule(double nextTime);
    double Interval(int members, int senders, double rtcpBW, int weSent) const;
    static double Now();

    uint8_t* m_pInBuf;
    PacketOutBuffer* m_pOutBuf;
    RTPInterface m_rtcpInterface;
    unsigned m_uTotSessionBW;
    RTPSink* m_pSink;
    RTPSource* m_pSource;
    bool m_fIsSSMSource;
    char m_szCName[MAX_CNAME_SIZE + 1];
    unsigned m_uCNameLength;
    RTCPMemberDatabase* m_pKnownMembers;
    unsigned m_uOutgoingReportCount;
    double m_dAveRTCPSize;
    bool m_fIsInitial;
    double m_dPrevReportTime;
    double m_dNextReportTime;
    int m_nPrevNumMembers;
    int m_nLastSentSize;
    int m_nLastReceivedSize;
    uint32_t m_uLastReceivedSSRC;
    int m_nTypeOfEvent;
    int m_nTypeOfPacket;
    bool m_fHaveJustSentPacket;
    unsigned m_uLastPacketSentSize;

    RTCPHandlerProc* m_pByeHandler;
    void* m_pByeHandlerData;
    bool m_fByeHandleActiveParticipantsOnly;
    RTCPHandlerProc* m_pSRHandler;
    void* m_pSRHandlerData;
    RTCPHandlerProc* m_pRRHandler;
    void* m_pRRHandlerData;
    AddressPortLookupTable* m_pRRHandlerTable;
};

#endif
