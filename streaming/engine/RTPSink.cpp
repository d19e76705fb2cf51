/*
 * Turns wall-clock time into RTP timestamps, describes the payload format for SDP, and keeps
 * statistics for each receiver of a stream. The first time converted fixes the offset between the
 * two clocks, and later conversions rest on it. Each receiver report goes through the sink's
 * RTPTransmissionStatsDB to one record per SSRC, created at the first report. That record reads
 * the sink's running octet and packet counters through its reference to the sink and adds their
 * growth to 64-bit totals. The sink owns the database, which deletes the records it still holds.
 */
#include "RTPSink.h"

#include "DelayQueue.h"
#include "HashTable.h"
#include "JoinGate.h"
#include "SocketHelpers.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// For measuring intervals, which a change of the wall clock must not distort. Not comparable with
// the values of RtpClockNow.
struct timeval MonotonicTimeval()
{
    TimeValue now = MonotonicNow();
    struct timeval tv;
    tv.tv_sec = now.Seconds();
    tv.tv_usec = now.USeconds();
    return tv;
}

// The SSRC itself becomes the pointer value; with ONE_WORD_HASH_KEYS it is a plain number and must
// never be dereferenced.
const char* KeyOf(uint32_t ssrc)
{
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(ssrc));
}

}  // namespace

// ---- RTPSink ----

RTPSink::RTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType, uint32_t rtpTimestampFrequency,
                 const char* rtpPayloadFormatName, unsigned numChannels)
    : MediaSink(env), m_rtpInterface(this, rtpGS), m_uPayloadType(rtpPayloadType), m_uPacketCount(0),
      m_uOctetCount(0), m_uTotalOctetCount(0), m_uCurrentTimestamp(0), m_uSeqNo((uint16_t)nextRandom()),
      m_uSSRC(nextRandom32()), m_uTimestampBase(nextRandom32()), m_uTimestampFrequency(rtpTimestampFrequency),
      m_fNextTimestampHasBeenPreset(true),
      m_pszPayloadFormatName(DupText(rtpPayloadFormatName == nullptr ? "???" : rtpPayloadFormatName)),
      m_uNumChannels(numChannels), m_pTransmissionStatsDB(nullptr), m_pReportBeforeNextPacket(nullptr),
      m_fReportTimed(false), m_uReportFrom(0)
{
    m_tvCreationTime = MonotonicTimeval();
    m_tvTotalOctetCountStartTime = m_tvCreationTime;
    m_pTransmissionStatsDB = new RTPTransmissionStatsDB(*this);
}

RTPSink::~RTPSink()
{
    delete m_pTransmissionStatsDB;
    delete[] m_pszPayloadFormatName;
}

bool RTPSink::LookupByName(UsageEnvironment& env, const char* sinkName, RTPSink*& result)
{
    result = nullptr;
    // A medium that is no sink at all is reported as such.
    MediaSink* sink;
    if (!MediaSink::LookupByName(env, sinkName, sink)) return false;
    // The downcast holds only because the lookup above has already shown that the name belongs to
    // a MediaSink.
    auto isRTPSink = [](const Medium& m) { return static_cast<const MediaSink&>(m).IsRTPSink(); };
    return FindOfKind(env, sinkName, isRTPSink, " is not a RTP sink", result);
}

struct timeval RTPSink::RtpClockNow()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

uint32_t RTPSink::ConvertToRtpTime(struct timeval tv)
{
    // Unsigned arithmetic wraps modulo 2^32, as RTP timestamps do, so the large product for
    // present-day seconds is harmless.
    uint32_t increment = m_uTimestampFrequency * (uint32_t)tv.tv_sec;
    // Rounds to the nearest tick: at 90000 Hz, 33333 microseconds are 2999.97 ticks and give 3000.
    double fraction = floor((2.0 * m_uTimestampFrequency * tv.tv_usec + 1000000.0) / 2000000.0);
    increment += (uint32_t)fraction;
    // On the first conversion the base is moved back by the increment, so the result is exactly
    // the random starting value. From then on the base stays put and timestamps advance with the
    // clock.
    if (m_fNextTimestampHasBeenPreset) {
        m_uTimestampBase -= increment;
        m_fNextTimestampHasBeenPreset = false;
    }
    return m_uTimestampBase + increment;
}

// Also fixes the base if nothing has been converted yet, so the time returned here and those of
// later packets share one offset.
uint32_t RTPSink::PresetNextRtpTime()
{
    return ConvertToRtpTime(RtpClockNow());
}

void RTPSink::SetReportBeforePacketFrom(RTCPInstance* rtcp, uint32_t rtpTime)
{
    // A report already pending for this instance stays if it covers rtpTime: with one set from
    // 1000, a request for 2000 changes nothing, while with one set from 2000, a request for 1000
    // replaces it. A request for another instance replaces it in any case.
    if (m_pReportBeforeNextPacket == rtcp && ReportDueBefore(rtpTime)) return;
    m_pReportBeforeNextPacket = rtcp;
    m_fReportTimed = true;
    m_uReportFrom = rtpTime;
}

// A pending report without a time is due before any packet.
bool RTPSink::ReportDueBefore(uint32_t timestamp) const
{
    return m_pReportBeforeNextPacket != nullptr && (!m_fReportTimed || RtpTimeNotBefore(timestamp, m_uReportFrom));
}

JoinGate RTPSink::JoinGateFrom(uint32_t rtpTime, uint16_t firstSeq) const
{
    // The third argument is two seconds in timestamp ticks, 180000 at 90000 Hz.
    return JoinGate::AtTime(rtpTime, m_rtpInterface.FrameUnderWay(), 2 * m_uTimestampFrequency, firstSeq);
}

const char* RTPSink::SdpMediaKind() const
{
    return "data";
}

// The caller frees the result with delete[]. Payload types below 96 have no line here and give an
// empty string, not null. Two channels at 48000 Hz end the line in "/48000/2"; a single channel is
// left out.
char* RTPSink::RtpMapLine() const
{
    if (m_uPayloadType < 96) return DupText("");
    char channels[16] = "";
    if (m_uNumChannels != 1) snprintf(channels, sizeof(channels), "/%u", m_uNumChannels);
    const char* fmt = "a=rtpmap:%d %s/%d%s\r\n";
    // This first pass only measures; the extra byte allocated below is for the terminating NUL.
    int size = snprintf(nullptr, 0, fmt, m_uPayloadType, m_pszPayloadFormatName, m_uTimestampFrequency, channels);
    char* line = new char[size + 1];
    snprintf(line, size + 1, fmt, m_uPayloadType, m_pszPayloadFormatName, m_uTimestampFrequency, channels);
    return line;
}

const char* RTPSink::ExtraSdpLine()
{
    return nullptr;
}

// Reading also resets: each call covers the time since the previous one, or since the sink was
// created, so two independent callers would take octets from each other.
void RTPSink::TakeTotalBitrate(unsigned& numBytes, double& elapsedSeconds)
{
    numBytes = m_uTotalOctetCount;
    m_uTotalOctetCount = 0;
    struct timeval now = MonotonicTimeval();
    // The microsecond part may be negative and still adds up: from 10.9 s to 12.1 s is 2 - 0.8 =
    // 1.2.
    elapsedSeconds = (double)(now.tv_sec - m_tvTotalOctetCountStartTime.tv_sec) +
                     (now.tv_usec - m_tvTotalOctetCountStartTime.tv_usec) / 1000000.0;
    m_tvTotalOctetCountStartTime = now;
}

// ---- RTPTransmissionStatsDB ----

RTPTransmissionStatsDB::RTPTransmissionStatsDB(RTPSink& rtpSink)
    : m_uNumReceivers(0), m_owner(rtpSink), m_pTable(HashTable::create(ONE_WORD_HASH_KEYS))
{
}

RTPTransmissionStatsDB::~RTPTransmissionStatsDB()
{
    // The table holds bare pointers, so the records must be deleted before it goes.
    RTPTransmissionStats* stats;
    while ((stats = static_cast<RTPTransmissionStats*>(m_pTable->PopAnyEntry())) != nullptr) delete stats;
    delete m_pTable;
}

void RTPTransmissionStatsDB::NoteIncomingRR(uint32_t ssrc, const SocketAddress& lastFromAddress,
                                            uint32_t lossStats, uint32_t lastPacketNumReceived, uint32_t jitter,
                                            uint32_t lastSRTime, uint32_t diffSR_RRTime)
{
    RTPTransmissionStats* stats = Lookup(ssrc);
    if (stats == nullptr) {
        // The new record starts from the sink's present counters, so its totals leave out whatever
        // was sent before this first report.
        stats = new RTPTransmissionStats(m_owner, ssrc);
        ++m_uNumReceivers;
        m_pTable->Put(KeyOf(ssrc), stats);
    }
    stats->NoteIncomingRR(lastFromAddress, lossStats, lastPacketNumReceived, jitter, lastSRTime, diffSR_RRTime);
}

RTPTransmissionStats* RTPTransmissionStatsDB::Lookup(uint32_t ssrc) const
{
    return static_cast<RTPTransmissionStats*>(m_pTable->Find(KeyOf(ssrc)));
}

// Unlinks the record without deleting it: the caller owns what is returned, or gets null for an
// unknown SSRC.
RTPTransmissionStats* RTPTransmissionStatsDB::Remove(uint32_t ssrc)
{
    RTPTransmissionStats* stats = Lookup(ssrc);
    if (stats != nullptr && m_pTable->Erase(KeyOf(ssrc))) --m_uNumReceivers;
    return stats;
}

// ---- RTPTransmissionStats ----

RTPTransmissionStats::RTPTransmissionStats(RTPSink& rtpSink, uint32_t ssrc)
    : m_owner(rtpSink), m_uSSRC(ssrc), m_lastFromAddress{}, m_uLastPacketNumReceived(0), m_uPacketLossRatio(0),
      m_uTotNumPacketsLost(0), m_uJitter(0), m_uLastSRTime(0), m_uDiffSR_RRTime(0), m_tvTimeReceived{0, 0},
      m_fOldValid(false), m_uOldLastPacketNumReceived(0), m_uOldTotNumPacketsLost(0), m_fFirstPacket(true),
      m_uFirstPacketNumReported(0), m_uLastOctetCount(rtpSink.OctetCount()), m_uTotalOctetCount_hi(0),
      m_uTotalOctetCount_lo(0), m_uLastPacketCount(rtpSink.PacketCount()), m_uTotalPacketCount_hi(0),
      m_uTotalPacketCount_lo(0)
{
    gettimeofday(&m_tvTimeCreated, nullptr);
}

RTPTransmissionStats::~RTPTransmissionStats()
{
}

void RTPTransmissionStats::NoteIncomingRR(const SocketAddress& lastFromAddress, uint32_t lossStats,
                                          uint32_t lastPacketNumReceived, uint32_t jitter, uint32_t lastSRTime,
                                          uint32_t diffSR_RRTime)
{
    // The previous values must be saved before they are overwritten below. The first report has
    // none, so differences become valid with the second.
    if (m_fFirstPacket) {
        m_fFirstPacket = false;
        m_uFirstPacketNumReported = lastPacketNumReceived;
    } else {
        m_fOldValid = true;
        m_uOldLastPacketNumReceived = m_uLastPacketNumReceived;
        m_uOldTotNumPacketsLost = m_uTotNumPacketsLost;
    }
    gettimeofday(&m_tvTimeReceived, nullptr);
    m_lastFromAddress = lastFromAddress;
    // One word carries two fields: 0x0A000005 means a loss fraction of 10/256 and 5 packets lost
    // in total.
    m_uPacketLossRatio = (uint8_t)(lossStats >> 24);
    m_uTotNumPacketsLost = lossStats & 0xFFFFFF;
    m_uLastPacketNumReceived = lastPacketNumReceived;
    m_uJitter = jitter;
    m_uLastSRTime = lastSRTime;
    m_uDiffSR_RRTime = diffSR_RRTime;

    uint32_t newOctetCount = m_owner.OctetCount();
    // Unsigned subtraction survives a wrap of the sink's counter: from 0xFFFFFFF0 to 0x10 is 32.
    // It holds as long as fewer than 2^32 octets go out between two reports.
    uint32_t octetDiff = newOctetCount - m_uLastOctetCount;
    m_uLastOctetCount = newOctetCount;
    uint32_t prevLo = m_uTotalOctetCount_lo;
    m_uTotalOctetCount_lo += octetDiff;
    // A sum smaller than before means the low word overflowed, so one is carried into the high
    // word.
    if (m_uTotalOctetCount_lo < prevLo) ++m_uTotalOctetCount_hi;

    uint32_t newPacketCount = m_owner.PacketCount();
    uint32_t packetDiff = newPacketCount - m_uLastPacketCount;
    m_uLastPacketCount = newPacketCount;
    prevLo = m_uTotalPacketCount_lo;
    m_uTotalPacketCount_lo += packetDiff;
    if (m_uTotalPacketCount_lo < prevLo) ++m_uTotalPacketCount_hi;
}

// In units of 1/65536 second. 0 also stands for a receiver that has not yet seen a sender report.
unsigned RTPTransmissionStats::RoundTripDelay() const
{
    if (m_uLastSRTime == 0) return 0;
    // The middle 32 bits of an NTP time, the form of the sender report's echoed stamp. 2208988800
    // is the seconds from 1900 to 1970, and usec * 1024 / 15625 equals usec * 65536 / 1000000:
    // half a second gives 32768.
    uint32_t received = ((uint32_t)(m_tvTimeReceived.tv_sec + 2208988800u) << 16) +
                        (uint32_t)(((double)((uint32_t)m_tvTimeReceived.tv_usec << 10)) / 15625.0 + 0.5);
    int32_t rtt = (int32_t)(received - m_uLastSRTime - m_uDiffSR_RRTime);
    // Rounding or a clock set back can make the difference negative, which counts as no delay.
    return rtt < 0 ? 0 : (unsigned)rtt;
}

unsigned RTPTransmissionStats::PacketsReceivedSinceLastRR() const
{
    // The difference of two highest sequence numbers, so packets lost in between are counted too:
    // 1000 then 1250 gives 250.
    return m_fOldValid ? m_uLastPacketNumReceived - m_uOldLastPacketNumReceived : 0;
}

int RTPTransmissionStats::PacketsLostBetweenRR() const
{
    return m_fOldValid ? (int)(m_uTotNumPacketsLost - m_uOldTotNumPacketsLost) : 0;
}

// The total is hi * 2^32 + lo, as of this receiver's latest report, not as of now.
void RTPTransmissionStats::GetTotalOctetCount(uint32_t& hi, uint32_t& lo) const
{
    hi = m_uTotalOctetCount_hi;
    lo = m_uTotalOctetCount_lo;
}

void RTPTransmissionStats::GetTotalPacketCount(uint32_t& hi, uint32_t& lo) const
{
    hi = m_uTotalPacketCount_hi;
    lo = m_uTotalPacketCount_lo;
}
