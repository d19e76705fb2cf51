/*
 * Feeds the frame source tests and collects what comes out. CFrameFeeder copies frame bytes into
 * the codec window and returns descriptors that point at them; a test pushes these into a
 * sub-stream, and CSourceReader asks the source for a delivery and runs the event loop until a
 * callback fires. The fixture functions have ffmpeg or GStreamer encode a test signal into a file
 * and cut it into the frames an encoder would hand over. CCountingPlayer watches from the viewer's
 * end. The window has to exist before a feeder is made.
 */
#include "SourceTestUtil.h"

#include "MonoClock.h"
#include "QuendaPhyMemMgmt.h"

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

// The source is borrowed and not closed here. The callbacks get this object's address, so it must
// stay in place while a request is open.
CSourceReader::CSourceReader(CTestLoop& loop, FramedSource* source, unsigned maxSize)
    : m_loop(loop), m_pSource(source), m_vBuffer(maxSize)
{
}

bool CSourceReader::Read(CDelivery* out, int capMs)
{
    if (m_fClosed) return false;
    m_fGot = false;
    // A request outlives a Read that timed out, and the next Read waits on it again: live555 does
    // not accept a second getNextFrame while the first is outstanding.
    if (!m_fPending) {
        m_fPending = true;
        m_pSource->getNextFrame(m_vBuffer.data(), (unsigned)m_vBuffer.size(), AfterS, this, ClosedS, this);
    }
    // Waiting for either flag lets a closing source end the wait at once instead of after capMs.
    m_loop.RunUntil([this] { return m_fGot || m_fClosed; }, capMs);
    if (!m_fGot) return false;
    if (out) *out = m_last;
    return true;
}

void CSourceReader::AfterS(void* self, unsigned frameSize, unsigned truncated, struct timeval pts, unsigned duration)
{
    CSourceReader* r = static_cast<CSourceReader*>(self);
    r->m_fPending = false;
    r->m_fGot = true;
    r->m_last.bytes.assign(r->m_vBuffer.begin(), r->m_vBuffer.begin() + frameSize);
    r->m_last.truncated = truncated;
    r->m_last.pts = pts;
    r->m_last.duration = duration;
}

void CSourceReader::ClosedS(void* self)
{
    CSourceReader* r = static_cast<CSourceReader*>(self);
    r->m_fPending = false;
    // Nothing resets this flag, so later reads return false without asking the source.
    r->m_fClosed = true;
}

CFrameFeeder::CFrameFeeder()
    : m_pWindow((uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetBase())
{
}

// The first frame lies at 0x400000, the second at 0x600000, and the 33rd overwrites the first.
// Data that is empty or larger than a slot is not copied, which keeps the neighbouring slots
// intact, but it still uses up a slot.
uint32_t CFrameFeeder::Place(const uint8_t* data, uint32_t length)
{
    // Slots of 2 MiB from 4 MiB on, reused after 32 frames.
    const uint32_t offset = 0x400000u + (m_uSlot++ % 32) * 0x200000u;
    if (length > 0 && length <= 0x200000u) memcpy(m_pWindow + offset, data, length);
    return offset;
}

FrameDescriptor CFrameFeeder::Video(const CFrameBytes& frame, bool key, int codec)
{
    FrameDescriptor d;
    memset(&d, 0, sizeof(d));
    d.offset = Place(frame.data(), (uint32_t)frame.size());
    d.data = m_pWindow + d.offset;
    d.length = (uint32_t)frame.size();
    d.keyFrame = key ? 1 : 0;
    d.codec = codec;
    d.sequence = ++m_nSequence;
    // Both capture clocks get the present moment; a test that wants an older frame changes the
    // descriptor afterwards.
    struct timespec mono;
    CMonoClock::Now(&mono);
    d.mono.sec = (int32_t)mono.tv_sec;
    d.mono.nsec = (int32_t)mono.tv_nsec;
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    d.wall.tv_sec = (int32_t)wall.tv_sec;
    d.wall.tv_usec = (int32_t)wall.tv_usec;
    return d;
}

// Starts from an empty Video descriptor, so audio and video share one run of sequence numbers.
// Part i is filled with 0x10 + i to show where parts meet: three parts of 160 bytes join to 480,
// the first byte 0x10 and the last 0x12.
FrameDescriptor CFrameFeeder::Audio(int parts, uint32_t partBytes)
{
    CFrameBytes none;
    FrameDescriptor d = Video(none, false, 0);
    d.data = nullptr;
    d.length = 0;
    d.partCount = parts;
    for (int i = 0; i < parts && i < FRAME_AUDIO_PARTS; ++i) {
        CFrameBytes part(partBytes, (uint8_t)(0x10 + i));
        d.partOffset[i] = Place(part.data(), partBytes);
        d.partLength[i] = partBytes;
        d.partData[i] = m_pWindow + d.partOffset[i];
    }
    return d;
}

// ---- fixtures ----

namespace {

bool RunFfmpeg(const std::string& dir, std::vector<std::string> args)
{
    if (!HaveProgram("ffmpeg")) return false;
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-v", "error", "-y"});
    return CPeerProcess(args, dir + "/ffmpeg.log").Wait() == 0;
}

std::string Size(int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

} // namespace

std::vector<CCameraFrame> H264Fixture(const std::string& dir, int width, int height, int fps, int seconds)
{
    const std::string path = dir + "/camera.h264";
    std::vector<CCameraFrame> frames;
    if (!RunFfmpeg(dir, {"-f", "lavfi", "-i", "testsrc=size=" + Size(width, height) + ":rate=" + std::to_string(fps),
                         "-t", std::to_string(seconds), "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt",
                         "yuv420p", "-g", std::to_string(fps), "-bf", "0", "-f", "h264", path}))
        return frames;
    CCameraFrame au;
    // Units collect in au until one ends the access unit, so parameter sets travel in the same
    // frame as the slice they precede.
    for (const CTestFrame& nal : SplitAnnexB(ReadFileBytes(path), fps)) {
        au.bytes.insert(au.bytes.end(), {0, 0, 0, 1});
        au.bytes.insert(au.bytes.end(), nal.data.begin(), nal.data.end());
        // The low five bits of the first byte are the unit's type: 0x65 gives 5, an IDR slice,
        // while 0x41 gives 1 and leaves the frame unflagged.
        if (!nal.data.empty() && (nal.data[0] & 0x1F) == 5) au.key = true;
        if (nal.endsAccessUnit) {
            frames.push_back(au);
            au = CCameraFrame();
        }
    }
    return frames;
}

std::vector<CCameraFrame> MjpegFixture(const std::string& dir, int width, int height, int fps, int seconds)
{
    const std::string path = dir + "/camera.mjpeg";
    std::vector<CCameraFrame> frames;
    // 4:2:2 with luma sampled 2x1 and libjpeg's standard tables at quality
    // 85: what RTP/JPEG type 0 with Q 85 rebuilds exactly.
    if (!HaveProgram("gst-launch-1.0")) return frames;
    const std::string caps = "video/x-raw,format=Y42B,width=" + std::to_string(width) +
                             ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) + "/1";
    if (CPeerProcess({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=" + std::to_string(fps * seconds), "!",
                      caps, "!", "jpegenc", "quality=" + std::to_string(JPEG_FIXTURE_Q), "!", "filesink",
                      "location=" + path},
                     dir + "/gst.log")
            .Wait() != 0)
        return frames;
    const CBytes stream = ReadFileBytes(path);
    // Each picture from SOI to EOI; its header ends behind the SOS segment.
    size_t pos = 0;
    while (pos + 4 <= stream.size()) {
        if (stream[pos] != 0xFF || stream[pos + 1] != 0xD8) {
            ++pos;
            continue;
        }
        size_t p = pos + 2, header = 0;
        while (p + 4 <= stream.size() && stream[p] == 0xFF) {
            const size_t len = (size_t)stream[p + 2] << 8 | stream[p + 3];
            const uint8_t marker = stream[p + 1];
            // The length counts its own two bytes but not the marker's two, so a segment of length
            // 67 moves p by 69.
            p += 2 + len;
            if (marker == 0xDA) {
                header = p - pos;
                break;
            }
        }
        // Entropy-coded data follows an 0xFF byte with a stuffed zero, so FF D9 cannot turn up
        // inside the picture's data.
        size_t end = p;
        while (end + 1 < stream.size() && !(stream[end] == 0xFF && stream[end + 1] == 0xD9)) ++end;
        // A picture cut off at the end of the file leaves end + 2 beyond the stream; the pictures
        // before it are kept.
        if (header == 0 || end + 2 > stream.size()) break;
        CCameraFrame f;
        f.bytes.assign(stream.begin() + pos, stream.begin() + end + 2);
        f.key = true;
        f.jpegHeaderLength = (uint16_t)header;
        f.q = JPEG_FIXTURE_Q;
        // RTP/JPEG gives sizes in units of 8 pixels, one byte each: 640x360 becomes 80x45, and
        // 2040 is the largest side that fits.
        f.width8 = (uint8_t)(width / 8);
        f.height8 = (uint8_t)(height / 8);
        frames.push_back(f);
        pos = end + 2;
    }
    return frames;
}

CFrameBytes MulawFixture(const std::string& dir, int seconds)
{
    const std::string path = dir + "/camera.ulaw";
    if (!RunFfmpeg(dir, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", std::to_string(seconds),
                         "-ac", "1", "-ar", "8000", "-c:a", "pcm_mulaw", "-f", "mulaw", path}))
        return CFrameBytes();
    return ReadFileBytes(path);
}

const char kTestStreamSql[] =
    "update VideoEncoder set Alias='stream1' where VideoEncoderID=0;"
    "update VideoEncoder set Alias='stream2' where VideoEncoderID=1;"
    "update Stream set MulticastIPAddress='239.1.1.1', VideoRTPPort=5000, AudioRTPPort=5002, DataRTPPort=5004 "
    "where VideoEncoderID=0;";

// framecrc prints a line for each picture and -flush_packets 1 writes it out at once, so pictures
// can be counted while ffmpeg still runs.
CCountingPlayer::CCountingPlayer(const std::string& url, const std::string& outputPath)
    : m_peer({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-map", "0:v",
              "-f", "framecrc", "-flush_packets", "1", "-"},
             outputPath)
{
}

int CCountingPlayer::Frames() const
{
    std::istringstream lines(m_peer.Output());
    int frames = 0;
    // A picture's line starts with its stream index, 0 here because just the video is mapped;
    // framecrc's header lines start with # and are passed over.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0,", 0) == 0) ++frames;
    return frames;
}

bool CCountingPlayer::WaitFrames(int count, int capMs)
{
    for (int waited = 0; Frames() < count && !m_peer.Ended() && waited < capMs; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Counted once more, since ffmpeg may have written its last pictures after the loop looked.
    // The loop adds up its sleeps alone, so slow counting can stretch the wait past capMs.
    return Frames() >= count;
}

bool CCountingPlayer::WaitEnd(int capMs)
{
    for (int waited = 0; !m_peer.Ended() && waited < capMs; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return m_peer.Ended();
}
