/*
 * Delivers the scan data of captured JPEG frames and keeps the Q and size the sink asks for. A
 * read passes over unusable frames until one is delivered, none is left or the limit is reached,
 * then waits for the next.
 */
#include "JPEGDeviceSource.h"

#include "engine/JPEGVideoRTPSink.h"

#include <cstring>

JPEGDeviceSource* JPEGDeviceSource::createNew(UsageEnvironment& env, CSubStream* subStream)
{
    return new JPEGDeviceSource(env, subStream);
}

JPEGDeviceSource::JPEGDeviceSource(UsageEnvironment& env, CSubStream* subStream)
    : CSpacedSource<JPEGVideoSource>(env, subStream), m_uQ(0), m_uWidth8(0), m_uHeight8(0)
{
}

const uint8_t* JPEGDeviceSource::QuantTables(uint8_t& precision, uint16_t& length)
{
    precision = 0;
    length = JPEGVideoRTPSink::QUANT_TABLE_SIZE;
    return JPEGVideoRTPSink::sm_aQuantTable;
}

bool JPEGDeviceSource::CanCarry(const FrameDescriptor& desc)
{
    if (desc.jpegWidth == 0 || desc.jpegHeight == 0) return false;
    // The descriptor's 8-pixel units are single bytes: a larger picture
    // would arrive with a wrapped size.
    const uint32_t width = desc.picSize >> 16, height = desc.picSize & 0xFFFF;
    // The size packs width above height: 0x07800438 is 1920 by 1080. The limit of 2040 is 255
    // units of 8 pixels, the most a byte holds; 2048 would wrap to 0.
    return width <= MAX_RTP_JPEG_SIDE && height <= MAX_RTP_JPEG_SIDE;
}

void JPEGDeviceSource::doGetNextFrame()
{
    for (int passed = 0; passed < MAX_DROPS_PER_READ; ++passed) {
        FrameDescriptor desc;
        int left = 0;
        const int rc = ReadOrClose(&desc, &left);
        if (rc < 0) return;
        if (rc == 0) break;

        int headerLength = 0, interval = 0;
        WithSubStream([&](CSubStream* sub) {
            SubStreamSpec spec;
            sub->GetSpec(&spec);
            headerLength = spec.jpegHeaderLength;
            interval = spec.interval;
        });
        // The sign is tested before the cast, and a header no longer than the frame keeps the
        // subtraction below from wrapping.
        if (!desc.data || headerLength < 0 || (uint32_t)headerLength > desc.length || desc.length > MAX_FRAME_BYTES ||
            !CanCarry(desc))
            continue;

        const uint32_t scan = desc.length - (uint32_t)headerLength;
        const uint32_t n = scan < m_uMaxSize ? scan : m_uMaxSize;
        memcpy(m_pTo, desc.data + headerLength, n);
        m_uFrameSize = n;
        m_uNumTruncatedBytes = scan - n;
        m_uQ = desc.jpegQ;
        m_uWidth8 = desc.jpegWidth;
        m_uHeight8 = desc.jpegHeight;
        // A backlog shortens the wait: an interval of 40000 gives 5000 with frames left and 30000
        // with none.
        m_uDurationInMicroseconds = (unsigned)(left > 0 ? interval / 8 : interval * 3 / 4);

        CheckRequestMark();
        if (!TakeBase(desc, left)) continue;
        // Widened to 64 bits before multiplying. At an interval of 40000, 13 waiting frames
        // (520000) ask for renumbering and 12 (480000) do not.
        if ((int64_t)interval * left > RENUMBER_BACKLOG_US)
            WithSubStream([](CSubStream* sub) { sub->RequestRenumber(); });

        DeliverCaptured(desc.wall, true);
        return;
    }
    WaitForFrame(FIRST_RETRY_OFFSET_US);
}
