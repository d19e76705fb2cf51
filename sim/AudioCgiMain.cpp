// audio.cgi <file> [loop]: the web front end's two-way audio program as the
// simulated camera runs it. It connects the audio output ("EAO": 2016),
// sends the G.711 A-law file as 2017 records of up to 1024 bytes at the pace
// they play (8000 bytes a second), and disconnects (2018). With "loop" it
// pauses a few seconds and plays the file again until SIGTERM or SIGINT.
// The process name is the one the encoding service's watchdog looks for.
#include "BasicMsgSvr.h"
#include "MonoClock.h"
#include "NetUtils.h"
#include "ProgramLifecycle.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

const int kRecordBytes = 1024;
const int kBytesPerSecond = 8000;
const int kLoopPauseS = 3;

int Send(int sock, uint16_t id, const uint8_t* data, int len)
{
    uint8_t msg[8 + kRecordBytes];
    memset(msg, 0, 8);
    memcpy(msg, EP_WEB, 4);
    memcpy(msg + 4, &id, 2);
    uint16_t flag = (uint16_t)len;
    memcpy(msg + 6, &flag, 2);
    if (len) memcpy(msg + 8, data, (size_t)len);
    return CBasicMsgSvr::SendToS(sock, EP_AUDIOOUT, msg, 8 + len) == 8 + len ? 0 : -1;
}

// Waits until a monotonic time, in steps that see a stop request.
void WaitUntil(int64_t dueNs)
{
    while (!CProgramLifecycle::IsStopRequested()) {
        int64_t left = dueNs - CMonoClock::NowNs();
        if (left <= 0) return;
        struct timespec ts = CMonoClock::FromNs(left < 100000000 ? left : 100000000);
        nanosleep(&ts, nullptr);
    }
}

int Play(int sock, const std::vector<uint8_t>& audio)
{
    if (Send(sock, MSG_ConnectAudioOut, nullptr, 0) != 0) return -1;
    int64_t start = CMonoClock::NowNs();
    for (size_t at = 0; at < audio.size() && !CProgramLifecycle::IsStopRequested(); at += kRecordBytes) {
        int n = (int)std::min((size_t)kRecordBytes, audio.size() - at);
        // A record is due when the one before it has played.
        WaitUntil(start + (int64_t)at * 1000000000LL / kBytesPerSecond);
        Send(sock, MSG_AudioOutData, audio.data() + at, n);
    }
    WaitUntil(start + (int64_t)audio.size() * 1000000000LL / kBytesPerSecond);
    return Send(sock, MSG_DisconnectAudioOut, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "loop") != 0)) {
        fprintf(stderr, "usage: %s <G.711 A-law file> [loop]\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[1], "rbe");
    if (!f) {
        fprintf(stderr, "audio.cgi: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> audio;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) audio.insert(audio.end(), buf, buf + n);
    fclose(f);

    // The web front end's program: no pid file of a camera program.
    CProgramLifecycle life("audio.cgi", false);
    int sock = OpenSocket(AF_UNIX, SOCK_DGRAM);
    if (sock < 0) return life.Exit(CProgramLifecycle::EXIT_START_FAILED);
    int rc = Play(sock, audio);
    while (argc == 3 && !CProgramLifecycle::IsStopRequested()) {
        WaitUntil(CMonoClock::NowNs() + kLoopPauseS * 1000000000LL);
        if (!CProgramLifecycle::IsStopRequested()) rc = Play(sock, audio);
    }
    close(sock);
    // A stop ends the program in order whatever came of the play it cut short.
    const bool ok = rc == 0 || CProgramLifecycle::IsStopRequested();
    return life.Exit(ok ? CProgramLifecycle::EXIT_OK : 1);
}
