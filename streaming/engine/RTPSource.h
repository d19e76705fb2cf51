#ifndef ENGINE_RTPSOURCE_H
#define ENGINE_RTPSOURCE_H

// The receiving end of an RTP stream: a framed source on an RTP interface,
// with per-sender reception statistics that the stream's RTCP instance
// reports back (RFC 3550). Only the client-side media session creates one.
// Event-loop thread only.

#include "FramedSource.h"
#include "HashTable.h"
#include "RTPInterface.h"

#include <cstdint>
#include <sys/time.h>

class Groupsock;
class RTPReceptionStatsDB;

class RTPSource : public FramedSource {
public:
    // Fails with " is not a RTP source" after the name in the result message.
    static bool LookupByName(UsageEnvironment& env, const char* name, RTPSource*& result);

    bool IsRTPSource() const override { return true; }

    uint8_t RTPPayloadFormat() const { return m_uPayloadFormat; }
    unsigned TimestampFrequency() const { return m_uTimestampFrequency; }
    // This receiver's own SSRC, sent in its receiver reports.
    uint32_t SSRC() const { return m_uSSRC; }
    uint32_t LastReceivedSSRC() const { return m_uLastReceivedSSRC; }
    bool CurPacketMarkerBit() const { return m_fCurPacketMarkerBit; }
    // Whether the presentation time of the last frame came from an RTCP
    // sender report (otherwise from the arrival of the first packet).
    bool HasBeenSynchronizedUsingRTCP() const { return m_fCurPacketHasBeenSynchronizedUsingRTCP; }

    RTPReceptionStatsDB& ReceptionStatsDB() const { return *m_pReceptionStatsDB; }
    RTPInterface& Interface() { return m_rtpInterface; }
    Groupsock* RTPgs() const { return m_rtpInterface.Gs(); }

    // Reads the stream interleaved on an RTSP connection as well.
    virtual void SetStreamSocket(int sock, uint8_t channel);

protected:
    RTPSource(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat, unsigned timestampFrequency);
    ~RTPSource() override;

    RTPInterface m_rtpInterface;
    uint8_t m_uPayloadFormat;
    unsigned m_uTimestampFrequency;
    uint32_t m_uSSRC;
    uint32_t m_uLastReceivedSSRC;
    bool m_fCurPacketMarkerBit;
    bool m_fCurPacketHasBeenSynchronizedUsingRTCP;

private:
    RTPReceptionStatsDB* m_pReceptionStatsDB;
};

class RTPReceptionStats;

class RTPReceptionStatsDB {
public:
    RTPReceptionStatsDB();
    virtual ~RTPReceptionStatsDB();

    unsigned NumSenders() const { return m_uNumSenders; }
    unsigned NumActiveSourcesSinceLastReset() const { return m_uNumActiveSourcesSinceLastReset; }

    // Counts one packet of the sender and maps its RTP timestamp to a
    // presentation time (wall clock).
    void NoteIncomingPacket(uint32_t ssrc, uint16_t seqNum, uint32_t rtpTimestamp, unsigned timestampFrequency,
                            bool useForJitterCalculation, struct timeval& resultPresentationTime,
                            bool& resultHasBeenSyncedUsingRTCP, unsigned packetSize);
    // A sender report: its NTP time and the RTP timestamp that goes with it.
    void NoteIncomingSR(uint32_t ssrc, uint32_t ntpTimestampMSW, uint32_t ntpTimestampLSW,
                        uint32_t rtpTimestamp);

    RTPReceptionStats* Lookup(uint32_t ssrc) const;
    // Forgets the sender (RTCP reaped it, or it said BYE).
    void RemoveRecord(uint32_t ssrc);
    // Starts the next reporting interval for every sender.
    void Reset();

    class Iterator {
    public:
        explicit Iterator(RTPReceptionStatsDB& db);
        virtual ~Iterator();
        // The next sender, or null; includeInactive also yields senders that
        // sent nothing since the last reset.
        RTPReceptionStats* Next(bool includeInactive = false);

    private:
        HashTable::Iterator* m_pIter;
    };

private:
    friend class Iterator;

    HashTable* m_pTable;   // SSRC -> RTPReceptionStats, owned
    unsigned m_uNumSenders;
    unsigned m_uNumActiveSourcesSinceLastReset;

    RTPReceptionStatsDB(const RTPReceptionStatsDB&) = delete;
    RTPReceptionStatsDB& operator=(const RTPReceptionStatsDB&) = delete;
};

class RTPReceptionStats {
public:
    enum { REPORT_BLOCK_WORDS = 6 };

    explicit RTPReceptionStats(uint32_t ssrc);
    virtual ~RTPReceptionStats();

    uint32_t SSRC() const { return m_uSSRC; }
    unsigned NumPacketsReceivedSinceLastReset() const { return m_uNumPacketsReceivedSinceLastReset; }
    uint64_t TotNumPacketsReceived() const;
    uint64_t TotNumOctetsReceived() const;
    uint32_t BaseExtSeqNumReceived() const { return m_uBaseExtSeqNumReceived; }
    uint32_t HighestExtSeqNumReceived() const { return m_uHighestExtSeqNumReceived; }
    uint32_t LastResetExtSeqNumReceived() const { return m_uLastResetExtSeqNumReceived; }
    unsigned Jitter() const { return (unsigned)m_dJitter; }
    unsigned MinInterPacketGapUS() const { return m_uMinInterPacketGapUS; }
    unsigned MaxInterPacketGapUS() const { return m_uMaxInterPacketGapUS; }
    struct timeval TotalInterPacketGaps() const { return m_tvTotalInterPacketGaps; }
    uint32_t LastReceivedSR_NTPmsw() const { return m_uLastReceivedSR_NTPmsw; }
    uint32_t LastReceivedSR_NTPlsw() const { return m_uLastReceivedSR_NTPlsw; }
    bool HasBeenSynchronized() const { return m_fHasBeenSynchronized; }

    // The RFC 3550 report block of this sender as host-order words: SSRC,
    // loss fraction with cumulative loss, highest extended sequence number,
    // jitter, LSR and DLSR.
    void ReportBlock(uint32_t words[REPORT_BLOCK_WORDS]) const;

    void NoteIncomingPacket(uint16_t seqNum, uint32_t rtpTimestamp, unsigned timestampFrequency,
                            bool useForJitterCalculation, struct timeval& resultPresentationTime,
                            bool& resultHasBeenSyncedUsingRTCP, unsigned packetSize);
    void NoteIncomingSR(uint32_t ntpTimestampMSW, uint32_t ntpTimestampLSW, uint32_t rtpTimestamp);
    void Reset();

private:
    uint32_t m_uSSRC;
    unsigned m_uNumPacketsReceivedSinceLastReset;
    uint32_t m_uTotNumPacketsReceived_hi, m_uTotNumPacketsReceived_lo;
    uint32_t m_uTotBytesReceived_hi, m_uTotBytesReceived_lo;
    bool m_fHaveSeenInitialSequenceNumber;
    uint32_t m_uBaseExtSeqNumReceived;
    uint32_t m_uLastResetExtSeqNumReceived;
    uint32_t m_uHighestExtSeqNumReceived;
    unsigned m_uMinInterPacketGapUS, m_uMaxInterPacketGapUS;
    struct timeval m_tvTotalInterPacketGaps;
    struct timeval m_tvLastPacketReceptionTime;   // monotonic; 0 before the first
    double m_dJitter;
    bool m_fHaveLastTransit;
    int32_t m_nLastTransit;
    uint32_t m_uLastReceivedSR_NTPmsw, m_uLastReceivedSR_NTPlsw;
    struct timeval m_tvLastReceivedSR_time;       // monotonic
    bool m_fHasBeenSynchronized;
    bool m_fHaveSyncTime;
    uint32_t m_uSyncTimestamp;
    struct timeval m_tvSyncTime;                  // wall clock
};

#endif
