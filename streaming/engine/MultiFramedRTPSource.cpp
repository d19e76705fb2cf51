/*
 * Receives RTP packets from the network, holds them in sequence order and copies their payload
 * into the reader's buffer one frame at a time. NetworkReadHandler fills a BufferedPacket,
 * ParseRtpHeader strips and checks it, and ReorderingPacketBuffer queues it until DoGetNextFrame1
 * takes it from the head. Control enters from three sides, a reader's request, an arriving packet
 * and the gap timer, and all three end in DoGetNextFrame1, which works only while m_fNeedDelivery
 * is set. A packet belongs to the reordering buffer while queued, and otherwise to the read
 * handler, which must store it, keep it as the read in progress or free it.
 */
#include "MultiFramedRTPSource.h"

#include "Groupsock.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

const unsigned kDefaultReorderingThresholdUS = 100000;
const unsigned kRtpHeaderSize = 12;

uint32_t ReadWord(const uint8_t* p)
{
    uint32_t word;
    // Copied rather than cast, because a header extension or a prior skip can leave the word at an
    // unaligned address.
    memcpy(&word, p, 4);
    return ntohl(word);
}

// a comes before b in 16-bit sequence-number order.
bool SeqNumLT(uint16_t a, uint16_t b)
{
    // The shorter way round the 16-bit circle decides. With a = 65535 and b = 0 the difference is
    // -65535, below -32768, so a comes first. Numbers exactly 32768 apart come before each other
    // in neither direction.
    int diff = (int)b - (int)a;
    if (diff > 0) return diff < 0x8000;
    if (diff < 0) return diff < -0x8000;
    return false;
}

} // namespace

// ---- MultiFramedRTPSource ----

MultiFramedRTPSource::MultiFramedRTPSource(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                                           unsigned timestampFrequency, BufferedPacketFactory* factory)
    : RTPSource(env, rtpGS, payloadFormat, timestampFrequency), m_fCurrentPacketBeginsFrame(true),
      m_fCurrentPacketCompletesFrame(true),
      m_pReorderingBuffer(new ReorderingPacketBuffer(factory != nullptr ? factory : new BufferedPacketFactory())),
      m_pPacketReadInProgress(nullptr), m_fNeedDelivery(false), m_fPacketLossInFragmentedFrame(true),
      m_fAreDoingNetworkReads(false), m_nGapTask(0), m_pSavedTo(nullptr), m_uSavedMaxSize(0)
{
}

// The timer and the read handler hold a raw pointer to this object, so both are cancelled first.
// The half-read packet must go back before the buffer is deleted, since FreePacket may park it in
// the buffer's spare slot.
MultiFramedRTPSource::~MultiFramedRTPSource()
{
    Env().Scheduler().RemoveDelayedTask(m_nGapTask);
    m_rtpInterface.StopNetworkReading();
    if (m_pPacketReadInProgress != nullptr) m_pReorderingBuffer->FreePacket(m_pPacketReadInProgress);
    delete m_pReorderingBuffer;
}

void MultiFramedRTPSource::SetPacketReorderingThresholdTime(unsigned uSeconds)
{
    m_pReorderingBuffer->SetThresholdTime(uSeconds);
}

void MultiFramedRTPSource::doGetNextFrame()
{
    if (!m_fAreDoingNetworkReads) {
        m_fAreDoingNetworkReads = true;
        m_rtpInterface.StartNetworkReading(NetworkReadHandlerS);
    }
    // DoGetNextFrame1 moves m_pTo and m_uMaxSize forward as pieces arrive. These copies let it
    // start over at the front of the reader's buffer when a frame is spoiled.
    m_pSavedTo = m_pTo;
    m_uSavedMaxSize = m_uMaxSize;
    m_uFrameSize = 0;
    m_fNeedDelivery = true;
    // Packets may already be queued from earlier reads, so the request can be met without waiting
    // for the network.
    DoGetNextFrame1();
}

void MultiFramedRTPSource::StopDelivery()
{
    Env().Scheduler().RemoveDelayedTask(m_nPendingTask);
    Env().Scheduler().RemoveDelayedTask(m_nGapTask);
    m_fNeedDelivery = false;
    // Whatever comes next starts with a frame of its own.
    m_fPacketLossInFragmentedFrame = true;
    if (m_fAreDoingNetworkReads) {
        m_rtpInterface.StopNetworkReading();
        m_fAreDoingNetworkReads = false;
    }
    // Also forgets the expected sequence number, so that the first packet after a restart sets it
    // anew instead of being judged against the old stream position.
    m_pReorderingBuffer->Reset();
}

// Each pass handles one piece of a frame. m_fNeedDelivery is cleared when a packet is taken and
// set again when the piece was dropped or the frame is still unfinished, which keeps the loop
// going until a frame is complete or no packet is ready.
void MultiFramedRTPSource::DoGetNextFrame1()
{
    while (m_fNeedDelivery) {
        bool packetLossPrecededThis;
        BufferedPacket* packet = m_pReorderingBuffer->GetNextCompletedPacket(packetLossPrecededThis);
        if (packet == nullptr) break;
        m_fNeedDelivery = false;

        // A packet holding several frames stays at the head and is seen here again with a higher
        // use count. Its payload-format header is already gone by then, and parsing again would
        // eat frame data.
        if (packet->UseCount() == 0) {
            // First look at this packet: its payload-format header.
            unsigned specialHeaderSize = 0;
            if (!ProcessSpecialHeader(packet, specialHeaderSize) || specialHeaderSize > packet->DataSize()) {
                m_pReorderingBuffer->ReleaseUsedPacket(packet);
                m_fNeedDelivery = true;
                continue;
            }
            packet->Skip(specialHeaderSize);
        }

        // A piece lost inside a fragmented frame spoils the whole frame:
        // drop pieces until the next frame begins.
        if (m_fCurrentPacketBeginsFrame) {
            // Pieces of a spoiled frame may already sit in the reader's buffer. Rewinding to the
            // saved start lets the new frame overwrite them and clears the sizes they added.
            if (packetLossPrecededThis || m_fPacketLossInFragmentedFrame) {
                m_pTo = m_pSavedTo;
                m_uMaxSize = m_uSavedMaxSize;
                m_uFrameSize = 0;
                m_uNumTruncatedBytes = 0;
            }
            m_fPacketLossInFragmentedFrame = false;
        } else if (packetLossPrecededThis) {
            // The flag outlives this packet: later pieces arrive without a gap of their own but
            // still belong to the broken frame. It starts out true, so joining a stream in the
            // middle of a frame also drops pieces up to the next beginning.
            m_fPacketLossInFragmentedFrame = true;
        }
        if (m_fPacketLossInFragmentedFrame) {
            m_pReorderingBuffer->ReleaseUsedPacket(packet);
            m_fNeedDelivery = true;
            continue;
        }

        unsigned frameSize, truncated;
        uint16_t seqNo;
        uint32_t timestamp;
        // The presentation time, the RTCP flag and the marker bit are overwritten by each piece,
        // so a delivered frame carries those of its last one.
        packet->Use(m_pTo, m_uMaxSize, frameSize, truncated, seqNo, timestamp, m_tvPresentationTime,
                    m_fCurPacketHasBeenSynchronizedUsingRTCP, m_fCurPacketMarkerBit);
        m_uFrameSize += frameSize;
        m_uNumTruncatedBytes += truncated;
        // With data left, the packet stays at the head of the queue and serves the next frame.
        if (!packet->HasUsableData()) m_pReorderingBuffer->ReleaseUsedPacket(packet);

        // A completed frame of zero bytes is not delivered; the loop goes on to the next packet.
        // Truncated bytes count here, so a frame that did not fit at all is still reported.
        if (m_fCurrentPacketCompletesFrame && m_uFrameSize + m_uNumTruncatedBytes > 0) {
            if (m_uNumTruncatedBytes > 0) {
                Env() << "MultiFramedRTPSource::doGetNextFrame1(): The total received frame size exceeds the "
                         "client's buffer size ("
                      << m_uSavedMaxSize << "). " << m_uNumTruncatedBytes
                      << " bytes of trailing data will be dropped!\n";
            }
            // Through a task, so that a reader that asks again from its
            // completion routine never recurses into this loop.
            m_nPendingTask = Env().Scheduler().AddDelayedTask(0, FramedSource::DeliverFrame, this);
            // m_fNeedDelivery is false at this point, so packets that arrive now are only queued
            // until the reader asks again.
            return;
        }
        // The next piece is placed right behind this one. Use never copies more than m_uMaxSize,
        // so the subtraction cannot wrap; once it reaches 0, further pieces only add to the
        // truncated count.
        m_pTo += frameSize;
        m_uMaxSize -= frameSize;
        m_fNeedDelivery = true;
    }
    // With a frame still wanted and a packet queued behind a gap, a timer has to retry, as no
    // further packet may come. The extra 1000 microseconds put the retry past the threshold: a
    // head packet that has waited 30000 of 100000 leaves 70000, so the task runs after 71000. A
    // nonzero m_nGapTask means that a timer is already set.
    int64_t gapWait = m_fNeedDelivery ? m_pReorderingBuffer->GapWaitRemaining() : -1;
    if (gapWait >= 0 && m_nGapTask == 0)
        m_nGapTask = Env().Scheduler().AddDelayedTask(gapWait + 1000, GapTimeoutS, this);
}

void MultiFramedRTPSource::GapTimeoutS(void* source)
{
    MultiFramedRTPSource* self = static_cast<MultiFramedRTPSource*>(source);
    // Cleared before the retry, so that DoGetNextFrame1 can set a new timer if another gap blocks
    // it.
    self->m_nGapTask = 0;
    if (self->m_fNeedDelivery) self->DoGetNextFrame1();
}

void MultiFramedRTPSource::NetworkReadHandlerS(void* source, int)
{
    static_cast<MultiFramedRTPSource*>(source)->NetworkReadHandler();
}

bool MultiFramedRTPSource::ParseRtpHeader(BufferedPacket* packet)
{
    unsigned size = packet->DataSize();
    if (size < kRtpHeaderSize) return false;
    const uint8_t* data = packet->Data();
    uint32_t header = ReadWord(data);
    // The top two bits hold the RTP version, which must be 2.
    if ((header & 0xC0000000) != 0x80000000) return false;
    uint32_t rtpTimestamp = ReadWord(data + 4);
    uint32_t ssrc = ReadWord(data + 8);

    // The low four bits of the first byte count the CSRC entries of 4 bytes each. With two entries
    // and an extension of 3 words, the header grows from 12 to 20 and then to 36 bytes.
    unsigned headerSize = kRtpHeaderSize + 4 * ((header >> 24) & 0x0F);
    if (size < headerSize) return false;
    if (header & 0x10000000) {
        // Extension: 4 bytes of header, then its length in words.
        if (size < headerSize + 4) return false;
        unsigned extWords = ReadWord(data + headerSize) & 0xFFFF;
        headerSize += 4 + 4 * extWords;
        if (size < headerSize) return false;
    }
    packet->Skip(headerSize);
    // The last byte of the packet tells how many padding bytes there are, itself included, so 0 is
    // invalid. The header is skipped first, so that the count is checked against the payload
    // alone.
    if (header & 0x20000000) {
        unsigned numPadding = packet->DataSize() > 0 ? packet->Data()[packet->DataSize() - 1] : 0;
        if (numPadding == 0 || numPadding > packet->DataSize()) return false;
        packet->RemovePadding(numPadding);
    }
    // Packets of another payload type leave here, before they can touch the last SSRC or the
    // reception statistics.
    if (((header >> 16) & 0x7F) != m_uPayloadFormat) return false;

    m_uLastReceivedSSRC = ssrc;
    uint16_t seqNo = (uint16_t)(header & 0xFFFF);
    bool marker = (header & 0x00800000) != 0;
    struct timeval presentationTime;
    bool hasBeenSyncedUsingRTCP;
    // Supplies the presentation time for this RTP timestamp. It runs before StorePacket, so
    // packets later refused as late or duplicate are reported too; size is the full length before
    // anything was stripped.
    ReceptionStatsDB().NoteIncomingPacket(ssrc, seqNo, rtpTimestamp, m_uTimestampFrequency, true,
                                          presentationTime, hasBeenSyncedUsingRTCP, size);
    struct timeval timeNow;
    // The arrival time is what the reordering buffer measures its gap wait from.
    gettimeofday(&timeNow, nullptr);
    packet->AssignMiscParams(seqNo, rtpTimestamp, presentationTime, hasBeenSyncedUsingRTCP, marker, timeNow);
    return true;
}

void MultiFramedRTPSource::NetworkReadHandler()
{
    // A packet left incomplete by the previous read is continued; FillInData appends at its tail.
    BufferedPacket* packet = m_pPacketReadInProgress;
    if (packet == nullptr) packet = m_pReorderingBuffer->GetFreePacket(this);

    SocketAddress from{};
    bool readWasIncomplete = false;
    if (!packet->FillInData(m_rtpInterface, from, readWasIncomplete)) {
        // Cleared on failure too, or the next read would continue a packet that has been freed.
        m_pPacketReadInProgress = nullptr;
        m_pReorderingBuffer->FreePacket(packet);
        return;
    }
    if (readWasIncomplete) {
        // The rest of an interleaved frame comes with the next read.
        m_pPacketReadInProgress = packet;
        return;
    }
    m_pPacketReadInProgress = nullptr;

    // The order matters: StorePacket relies on the sequence number that ParseRtpHeader assigns,
    // and a reused packet still carries its old one. When either refuses, ownership stays here.
    if (!ParseRtpHeader(packet) || !m_pReorderingBuffer->StorePacket(packet)) {
        m_pReorderingBuffer->FreePacket(packet);
        return;
    }
    if (m_fNeedDelivery) DoGetNextFrame1();
}

// Without an override the two frame flags keep the true values from the constructor, so each
// packet begins and completes a frame.
bool MultiFramedRTPSource::ProcessSpecialHeader(BufferedPacket*, unsigned& resultSpecialHeaderSize)
{
    resultSpecialHeaderSize = 0;
    return true;
}

// ---- BufferedPacket ----

BufferedPacket::BufferedPacket()
    : m_pNextPacket(nullptr), m_buf(), m_uHead(HEADROOM), m_uTail(HEADROOM), m_uUseCount(0), m_uRTPSeqNo(0),
      m_uRTPTimestamp(0), m_tvPresentationTime{0, 0}, m_fHasBeenSyncedUsingRTCP(false), m_fRTPMarkerBit(false),
      m_tvTimeReceived{0, 0}
{
}

BufferedPacket::~BufferedPacket()
{
}

void BufferedPacket::Reset()
{
    // Starting at HEADROOM rather than 0 keeps the room for Prepend. The sequence number, times
    // and flags stay as they were until AssignMiscParams replaces them.
    m_uHead = m_uTail = HEADROOM;
    m_uUseCount = 0;
    m_pNextPacket = nullptr;
}

bool BufferedPacket::FillInData(RTPInterface& rtpInterface, SocketAddress& from, bool& packetReadWasIncomplete)
{
    unsigned room = (unsigned)sizeof(m_buf) - m_uTail;
    unsigned bytesRead = 0;
    int tcpSocket = -1;
    uint8_t tcpChannel = 0xFF;
    if (!rtpInterface.HandleRead(&m_buf[m_uTail], room, bytesRead, from, tcpSocket, tcpChannel,
                                 packetReadWasIncomplete))
        return false;
    if (bytesRead > room) bytesRead = room;
    m_uTail += bytesRead;
    // An incomplete read counts as success even when it brought no bytes, as the packet is to be
    // continued.
    return packetReadWasIncomplete || bytesRead > 0;
}

void BufferedPacket::AssignMiscParams(uint16_t rtpSeqNo, uint32_t rtpTimestamp, struct timeval presentationTime,
                                      bool hasBeenSyncedUsingRTCP, bool rtpMarkerBit, struct timeval timeReceived)
{
    m_uRTPSeqNo = rtpSeqNo;
    m_uRTPTimestamp = rtpTimestamp;
    m_tvPresentationTime = presentationTime;
    m_fHasBeenSyncedUsingRTCP = hasBeenSyncedUsingRTCP;
    m_fRTPMarkerBit = rtpMarkerBit;
    m_tvTimeReceived = timeReceived;
}

void BufferedPacket::Skip(unsigned numBytes)
{
    if (numBytes > DataSize()) numBytes = DataSize();
    m_uHead += numBytes;
}

void BufferedPacket::RemovePadding(unsigned numBytes)
{
    if (numBytes > DataSize()) numBytes = DataSize();
    m_uTail -= numBytes;
}

bool BufferedPacket::Prepend(const uint8_t* data, unsigned size)
{
    // Skipped bytes add to the room in front: after a 12-byte RTP header has been skipped, 1036
    // bytes are free instead of 1024. The new bytes overwrite whatever was skipped.
    if (size > m_uHead) return false;
    m_uHead -= size;
    memcpy(&m_buf[m_uHead], data, size);
    return true;
}

bool BufferedPacket::Append(const uint8_t* data, unsigned size)
{
    // Compared by subtraction, which cannot wrap because the tail never passes the end of m_buf,
    // while a sum of tail and size could.
    if (size > sizeof(m_buf) - m_uTail) return false;
    memcpy(&m_buf[m_uTail], data, size);
    m_uTail += size;
    return true;
}

unsigned BufferedPacket::NextEnclosedFrameSize(uint8_t*&, unsigned dataSize)
{
    return dataSize;
}

void BufferedPacket::Use(unsigned char* to, unsigned toSize, unsigned& bytesUsed, unsigned& bytesTruncated,
                         uint16_t& rtpSeqNo, uint32_t& rtpTimestamp, struct timeval& presentationTime,
                         bool& hasBeenSyncedUsingRTCP, bool& rtpMarkerBit)
{
    // Suppose 100 bytes are left, and an override steps over a 2-byte header and claims a frame of
    // 150. The frame is cut to 98; with toSize 60, 60 bytes are copied, 38 are counted as
    // truncated, and the head moves on by all 100.
    uint8_t* origFramePtr = &m_buf[m_uHead];
    uint8_t* newFramePtr = origFramePtr;
    unsigned frameSize = NextEnclosedFrameSize(newFramePtr, DataSize());
    // The per-frame header may not reach past the data, nor the frame.
    unsigned headerSize = (unsigned)(newFramePtr - origFramePtr);
    // A pointer moved backwards makes the unsigned difference meaningless. Both bad cases treat
    // the whole rest as header, which gives an empty frame and uses up the packet.
    if (newFramePtr < origFramePtr || headerSize > DataSize()) headerSize = DataSize();
    unsigned remaining = DataSize() - headerSize;
    if (frameSize > remaining) frameSize = remaining;

    bytesUsed = frameSize < toSize ? frameSize : toSize;
    bytesTruncated = frameSize - bytesUsed;
    if (bytesUsed > 0) memmove(to, &m_buf[m_uHead + headerSize], bytesUsed);
    // Advances over the truncated bytes as well, so the next call starts at the next frame and not
    // in the cut-off rest of this one.
    m_uHead += headerSize + frameSize;
    ++m_uUseCount;

    rtpSeqNo = m_uRTPSeqNo;
    rtpTimestamp = m_uRTPTimestamp;
    presentationTime = m_tvPresentationTime;
    hasBeenSyncedUsingRTCP = m_fHasBeenSyncedUsingRTCP;
    rtpMarkerBit = m_fRTPMarkerBit;
}

// ---- BufferedPacketFactory ----

BufferedPacketFactory::BufferedPacketFactory()
{
}

BufferedPacketFactory::~BufferedPacketFactory()
{
}

// A payload format overrides this to supply a BufferedPacket subclass with its own frame
// splitting. The result must come from new, because FreePacket may delete it.
BufferedPacket* BufferedPacketFactory::CreateNewPacket(MultiFramedRTPSource*)
{
    return new BufferedPacket();
}

// ---- ReorderingPacketBuffer ----

ReorderingPacketBuffer::ReorderingPacketBuffer(BufferedPacketFactory* factory)
    : m_pPacketFactory(factory), m_uThresholdTime(kDefaultReorderingThresholdUS), m_fHaveSeenFirstPacket(false),
      m_uNextExpectedSeqNo(0), m_pHeadPacket(nullptr), m_pSavedPacket(nullptr)
{
}

ReorderingPacketBuffer::~ReorderingPacketBuffer()
{
    // Reset may move a queued packet into the spare slot, so the spare is deleted only afterwards.
    Reset();
    delete m_pSavedPacket;
    delete m_pPacketFactory;
}

void ReorderingPacketBuffer::Reset()
{
    while (m_pHeadPacket != nullptr) {
        // Read before FreePacket, which clears the link or deletes the packet.
        BufferedPacket* next = m_pHeadPacket->m_pNextPacket;
        FreePacket(m_pHeadPacket);
        m_pHeadPacket = next;
    }
    m_fHaveSeenFirstPacket = false;
}

// Hands the packet to the caller, who must pass it to StorePacket or FreePacket. The spare slot is
// emptied, so the same packet cannot be given out twice.
BufferedPacket* ReorderingPacketBuffer::GetFreePacket(MultiFramedRTPSource* source)
{
    BufferedPacket* packet = m_pSavedPacket;
    if (packet != nullptr) {
        m_pSavedPacket = nullptr;
        packet->Reset();
        return packet;
    }
    return m_pPacketFactory->CreateNewPacket(source);
}

void ReorderingPacketBuffer::FreePacket(BufferedPacket* packet)
{
    if (packet == nullptr) return;
    if (m_pSavedPacket == nullptr) {
        packet->Reset();
        m_pSavedPacket = packet;
    } else {
        delete packet;
    }
}

bool ReorderingPacketBuffer::StorePacket(BufferedPacket* packet)
{
    uint16_t seqNo = packet->RTPSeqNo();
    // The first packet fixes the start of the sequence; one sent before it but arriving after it
    // is refused as late.
    if (!m_fHaveSeenFirstPacket) {
        m_uNextExpectedSeqNo = seqNo;
        m_fHaveSeenFirstPacket = true;
    }
    // Too late: its place has already been given up.
    if (SeqNumLT(seqNo, m_uNextExpectedSeqNo)) return false;

    BufferedPacket* before = nullptr;
    BufferedPacket* after = m_pHeadPacket;
    // Finds the first queued packet that comes after the new one. With 65534, 65535 and 1 queued,
    // number 0 stops at 1 and is linked in behind 65535.
    while (after != nullptr) {
        if (SeqNumLT(seqNo, after->RTPSeqNo())) break;
        if (seqNo == after->RTPSeqNo()) return false;   // duplicate
        before = after;
        after = after->m_pNextPacket;
    }
    packet->m_pNextPacket = after;
    if (before == nullptr)
        m_pHeadPacket = packet;
    else
        before->m_pNextPacket = packet;
    return true;
}

// The packet returned stays queued, so repeated calls give the same one until ReleaseUsedPacket
// removes it.
BufferedPacket* ReorderingPacketBuffer::GetNextCompletedPacket(bool& packetLossPreceded)
{
    packetLossPreceded = false;
    if (m_pHeadPacket == nullptr) return nullptr;
    if (m_pHeadPacket->RTPSeqNo() == m_uNextExpectedSeqNo) {
        packetLossPreceded = false;
        return m_pHeadPacket;
    }

    // A gap: give up on it once the head packet has waited long enough.
    struct timeval now;
    gettimeofday(&now, nullptr);
    const struct timeval& received = m_pHeadPacket->TimeReceived();
    int64_t waited = (int64_t)(now.tv_sec - received.tv_sec) * 1000000 + (now.tv_usec - received.tv_usec);
    if (waited < (int64_t)m_uThresholdTime) return nullptr;
    // Moving the expected number up to the head reports the loss just once: the next call for this
    // packet finds a match and returns no loss.
    m_uNextExpectedSeqNo = m_pHeadPacket->RTPSeqNo();
    packetLossPreceded = true;
    return m_pHeadPacket;
}

// Does not check whether a gap exists, so the answer means something only after
// GetNextCompletedPacket has returned null. An overdue wait gives 0, not a negative number, which
// keeps it apart from the -1 of an empty queue.
int64_t ReorderingPacketBuffer::GapWaitRemaining() const
{
    if (m_pHeadPacket == nullptr) return -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    const struct timeval& received = m_pHeadPacket->TimeReceived();
    int64_t waited = (int64_t)(now.tv_sec - received.tv_sec) * 1000000 + (now.tv_usec - received.tv_usec);
    int64_t remaining = (int64_t)m_uThresholdTime - waited;
    return remaining > 0 ? remaining : 0;
}

void ReorderingPacketBuffer::ReleaseUsedPacket(BufferedPacket* packet)
{
    // Always the head packet.
    ++m_uNextExpectedSeqNo;
    // Unlinked before FreePacket clears the packet's link. The increment above wraps from 65535 to
    // 0 along with the sequence numbers.
    m_pHeadPacket = m_pHeadPacket->m_pNextPacket;
    FreePacket(packet);
}
