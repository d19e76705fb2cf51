/*
 * Common tools for the codec tests: a monotonic clock, collecting frame notices from a datagram
 * peer up to a deadline, running ffprobe and ffmpeg through the shell, and checking a JPEG header
 * against the tables RTP/JPEG derives from Q. CollectNotices is CollectNoticesUntil with a
 * condition that never holds, and both ffmpeg helpers get their text from RunCommand. The
 * functions share no state, so a test may call them in any order.
 */
#include "CodecTestSupport.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <time.h>

int64_t MonoNowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t CaptureNs(const MsgQuendaBuf& n)
{
    return (int64_t)n.monoTime.tv_sec * 1000000000LL + n.monoTime.tv_usec;
}

std::vector<ReceivedNotice> CollectNotices(CDatagramPeer& peer, int ms)
{
    return CollectNoticesUntil(peer, [](const std::vector<ReceivedNotice>&) { return false; }, ms);
}

std::vector<ReceivedNotice> CollectNoticesUntil(CDatagramPeer& peer,
                                                const std::function<bool(const std::vector<ReceivedNotice>&)>& done,
                                                int timeoutMs)
{
    std::vector<ReceivedNotice> out;
    int64_t end = MonoNowNs() + (int64_t)timeoutMs * 1000000;
    for (;;) {
        // Rounded down to whole milliseconds, so the loop ends once less than 1 ms is left and
        // Receive is never asked to wait 0 ms. An empty result comes back to this check instead of
        // ending the collection.
        int64_t left = (end - MonoNowNs()) / 1000000;
        if (left <= 0) break;
        std::vector<unsigned char> d = peer.Receive((int)left);
        if (d.empty()) continue;
        ReceivedNotice r;
        // A datagram shorter than the notice leaves zeros in the rest and a longer one is cut to
        // fit; r.size keeps the received length, so a test can tell both from a whole notice.
        memset(&r.notice, 0, sizeof(r.notice));
        memcpy(&r.notice, d.data(), d.size() < sizeof(r.notice) ? d.size() : sizeof(r.notice));
        r.size = d.size();
        r.arrivalNs = MonoNowNs();
        out.push_back(r);
        // Asked only after a notice was added: a condition that already holds for an empty list
        // still waits for the first notice or the deadline.
        if (done(out)) break;
    }
    return out;
}

int RunCommand(const std::string& cmd, std::string* output)
{
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    // The pipe is read to its end before pclose; closing it earlier could stop a command that is
    // still writing and lose its text.
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ProbeStream(const std::string& path, const std::string& inputOptions)
{
    std::string out;
    // The path stands in single quotes, so it must not contain one itself. inputOptions is left
    // unquoted so that the shell splits it into several arguments.
    RunCommand("ffprobe -v error " + inputOptions + " -select_streams 0 -show_entries "
               "stream=codec_name,width,height,pix_fmt,r_frame_rate,sample_rate -of default=nw=1 '" + path + "'",
               &out);
    return out;
}

std::string DecodeErrors(const std::string& path, const std::string& inputOptions)
{
    std::string out;
    int rc = RunCommand("ffmpeg -nostdin -v error " + inputOptions + " -i '" + path + "' -f null -", &out);
    // The prefix keeps a failed run from looking clean when ffmpeg printed nothing, since an empty
    // string means success.
    return rc == 0 ? out : "exit status " + std::to_string(rc) + ": " + out;
}

int RoomForNotices()
{
    std::ofstream f("/proc/sys/net/unix/max_dgram_qlen");
    f << 512;
    // The number sits in the stream's buffer until flushed; only then does a refused write show in
    // the stream's state.
    f.flush();
    return f ? 0 : -1;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

MsgInt VideoEncoderUpdate(int encoder)
{
    MsgInt update;
    memset(&update, 0, sizeof(update));
    memcpy(update.hdr.sender, EP_WEB, 4);
    update.hdr.id = MSG_ConfigUpdate;
    update.hdr.flag = CFG_VideoEncoder;
    update.value = encoder;
    return update;
}

namespace {

// The tables of ITU-T T.81 Annex K, in the zigzag order of a DQT segment.
const uint8_t kLumaZigzag[64] = {
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40, 26, 24, 22, 22,  24, 49,
    35, 37, 29, 40, 58, 51, 61, 60, 57, 51, 56, 55, 64, 72, 92, 78, 64, 68, 87, 69,  55, 56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
const uint8_t kChromaZigzag[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The table an RTP/JPEG receiver derives from Q for a base table.
std::vector<uint8_t> TableOfQ(const uint8_t* base, int q)
{
    // q must not be 0. Q 25 gives scale 200 and turns a base value of 16 into 32; Q 75 gives 50
    // and turns it into 8.
    const int scale = q < 50 ? 5000 / q : 200 - q * 2;
    std::vector<uint8_t> table(64);
    for (int i = 0; i < 64; ++i) {
        const int v = (base[i] * scale + 50) / 100;
        // Kept within one byte and above 0: at Q 99 the scale is 2 and 16 rounds to 0, stored as
        // 1; at Q 10 it is 500 and 99 becomes 495, stored as 255.
        table[i] = (uint8_t)(v < 1 ? 1 : v > 255 ? 255 : v);
    }
    return table;
}

} // namespace

std::string RtpJpegMismatch(const std::vector<uint8_t>& jpeg, int type, int q)
{
    const std::vector<uint8_t> tables[2] = {TableOfQ(kLumaZigzag, q), TableOfQ(kChromaZigzag, q)};
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return "no JPEG";
    int tablesSeen = 0;
    bool frameSeen = false;
    for (size_t i = 2; i + 4 <= jpeg.size();) {
        const uint8_t marker = jpeg[i + 1];
        // The length counts its own two bytes but not the marker, so the next segment starts at i
        // + 2 + length and the body holds length - 2 bytes.
        const size_t length = (size_t)jpeg[i + 2] << 8 | jpeg[i + 3];
        if (jpeg[i] != 0xFF || length < 2 || i + 2 + length > jpeg.size()) return "a broken segment";
        const uint8_t* body = &jpeg[i + 4];
        if (marker == 0xDA) {
            if (tablesSeen != 3) return "quantisation tables missing";
            return frameSeen ? "" : "no baseline frame header";
        }
        if (marker == 0xDD) return "a restart interval";
        if (marker == 0xDB) {
            // One segment may hold several tables of 65 bytes, an id byte and 64 values: a length
            // of 132 carries two. tablesSeen gets one bit per id, so 3 means both were found.
            for (size_t at = 0; at + 65 <= length - 2; at += 65) {
                const int id = body[at] & 0x0F;
                if ((body[at] >> 4) != 0 || id > 1) return "a 16-bit or third quantisation table";
                if (std::vector<uint8_t>(body + at + 1, body + at + 65) != tables[id])
                    return "quantisation table " + std::to_string(id) + " is not that of Q " + std::to_string(q);
                tablesSeen |= 1 << id;
            }
        } else if (marker == 0xC0) {
            // Sample precision, then id, sampling factors and table number of each component.
            // Height and width in body[1] to body[4] are not compared. Three components make the
            // length 8 + 3 * 3 = 17.
            const uint8_t want[] = {8, 1, (uint8_t)(type == 0 ? 0x21 : 0x22), 0, 2, 0x11, 1, 3, 0x11, 1};
            if (length != 17 || body[0] != want[0] || body[5] != 3 || memcmp(body + 6, want + 1, 9) != 0)
                return "components other than those of type " + std::to_string(type);
            frameSeen = true;
        } else if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            return "not a baseline JPEG";
        }
        i += 2 + length;
    }
    return "no scan";
}
