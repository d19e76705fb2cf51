/*
 * Feeds prepared frames into the streaming engine, takes the resulting packets back from a
 * loopback socket and checks them with parsers that do not use the engine's own. Byte streams are
 * first cut into CTestFrame lists by SplitAnnexB or SplitMjpeg; a player source then hands out one
 * frame per read from a scheduled task. CSinkBench joins the ends: the sink sends to the bench's
 * receiver, RunUntil drives the event loop until the done flag is set, and the queued datagrams go
 * through ParseRtp. The remaining helpers run outside programs, write capture files for them and
 * split RTSP answers from interleaved frames on one stream.
 */
#include "RtpTestUtil.h"

#include "NetUtils.h"
#include "SysExec.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

// ---- sources ----

namespace {

// Takes the next frame of the player into the reader's buffer; false at the end.
bool TakeNext(CFramePlayer& player, unsigned char* to, unsigned maxSize, unsigned& frameSize,
              unsigned& numTruncatedBytes, struct timeval& pts)
{
    if (player.m_uNext >= player.m_vFrames.size()) return false;
    const CTestFrame& frame = player.m_vFrames[player.m_uNext++];
    // Set before the delivery, so that NalUnitEndsFrame, JpegType and the other description
    // methods answer for the frame being delivered. It points into m_vFrames, which must therefore
    // not change while the source plays.
    player.m_pCurrent = &frame;
    // A frame larger than the reader's buffer is cut, and the rest is counted but not delivered
    // later: 1500 bytes into a buffer of 1000 give frameSize 1000 and 500 truncated.
    unsigned n = frame.data.size() < maxSize ? (unsigned)frame.data.size() : maxSize;
    if (n > 0) memcpy(to, frame.data.data(), n);
    frameSize = n;
    numTruncatedBytes = (unsigned)frame.data.size() - n;
    pts = frame.pts;
    return true;
}

}  // namespace

// The three sources have different bases but play alike, so a macro gives each the same pair of
// methods. A read is completed from a scheduled task even when the pacing is 0, never from inside
// doGetNextFrame. The task id is cleared before delivery, so that a read started from the delivery
// can store its own id without losing it. At the end of the list the source either signals closure
// or, with m_fCloseAtEnd false, leaves the read pending with no task behind it.
#define DEFINE_PLAYER_SOURCE(Class)                                                                         \
    void Class::doGetNextFrame()                                                                            \
    {                                                                                                       \
        m_nPendingTask = Env().Scheduler().AddDelayedTask(m_nPacingUs, DeliverNextS, this);                  \
    }                                                                                                       \
    void Class::DeliverNextS(void* data)                                                                    \
    {                                                                                                       \
        Class* self = static_cast<Class*>(data);                                                            \
        self->m_nPendingTask = 0;                                                                           \
        if (!TakeNext(*self, self->m_pTo, self->m_uMaxSize, self->m_uFrameSize, self->m_uNumTruncatedBytes, \
                      self->m_tvPresentationTime)) {                                                        \
            if (self->m_fCloseAtEnd) FramedSource::SignalClosure(self);                                     \
            return;                                                                                         \
        }                                                                                                   \
        FramedSource::DeliverFrame(self);                                                                   \
    }

DEFINE_PLAYER_SOURCE(CTestFrameSource)
DEFINE_PLAYER_SOURCE(CTestH264Framer)
DEFINE_PLAYER_SOURCE(CTestJpegSource)

// ---- packets ----

bool ReadPacket(RTPInterface& iface, CBytes& packet, int& tcpSocket, uint8_t& tcpChannel)
{
    uint8_t buf[65536];
    unsigned n = 0;
    SocketAddress from{};
    bool incomplete = false;
    // Preset, so the caller sees 0xFF if the read does not set a channel.
    tcpChannel = 0xFF;
    if (!iface.HandleRead(buf, sizeof(buf), n, from, tcpSocket, tcpChannel, incomplete)) return false;
    packet.assign(buf, buf + n);
    return true;
}

// ---- UDP ----

std::vector<CBytes> DrainDatagrams(int fd)
{
    std::vector<CBytes> packets;
    // Static to keep 64 KB off the stack; the contents are copied out before the next recv
    // overwrites them.
    static uint8_t buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        // An empty queue ends the loop through a negative result, as does an error. A result of 0
        // is an empty datagram, which is kept as an empty packet.
        if (n < 0) break;
        packets.emplace_back(buf, buf + n);
    }
    return packets;
}

// The port stays zero here; CSinkBench passes it separately to AddDest.
SocketAddress Loopback4()
{
    SocketAddress a{};
    a.in4.sin_family = AF_INET;
    a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// ---- parsers ----

uint32_t Be32(const uint8_t* p)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
    // a signed int. The caller must provide four readable bytes.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Fields are filled in after the length checks have passed, so a malformed packet comes back with
// its defaults and valid false.
CRtpPacket ParseRtp(const CBytes& packet)
{
    CRtpPacket r;
    if (packet.size() < 12 || (packet[0] >> 6) != 2) return r;
    // The low four bits count the 4-byte CSRC entries after the fixed 12 bytes: a first byte of
    // 0x82 puts the payload at 20.
    size_t offset = 12 + 4 * (packet[0] & 0x0F);
    if (packet[0] & 0x10) {
        if (packet.size() < offset + 4) return r;
        // The extension length counts 32-bit words without its own 4-byte header, so a length of 1
        // moves the offset on by 8.
        offset += 4 + 4 * ((packet[offset + 2] << 8) | packet[offset + 3]);
    }
    size_t end = packet.size();
    if (packet[0] & 0x20) {
        // The last byte counts the padding including itself, so 0 is invalid. If the CSRC list or
        // extension already runs past the packet, the subtraction wraps and this test lets it
        // through; the offset check below then rejects it.
        if (packet.back() == 0 || packet.back() > end - offset) return r;
        end -= packet.back();
    }
    if (offset > end) return r;
    r.marker = (packet[1] & 0x80) != 0;
    r.payloadType = packet[1] & 0x7F;
    r.seq = (uint16_t)(packet[2] << 8 | packet[3]);
    r.timestamp = Be32(&packet[4]);
    r.ssrc = Be32(&packet[8]);
    r.payload.assign(packet.begin() + offset, packet.begin() + end);
    r.valid = true;
    return r;
}

// Parts read before a malformed one stay in the list when the result is false. An empty packet is
// false too.
bool ParseRtcpCompound(const CBytes& packet, std::vector<CRtcpPart>& parts)
{
    parts.clear();
    size_t pos = 0;
    while (pos < packet.size()) {
        if (packet.size() - pos < 4 || (packet[pos] >> 6) != 2) return false;
        // The length field holds 32-bit words minus one: 6 means 28 bytes. The result is at least
        // 4, so the loop always advances.
        size_t length = 4 * (((size_t)packet[pos + 2] << 8 | packet[pos + 3]) + 1);
        if (length > packet.size() - pos) return false;
        CRtcpPart part;
        part.count = packet[pos] & 0x1F;
        part.padding = (packet[pos] & 0x20) != 0;
        part.type = packet[pos + 1];
        // Padding bytes, if flagged, remain at the end of the body.
        part.body.assign(packet.begin() + pos + 4, packet.begin() + pos + length);
        parts.push_back(part);
        pos += length;
    }
    return !parts.empty();
}

namespace {
// Passed to the timeout task, which sets done to stop the loop and fired to tell a timeout from a
// normal finish.
struct CLoopGuard {
    std::atomic<char>* done;
    bool fired;
};
void GuardFiredS(void* data)
{
    CLoopGuard* guard = static_cast<CLoopGuard*>(data);
    guard->fired = true;
    *guard->done = 1;
}
}  // namespace

void RunUntil(UsageEnvironment& env, std::atomic<char>& done, int timeoutSeconds)
{
    CLoopGuard guard = {&done, false};
    DelayedTaskId id = env.Scheduler().AddDelayedTask((int64_t)timeoutSeconds * 1000000, GuardFiredS, &guard);
    env.Scheduler().RunEventLoop(&done);
    // The task holds a pointer to the guard on this stack frame, so it must be gone before the
    // function returns.
    env.Scheduler().RemoveDelayedTask(id);
    EXPECT_FALSE(guard.fired) << "the event loop did not finish in " << timeoutSeconds << " s";
}

// ---- fixtures and peers ----

bool HaveProgram(const char* name)
{
    const char* path = getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Links the first executable match on PATH and does not try later ones if that link fails. The bin
// directory under root must already exist.
bool LinkPeer(const std::string& root, const char* name)
{
    const char* path = getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string program = dir + "/" + name;
        if (dir.empty() || access(program.c_str(), X_OK) != 0) continue;
        std::string link = root + "/bin/" + name;
        // A link left from an earlier call would make symlink fail with EEXIST.
        unlink(link.c_str());
        return symlink(program.c_str(), link.c_str()) == 0;
    }
    return false;
}

int RunProgramOutput(const std::vector<std::string>& args, std::string* out)
{
    std::vector<const char*> argv;
    // The pointers borrow the strings in args, which outlive the call; the list must end with a
    // null pointer.
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return CSysExec::RunOutput(argv.data(), out);
}

// Wraps each datagram in hand-made IPv4 and UDP headers. File and record headers are
// little-endian, while the packet headers are in network order. The 16-bit IP length limits a
// datagram to 65507 bytes.
void WritePcap(const std::string& path, const std::vector<CBytes>& datagrams, uint16_t port)
{
    CBytes file;
    auto le32 = [&file](uint32_t v) {
        for (int i = 0; i < 4; ++i) file.push_back((uint8_t)(v >> (8 * i)));
    };
    auto be16 = [](CBytes& b, unsigned v) {
        b.push_back((uint8_t)(v >> 8));
        b.push_back((uint8_t)v);
    };
    le32(0xa1b2c3d4);
    le32(2 | 4 << 16);   // version 2.4
    le32(0);
    le32(0);
    le32(65535);
    le32(101);           // raw IP
    uint32_t second = 1700000000;
    for (const CBytes& d : datagrams) {
        CBytes ip = {0x45, 0};
        // 20 bytes of IP header and 8 of UDP: a datagram of 100 bytes gives a total length of 128
        // here and a UDP length of 108 below.
        be16(ip, 28 + (unsigned)d.size());
        ip.insert(ip.end(), {0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
        be16(ip, 40000);
        be16(ip, port);
        be16(ip, 8 + (unsigned)d.size());
        // A zero UDP checksum over IPv4 means that none was computed.
        be16(ip, 0);
        ip.insert(ip.end(), d.begin(), d.end());
        // Records are stamped one second apart, which keeps their order but not the real pacing.
        le32(second++);
        le32(0);
        le32((uint32_t)ip.size());
        le32((uint32_t)ip.size());
        file.insert(file.end(), ip.begin(), ip.end());
    }
    WriteFileBytes(path, file);
}

int RunProgram(const std::vector<std::string>& args)
{
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return CSysExec::Run(argv.data());
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFileText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

CBytes ReadFileBytes(const std::string& path)
{
    std::string text = ReadFileText(path);
    return CBytes(text.begin(), text.end());
}

// Replaces any existing content; the directory must exist.
void WriteFileBytes(const std::string& path, const CBytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

namespace {

// Computed from the index instead of adding up frame durations, so rounding does not accumulate:
// at 30 fps index 1 is 33333 us after the epoch and index 3 exactly 100000. fps must not be zero.
struct timeval FramePts(int index, int fps)
{
    // A fixed epoch keeps the timestamps of a run comparable.
    int64_t us = 1700000000LL * 1000000 + (int64_t)index * 1000000 / fps;
    struct timeval tv;
    tv.tv_sec = (time_t)(us / 1000000);
    tv.tv_usec = (suseconds_t)(us % 1000000);
    return tv;
}

bool IsVcl(uint8_t nalType)
{
    return nalType >= 1 && nalType <= 5;
}

}  // namespace

// Works in two passes: first the byte ranges between start codes, then the grouping into access
// units, whose number sets the timestamp. All NAL units of one access unit share a pts. Bytes
// before the first start code are ignored.
std::vector<CTestFrame> SplitAnnexB(const CBytes& s, int fps)
{
    std::vector<std::pair<size_t, size_t>> ranges;   // NAL start, end
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                // Zeros before a start code belong to a 4-byte start code or to padding, not to
                // the NAL unit. In 00 00 00 01 67 AA 00 00 00 01 the next match is at 7, and
                // trimming moves the end to 6, leaving 67 AA.
                size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                ranges.emplace_back(start, end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) ranges.emplace_back(start, s.size());

    std::vector<CTestFrame> nals;
    int accessUnit = 0;
    bool seenVcl = false;
    for (auto& r : ranges) {
        CTestFrame f;
        f.data.assign(s.begin() + r.first, s.begin() + r.second);
        uint8_t type = f.data.empty() ? 0 : (f.data[0] & 0x1F);
        // A new access unit starts at a non-VCL unit after a picture, or at a
        // slice whose first_mb_in_slice is 0 (first bit of the slice header set).
        bool startsAU = seenVcl && (!IsVcl(type) || (f.data.size() > 1 && (f.data[1] & 0x80)));
        // The end of an access unit shows only when the next one starts, so the flag is set on the
        // unit before. Types 7, 8, 5, 1 with both slices starting a picture give 7, 8, 5 as the
        // first access unit, ended by 5, and 1 as the second.
        if (startsAU) {
            ++accessUnit;
            seenVcl = false;
            if (!nals.empty()) nals.back().endsAccessUnit = true;
        }
        if (IsVcl(type)) seenVcl = true;
        f.endsAccessUnit = false;
        f.pts = FramePts(accessUnit, fps);
        nals.push_back(f);
    }
    // No further unit follows to close the last access unit.
    if (!nals.empty()) nals.back().endsAccessUnit = true;
    return nals;
}

std::string SpropParameterSets(const std::vector<CTestFrame>& nals)
{
    std::string sps, pps;
    for (const CTestFrame& n : nals) {
        uint8_t type = n.data.empty() ? 0 : (n.data[0] & 0x1F);
        char* text = nullptr;
        // The first set of each type wins. If encoding fails its string stays empty, so a later
        // set of that type can still fill it.
        if ((type == 7 && sps.empty()) || (type == 8 && pps.empty())) {
            if (Base64Encode(n.data.data(), (int)n.data.size(), &text) != 0) continue;
            (type == 7 ? sps : pps) = text;
            free(text);
        }
    }
    return sps + "," + pps;
}

// The three bytes after the NAL header of the first SPS: 67 42 C0 1F gives 0x42C01F, the mask
// dropping the 67. 0 when there is no SPS of at least four bytes.
uint32_t ProfileLevelId(const std::vector<CTestFrame>& nals)
{
    for (const CTestFrame& n : nals)
        if (n.data.size() >= 4 && (n.data[0] & 0x1F) == 7) return Be32(&n.data[0]) & 0xFFFFFF;
    return 0;
}

// Finds each start-of-image marker, walks the header segments up to the start of scan, and keeps
// the bytes from there to the end-of-image marker. Tables and headers are left out of the data;
// size and sampling travel in the frame's fields.
std::vector<CTestFrame> SplitMjpeg(const CBytes& s, uint8_t q, int fps)
{
    std::vector<CTestFrame> frames;
    size_t pos = 0;
    while (pos + 4 <= s.size()) {
        if (!(s[pos] == 0xFF && s[pos + 1] == 0xD8)) {
            ++pos;
            continue;
        }
        CTestFrame f;
        f.q = q;
        f.pts = FramePts((int)frames.size(), fps);
        size_t p = pos + 2;
        bool scanFound = false;
        while (p + 4 <= s.size()) {
            if (s[p] != 0xFF) break;
            uint8_t marker = s[p + 1];
            size_t len = (size_t)s[p + 2] << 8 | s[p + 3];
            // Requires the complete 19 bytes of a three-component baseline frame header, so the
            // size and sampling bytes below are present.
            if (marker == 0xC0 && p + 4 + 15 <= s.size()) {
                unsigned height = s[p + 5] << 8 | s[p + 6], width = s[p + 7] << 8 | s[p + 8];
                // Whole 8-pixel blocks, rounded down: 640x480 becomes 80 and 60. One byte holds
                // sizes up to 2040 pixels.
                f.height8 = (uint8_t)(height / 8);
                f.width8 = (uint8_t)(width / 8);
                f.jpegType = s[p + 11] == 0x22 ? 1 : 0;   // Y sampling 2x2: 4:2:0
            }
            // The segment length counts its own two bytes but not the marker, hence 2 more. After
            // the start of scan this leaves p on the first byte of compressed data.
            p += 2 + len;
            if (marker == 0xDA) {
                scanFound = true;
                break;
            }
        }
        // A header that breaks off ends the splitting; frames found before it are still returned.
        if (!scanFound) break;
        // Searching for FF D9 is enough, because JPEG follows an FF data byte with 00 inside the
        // scan.
        size_t end = p;
        while (end + 1 < s.size() && !(s[end] == 0xFF && s[end + 1] == 0xD9)) ++end;
        f.data.assign(s.begin() + p, s.begin() + end);
        frames.push_back(f);
        pos = end + 2;
    }
    return frames;
}

// ---- RTP and RTSP on one TCP connection ----

CNarrowSocketPair::CNarrowSocketPair()
{
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int small = 4096;
    // Shrinks just the sending side of fds[0]; the other end keeps its default buffer.
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
}

CNarrowSocketPair::~CNarrowSocketPair()
{
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

// Works through the buffer with pos and erases the consumed part once on leaving, so an incomplete
// item stays at the front and the call can be repeated after more bytes arrive.
bool TakeInterleavedItems(std::string& stream, std::vector<CInterleavedItem>& items)
{
    static const std::string kAnswerStart = "RTSP/1.0 ";
    size_t pos = 0;
    for (;;) {
        size_t avail = stream.size() - pos;
        if (avail == 0) break;
        CInterleavedItem item;
        if (stream[pos] == '$') {
            if (avail < 4) break;
            // The payload size is big-endian in the third and fourth byte: '$', 1, 0, 2, 'a', 'b'
            // is a frame on channel 1 with 2 payload bytes, 6 bytes in total.
            size_t size = (uint8_t)stream[pos + 2] << 8 | (uint8_t)stream[pos + 3];
            if (avail < 4 + size) break;
            item.isFrame = true;
            item.channel = (uint8_t)stream[pos + 1];
            item.bytes = stream.substr(pos + 4, size);
            pos += 4 + size;
        } else {
            // Compares as much of the prefix as has arrived: "RTS" waits for more, while "RTX" is
            // out of step at once.
            size_t n = avail < kAnswerStart.size() ? avail : kAnswerStart.size();
            if (stream.compare(pos, n, kAnswerStart, 0, n) != 0) {
                // Items already taken stay in the list, and the stream then begins with the bytes
                // that did not fit.
                stream.erase(0, pos);
                return false;
            }
            size_t headerEnd = stream.find("\r\n\r\n", pos);
            if (headerEnd == std::string::npos) break;
            headerEnd += 4;
            size_t body = 0;
            size_t length = stream.find("\r\nContent-Length: ", pos);
            // A match beyond this header belongs to a later item and must not count. 18 is the
            // length of the search text, so the number starts right after it. The name must be
            // spelled exactly so; without it the body is empty.
            if (length != std::string::npos && length < headerEnd) body = strtoul(stream.c_str() + length + 18, nullptr, 10);
            if (stream.size() < headerEnd + body) break;
            item.bytes = stream.substr(pos, headerEnd + body - pos);
            pos = headerEnd + body;
        }
        items.push_back(std::move(item));
    }
    stream.erase(0, pos);
    return true;
}

bool ReceiveAvailable(int fd, std::string& stream)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            stream.append(buf, (size_t)n);
            continue;
        }
        // A read with nothing left, or one interrupted by a signal, leaves the stream open. End of
        // stream and other errors return false, with the bytes read before them already appended.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

CSinkBench::CSinkBench()
{
    SocketAddress any{};
    any.sa.sa_family = AF_INET;
    gs = new Groupsock(engine.Env(), any, NetPort(0), 255);
    // Clears the destinations first, so that the bench's receiver is the one that gets the
    // packets.
    gs->ClearDests();
    gs->AddDest(Loopback4(), NetPort(rx.Port()));
}

CSinkBench::~CSinkBench()
{
    // The destructor body runs before the members are destroyed, so the groupsock goes while the
    // engine it was created with still exists.
    delete gs;
}

// The done flag stays set afterwards, so a bench serves one play unless the test clears it.
std::vector<CRtpPacket> CSinkBench::Play(MediaSink* sink, FramedSource* source)
{
    EXPECT_TRUE(sink->startPlaying(*source, PlayedS, &done)) << engine.Env().ResultText();
    RunUntil(engine.Env(), done, 10);
    std::vector<CRtpPacket> packets;
    // The receiver is read after playing ends, so the whole stream has to fit in its socket
    // buffer. Malformed datagrams are kept with valid false, which leaves them visible to the
    // test.
    for (const CBytes& b : DrainDatagrams(rx.Fd())) packets.push_back(ParseRtp(b));
    return packets;
}
