// Frame notices through the stream service's queues to event-loop readers.
//
// 1. Cost: a notice parsed, queued and read again, in a tight loop (ns per frame).
// 2. The real path: Broadcaster's process object with its message thread,
//    a sender of 2022 notices over the datagram socket for four profiles at
//    their frame rates plus G.711 audio, and readers on an event loop woken
//    by the queues (video, analytics data and audio of each profile). It
//    reports the process CPU while idle and per notice above that, and the
//    delay from a notice's capture time to its reader (p50, p99).
//
// Usage: frame_queue_bench [seconds]   (default 10)

#include "FrameNotice.h"
#include "NoticeTestUtil.h"
#include "StreamBufThr.h"
#include "SubStream.h"

#include "QuendaPhyMemMgmt.h"
#include "engine/BasicTaskScheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Profile {
    int encoder;
    int fps;
    uint32_t bitrate;
};
// The encoder number must equal the index: main addresses streams by index, while PlaceFrames
// derives offsets from the encoder.
const Profile kProfiles[] = {{0, 30, 4000000}, {1, 25, 2000000}, {2, 15, 1000000}, {3, 5, 256000}};
const int kAudioPerSecond = 50;   // 20 ms G.711 groups

int64_t MonoNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

double CpuSeconds()
{
    // RUSAGE_SELF counts all threads of the process, so the sender and the readers are included as
    // well as the message thread.
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string ReadText(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

MsgQuendaBuf Notice(int encoder, int seq, int fps, uint32_t offset, uint32_t length, bool key)
{
    MsgQuendaBuf n = VideoNotice(encoder, 1, seq, offset, length, key);
    // In microseconds: 30 frames per second give 33333.
    n.interval = 1000000 / fps;
    int64_t now = MonoNs();
    n.monoTime.tv_sec = (int32_t)(now / 1000000000LL);
    // Despite its name, tv_usec carries nanoseconds here. 5,000,000,123 ns is sent as 5 and 123,
    // and the reader adds the part back as nsec.
    n.monoTime.tv_usec = (int32_t)(now % 1000000000LL);
    n.u.video.gopLength = (uint8_t)fps;
    // Rank 0 falls on the key frames, because both callers make every fps-th frame a key frame.
    n.u.video.frameRank = (uint8_t)(seq % fps);
    return n;
}

MsgQuendaBuf AudioNotice(int seq)
{
    // Borrows the time stamp and a 20000 µs interval from the video notice, then replaces the
    // fields that differ for audio.
    MsgQuendaBuf n = Notice(0, seq, kAudioPerSecond, 0, 0, false);
    n.type = 1;
    n.codec = 0;
    n.region = 2;
    n.partCount = 1;
    // Lies below 0x400000, where the first profile's frames begin. The 160 bytes are 20 ms at 8000
    // one-byte samples per second.
    n.u.partOffset[0] = 0x300000;
    n.partLength[0] = 160;
    return n;
}

// Writes one key frame and one P frame per profile into the window; their offsets.
void PlaceFrames(uint8_t* window, uint32_t* keyOffset, uint32_t* pOffset, uint32_t* keyLen, uint32_t* pLen,
                 const Profile& p)
{
    *pLen = p.bitrate / 8 / (p.fps - 1 + 8);
    *keyLen = 8 * *pLen;
    *keyOffset = 0x400000 + (uint32_t)p.encoder * 0x200000;
    *pOffset = *keyOffset + 0x100000;
    // The lengths above make one second of frames match the bitrate, with a key frame eight times
    // a P frame. For profile 0, 500,000 bytes / 37 is 13,513 per P frame and 108,104 for the key
    // frame, and 29 P frames plus the key frame come to 499,981. A key frame must stay under
    // 0x100000 bytes, or it would run into the P frame placed after it.
    uint8_t* k = window + *keyOffset;
    const uint8_t head[] = {0, 0, 0, 1, 0x67, 0x64, 0, 0x29, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
    memcpy(k, head, sizeof(head));
    memset(k + sizeof(head), 0x88, *keyLen - sizeof(head));
    uint8_t* f = window + *pOffset;
    const uint8_t phead[] = {0, 0, 0, 1, 0x41};
    memcpy(f, phead, sizeof(phead));
    memset(f + sizeof(phead), 0x9A, *pLen - sizeof(phead));
}

// A reader on the event loop: one posted call drains the queue after pushes.
class CLoopReader : public CFrameWaker {
public:
    CLoopReader(CSubStream* sub, TaskScheduler* scheduler) : m_pSub(sub), m_pScheduler(scheduler) {}
    void FrameQueued(CSubStream*) override
    {
        // If a drain is already posted it will pick up this frame too, so a burst of pushes costs
        // one posted call.
        if (m_fPending.exchange(true)) return;
        m_pScheduler->PostCall([this] {
            // Cleared before draining: a frame pushed during the drain then posts another call.
            // Cleared afterwards, a frame arriving between the last empty read and the store would
            // wait unnoticed.
            m_fPending.store(false);
            FrameDescriptor d;
            while (m_pSub->ReadFrame(&d, nullptr, 0) == 0)
                m_vDelays.push_back(MonoNs() - ((int64_t)d.mono.sec * 1000000000LL + d.mono.nsec));
        });
    }
    std::vector<int64_t> m_vDelays;   // event-loop thread; read after it ended

private:
    // Neither pointer is owned. Posted calls hold this object, so it has to outlive the event
    // loop's run.
    CSubStream* m_pSub;
    TaskScheduler* m_pScheduler;
    std::atomic<bool> m_fPending{false};
};

void CostPerFrame(uint8_t* window, CQuendaPhyMemMgmt* win)
{
    uint32_t ko, po, kl, pl;
    PlaceFrames(window, &ko, &po, &kl, &pl, kProfiles[0]);
    CSubStream video, data;
    video.Attach(0, CSubStream::KIND_VIDEO, win, 0);
    data.Attach(0, CSubStream::KIND_DATA, win, 0);
    video.Configure(1, 33333, 1, 1, 30);
    data.Configure(1, 33333, 1, 0, 0);
    const int n = 300000;
    FrameDescriptor d, out;
    MsgQuendaBuf parsed;
    int fault;
    unsigned cut;
    int64_t start = MonoNs();
    for (int i = 0; i < n; ++i) {
        const bool key = i % 30 == 0;
        MsgQuendaBuf m = Notice(0, i, 30, key ? ko : po, key ? kl : pl, key);
        // A notice that fails to parse ends the program, since skipping it would make the figure
        // look too good. Building the notice, with its clock call, is inside the timed loop as
        // well.
        if (CFrameNotice::Parse(&m, QUENDABUF_VIDEO_SIZE, win, &parsed, &d, &fault, &cut) != 0) abort();
        video.PushFrame(d);
        data.PushDataFrame(d);
        // Reading right after each push keeps the queues from building up over the 300,000 frames.
        video.ReadFrame(&out, nullptr, 0);
        data.ReadFrame(&out, nullptr, 0);
    }
    int64_t ns = MonoNs() - start;
    printf("cost: parse + video and data queue + read: %.0f ns per frame (%d frames)\n", (double)ns / n, n);
}

int64_t Percentile(std::vector<int64_t>& v, double p)
{
    // Takes the nearest rank, without interpolation: ten values at p = 0.5 give index 5.
    // nth_element reorders the caller's vector, which is harmless as only the distribution
    // matters. No values give 0.
    if (v.empty()) return 0;
    size_t i = std::min(v.size() - 1, (size_t)(p * (v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + i, v.end());
    return v[i];
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    char dir[] = "/tmp/frame_queue_bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // The database name and the socket name "Str" are relative paths, so both land in the
    // temporary directory.
    if (chdir(dir) != 0) return 1;
    std::string root = std::string(dir) + "/root";
    mkdir(root.c_str(), 0755);
    setenv("ORVIX_ROOT", root.c_str(), 1);

    sqlite3* db = nullptr;
    // The schema goes first because the defaults fill its tables.
    std::string sql = ReadText(std::string(ORVIX_SIM_DIR) + "/schema.sql") +
                      ReadText(std::string(ORVIX_SIM_DIR) + "/defaults.sql");
    if (sqlite3_open("vuzedi.db", &db) != SQLITE_OK || sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != 0) {
        fprintf(stderr, "cannot make the database\n");
        return 1;
    }
    sqlite3_close(db);
    if (CQuendaPhyMemMgmt::CreateStandInWindow() != 0) return 1;
    CQuendaPhyMemMgmt* win = CQuendaPhyMemMgmt::InitInstance();
    uint8_t* window = (uint8_t*)win->GetBase();

    // Runs before the service exists, so its threads cannot disturb the tight loop.
    CostPerFrame(window, win);

    CStreamBufThr svc;
    if (svc.Initialize("Str") != 0 || svc.CBasicMsgThr::StartThread(1) != 0) return 1;
    while (!svc.IsInitDone()) usleep(1000);

    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    strcpy(to.sun_path, "Str");
    // Only the first len bytes travel, as video and audio notices differ in size.
    auto send = [&](const MsgQuendaBuf& m, size_t len) { sendto(sock, &m, len, 0, (sockaddr*)&to, sizeof(to)); };

    struct Frames {
        uint32_t ko, po, kl, pl;
    } frames[4];
    for (int i = 0; i < 4; ++i) {
        PlaceFrames(window, &frames[i].ko, &frames[i].po, &frames[i].kl, &frames[i].pl, kProfiles[i]);
        // These first notices, numbered 0, bring the sub-streams into being so that readers can be
        // attached.
        send(Notice(i, 0, kProfiles[i].fps, frames[i].ko, frames[i].kl, true), QUENDABUF_VIDEO_SIZE);
    }
    send(AudioNotice(0), QUENDABUF_AUDIO_SIZE);
    for (int i = 0; i < 4; ++i)
        while (!svc.FindSubStream(i, CSubStream::KIND_VIDEO) || svc.FindSubStream(i, 0)->QueueLength() == 0)
            usleep(1000);

    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    std::vector<CLoopReader*> readers;
    for (int i = 0; i < 4; ++i)
        for (int kind = 0; kind < 3; ++kind) {
            CSubStream* sub = svc.FindSubStream(i, kind);
            // Readers are stored as profile * 3 + kind, which the later loops undo: index 7 is
            // profile 2, kind 1 (audio).
            readers.push_back(new CLoopReader(sub, scheduler));
            sub->AddWaker(readers.back());
            sub->Flush();   // the priming frames are not measured
        }
    std::atomic<char> stop(0);
    std::thread loop([&] { scheduler->RunEventLoop(&stop); });

    // The idle cost first: the message thread waits for notices in 5-ms rests.
    const double idleStart = CpuSeconds();
    sleep(2);
    const double idlePerSecond = (CpuSeconds() - idleStart) / 2;

    // The sender: every notice at its due time on the monotonic clock.
    const double cpuStart = CpuSeconds();
    const int64_t t0 = MonoNs();
    const int64_t end = t0 + (int64_t)seconds * 1000000000LL;
    // Sequence 0 went out with the priming notices. Slot 4 is the audio.
    int next[5] = {1, 1, 1, 1, 1};
    long sent = 0;
    for (;;) {
        int64_t due = INT64_MAX;
        int which = -1;
        for (int i = 0; i < 5; ++i) {
            int rate = i < 4 ? kProfiles[i].fps : kAudioPerSecond;
            // Computed from the start time, not from the previous notice, so rounding never adds
            // up: at 30 per second notice 1 is due at 33,333,333 ns and notice 30 at exactly one
            // second.
            int64_t d = t0 + (int64_t)next[i] * 1000000000LL / rate;
            if (d < due) {
                due = d;
                which = i;
            }
        }
        // A notice due exactly at the end is not sent, so ten seconds give 299 + 249 + 149 + 49 +
        // 499 = 1245 notices.
        if (due >= end) break;
        int64_t now = MonoNs();
        // A late sender does not sleep and drops nothing; it catches up by sending at once.
        if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        if (which < 4) {
            const Profile& p = kProfiles[which];
            const bool key = next[which] % p.fps == 0;
            const Frames& f = frames[which];
            send(Notice(which, next[which], p.fps, key ? f.ko : f.po, key ? f.kl : f.pl, key), QUENDABUF_VIDEO_SIZE);
        } else {
            send(AudioNotice(next[which]), QUENDABUF_AUDIO_SIZE);
        }
        ++next[which];
        ++sent;
    }
    // Lets the last notices reach their readers. This is the 0.1 s added to the run time when the
    // idle share is subtracted below.
    usleep(100000);
    const double cpu = CpuSeconds() - cpuStart;

    // The wakers go first, so that the queues stop posting calls to the readers before the loop
    // ends.
    for (size_t i = 0; i < readers.size(); ++i) svc.FindSubStream((int)i / 3, (int)i % 3)->RemoveWaker(readers[i]);
    stop.store(1);
    // An empty call wakes a loop that is waiting, so that it notices the stop flag.
    scheduler->PostCall([] {});
    loop.join();

    static const char* const kKinds[] = {"video", "audio", "data"};
    std::vector<int64_t> all;
    // With 0.15 s of CPU over ten seconds and 5 ms/s idle, 0.15 - 0.0505 = 0.0995 s remains, or
    // about 80 µs for each of 1245 notices.
    printf("real path: %ld notices in %d s; process CPU idle %.1f ms/s, above idle %.1f us per notice\n", sent,
           seconds, idlePerSecond * 1e3, (cpu - idlePerSecond * (seconds + 0.1)) * 1e6 / sent);
    for (size_t i = 0; i < readers.size(); ++i) {
        std::vector<int64_t>& d = readers[i]->m_vDelays;
        all.insert(all.end(), d.begin(), d.end());
        int64_t p50 = Percentile(d, 0.5), p99 = Percentile(d, 0.99);
        printf("  profile %zu %-5s: %6zu frames read, delay p50 %6.1f us, p99 %7.1f us\n", i / 3, kKinds[i % 3],
               d.size(), p50 / 1e3, p99 / 1e3);
        delete readers[i];
    }
    printf("  all readers      : %6zu frames read, delay p50 %6.1f us, p99 %7.1f us\n", all.size(),
           Percentile(all, 0.5) / 1e3, Percentile(all, 0.99) / 1e3);

    delete scheduler;
    // The message thread must have ended before svc goes out of scope.
    svc.ExitLoop();
    svc.CBasicMsgThr::JoinThread();
    close(sock);
    std::error_code ec;
    // The error_code form does not throw when something cannot be removed, so a failed cleanup
    // leaves the result alone.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
