/*
 * Counts what each sender of an RTP stream delivers, maps its RTP timestamps to wall-clock
 * presentation times and condenses the counts into RTCP report blocks. A packet or a sender report
 * enters through the database, which finds or creates the record of the SSRC and passes the values
 * on to it. Both kinds of input share the record's sync anchor: packets move it along, a report
 * sets it anew. A reporting interval lasts from one Reset to the next, so a report block has to be
 * read before the Reset that closes its interval.
 */
#include "RTPSource.h"

#include "Groupsock.h"
#include "MonoClock.h"
#include "SocketHelpers.h"

#include <ctime>

namespace {

// Receive buffer asked for the RTP socket.
const unsigned kReceiveBufferSize = 51200;
// Seconds from 1900 (NTP) to 1970.
const uint32_t kNtpOffset1970 = 2208988800u;

// Durations are measured on this clock, so setting the wall clock does not distort gaps, jitter or
// the delay since a report.
struct timeval MonotonicTimeval()
{
    struct timespec ts;
    CMonoClock::Now(&ts);
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = ts.tv_nsec / 1000;
    return tv;
}

// Negative when later precedes earlier, which the callers clamp to 0. From 1.900000 to 3.100000 it
// is 2 * 1000000 - 800000 = 1200000.
int64_t MicrosecondsBetween(const struct timeval& earlier, const struct timeval& later)
{
    return (int64_t)(later.tv_sec - earlier.tv_sec) * 1000000 + (later.tv_usec - earlier.tv_usec);
}

// One-word keys: the SSRC itself stands in for the key pointer.
const char* KeyOf(uint32_t ssrc)
{
    // The result is a number in pointer form and must not be dereferenced; it fits only a table
    // created with ONE_WORD_HASH_KEYS.
    return reinterpret_cast<const char*>((uintptr_t)ssrc);
}

} // namespace

// ---- RTPSource ----

RTPSource::RTPSource(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat, unsigned timestampFrequency)
    : FramedSource(env), m_rtpInterface(this, rtpGS), m_uPayloadFormat(payloadFormat),
      m_uTimestampFrequency(timestampFrequency), m_uSSRC(nextRandom32()), m_uLastReceivedSSRC(0),
      m_fCurPacketMarkerBit(false), m_fCurPacketHasBeenSynchronizedUsingRTCP(false),
      m_pReceptionStatsDB(new RTPReceptionStatsDB())
{
    if (rtpGS != nullptr && rtpGS->SocketNum() >= 0) GrowReceiveBuffer(env, rtpGS->SocketNum(), kReceiveBufferSize);
}

RTPSource::~RTPSource()
{
    delete m_pReceptionStatsDB;
}

bool RTPSource::LookupByName(UsageEnvironment& env, const char* name, RTPSource*& result)
{
    result = nullptr;
    // A medium that is no source at all is reported as such.
    MediaSource* source;
    if (!MediaSource::LookupByName(env, name, source)) return false;
    // The cast relies on the lookup above having established that the name belongs to a
    // MediaSource.
    auto isRTPSource = [](const Medium& m) { return static_cast<const MediaSource&>(m).IsRTPSource(); };
    return FindOfKind(env, name, isRTPSource, " is not a RTP source", result);
}

void RTPSource::SetStreamSocket(int sock, uint8_t channel)
{
    m_rtpInterface.SetTcpChannel(sock, channel);
}

// ---- RTPReceptionStatsDB ----

RTPReceptionStatsDB::RTPReceptionStatsDB()
    : m_pTable(HashTable::create(ONE_WORD_HASH_KEYS)), m_uNumSenders(0), m_uNumActiveSourcesSinceLastReset(0)
{
}

RTPReceptionStatsDB::~RTPReceptionStatsDB()
{
    // The table holds plain pointers, so the records are popped and deleted one by one before the
    // table itself goes.
    RTPReceptionStats* stats;
    while ((stats = static_cast<RTPReceptionStats*>(m_pTable->PopAnyEntry())) != nullptr) delete stats;
    delete m_pTable;
}

RTPReceptionStats* RTPReceptionStatsDB::Lookup(uint32_t ssrc) const
{
    return static_cast<RTPReceptionStats*>(m_pTable->Find(KeyOf(ssrc)));
}

void RTPReceptionStatsDB::NoteIncomingPacket(uint32_t ssrc, uint16_t seqNum, uint32_t rtpTimestamp,
                                             unsigned timestampFrequency, bool useForJitterCalculation,
                                             struct timeval& resultPresentationTime,
                                             bool& resultHasBeenSyncedUsingRTCP, unsigned packetSize)
{
    RTPReceptionStats* stats = Lookup(ssrc);
    if (stats == nullptr) {
        stats = new RTPReceptionStats(ssrc);
        m_pTable->Put(KeyOf(ssrc), stats);
        ++m_uNumSenders;
    }
    // Tested before the record counts this packet: a count of 0 marks the sender's first packet of
    // the interval, so each sender adds to the active count once per interval.
    if (stats->NumPacketsReceivedSinceLastReset() == 0) ++m_uNumActiveSourcesSinceLastReset;
    stats->NoteIncomingPacket(seqNum, rtpTimestamp, timestampFrequency, useForJitterCalculation,
                              resultPresentationTime, resultHasBeenSyncedUsingRTCP, packetSize);
}

void RTPReceptionStatsDB::NoteIncomingSR(uint32_t ssrc, uint32_t ntpTimestampMSW, uint32_t ntpTimestampLSW,
                                         uint32_t rtpTimestamp)
{
    RTPReceptionStats* stats = Lookup(ssrc);
    if (stats == nullptr) {
        // A report may come before the sender's first packet.
        stats = new RTPReceptionStats(ssrc);
        m_pTable->Put(KeyOf(ssrc), stats);
        // The sender is known from here on but not active; its first packet makes it so, and is
        // then timed by this report instead of by its arrival.
        ++m_uNumSenders;
    }
    stats->NoteIncomingSR(ntpTimestampMSW, ntpTimestampLSW, rtpTimestamp);
}

void RTPReceptionStatsDB::RemoveRecord(uint32_t ssrc)
{
    RTPReceptionStats* stats = Lookup(ssrc);
    if (stats == nullptr) return;
    // Only a sender with packets in this interval was added to the active count, so only such a
    // one is taken out again.
    if (stats->NumPacketsReceivedSinceLastReset() > 0 && m_uNumActiveSourcesSinceLastReset > 0)
        --m_uNumActiveSourcesSinceLastReset;
    // Erased before the record is deleted, so the table never holds a pointer to freed memory.
    m_pTable->Erase(KeyOf(ssrc));
    --m_uNumSenders;
    delete stats;
}

void RTPReceptionStatsDB::Reset()
{
    // The active count and the records' interval counts have to return to 0 together, or the next
    // packet of a sender would be counted wrongly.
    m_uNumActiveSourcesSinceLastReset = 0;
    Iterator iter(*this);
    RTPReceptionStats* stats;
    while ((stats = iter.Next(true)) != nullptr) stats->Reset();
}

RTPReceptionStatsDB::Iterator::Iterator(RTPReceptionStatsDB& db) : m_pIter(HashTable::MakeIterator(*db.m_pTable))
{
}

RTPReceptionStatsDB::Iterator::~Iterator()
{
    delete m_pIter;
}

RTPReceptionStats* RTPReceptionStatsDB::Iterator::Next(bool includeInactive)
{
    const char* key;
    RTPReceptionStats* stats;
    while ((stats = static_cast<RTPReceptionStats*>(m_pIter->NextEntry(key))) != nullptr) {
        // A sender known only by its reports, or silent since the last reset, is passed over
        // unless the caller asks for it.
        if (includeInactive || stats->NumPacketsReceivedSinceLastReset() > 0) return stats;
    }
    return nullptr;
}

// ---- RTPReceptionStats ----

RTPReceptionStats::RTPReceptionStats(uint32_t ssrc)
    : m_uSSRC(ssrc), m_uNumPacketsReceivedSinceLastReset(0), m_uTotNumPacketsReceived_hi(0),
      m_uTotNumPacketsReceived_lo(0), m_uTotBytesReceived_hi(0), m_uTotBytesReceived_lo(0),
      m_fHaveSeenInitialSequenceNumber(false), m_uBaseExtSeqNumReceived(0), m_uLastResetExtSeqNumReceived(0),
      m_uHighestExtSeqNumReceived(0), m_uMinInterPacketGapUS(0x7FFFFFFF), m_uMaxInterPacketGapUS(0),
      m_tvTotalInterPacketGaps{0, 0}, m_tvLastPacketReceptionTime{0, 0}, m_dJitter(0.0),
      m_fHaveLastTransit(false), m_nLastTransit(0), m_uLastReceivedSR_NTPmsw(0), m_uLastReceivedSR_NTPlsw(0),
      m_tvLastReceivedSR_time{0, 0}, m_fHasBeenSynchronized(false), m_fHaveSyncTime(false),
      m_uSyncTimestamp(0), m_tvSyncTime{0, 0}
{
}

RTPReceptionStats::~RTPReceptionStats()
{
}

uint64_t RTPReceptionStats::TotNumPacketsReceived() const
{
    return (uint64_t)m_uTotNumPacketsReceived_hi << 32 | m_uTotNumPacketsReceived_lo;
}

uint64_t RTPReceptionStats::TotNumOctetsReceived() const
{
    return (uint64_t)m_uTotBytesReceived_hi << 32 | m_uTotBytesReceived_lo;
}

void RTPReceptionStats::NoteIncomingPacket(uint16_t seqNum, uint32_t rtpTimestamp, unsigned timestampFrequency,
                                           bool useForJitterCalculation, struct timeval& resultPresentationTime,
                                           bool& resultHasBeenSyncedUsingRTCP, unsigned packetSize)
{
    if (!m_fHaveSeenInitialSequenceNumber) {
        m_fHaveSeenInitialSequenceNumber = true;
        m_uBaseExtSeqNumReceived = seqNum;
        m_uLastResetExtSeqNumReceived = seqNum - 1;
        m_uHighestExtSeqNumReceived = seqNum;
    }
    ++m_uNumPacketsReceivedSinceLastReset;
    // The low word coming round to 0 carries one into the high word.
    if (++m_uTotNumPacketsReceived_lo == 0) ++m_uTotNumPacketsReceived_hi;
    uint32_t prevBytes = m_uTotBytesReceived_lo;
    m_uTotBytesReceived_lo += packetSize;
    // An unsigned sum smaller than before has wrapped: 0xFFFFFF00 + 0x200 leaves 0x100, and the
    // carry goes to the high word.
    if (m_uTotBytesReceived_lo < prevBytes) ++m_uTotBytesReceived_hi;

    // Extended sequence number: a step of less than 0x8000 forward is new
    // (crossing 0xFFFF adds a cycle); one backwards may lower the base.
    uint16_t oldSeqNum = (uint16_t)(m_uHighestExtSeqNumReceived & 0xFFFF);
    uint32_t seqNumCycle = m_uHighestExtSeqNumReceived & 0xFFFF0000;
    // The distance modulo 65536. With the highest at 0x1FFFE, packet 0x0003 is 5 forward and below
    // 0xFFFE, so a cycle is added and the highest becomes 0x20003. A duplicate of the highest has
    // distance 0 and moves nothing, though it has been counted as received.
    uint16_t forward = (uint16_t)(seqNum - oldSeqNum);
    if (forward < 0x8000) {
        if (seqNum < oldSeqNum) seqNumCycle += 0x10000;
        uint32_t newSeqNum = seqNumCycle | seqNum;
        if (newSeqNum > m_uHighestExtSeqNumReceived) m_uHighestExtSeqNumReceived = newSeqNum;
    } else {
        // A late packet from before the wrap belongs to the previous cycle: with the highest at
        // 0x20003, 0xFFFE becomes 0x1FFFE. The test for a whole cycle keeps the subtraction from
        // going below zero.
        if (seqNum > oldSeqNum && seqNumCycle >= 0x10000) seqNumCycle -= 0x10000;
        uint32_t newSeqNum = seqNumCycle | seqNum;
        if (newSeqNum < m_uBaseExtSeqNumReceived) m_uBaseExtSeqNumReceived = newSeqNum;
    }

    // Inter-packet gaps on the monotonic clock.
    struct timeval now = MonotonicTimeval();
    // The first packet has no predecessor and so yields no gap; it only sets the time from which
    // the next is measured.
    if (m_tvLastPacketReceptionTime.tv_sec != 0 || m_tvLastPacketReceptionTime.tv_usec != 0) {
        int64_t gap = MicrosecondsBetween(m_tvLastPacketReceptionTime, now);
        if (gap < 0) gap = 0;
        if ((unsigned)gap > m_uMaxInterPacketGapUS) m_uMaxInterPacketGapUS = (unsigned)gap;
        if ((unsigned)gap < m_uMinInterPacketGapUS) m_uMinInterPacketGapUS = (unsigned)gap;
        m_tvTotalInterPacketGaps.tv_sec += gap / 1000000;
        m_tvTotalInterPacketGaps.tv_usec += gap % 1000000;
        // Both addends are below one second, so a single carry is enough.
        if (m_tvTotalInterPacketGaps.tv_usec >= 1000000) {
            ++m_tvTotalInterPacketGaps.tv_sec;
            m_tvTotalInterPacketGaps.tv_usec -= 1000000;
        }
    }
    m_tvLastPacketReceptionTime = now;

    // RFC 3550 A.8 jitter, arrival in units of the timestamp clock.
    if (useForJitterCalculation && timestampFrequency != 0) {
        // Wraps modulo 2^32 like the RTP timestamp it is compared with. At 90000 Hz an arrival at
        // 2.5 s is 180000 + 45000 = 225000.
        uint32_t arrival = (uint32_t)((uint64_t)now.tv_sec * timestampFrequency +
                                      (uint64_t)now.tv_usec * timestampFrequency / 1000000);
        // The sender's clock has an unknown offset, so one transit means nothing by itself; the
        // offset cancels in the difference of two.
        int32_t transit = (int32_t)(arrival - rtpTimestamp);
        if (m_fHaveLastTransit) {
            int64_t d = (int64_t)transit - m_nLastTransit;
            if (d < 0) d = -d;
            // A running average that moves a sixteenth of the way each time: from 0, a difference
            // of 160 gives 10, and a second one 19.375.
            m_dJitter += (1.0 / 16.0) * ((double)d - m_dJitter);
        }
        m_nLastTransit = transit;
        m_fHaveLastTransit = true;
    }

    // Presentation time: the distance from the last mapped timestamp, which
    // a sender report re-anchors; until one comes, the first packet's
    // arrival anchors it.
    if (!m_fHaveSyncTime) {
        gettimeofday(&m_tvSyncTime, nullptr);
        m_uSyncTimestamp = rtpTimestamp;
        m_fHaveSyncTime = true;
    }
    // The signed difference survives a timestamp wrap and goes backwards for a late packet: from
    // 0xFFFFFF00 to 0x00000200 is +768.
    int32_t timestampDiff = (int32_t)(rtpTimestamp - m_uSyncTimestamp);
    double offsetSeconds = timestampFrequency != 0 ? (double)timestampDiff / timestampFrequency : 0.0;
    // The cast truncates towards zero, so half a microsecond is added away from zero to round. At
    // 90000 Hz, 3000 ticks become 33333.
    int64_t offsetUS = (int64_t)(offsetSeconds * 1000000.0 + (offsetSeconds >= 0 ? 0.5 : -0.5));
    int64_t resultUS = (int64_t)m_tvSyncTime.tv_sec * 1000000 + m_tvSyncTime.tv_usec + offsetUS;
    resultPresentationTime.tv_sec = (time_t)(resultUS / 1000000);
    resultPresentationTime.tv_usec = (suseconds_t)(resultUS % 1000000);
    // The remainder of a negative dividend is negative, so a second is borrowed to keep tv_usec
    // within 0 to 999999.
    if (resultPresentationTime.tv_usec < 0) {
        resultPresentationTime.tv_usec += 1000000;
        --resultPresentationTime.tv_sec;
    }
    resultHasBeenSyncedUsingRTCP = m_fHasBeenSynchronized;
    // Moving the anchor to each packet keeps the next difference small, so the 32-bit timestamp
    // may wrap repeatedly in a long stream.
    m_uSyncTimestamp = rtpTimestamp;
    m_tvSyncTime = resultPresentationTime;
}

void RTPReceptionStats::NoteIncomingSR(uint32_t ntpTimestampMSW, uint32_t ntpTimestampLSW, uint32_t rtpTimestamp)
{
    m_uLastReceivedSR_NTPmsw = ntpTimestampMSW;
    m_uLastReceivedSR_NTPlsw = ntpTimestampLSW;
    m_tvLastReceivedSR_time = MonotonicTimeval();

    // The NTP time of the report anchors the sender's timestamps.
    m_tvSyncTime.tv_sec = (time_t)(ntpTimestampMSW - kNtpOffset1970);
    // The low word counts units of 1/2^32 s, hence the 64-bit product: 0x80000000 gives 500000.
    m_tvSyncTime.tv_usec = (suseconds_t)(((uint64_t)ntpTimestampLSW * 1000000) >> 32);
    m_uSyncTimestamp = rtpTimestamp;
    // With an anchor set, no later packet falls back on its arrival time. Presentation times may
    // step here, as the anchor passes to the sender's clock.
    m_fHaveSyncTime = true;
    m_fHasBeenSynchronized = true;
}

void RTPReceptionStats::ReportBlock(uint32_t words[REPORT_BLOCK_WORDS]) const
{
    words[0] = m_uSSRC;

    // Both ends count: base 100 and highest 109 make 10 expected, and with 8 received 2 are lost.
    // Duplicates count as received, so the loss can be negative.
    int64_t expected = (int64_t)m_uHighestExtSeqNumReceived - m_uBaseExtSeqNumReceived + 1;
    int64_t totNumLost = expected - (int64_t)TotNumPacketsReceived();
    // The limits of the signed 24-bit field that carries the cumulative loss.
    if (totNumLost > 0x7FFFFF) totNumLost = 0x7FFFFF;
    if (totNumLost < -0x800000) totNumLost = -0x800000;

    int64_t expectedSinceLastReset = (int64_t)m_uHighestExtSeqNumReceived - m_uLastResetExtSeqNumReceived;
    int64_t lostSinceLastReset = expectedSinceLastReset - m_uNumPacketsReceivedSinceLastReset;
    unsigned lossFraction = 0;
    // The loss in 256ths: 1 lost of 10 expected gives 25. An interval with nothing expected, or
    // with duplicates outweighing the losses, reports 0 and avoids a division by zero.
    if (expectedSinceLastReset > 0 && lostSinceLastReset > 0)
        lossFraction = (unsigned)((lostSinceLastReset << 8) / expectedSinceLastReset);
    if (lossFraction > 255) lossFraction = 255;
    // The mask keeps the low 24 bits in two's complement, so a loss of -1 is sent as 0xFFFFFF.
    words[1] = (uint32_t)lossFraction << 24 | ((uint32_t)totNumLost & 0xFFFFFF);
    words[2] = m_uHighestExtSeqNumReceived;
    words[3] = (uint32_t)m_dJitter;

    // The middle 32 bits of the NTP time: 0x11112222 and 0x33334444 give 0x22223333.
    uint32_t lsr = m_uLastReceivedSR_NTPmsw << 16 | m_uLastReceivedSR_NTPlsw >> 16;
    words[4] = lsr;
    uint32_t dlsr = 0;
    if (lsr != 0) {
        int64_t since = MicrosecondsBetween(m_tvLastReceivedSR_time, MonotonicTimeval());
        if (since < 0) since = 0;
        // In units of 1/65536 s: 1.5 s gives 65536 + 32768 = 98304. Without a sender report it
        // stays 0.
        dlsr = (uint32_t)((since / 1000000) << 16) + (uint32_t)(((since % 1000000) << 16) / 1000000);
    }
    words[5] = dlsr;
}

void RTPReceptionStats::Reset()
{
    m_uNumPacketsReceivedSinceLastReset = 0;
    // Expected packets are counted from here: a reset at 109 and a highest of 119 later make 10.
    // Totals, jitter, gaps and the sync anchor carry on across intervals.
    m_uLastResetExtSeqNumReceived = m_uHighestExtSeqNumReceived;
}
