#ifndef ENGINE_RTPSINK_H
#define ENGINE_RTPSINK_H

// The sink of one RTP stream: sequence number, SSRC, the RTP timestamp
// clock, the SDP attributes of the stream, and per-receiver statistics fed
// by incoming RTCP receiver reports. Packetising is MultiFramedRTPSink's.
//
// RTP timestamps start at 0 at the first instant the sink converts, and
// every time the sink converts is on one clock: the wall clock, on which the
// frames' presentation times are taken. So the timestamps of the packets,
// PLAY's rtptime and the RTP time of a sender report (paired there with the
// NTP time of the same wall-clock reading) all describe the same instants.

#include "MediaSink.h"
#include "RTPInterface.h"

#include <cstdint>
#include <sys/time.h>

class Groupsock;
class RTCPInstance;
class RTPTransmissionStatsDB;

class RTPSink : public MediaSink {
public:
    // Fails with " is not a RTP sink" appended when the medium is not one.
    static bool LookupByName(UsageEnvironment& env, const char* sinkName, RTPSink*& result);

    bool IsRTPSink() const override { return true; }

    // The clock on which the sink converts: the wall clock, as the frames'
    // presentation times.
    static struct timeval RtpClockNow();

    // The RTP timestamp of an instant of the sink's clock. The first
    // conversion after creation anchors the timeline at 0.
    uint32_t ConvertToRtpTime(struct timeval tv);
    // The timestamp "now" has: 0 on a new sink, else on the running timeline.
    uint32_t PresetNextRtpTime();
    // Where a receiver told that its stream starts at rtpTime with sequence
    // number firstSeq begins: at the first sync point stamped at or after
    // rtpTime, past the frame under way now, numbered firstSeq. A source
    // more than two seconds off the sink's clock is taken as it comes.
    JoinGate JoinGateFrom(uint32_t rtpTime, uint16_t firstSeq) const;

    // Media kind of the SDP m= line.
    virtual const char* SdpMediaKind() const;
    // A new[] text the caller frees: the "a=rtpmap:" line, empty for static
    // payload types.
    virtual char* RtpMapLine() const;
    // An extra SDP attribute line, or null.
    virtual const char* ExtraSdpLine();

    // Octets sent and seconds elapsed since the last call; restarts the count.
    void TakeTotalBitrate(unsigned& numBytes, double& elapsedSeconds);

    RTPInterface& Interface() { return m_rtpInterface; }
    Groupsock* Gs() const { return m_rtpInterface.Gs(); }
    uint8_t PayloadType() const { return m_uPayloadType; }
    uint32_t TimestampFrequency() const { return m_uTimestampFrequency; }
    const char* PayloadFormatName() const { return m_pszPayloadFormatName; }
    unsigned NumChannels() const { return m_uNumChannels; }
    uint16_t CurrentSeqNo() const { return m_uSeqNo; }
    uint32_t SSRC() const { return m_uSSRC; }
    // An SSRC the peer chose, set before the first packet goes out.
    void SetSSRC(uint32_t ssrc) { m_uSSRC = ssrc; }
    uint32_t CurrentTimestamp() const { return m_uCurrentTimestamp; }
    uint32_t PacketCount() const { return m_uPacketCount; }
    uint32_t OctetCount() const { return m_uOctetCount; }
    bool NextTimestampHasBeenPreset() const { return m_fNextTimestampHasBeenPreset; }
    RTPTransmissionStatsDB& TransmissionStatsDB() const { return *m_pTransmissionStatsDB; }

    // A sender report of rtcp goes out right before the next RTP packet a
    // receiver may begin with (a new receiver waits for such a sync point),
    // so a receiver that was just added can map every packet's timestamp to
    // the wall clock: a player that meets packets before any report times
    // them from its own first packet of each track and must shift the track
    // once a report comes, which steps its timestamps back when the tracks
    // began at different times. Null cancels a report not yet sent.
    void SetReportBeforeNextPacket(RTCPInstance* rtcp)
    {
        m_pReportBeforeNextPacket = rtcp;
        m_fReportTimed = false;
    }
    // The same for a receiver that begins at the first sync point stamped
    // at or after rtpTime: the report goes right before that one, or before
    // the first packet of a receiver that is still to begin earlier.
    void SetReportBeforePacketFrom(RTCPInstance* rtcp, uint32_t rtpTime);
    RTCPInstance* ReportBeforeNextPacket() const { return m_pReportBeforeNextPacket; }
    // Whether the waiting report goes before a sync point with this timestamp.
    bool ReportDueBefore(uint32_t timestamp) const;

protected:
    RTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType, uint32_t rtpTimestampFrequency,
            const char* rtpPayloadFormatName, unsigned numChannels);
    ~RTPSink() override;

    RTPInterface m_rtpInterface;
    uint8_t m_uPayloadType;
    uint32_t m_uPacketCount;
    uint32_t m_uOctetCount;
    uint32_t m_uTotalOctetCount;
    struct timeval m_tvTotalOctetCountStartTime;
    uint32_t m_uCurrentTimestamp;
    uint16_t m_uSeqNo;

private:
    uint32_t m_uSSRC;
    uint32_t m_uTimestampBase;
    uint32_t m_uTimestampFrequency;
    bool m_fNextTimestampHasBeenPreset;
    char* m_pszPayloadFormatName;
    unsigned m_uNumChannels;
    struct timeval m_tvCreationTime;
    RTPTransmissionStatsDB* m_pTransmissionStatsDB;
    RTCPInstance* m_pReportBeforeNextPacket;
    bool m_fReportTimed;
    uint32_t m_uReportFrom;
};

class RTPTransmissionStats;

// The statistics of every receiver that reported on the sink, by SSRC.
class RTPTransmissionStatsDB {
public:
    explicit RTPTransmissionStatsDB(RTPSink& rtpSink);
    virtual ~RTPTransmissionStatsDB();

    void NoteIncomingRR(uint32_t ssrc, const SocketAddress& lastFromAddress, uint32_t lossStats,
                        uint32_t lastPacketNumReceived, uint32_t jitter, uint32_t lastSRTime,
                        uint32_t diffSR_RRTime);
    unsigned NumReceivers() const { return m_uNumReceivers; }
    RTPTransmissionStats* Lookup(uint32_t ssrc) const;
    // Takes the receiver out; the caller deletes the record. Null when absent.
    RTPTransmissionStats* Remove(uint32_t ssrc);

private:
    unsigned m_uNumReceivers;
    RTPSink& m_owner;
    class HashTable* m_pTable;
};

class RTPTransmissionStats {
public:
    RTPTransmissionStats(RTPSink& rtpSink, uint32_t ssrc);
    virtual ~RTPTransmissionStats();

    void NoteIncomingRR(const SocketAddress& lastFromAddress, uint32_t lossStats, uint32_t lastPacketNumReceived,
                        uint32_t jitter, uint32_t lastSRTime, uint32_t diffSR_RRTime);

    uint32_t SSRC() const { return m_uSSRC; }
    const SocketAddress& LastFromAddress() const { return m_lastFromAddress; }
    uint32_t LastPacketNumReceived() const { return m_uLastPacketNumReceived; }
    uint32_t FirstPacketNumReported() const { return m_uFirstPacketNumReported; }
    uint8_t PacketLossRatio() const { return m_uPacketLossRatio; }
    uint32_t TotNumPacketsLost() const { return m_uTotNumPacketsLost; }
    uint32_t Jitter() const { return m_uJitter; }
    uint32_t LastSRTime() const { return m_uLastSRTime; }
    uint32_t DiffSR_RRTime() const { return m_uDiffSR_RRTime; }
    bool OldValid() const { return m_fOldValid; }
    // In 1/65536 s; 0 without a sender report time.
    unsigned RoundTripDelay() const;
    unsigned PacketsReceivedSinceLastRR() const;
    int PacketsLostBetweenRR() const;
    void GetTotalOctetCount(uint32_t& hi, uint32_t& lo) const;
    void GetTotalPacketCount(uint32_t& hi, uint32_t& lo) const;

private:
    RTPSink& m_owner;
    uint32_t m_uSSRC;
    SocketAddress m_lastFromAddress;
    uint32_t m_uLastPacketNumReceived;
    uint8_t m_uPacketLossRatio;
    uint32_t m_uTotNumPacketsLost;
    uint32_t m_uJitter;
    uint32_t m_uLastSRTime;
    uint32_t m_uDiffSR_RRTime;
    struct timeval m_tvTimeCreated;
    struct timeval m_tvTimeReceived;
    bool m_fOldValid;
    uint32_t m_uOldLastPacketNumReceived;
    uint32_t m_uOldTotNumPacketsLost;
    bool m_fFirstPacket;
    uint32_t m_uFirstPacketNumReported;
    uint32_t m_uLastOctetCount;
    uint32_t m_uTotalOctetCount_hi;
    uint32_t m_uTotalOctetCount_lo;
    uint32_t m_uLastPacketCount;
    uint32_t m_uTotalPacketCount_hi;
    uint32_t m_uTotalPacketCount_lo;
};

#endif
