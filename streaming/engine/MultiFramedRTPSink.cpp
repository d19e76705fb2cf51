/*
 * Builds RTP packets in one output buffer and sends them through the RTP interface. StartPacket
 * writes the header, FillPacket obtains a frame from the overflow data or the source, TakeFrame
 * decides whether it joins the packet, waits or is cut, and FlushPacket sends the result and
 * chooses how the next packet is started. Bytes that do not fit stay in the buffer as overflow and
 * are used before the source is asked again. A call that leads to FlushPacket may end in the
 * sink's deletion, so these methods touch no member after it; SendRestOfFrame checks a local state
 * first.
 */
#include "MultiFramedRTPSink.h"

#include "RTCPInstance.h"

#include <cstring>

int MultiFramedRTPSink::sm_nLargePackets = 1;

namespace {

const unsigned RTP_HEADER_SIZE = 12;
const unsigned PREFERRED_PACKET_SIZE = 1000;
const unsigned LARGE_PACKET_SIZE = 8180;
const unsigned SMALL_PACKET_SIZE = 1448;

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Maximum packet size and buffer size (0: the default) of a payload format.
void PacketSizesFor(const char* name, unsigned& maxPacketSize, unsigned& bufferSize)
{
    // These defaults stay in force for a null or unlisted name.
    maxPacketSize = SMALL_PACKET_SIZE;
    bufferSize = 0;
    if (name == nullptr) return;
    if (strcmp(name, "H264") == 0) {
        maxPacketSize = MultiFramedRTPSink::sm_nLargePackets ? LARGE_PACKET_SIZE : SMALL_PACKET_SIZE;
        bufferSize = MultiFramedRTPSink::sm_nLargePackets ? 8192 : 1450;
    } else if (StartsWith(name, "JPEG")) {
        if (MultiFramedRTPSink::sm_nLargePackets) maxPacketSize = LARGE_PACKET_SIZE;
    } else if (StartsWith(name, "VAdata") || strcmp(name, "vnd.onvif.metadata") == 0) {
        bufferSize = 38912;
    } else if (StartsWith(name, "PCM") || StartsWith(name, "G726-")) {
        bufferSize = 10240;
    } else if (strcmp(name, "PS") == 0) {
        bufferSize = 1048576;
    }
}

}  // namespace

MultiFramedRTPSink::MultiFramedRTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                                       uint32_t rtpTimestampFrequency, const char* rtpPayloadFormatName,
                                       unsigned numChannels)
    : RTPSink(env, rtpGS, rtpPayloadType, rtpTimestampFrequency, rtpPayloadFormatName, numChannels),
      m_pOutBuf(nullptr), m_fNoFramesLeft(false), m_uNumFramesUsedSoFar(0), m_uCurFragmentationOffset(0),
      m_fPreviousFrameEndedFragmentation(false), m_fIsFirstPacket(true), m_fPacketBeginsFrame(false),
      m_uTimestampPosition(0),
      m_uSpecialHeaderPosition(0), m_uSpecialHeaderSize(0), m_uCurFrameSpecificHeaderPosition(0),
      m_uCurFrameSpecificHeaderSize(0), m_uTotalFrameSpecificHeaderSizes(0), m_uMaxPacketSize(0),
      m_pSendLoop(nullptr)
{
    unsigned maxPacketSize, bufferSize;
    PacketSizesFor(rtpPayloadFormatName, maxPacketSize, bufferSize);
    ResizePacketBuffer(PREFERRED_PACKET_SIZE, maxPacketSize, bufferSize);
}

MultiFramedRTPSink::~MultiFramedRTPSink()
{
    // The loop's state is a local of SendRestOfFrame, so it can still be read there after the sink
    // has been freed.
    if (m_pSendLoop) *m_pSendLoop = LOOP_SINK_GONE;
    delete m_pOutBuf;
}

void MultiFramedRTPSink::ResizePacketBuffer(unsigned preferredPacketSize, unsigned maxPacketSize,
                                            unsigned bufferSize)
{
    // The constructor always passes this test, as its preferred 1000 is below either maximum, so
    // m_pOutBuf is set from then on. A later successful call discards whatever the old buffer
    // held, overflow included.
    if (preferredPacketSize > maxPacketSize || preferredPacketSize == 0) return;
    delete m_pOutBuf;
    m_pOutBuf = new PacketOutBuffer(preferredPacketSize, maxPacketSize, bufferSize);
    m_uMaxPacketSize = maxPacketSize;
}

void MultiFramedRTPSink::StopPlaying()
{
    // Packets already built and held for TCP viewers still go.
    m_rtpInterface.FlushHeld();
    // Tells a running SendRestOfFrame not to build another packet.
    if (m_pSendLoop) *m_pSendLoop = LOOP_DONE;
    m_pOutBuf->ResetOffset();
    m_pOutBuf->RewindPacketStart();
    m_pOutBuf->ResetOverflowData();
    RTPSink::StopPlaying();
}

bool MultiFramedRTPSink::PullNextFrame()
{
    StartPacket(true);
    return true;
}

void MultiFramedRTPSink::FinishFrameInPacket(unsigned, unsigned char*, unsigned, struct timeval framePresentationTime,
                                             unsigned)
{
    // TakeFrame raises the frame count only after this hook, so the test is true for the first
    // frame of the packet; later frames leave its timestamp alone.
    if (IsFirstFrameInPacket()) StampPacket(framePresentationTime);
}

bool MultiFramedRTPSink::FrameMayFollowOthers(unsigned char*, unsigned) const
{
    return true;
}

bool MultiFramedRTPSink::IsTooBigForAPacket(unsigned numBytes) const
{
    // Measures the frame against an otherwise empty packet, not the one being built. With a
    // maximum of 1448 and no format headers, 1436 bytes still fit (12 + 1436 = 1448) and 1437 do
    // not.
    return RTP_HEADER_SIZE + PayloadHeaderSize() + PerFrameHeaderSize() + numBytes > m_uMaxPacketSize;
}

const unsigned char* MultiFramedRTPSink::PacketPayload() const
{
    return m_pOutBuf->Packet() + RTP_HEADER_SIZE + m_uSpecialHeaderSize;
}

unsigned MultiFramedRTPSink::PacketPayloadSize() const
{
    const unsigned size = m_pOutBuf->CurPacketSize();
    // The comparison keeps the unsigned subtraction from wrapping while the headers are still
    // incomplete.
    return size > RTP_HEADER_SIZE + m_uSpecialHeaderSize ? size - RTP_HEADER_SIZE - m_uSpecialHeaderSize : 0;
}

bool MultiFramedRTPSink::IsPacketMarked() const
{
    // Bit 23 of the first header word is the RTP marker bit.
    return (m_pOutBuf->ReadWordAt(0) & 0x00800000) != 0;
}

void MultiFramedRTPSink::MarkPacket()
{
    uint32_t header = m_pOutBuf->ReadWordAt(0);
    m_pOutBuf->WriteWordAt(header | 0x00800000, 0);
}

void MultiFramedRTPSink::StampPacket(struct timeval framePresentationTime)
{
    m_uCurrentTimestamp = ConvertToRtpTime(framePresentationTime);
    m_pOutBuf->WriteWordAt(m_uCurrentTimestamp, m_uTimestampPosition);
}

void MultiFramedRTPSink::SetPayloadHeaderBytes(const unsigned char* bytes, unsigned numBytes, unsigned bytePosition)
{
    // Writes into the space StartPacket skipped, so the bytes have to stay within the
    // PayloadHeaderSize reserved then, or they would run over frame data.
    m_pOutBuf->WriteAt(bytes, numBytes, m_uSpecialHeaderPosition + bytePosition);
}

void MultiFramedRTPSink::SetPayloadHeaderWord(uint32_t word, unsigned wordPosition)
{
    // wordPosition counts 32-bit words: 2 means byte 8 of the payload header.
    m_pOutBuf->WriteWordAt(word, m_uSpecialHeaderPosition + 4 * wordPosition);
}

void MultiFramedRTPSink::SetPerFrameHeaderBytes(const unsigned char* bytes, unsigned numBytes, unsigned bytePosition)
{
    m_pOutBuf->WriteAt(bytes, numBytes, m_uCurFrameSpecificHeaderPosition + bytePosition);
}

void MultiFramedRTPSink::SetPerFrameHeaderWord(uint32_t word, unsigned wordPosition)
{
    // Refers to the header space FillPacket reserved most recently, before its latest read from
    // the source.
    m_pOutBuf->WriteWordAt(word, m_uCurFrameSpecificHeaderPosition + 4 * wordPosition);
}

void MultiFramedRTPSink::AddPadding(unsigned numPaddingBytes)
{
    if (numPaddingBytes == 0) return;
    // The last padding byte holds the padding length, itself included, so 255 is the most it can
    // express. A request for 3 appends 00 00 03.
    if (numPaddingBytes > 255) numPaddingBytes = 255;
    unsigned char padding[255] = {};
    padding[numPaddingBytes - 1] = (unsigned char)numPaddingBytes;
    m_pOutBuf->Append(padding, numPaddingBytes);
    uint32_t header = m_pOutBuf->ReadWordAt(0);
    // Sets the RTP padding bit, which tells the receiver to read that last byte as a length.
    m_pOutBuf->WriteWordAt(header | 0x20000000, 0);
}

void MultiFramedRTPSink::StartPacket(bool isFirstPacket)
{
    m_fIsFirstPacket = isFirstPacket;
    // Version 2 in the top bits, then payload type and sequence number, with the marker bit left
    // clear. Type 96 and sequence number 5 give 0x80600005.
    m_pOutBuf->AppendWord(0x80000000u | (uint32_t)PayloadType() << 16 | m_uSeqNo);
    m_uTimestampPosition = m_pOutBuf->CurPacketSize();
    // The timestamp depends on the first frame, which has not arrived yet; StampPacket fills this
    // gap later.
    m_pOutBuf->Skip(4);
    m_pOutBuf->AppendWord(SSRC());
    m_uSpecialHeaderPosition = m_pOutBuf->CurPacketSize();
    // Remembered because PayloadHeaderSize may answer differently once the frame is known;
    // positions and octet counts must use the size really reserved here.
    m_uSpecialHeaderSize = PayloadHeaderSize();
    m_pOutBuf->Skip(m_uSpecialHeaderSize);
    m_uTotalFrameSpecificHeaderSizes = 0;
    m_fNoFramesLeft = false;
    m_uNumFramesUsedSoFar = 0;
    FillPacket();
}

void MultiFramedRTPSink::FillPacket()
{
    if (m_pOutBuf->HaveOverflowData()) {
        unsigned frameSize = m_pOutBuf->OverflowDataSize();
        struct timeval presentationTime = m_pOutBuf->OverflowPresentationTime();
        unsigned duration = m_pOutBuf->OverflowDurationInMicroseconds();
        // The size, time and duration are read out first, before the overflow is taken over as the
        // current frame.
        m_pOutBuf->TakeOverflow();
        TakeFrame(frameSize, presentationTime, duration);
        return;
    }
    if (m_pSource == nullptr) return;
    // The per-frame header is reserved before the read, so the source delivers its bytes directly
    // behind it and no copy is needed.
    m_uCurFrameSpecificHeaderPosition = m_pOutBuf->CurPacketSize();
    m_uCurFrameSpecificHeaderSize = PerFrameHeaderSize();
    m_pOutBuf->Skip(m_uCurFrameSpecificHeaderSize);
    m_uTotalFrameSpecificHeaderSizes += m_uCurFrameSpecificHeaderSize;
    m_pSource->getNextFrame(m_pOutBuf->CurPtr(), m_pOutBuf->TotalBytesAvailable(), TakeFrameS, this,
                            OnSourceClosedS, this);
}

void MultiFramedRTPSink::TakeFrameS(void* clientData, unsigned frameSize, unsigned,
                                    struct timeval presentationTime, unsigned durationInMicroseconds)
{
    static_cast<MultiFramedRTPSink*>(clientData)->TakeFrame(frameSize, presentationTime, durationInMicroseconds);
}

void MultiFramedRTPSink::TakeFrame(unsigned frameSize, struct timeval presentationTime,
                                   unsigned durationInMicroseconds)
{
    // The new frame may not share the packet with those already in it. Its bytes lie at the
    // current offset but have not been skipped over, so they are kept as overflow while the
    // earlier frames are sent.
    if (m_uNumFramesUsedSoFar > 0 &&
        ((m_fPreviousFrameEndedFragmentation && !MayFollowLastFragment()) ||
         !FrameMayFollowOthers(m_pOutBuf->CurPtr(), frameSize))) {
        m_pOutBuf->SaveOverflow(m_pOutBuf->CurPacketSize(), frameSize, presentationTime, durationInMicroseconds);
        m_fPreviousFrameEndedFragmentation = false;
        FlushPacket();
        return;
    }
    m_fPreviousFrameEndedFragmentation = false;
    if (frameSize > 0 && m_uNumFramesUsedSoFar == 0 && m_uCurFragmentationOffset == 0 &&
        PayloadHeaderSize() != m_uSpecialHeaderSize) {
        // The payload header was sized before this frame was known (a JPEG
        // frame whose Q needs a table header, or no longer does): start the
        // frame again in a packet sized for it rather than write its header
        // over its data.
        m_pOutBuf->SaveOverflow(m_pOutBuf->CurPacketSize(), frameSize, presentationTime, durationInMicroseconds);
        // No frame has been counted yet, so this sends nothing and uses no sequence number; it
        // queues a task that starts the packet again from the overflow.
        FlushPacket();
        return;
    }
    // An empty frame adds nothing: frames collected so far are sent, or, if there are none, just
    // the next attempt is queued.
    if (frameSize == 0) {
        FlushPacket();
        return;
    }

    // Kept because the member is advanced or zeroed below, while the hook and the sync-point test
    // need the offset of this piece.
    unsigned fragmentationOffset = m_uCurFragmentationOffset;
    unsigned numFrameBytesToUse = frameSize;
    unsigned overflowBytes = 0;
    unsigned curOffset = m_pOutBuf->CurPacketSize();
    if (curOffset + frameSize > m_uMaxPacketSize) {
        if (!IsTooBigForAPacket(frameSize) || (m_uNumFramesUsedSoFar > 0 && !MayFragmentAfterPacketStart())) {
            // It fits a packet of its own: the next one.
            m_pOutBuf->SaveOverflow(curOffset, frameSize, presentationTime, durationInMicroseconds);
            FlushPacket();
            return;
        }
        // Fills the packet to its maximum and keeps the rest. With a maximum of 1448, no format
        // headers and a 3000-byte frame, the first packet takes 1436 bytes and leaves 1564, the
        // second takes 1436 and leaves 128, and the third takes those 128. The hook sees offsets
        // 0, 1436 and 2872.
        overflowBytes = curOffset + frameSize - m_uMaxPacketSize;
        numFrameBytesToUse -= overflowBytes;
        m_uCurFragmentationOffset += numFrameBytesToUse;
        m_pOutBuf->SaveOverflow(curOffset + numFrameBytesToUse, overflowBytes, presentationTime,
                                durationInMicroseconds);
        // The packet was already exactly full, so the whole frame is now overflow and there is no
        // piece to finish.
        if (numFrameBytesToUse == 0) {
            FlushPacket();
            return;
        }
    } else if (m_uCurFragmentationOffset > 0) {
        // The last piece of a fragmented frame.
        m_uCurFragmentationOffset = 0;
        // Read below and on the next TakeFrame, to keep another frame out of this packet unless
        // the format allows it.
        m_fPreviousFrameEndedFragmentation = true;
    }

    if (m_uNumFramesUsedSoFar == 0) m_fPacketBeginsFrame = fragmentationOffset == 0;
    unsigned char* frameStart = m_pOutBuf->CurPtr();
    m_pOutBuf->Skip(numFrameBytesToUse);
    // Called after the bytes are part of the packet but before the count rises, which
    // IsFirstFrameInPacket relies on.
    FinishFrameInPacket(fragmentationOffset, frameStart, numFrameBytesToUse, presentationTime, overflowBytes);
    ++m_uNumFramesUsedSoFar;

    unsigned packetSize = m_pOutBuf->CurPacketSize();
    // Guesses that the next frame will be as large as this one. With a preferred size of 1000, a
    // maximum of 1448 and 320-byte frames without extra headers, the packet grows through 332, 652
    // and 972 bytes; 972 + 320 still fits, so a fourth frame makes 1292 and the packet is sent. A
    // frame that was cut has filled the packet to the maximum and goes straight to the flush.
    if (packetSize < m_pOutBuf->PreferredPacketSize() && packetSize + numFrameBytesToUse <= m_uMaxPacketSize &&
        !(m_fPreviousFrameEndedFragmentation && !MayFollowLastFragment()) &&
        FrameMayFollowOthers(m_pOutBuf->CurPtr() - frameSize, frameSize)) {
        FillPacket();
    } else {
        FlushPacket();
    }
}

void MultiFramedRTPSink::FlushPacket()
{
    bool frameGoesOn = false;
    // Without a frame there is nothing to send, yet the code below still resets the buffer and
    // arranges the next step.
    if (m_uNumFramesUsedSoFar > 0) {
        unsigned flags = 0;
        if (PacketBeginsSyncPoint()) flags |= RTPInterface::PACKET_SYNC;
        // At the end of the source the packet counts as completing its frame even if a piece is
        // missing, as no more will follow.
        if (m_fNoFramesLeft || PacketEndsFrame()) flags |= RTPInterface::PACKET_ENDS_FRAME;
        // A new receiver's first packet is a sync point (at or after its
        // start time): its report waits for it, so that it lands right
        // before that packet.
        RTCPInstance* rtcp = ReportBeforeNextPacket();
        if (rtcp != nullptr && (flags & RTPInterface::PACKET_SYNC) &&
            ReportDueBefore(m_pOutBuf->ReadWordAt(m_uTimestampPosition))) {
            // Cleared before sending, so the report goes out once.
            SetReportBeforeNextPacket(nullptr);
            rtcp->SendReport();
        }
        unsigned packetSize = m_pOutBuf->CurPacketSize();
        frameGoesOn = !(flags & RTPInterface::PACKET_ENDS_FRAME);
        m_rtpInterface.SendPacket(m_pOutBuf->Packet(), packetSize, flags);
        ++m_uPacketCount;
        m_uTotalOctetCount += packetSize;
        // Counts payload only: a 1448-byte packet without format headers adds 1436 here but 1448
        // to the total above.
        m_uOctetCount += packetSize - RTP_HEADER_SIZE - m_uSpecialHeaderSize - m_uTotalFrameSpecificHeaderSizes;
        ++m_uSeqNo;
    }

    if (m_pOutBuf->HaveOverflowData() && m_pOutBuf->TotalBytesAvailable() > m_pOutBuf->TotalBufferSize() / 2) {
        // Build the next packet right in front of the overflow data instead
        // of moving it.
        unsigned newPacketStart =
            m_pOutBuf->CurPacketSize() - (RTP_HEADER_SIZE + m_uSpecialHeaderSize + PerFrameHeaderSize());
        // With 1448 bytes built and 12 bytes of headers, the next packet starts at 1436 and its
        // headers end at 1448, where the overflow begins. They overwrite the tail of the packet
        // just sent, so this must come after SendPacket.
        m_pOutBuf->ShiftPacketStart(newPacketStart);
    } else {
        m_pOutBuf->RewindPacketStart();
    }
    m_pOutBuf->ResetOffset();
    m_uNumFramesUsedSoFar = 0;

    if (m_fNoFramesLeft) {
        m_rtpInterface.FlushHeld();
        // Runs the after-playing procedure, which may delete the sink, so no member may be used
        // after it.
        HandleSourceClosure(this);
    } else if (!frameGoesOn) {
        // Keeping the id in m_nPendingTask lets StopPlaying and the destructor cancel the queued
        // step.
        m_nPendingTask = Env().Scheduler().AddDelayedTask(0, SendNextS, this);
    } else if (m_pSendLoop) {
        *m_pSendLoop = LOOP_AGAIN;
    } else {
        // Reached only outside the loop; inside it, setting the state to LOOP_AGAIN lets the call
        // unwind first, so the stack does not grow with the packets of a frame.
        SendRestOfFrame();
    }
}

void MultiFramedRTPSink::SendRestOfFrame()
{
    // A loop, not a recursion: a key frame may take a hundred packets. The
    // sink may be deleted by what a packet sets off (the source's end).
    ESendLoop state;
    do {
        // Stays LOOP_DONE if StartPacket returns while still waiting for the source; the later
        // callback then reaches FlushPacket with no loop running and may start a new one.
        state = LOOP_DONE;
        m_pSendLoop = &state;
        StartPacket(false);
        // Has to precede the next line, which writes to a member of the sink. In the other cases
        // the pointer must be cleared, since it refers to a local variable.
        if (state == LOOP_SINK_GONE) return;
        m_pSendLoop = nullptr;
    } while (state == LOOP_AGAIN);
}

void MultiFramedRTPSink::SendNextS(void* clientData)
{
    MultiFramedRTPSink* self = static_cast<MultiFramedRTPSink*>(clientData);
    // The task has fired, so its id is dropped before StartPacket can store a new one.
    self->m_nPendingTask = 0;
    self->StartPacket(false);
}

void MultiFramedRTPSink::OnSourceClosedS(void* clientData)
{
    MultiFramedRTPSink* self = static_cast<MultiFramedRTPSink*>(clientData);
    self->m_fNoFramesLeft = true;
    // Frames already in the unfinished packet are sent first, and then the same call reports the
    // closure.
    self->FlushPacket();
}
