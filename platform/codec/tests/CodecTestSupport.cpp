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
    std::vector<ReceivedNotice> out;
    int64_t end = MonoNowNs() + (int64_t)ms * 1000000;
    for (;;) {
        int64_t left = (end - MonoNowNs()) / 1000000;
        if (left <= 0) break;
        std::vector<unsigned char> d = peer.Receive((int)left);
        if (d.empty()) continue;
        ReceivedNotice r;
        memset(&r.notice, 0, sizeof(r.notice));
        memcpy(&r.notice, d.data(), d.size() < sizeof(r.notice) ? d.size() : sizeof(r.notice));
        r.size = d.size();
        r.arrivalNs = MonoNowNs();
        out.push_back(r);
    }
    return out;
}

int RunCommand(const std::string& cmd, std::string* output)
{
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ProbeStream(const std::string& path, const std::string& inputOptions)
{
    std::string out;
    RunCommand("ffprobe -v error " + inputOptions + " -select_streams 0 -show_entries "
               "stream=codec_name,width,height,pix_fmt,r_frame_rate,sample_rate -of default=nw=1 '" + path + "'",
               &out);
    return out;
}

std::string DecodeErrors(const std::string& path, const std::string& inputOptions)
{
    std::string out;
    int rc = RunCommand("ffmpeg -nostdin -v error " + inputOptions + " -i '" + path + "' -f null -", &out);
    return rc == 0 ? out : "exit status " + std::to_string(rc) + ": " + out;
}

int RoomForNotices()
{
    std::ofstream f("/proc/sys/net/unix/max_dgram_qlen");
    f << 512;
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
