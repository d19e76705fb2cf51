// The real Archiver in a root of its own: frames from ffmpeg in the codec
// window, notices to "Rth", peers for "Log", "Mai", "Evt" and "Web", the card
// stand-ins. What it records is taken back out and decoded with ffmpeg.
// Each test runs in an IPC namespace of its own (the shared segments).
#include "NoticeTestUtil.h"
#include "ChildSignal.h"
#include "DatagramPeer.h"
#include "EventFile.h"
#include "H264Syntax.h"
#include "MonoClock.h"
#include "QuendaCustomShm.h"
#include "AVITestUtil.h"
#include "RecTestUtil.h"
#include "RtpTestUtil.h"
#include "SourceTestUtil.h"
#include "TestNamespace.h"
#include "engine/JPEGVideoRTPSource.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

const int64_t kSecond = 1000000000LL;

std::vector<std::string> List(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool WaitFor(const std::function<bool()>& cond, int seconds = 30)
{
    for (int i = 0; i < seconds * 20; ++i) {
        if (cond()) return true;
        usleep(50000);
    }
    return cond();
}

// One frame taken back out of a data file.
struct CStoredFrame {
    VAdataHeader header;
    bool audio = false;
    std::vector<uint8_t> data;   // video: after the header (JPEG: with its 8-byte header)
    size_t offset = 0;
};

// Walks a data file record by record; false when a record does not fit.
bool ReadDataFile(const std::vector<uint8_t>& d, std::vector<CStoredFrame>* out)
{
    if (d.size() < 56) return false;
    size_t pos = 56;
    while (pos < d.size()) {
        if (pos + 28 > d.size()) return false;
        uint32_t magic;
        memcpy(&magic, &d[pos], 4);
        if (magic != VADATA_MAGIC) return false;
        CStoredFrame f;
        f.offset = pos;
        if (d[pos + 5] == 2) {
            DataAudioHeader a;
            memcpy(&a, &d[pos], sizeof(a));
            if (pos + 28 + a.length > d.size()) return false;
            f.audio = true;
            f.data.assign(d.begin() + pos + 28, d.begin() + pos + 28 + a.length);
            pos += 28 + a.length;
        } else {
            memcpy(&f.header, &d[pos], sizeof(f.header));
            size_t start = pos + f.header.headerLength;
            if (start + f.header.frameLength > d.size()) return false;
            f.data.assign(d.begin() + start, d.begin() + start + f.header.frameLength);
            pos = start + f.header.frameLength;
        }
        out->push_back(f);
    }
    return true;
}

class ArchiverProcess : public ::testing::Test {
protected:
    // Lays out the camera for sql and starts the program, unless launch is false.
    void Start(const std::string& sql, bool launch = true)
    {
        // A test's recording is not cut in two at a 5-minute mark.
        AwayFromFiveMinuteMark();
        std::string install = std::string(ORVIX_SOURCE_DIR) + "/platform/card/install-card-standins.sh '" +
                              m_root.Root() + "'";
        ASSERT_EQ(std::system(install.c_str()), 0);
        // Data files, whatever the defaults record; a test's own SQL may say otherwise.
        ASSERT_EQ(MakeCameraDatabase(m_root, "update SDConfig set FileFormat=0;" + sql), 0);
        m_pWindow.reset(new CTestWindow());
        ASSERT_NE(m_pWindow->Base(), nullptr);
        m_pLog.reset(new CDatagramPeer(EP_LOG));
        m_pMai.reset(new CDatagramPeer(EP_MAIN));
        m_pEvt.reset(new CDatagramPeer(EP_EVENT));
        m_pWeb.reset(new CDatagramPeer(EP_WEB));
        if (launch) Launch();
    }
    void Launch(bool waitReady = true)
    {
        std::string out = m_root.Dir() + "/archiver.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        char* argv[] = {const_cast<char*>(ARCHIVER_PATH), nullptr};
        ASSERT_EQ(posix_spawn(&m_pid, ARCHIVER_PATH, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        if (waitReady) {
            ASSERT_TRUE(WaitFor([&] { return access("Rec", F_OK) == 0 && access("Rth", F_OK) == 0; })) << Output();
        }
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            CChildSignal::Child(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pWindow.reset();
    }
    // Ends the program with a signal or message 7; its exit status.
    int Stop(bool signal)
    {
        if (signal) {
            CChildSignal::Child(m_pid, SIGTERM);
        } else {
            MsgHeader m = {{'T', 's', 't', 0}, MSG_ExitLoop, 0};
            m_sender.SendTo("Rec", &m, sizeof(m));
        }
        int status = -1;
        for (int i = 0; i < 600; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(50000);
        }
        return -2;
    }
    std::string Output() const { return m_root.ReadFile("/../archiver.out"); }
    // Waits past a 5-minute mark that would come within seconds: there a card
    // recording is cut in two files.
    static void AwayFromFiveMinuteMark(int seconds = 40)
    {
        const time_t now = time(nullptr);
        if (300 - now % 300 <= seconds) sleep((unsigned)(300 - now % 300 + 1));
    }
    // Ends the program outright, as a kill or a power loss does.
    void Kill()
    {
        CChildSignal::Child(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    // Starts the program with sql and waits until the card is mounted.
    void StartMounted(const std::string& sql)
    {
        ASSERT_NO_FATAL_FAILURE(Start(sql));
        ASSERT_TRUE(WaitMounted()) << Output();
    }
    // Starts the program with sql, makes a 320x240 H.264 test pattern of
    // seconds at 10 frames a second to feed it (and a µ-law tone as long when
    // tone is given), and waits until the card is mounted.
    void StartRecording(const std::string& sql, int seconds, std::vector<CCameraFrame>* frames,
                        std::vector<uint8_t>* tone = nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(Start(sql));
        *frames = H264Fixture(m_root.Dir(), 320, 240, 10, seconds);
        if (tone) *tone = MulawFixture(m_root.Dir(), seconds);
        ASSERT_TRUE(WaitMounted()) << Output();
    }
    // Starts recording data files on a card that mounts read-only and
    // fails every remount, with 2 s of the test pattern to feed it.
    void StartOnReadOnlyCard(std::vector<CCameraFrame>* frames)
    {
        m_root.WriteFile("/var/card/readonly", "");
        m_root.WriteFile("/var/card/remount-fail", "");
        ASSERT_NO_FATAL_FAILURE(StartRecording("", 2, frames));
    }
    // Records data files, fed once whole with the test pattern of seconds.
    void RecordData(int seconds, std::vector<CCameraFrame>* frames = nullptr)
    {
        std::vector<CCameraFrame> own;
        if (!frames) frames = &own;
        ASSERT_NO_FATAL_FAILURE(StartRecording("", seconds, frames));
        Feed(*frames, 10);
    }
    // Records AVI, the card mounted; a test pattern of seconds at 10 frames a
    // second and a µ-law tone as long to feed it.
    void StartAvi(int seconds, std::vector<CCameraFrame>* frames, std::vector<uint8_t>* tone, const std::string& sql = "")
    {
        ASSERT_NO_FATAL_FAILURE(StartRecording("update SDConfig set FileFormat=1;" + sql, seconds, frames, tone));
    }
    // The card's partition a FAT image of mib MiB that the card stand-ins
    // loop-mount for real.
    void MakeFatCard(int mib)
    {
        const std::string image = m_root.RootPath("/dev/mmcblk0p1");
        m_root.MakeDirs("/dev");
        ASSERT_EQ(std::system(("truncate -s " + std::to_string(mib) + "M '" + image + "' && mkfs.vfat -F 32 '" + image +
                               "' >/dev/null").c_str()),
                  0);
        m_root.WriteFile("/var/card/loop", "");
    }
    // Records AVI as StartAvi does, fed once whole.
    void RecordAvi(int seconds, std::vector<CCameraFrame>* frames = nullptr, std::vector<uint8_t>* tone = nullptr)
    {
        std::vector<CCameraFrame> ownFrames;
        std::vector<uint8_t> ownTone;
        if (!frames) frames = &ownFrames;
        if (!tone) tone = &ownTone;
        ASSERT_NO_FATAL_FAILURE(StartAvi(seconds, frames, tone));
        size_t audioPos = 0;
        Feed(*frames, 10, tone, &audioPos);
    }

    // A card command (7000) of the web front end.
    void SendCardCommand(int command)
    {
        MsgInt m = {{{'W', 'e', 'b', 0}, MSG_Command, CMD_SDCard}, command};
        m_sender.SendTo("Rec", &m, sizeof(m));
    }

    // A 6006 whose flag satisfies cond, within seconds.
    bool WaitStatus(const std::function<bool(int)>& cond, int seconds = 30)
    {
        for (int i = 0; i < seconds * 2; ++i) {
            std::vector<unsigned char> m = m_pEvt->Receive(500);
            if (m.size() < 8) continue;
            MsgHeader h;
            memcpy(&h, m.data(), 8);
            if (h.id == MSG_SDStatus && cond(h.flag)) return true;
            // A full card may be told before the status waited for.
            if (h.id == MSG_StorageFull) ++m_nStorageFullSeen;
        }
        return false;
    }
    // A 6006 that tells the card mounted, within seconds.
    bool WaitMounted(int seconds = 30)
    {
        return WaitStatus([](int f) { return f & 0x1; }, seconds);
    }
    // The next message of id from a peer, within seconds.
    std::vector<unsigned char> WaitMessage(CDatagramPeer& peer, int id, int seconds = 30)
    {
        return WaitMessageMs(peer, id, seconds * 1000);
    }
    // The same within ms; 0: among the messages already there.
    std::vector<unsigned char> WaitMessageMs(CDatagramPeer& peer, int id, int ms)
    {
        const int64_t end = CMonoClock::NowNs() + (int64_t)ms * 1000000;
        for (;;) {
            const int64_t left = (end - CMonoClock::NowNs()) / 1000000;
            std::vector<unsigned char> m = peer.Receive(left > 0 ? (int)std::min<int64_t>(left, 100) : 0);
            if (m.empty() && left <= 0) return {};
            if (m.size() < 8) continue;
            MsgHeader h;
            memcpy(&h, m.data(), 8);
            if (h.id == id) return m;
        }
    }

    void SendVideo(int profile, const CCameraFrame& f, int seq, int64_t captureNs, int codec = 1, int fps = 10,
                   uint32_t size = 320u << 16 | 240)
    {
        MsgQuendaBuf n = VideoNotice(profile, 1, seq, m_pWindow->Place(f.bytes), (uint32_t)f.bytes.size(), f.key, codec);
        n.monoTime = {(int32_t)(captureNs / kSecond), (int32_t)(captureNs % kSecond)};
        n.interval = 1000000 / fps;
        n.partCount = fps;
        n.u.video.picSize = size;
        n.u.video.jpegHeaderLen = f.jpegHeaderLength;
        n.u.video.jpegWidth = f.width8;
        n.u.video.jpegHeight = f.height8;
        n.u.video.jpegQ = f.q;
        SendNotice(&n, QUENDABUF_VIDEO_SIZE);
    }
    // A frame notice to "Rth". As the platform sends it when m_nNoticeSlackMs
    // is set: never waiting longer than that for room in the queue, the
    // notice lost (and counted) after it.
    void SendNotice(const void* n, size_t size)
    {
        if (m_nNoticeSlackMs < 0) {
            m_sender.SendTo("Rth", n, size);
            return;
        }
        struct sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        strcpy(to.sun_path, "Rth");
        for (int waited = 0; sendto(m_sender.Fd(), n, size, MSG_DONTWAIT, (struct sockaddr*)&to, sizeof(to)) < 0;) {
            if (errno != EAGAIN || waited >= m_nNoticeSlackMs) {
                ++m_nNoticesLost;
                return;
            }
            usleep(5000);
            waited += 5;
        }
    }
    // Changes the settings as the web front end does: the table, then 1/7000 to "Rth".
    void ChangeSdConfig(const std::string& sql)
    {
        ASSERT_EQ(RunSql(m_root.Dir() + "/vuzedi.db", sql), 0);
        MsgHeader m = {{'W', 'e', 'b', 0}, MSG_ConfigUpdate, CFG_SDConfig};
        m_sender.SendTo("Rth", &m, sizeof(m));
    }
    // A file under dir that the recorder holds open, or "".
    std::string OpenUnder(const std::string& dir) const
    {
        const std::string fds = "/proc/" + std::to_string(m_pid) + "/fd";
        for (const std::string& fd : List(fds)) {
            char target[PATH_MAX];
            ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (strncmp(target, (dir + "/").c_str(), dir.size() + 1) == 0) return target;
        }
        return "";
    }
    // Waits for a line of the log service that contains text; every line
    // read is kept in m_vLogs.
    bool WaitLog(const std::string& text, int seconds = 30)
    {
        for (int i = 0; i < seconds * 5; ++i) {
            for (std::vector<unsigned char> m; !(m = m_pLog->Receive(i ? 200 : 0)).empty();) {
                if (m.size() <= 12) continue;
                m_vLogs.push_back((const char*)m.data() + 12);
                if (m_vLogs.back().find(text) != std::string::npos) return true;
            }
        }
        return false;
    }
    size_t LogsWith(const std::string& text) const
    {
        return (size_t)std::count_if(m_vLogs.begin(), m_vLogs.end(),
                                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // A record, clip or still request of the event service for an event now.
    MsgRecordRequest Request(int id, int profile, int kind, int pre, int post)
    {
        MsgRecordRequest r = MakeRequest(id, profile, kind, pre, post);
        m_sender.SendTo("Rth", &r, sizeof(r));
        return r;
    }
    void SendAudio(const uint8_t* bytes, int parts, int seq, int64_t captureNs)
    {
        std::vector<uint8_t> group(bytes, bytes + 160 * parts);
        uint32_t at = m_pWindow->Place(group);
        MsgQuendaBuf n = AudioNotice(0, 1, parts, at);
        n.region = 1;
        n.sequence = seq;
        n.monoTime = {(int32_t)(captureNs / kSecond), (int32_t)(captureNs % kSecond)};
        SendNotice(&n, QUENDABUF_AUDIO_SIZE);
    }
    // Sends the frames paced at their rate (capture times on the monotonic
    // clock), with a group of audio every 140 ms when audio is given.
    void Feed(const std::vector<CCameraFrame>& frames, int fps, const std::vector<uint8_t>* audio = nullptr,
              size_t* audioPos = nullptr, int profile = 0, int codec = 1)
    {
        // Capture times are regular, as the codec core stamps them, however
        // late a busy machine runs this thread; a feeder far behind starts
        // again from now.
        const int64_t interval = 1000000000LL / fps;
        for (size_t i = 0; i < frames.size(); ++i) {
            int64_t now = CMonoClock::NowNs();
            if (m_nNextCaptureNs == 0 || now - m_nNextCaptureNs > 2000000000LL) m_nNextCaptureNs = now;
            const int64_t capture = m_nNextCaptureNs;
            m_nNextCaptureNs += interval;
            SendVideo(profile, frames[i], m_nSeq++, capture, codec, fps);
            if (audio && (i % 2) == 0 && *audioPos + 160 * 7 <= audio->size()) {
                SendAudio(audio->data() + *audioPos, 7, m_nSeq++, capture);
                *audioPos += 160 * 7;
            }
            now = CMonoClock::NowNs();
            if (m_nNextCaptureNs > now) usleep((useconds_t)((m_nNextCaptureNs - now) / 1000));
        }
    }
    std::string Card(const std::string& sub = "") const { return m_root.RootPath("/mnt/sdcard/ZQE_IPCAM" + sub); }
    // The day folders' data files, in name order.
    std::vector<std::string> DataFiles(bool work = false) const
    {
        std::vector<std::string> files;
        for (const std::string& day : List(Card()))
            for (const std::string& f : List(Card("/" + day + (work ? "/.rec" : ""))))
                if (f.size() > 4 && f.compare(f.size() - 4, 4, ".DAT") == 0)
                    files.push_back(Card("/" + day + (work ? "/.rec/" : "/") + f));
        return files;
    }

    // Waits until the file being written holds the number of video frames.
    bool WaitRecorded(size_t videoFrames)
    {
        return WaitFor([&] {
            std::vector<std::string> files = DataFiles(true);
            if (files.size() != 1) return false;
            std::vector<CStoredFrame> stored;
            ReadDataFile(ReadFileBytes(files[0]), &stored);
            size_t n = 0;
            for (const CStoredFrame& f : stored) n += f.audio ? 0 : 1;
            return n >= videoFrames;
        });
    }

    // Sends a key frame last (never dropped) and waits until the file being
    // written holds it: everything sent before it was taken.
    bool TakeAll(const CCameraFrame& key)
    {
        const int last = m_nSeq++;
        SendVideo(0, key, last, CMonoClock::NowNs());
        return WaitFor([&] {
            std::vector<std::string> work = DataFiles(true);
            std::vector<CStoredFrame> stored;
            if (work.size() != 1) return false;
            ReadDataFile(ReadFileBytes(work[0]), &stored);
            return !stored.empty() && stored.back().header.passThrough == (uint32_t)last;
        });
    }
    // The video frames of the finished file once everything sent was taken
    // and the program has ended (SIGTERM).
    std::vector<CStoredFrame> EndAndReadVideo(const CCameraFrame& key)
    {
        EXPECT_TRUE(TakeAll(key)) << Output();
        EXPECT_EQ(Stop(true), 0) << Output();
        std::vector<std::string> files = DataFiles();
        std::vector<CStoredFrame> stored, video;
        EXPECT_EQ(files.size(), 1u) << Output();
        if (files.size() == 1) {
            EXPECT_TRUE(ReadDataFile(ReadFileBytes(files[0]), &stored));
        }
        for (const CStoredFrame& f : stored)
            if (!f.audio) video.push_back(f);
        return video;
    }

    CTestRoot m_root;
    std::unique_ptr<CTestWindow> m_pWindow;
    std::unique_ptr<CDatagramPeer> m_pLog, m_pMai, m_pEvt, m_pWeb;
    int m_nStorageFullSeen = 0;   // 6004 messages that came while waiting for a status
    CDatagramPeer m_sender;
    pid_t m_pid = -1;
    int m_nSeq = 1;
    int64_t m_nNextCaptureNs = 0;   // the next frame's capture time on Feed's schedule
    int m_nNoticeSlackMs = -1;
    int m_nNoticesLost = 0;
    std::vector<std::string> m_vLogs;
};

std::string RunFfmpegDecode(const std::string& dir, const std::string& input, const std::string& format)
{
    std::string out = dir + "/decode.err";
    std::string cmd = "ffmpeg -hide_banner -nostdin -v error -f " + format + " -i '" + input + "' -f null - 2> '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return "ffmpeg failed";
    return ReadFileBytes(out).empty() ? "" : std::string(ReadFileBytes(out).begin(), ReadFileBytes(out).end());
}

int CountFrames(const std::string& input, const std::string& format)
{
    std::string cmd = "ffprobe -v error -f " + format + " -count_frames -select_streams v:0 -show_entries "
                      "stream=nb_read_frames -of csv=p=0 '" + input + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    int n = -1;
    if (fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
}

// Whether a FAT image can be loop-mounted here: root, loop devices, a kernel
// with vfat, mkfs.vfat.
bool CanLoopMountFat()
{
    std::ifstream f("/proc/filesystems");
    std::string filesystems((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return geteuid() == 0 && access("/dev/loop-control", F_OK) == 0 &&
           filesystems.find("\tvfat\n") != std::string::npos && HaveProgram("mkfs.vfat");
}

} // namespace

TEST_F(ArchiverProcess, RecordsH264AndAudioIntoDataFilesThatDecodeAndEndsCleanOnSigterm)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    std::vector<CCameraFrame> frames;
    std::vector<uint8_t> tone;
    ASSERT_NO_FATAL_FAILURE(StartRecording("", 3, &frames, &tone));
    ASSERT_EQ(frames.size(), 30u);
    ASSERT_TRUE(frames[0].key);
    EXPECT_NE(m_root.StandInLog("mount").find("-t\x1fvfat\x1f/dev/mmcblk0p1\x1f/mnt/sdcard"), std::string::npos);

    size_t audioPos = 0;
    Feed(frames, 10, &tone, &audioPos);
    ASSERT_TRUE(WaitRecorded(30)) << Output();
    EXPECT_EQ(Stop(true), 0) << Output();

    // SIGTERM finished the file: nothing left in the work folder.
    std::vector<std::string> files = DataFiles();
    ASSERT_EQ(files.size(), 1u);
    for (const std::string& day : List(Card())) EXPECT_FALSE(access(Card("/" + day + "/.rec").c_str(), F_OK) == 0);
    const std::string& dat = files[0];
    std::vector<uint8_t> d = ReadFileBytes(dat);
    std::vector<CStoredFrame> stored;
    ASSERT_TRUE(ReadDataFile(d, &stored));

    std::vector<uint8_t> h264, pcm;
    int videoFrames = 0;
    for (const CStoredFrame& f : stored) {
        if (f.audio) {
            pcm.insert(pcm.end(), f.data.begin(), f.data.end());
            continue;
        }
        ++videoFrames;
        EXPECT_EQ(f.header.entryByte, REC_CONTINUOUS);
        EXPECT_EQ(f.header.width, 320);
        h264.insert(h264.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(videoFrames, 30);
    EXPECT_EQ(stored.front().audio, false);
    EXPECT_EQ(stored.front().header.notKeyFrame, 0);
    uint32_t count;
    memcpy(&count, &d[16 + 32], 4);
    EXPECT_EQ(count, 30u);

    // The index points at every key frame's header.
    std::string info = dat.substr(0, dat.size() - 3) + "INFO";
    std::vector<uint8_t> idx = ReadFileBytes(info);
    ASSERT_EQ(idx.size(), 24u + 3 * 12);
    for (size_t e = 24; e < idx.size(); e += 12) {
        uint32_t off;
        memcpy(&off, &idx[e + 8], 4);
        uint32_t magic;
        memcpy(&magic, &d[off], 4);
        EXPECT_EQ(magic, VADATA_MAGIC);
        EXPECT_EQ(d[off + 11], 0);   // a key frame
    }

    // ffmpeg decodes every frame without a word; the audio is the tone sent.
    WriteFileBytes(m_root.Dir() + "/out.h264", h264);
    EXPECT_EQ(RunFfmpegDecode(m_root.Dir(), m_root.Dir() + "/out.h264", "h264"), "");
    EXPECT_EQ(CountFrames(m_root.Dir() + "/out.h264", "h264"), 30);
    ASSERT_FALSE(pcm.empty());
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), tone.begin()));
}

TEST_F(ArchiverProcess, MessageSevenLeavesTheOpenRecordingInItsWorkFolder)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    ASSERT_NO_FATAL_FAILURE(RecordData(1));
    ASSERT_TRUE(WaitFor([&] { return !DataFiles(true).empty(); })) << Output();
    EXPECT_EQ(Stop(false), 0);
    EXPECT_EQ(DataFiles(true).size(), 1u);
    EXPECT_TRUE(DataFiles().empty());
}

TEST_F(ArchiverProcess, AnEventRecordingStartsAtTheKeyFrameBeforeItsPreEventTime)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    std::vector<CCameraFrame> frames;
    ASSERT_NO_FATAL_FAILURE(StartRecording("update SDConfig set RecordingType=0;", 6, &frames));
    std::vector<CCameraFrame> first(frames.begin(), frames.begin() + 45), rest(frames.begin() + 45, frames.end());
    Feed(first, 10);
    EXPECT_TRUE(DataFiles(true).empty());
    // The event now, 2 s before it: the key frame 3 s back starts the file.
    Request(MSG_EventRecordRequest, 0, 1, 2, 1);
    usleep(100000);
    Feed(rest, 10);
    EXPECT_EQ(Stop(true), 0);
    std::vector<std::string> files = DataFiles();
    ASSERT_FALSE(files.empty()) << Output();
    std::vector<CStoredFrame> stored;
    ASSERT_TRUE(ReadDataFile(ReadFileBytes(files[0]), &stored));
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.front().header.notKeyFrame, 0);
    // Frame 45 arrived at the event; the pre-event copy begins at frame 20 or 30.
    uint32_t firstSeq = stored.front().header.passThrough;
    EXPECT_TRUE(firstSeq == 21 || firstSeq == 31) << firstSeq;
    for (const CStoredFrame& f : stored) EXPECT_TRUE(f.header.entryByte & REC_EVENT_KIND1);
}

TEST_F(ArchiverProcess, AClipRequestGetsAClipAndItsReplyAndAStillRequestAStill)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    Start("update Network set DDNSHostname='frontdoor'; insert into Event (VideoEncoderID, SDRecording, FTPServerID) values (0, 0, 1);");
    std::vector<CCameraFrame> frames = H264Fixture(m_root.Dir(), 320, 240, 10, 5);
    Feed(std::vector<CCameraFrame>(frames.begin(), frames.begin() + 15), 10);
    MsgRecordRequest r = Request(MSG_FTPFileRequest, 0, 1, 1, 1);
    // The camera's frames go on, the clip again and again, until the clip is
    // answered: a busy machine may run the recorder's request late, after a
    // stream that had ended would have given it its last frame.
    std::vector<unsigned char> m;
    for (size_t i = 15; m.empty() && i < 15 + 60 * 10; ++i) {
        Feed({frames[i % frames.size()]}, 10);
        m = WaitMessageMs(*m_pEvt, MSG_FTPFileRequest, 0);
    }
    ASSERT_EQ(m.size(), sizeof(MsgFileReply)) << Output();
    MsgFileReply reply;
    memcpy(&reply, m.data(), sizeof(reply));
    EXPECT_EQ(reply.hdr.flag, 0);
    EXPECT_EQ(reply.value8, r.eventTime);
    EXPECT_EQ(reply.value12, 77);
    EXPECT_EQ(reply.value16, 1);
    std::string path = reply.path;
    ASSERT_EQ(path.rfind("/tmp/frontdoor_00_", 0), 0u) << path;
    std::vector<CStoredFrame> stored;
    ASSERT_TRUE(ReadDataFile(ReadFileBytes(m_root.RootPath(path)), &stored));
    std::vector<uint8_t> h264;
    for (const CStoredFrame& f : stored) h264.insert(h264.end(), f.data.begin(), f.data.end());
    ASSERT_FALSE(h264.empty());
    EXPECT_EQ(stored.front().header.notKeyFrame, 0);
    WriteFileBytes(m_root.Dir() + "/clip.h264", h264);
    EXPECT_EQ(RunFfmpegDecode(m_root.Dir(), m_root.Dir() + "/clip.h264", "h264"), "");
    EXPECT_FALSE(access(m_root.RootPath(path.substr(0, path.size() - 3) + "INFO").c_str(), F_OK) == 0);

    // A still: the request, then the snapshot in the window and its notice.
    std::vector<uint8_t> jpeg(5000, 0x42);
    jpeg[0] = 0xFF;
    jpeg[1] = 0xD8;
    uint32_t at = m_pWindow->Place(jpeg);
    CQuendaCustomShm shm;
    uint8_t info[CQuendaCustomShm::SNAPSHOT_INFO_SIZE] = {};
    uint32_t len = (uint32_t)jpeg.size();
    memcpy(info + 8, &len, 4);
    ASSERT_EQ(shm.SetSnapshotInfo(info), 0);
    Request(MSG_JPEGFileRequest, 4, 0, 0, 0);
    MsgQuendaBuf n = VideoNotice(4, 1, 1, at, len, true, 0);
    n.hdr.id = MSG_JPEGFrame;
    // The snapshot's notice comes again until the still is answered: the
    // recorder may take the request after a first notice.
    m.clear();
    for (int i = 0; m.empty() && i < 600; ++i) {
        m_sender.SendTo("Rth", &n, QUENDABUF_VIDEO_SIZE);
        m = WaitMessageMs(*m_pEvt, MSG_JPEGFileRequest, 100);
    }
    ASSERT_EQ(m.size(), sizeof(MsgFileReply)) << Output();
    memcpy(&reply, m.data(), sizeof(reply));
    path = reply.path;
    ASSERT_EQ(path.rfind("/tmp/snapshot_", 0), 0u) << path;
    EXPECT_EQ(ReadFileBytes(m_root.RootPath(path)), jpeg);
    EXPECT_EQ(Stop(true), 0);
}

TEST_F(ArchiverProcess, CardCommandsFormatUnmountAndCheckDownloads)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ASSERT_NO_FATAL_FAILURE(StartMounted(""));
    auto command = [&](int value) {
        MsgInt m = {{{'W', 'e', 'b', 0}, MSG_Command, CMD_SDCard}, value};
        m_sender.SendTo("Rec", &m, sizeof(m));
    };
    // Download check without a web server: "no more download".
    command(9);
    std::vector<unsigned char> m = WaitMessage(*m_pWeb, MSG_ChekcSDFileDownload);
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[6], 1);

    // Format: unmounted, partitioned with the table file as input, formatted, reported.
    m_root.WriteFile("/mnt/sdcard/ZQE_IPCAM/20240101/old.DAT", "x");
    command(1);
    m = WaitMessage(*m_pWeb, MSG_SDFormatReply, 60);
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[6], 0);
    EXPECT_EQ(m_root.StandInLog("fdisk"), "/dev/mmcblk0\x1f\n");
    EXPECT_EQ(m_root.StandInLog("mkdosfs"), "-F\x1f" "32\x1f/dev/mmcblk0p1\x1f\n");
    EXPECT_FALSE(access(m_root.RootPath("/mnt/sdcard/ZQE_IPCAM").c_str(), F_OK) == 0);
    // Recording waits for the mount command.
    EXPECT_TRUE(WaitStatus([](int f) { return f == 0; }));
    command(2);
    EXPECT_TRUE(WaitMounted()) << Output();

    // A failing mkdosfs is reported as a failure.
    m_root.WriteFile("/var/card/mkdosfs-fail", "");
    command(1);
    m = WaitMessage(*m_pWeb, MSG_SDFormatReply, 60);
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[6], 1);

    // An unmount that the card refuses keeps it in use.
    unlink(m_root.RootPath("/var/card/mkdosfs-fail").c_str());
    command(2);
    ASSERT_TRUE(WaitMounted()) << Output();
    m_root.WriteFile("/var/card/umount-busy", "");
    command(3);
    EXPECT_TRUE(WaitMounted());
    EXPECT_NE(m_root.ReadFile("/../archiver.out").size(), 0u);
    EXPECT_EQ(Stop(true), 0);
}

TEST_F(ArchiverProcess, ACardOfAnotherFileSystemIsNeverWrittenTo)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    m_root.WriteFile("/var/card/type", "ext4");
    Start("");
    std::vector<CCameraFrame> frames = H264Fixture(m_root.Dir(), 320, 240, 10, 1);
    ASSERT_TRUE(WaitFor([&] { return m_root.StandInLog("mount").find("vfat") != std::string::npos; }));
    Feed(frames, 10);
    EXPECT_FALSE(WaitMounted(3));
    EXPECT_TRUE(List(m_root.RootPath("/mnt/sdcard")).empty());
    EXPECT_EQ(Stop(true), 0);
}

TEST_F(ArchiverProcess, OnlyTheServicesOwnUserMayWriteItsEndpoints)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (geteuid() != 0) GTEST_SKIP() << "needs root to try another user";
    Start("");
    // The folder lets anyone reach the sockets: only their own modes stand in the way.
    chmod(m_root.Dir().c_str(), 0755);
    for (const char* ep : {"Rec", "Rth"}) {
        struct stat st;
        ASSERT_EQ(stat(ep, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << ep;
        pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            CDatagramPeer other;
            MsgHeader h = {{'X', 'x', 'x', 0}, MSG_ExitLoop, 0};
            _exit(other.SendTo(ep, &h, sizeof(h)) < 0 && errno == EACCES ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ep;
    }
    EXPECT_EQ(Stop(true), 0);
}

TEST_F(ArchiverProcess, MotionJpegIsRecordedOncePerSecondAndRebuildsFromItsShortHeader)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "ffmpeg and GStreamer are needed";
    Start("");
    std::vector<CCameraFrame> frames = MjpegFixture(m_root.Dir(), 320, 240, 5, 4);
    ASSERT_EQ(frames.size(), 20u);
    ASSERT_TRUE(WaitMounted()) << Output();
    Feed(frames, 5, nullptr, nullptr, 0, 0);
    EXPECT_EQ(Stop(true), 0);
    std::vector<std::string> files = DataFiles();
    ASSERT_EQ(files.size(), 1u) << Output();
    std::vector<CStoredFrame> stored;
    ASSERT_TRUE(ReadDataFile(ReadFileBytes(files[0]), &stored));
    // One picture of each wall-clock second: four seconds of frames, five at most.
    ASSERT_GE(stored.size(), 3u);
    EXPECT_LE(stored.size(), 5u);

    // As the stream service's JPEG source does: the header rebuilt from
    // the 8-byte header's size and quality with the standard tables.
    std::vector<uint8_t> stream;
    for (const CStoredFrame& f : stored) {
        ASSERT_EQ(f.header.codec, 0);
        ASSERT_GE(f.data.size(), 8u);
        EXPECT_EQ(f.data[0], 8);
        EXPECT_EQ(f.data[4], 40);
        EXPECT_EQ(f.data[5], 30);
        uint8_t tables[128], header[1024];
        JPEGVideoRTPSource::MakeDefaultQtables(tables, f.data[6]);
        unsigned n = JPEGVideoRTPSource::MakeJpegHeader(header, sizeof(header), 0, f.data[4] * 8u, f.data[5] * 8u,
                                                        tables, sizeof(tables), 0, 0);
        ASSERT_GT(n, 0u);
        stream.insert(stream.end(), header, header + n);
        stream.insert(stream.end(), f.data.begin() + 8, f.data.end());
    }
    WriteFileBytes(m_root.Dir() + "/out.mjpeg", stream);
    EXPECT_EQ(RunFfmpegDecode(m_root.Dir(), m_root.Dir() + "/out.mjpeg", "mjpeg"), "");
    EXPECT_EQ(CountFrames(m_root.Dir() + "/out.mjpeg", "mjpeg"), (int)stored.size());
}

TEST_F(ArchiverProcess, DeletingTheRecordingBeingWrittenFinishesItFirstAndTakesItsIndex)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    ASSERT_NO_FATAL_FAILURE(RecordData(1));
    ASSERT_TRUE(WaitRecorded(10)) << Output();
    std::string file = DataFiles(true)[0];
    std::string name = file.substr(file.rfind('/') + 1);
    std::string day = file.substr(0, file.rfind("/.rec"));
    day = day.substr(day.rfind('/') + 1);
    auto remove = [&](const std::string& text) {
        std::vector<uint8_t> m(sizeof(MsgStr), 0);
        MsgHeader h = {{'W', 'e', 'b', 0}, MSG_Command, CMD_SDDeleteFile};
        memcpy(m.data(), &h, sizeof(h));
        int32_t len = (int32_t)text.size();
        memcpy(m.data() + 8, &len, 4);
        memcpy(m.data() + 12, text.data(), text.size());
        m_sender.SendTo("Rec", m.data(), m.size());
    };
    // Names outside the recordings folder are refused, and nothing moves.
    m_root.WriteFile("/etc/keep", "x");
    remove("../../../etc/keep");
    remove(day + "/../../../etc/keep");
    remove(day + "/" + name);
    // The index goes first: once the data file is gone, nothing of it is left.
    EXPECT_TRUE(WaitFor([&] { return DataFiles(true).empty() && DataFiles().empty(); })) << Output();
    EXPECT_EQ(List(Card("/" + day)), std::vector<std::string>{}) << Output();
    EXPECT_EQ(m_root.ReadFile("/etc/keep"), "x");
    EXPECT_EQ(Stop(true), 0);
}

// On a folder card a day folder that is a symbolic link leads off the card:
// no recording is made through it (one log line says so) and a deletion
// that names a file through it deletes nothing.
TEST_F(ArchiverProcess, NoSymbolicLinkOnTheCardIsFollowedByRecordingsOrDeletions)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    AwayFromFiveMinuteMark();
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char day[16];
    strftime(day, sizeof(day), "%Y%m%d", &utc);
    m_root.MakeDirs("/outside");
    m_root.MakeDirs("/mnt/sdcard/ZQE_IPCAM");
    m_root.WriteFile("/outside/120000+00000N00O.DAT", "x");
    ASSERT_EQ(symlink(m_root.RootPath("/outside").c_str(), Card(std::string("/") + day).c_str()), 0);
    std::vector<CCameraFrame> frames;
    ASSERT_NO_FATAL_FAILURE(RecordData(2, &frames));
    EXPECT_TRUE(WaitLog(std::string("[Rec] /mnt/sdcard/ZQE_IPCAM/") + day +
                        " is a symbolic link: no recording is written through it"))
        << Output();
    Feed(frames, 10);

    std::vector<uint8_t> m(sizeof(MsgStr), 0);
    MsgHeader h = {{'W', 'e', 'b', 0}, MSG_Command, CMD_SDDeleteFile};
    memcpy(m.data(), &h, sizeof(h));
    const std::string text = std::string(day) + "/120000+00000N00O.DAT";
    int32_t len = (int32_t)text.size();
    memcpy(m.data() + 8, &len, 4);
    memcpy(m.data() + 12, text.data(), text.size());
    m_sender.SendTo("Rec", m.data(), m.size());
    EXPECT_TRUE(WaitLog(std::string("[Rec] /mnt/sdcard/ZQE_IPCAM/") + day +
                        " is a symbolic link: nothing is deleted through it"))
        << Output();
    EXPECT_EQ(m_root.ReadFile("/outside/120000+00000N00O.DAT"), "x");
    EXPECT_EQ(List(m_root.RootPath("/outside")), std::vector<std::string>({"120000+00000N00O.DAT"}));
    EXPECT_EQ(LogsWith("is a symbolic link: no recording is written through it"), 1u);
    EXPECT_EQ(Stop(true), 0);
}

TEST_F(ArchiverProcess, TheDownloadCheckSeesWhetherTheWebServerHoldsCardFiles)
{
    // A process namespace with its own "/proc": the check sees only this
    // test's web server, not another test's "httpd".
    ORVIX_RUN_IN_NAMESPACE("-ipfm");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        GTEST_SKIP() << "cannot mount /proc in the namespace";
    ASSERT_NO_FATAL_FAILURE(StartMounted(""));
    m_root.WriteFile("/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.DAT", "x");
    // A web server named httpd: a copy of sleep, holding a card file or not.
    std::string httpd = m_root.Dir() + "/httpd";
    ASSERT_EQ(std::system(("cp /bin/sleep '" + httpd + "'").c_str()), 0);
    auto check = [&](bool holding) {
        std::string cmd = holding ? "exec 3<'" + Card("/20240101/120000+00000N00O.DAT") + "'; exec '" + httpd + "' 30"
                                  : "exec '" + httpd + "' 30";
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
            _exit(127);
        }
        WaitFor([&] {
            char comm[32] = "";
            FILE* f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
            if (f) {
                if (!fgets(comm, sizeof(comm), f)) comm[0] = '\0';
                fclose(f);
            }
            return strncmp(comm, "httpd", 5) == 0;
        });
        MsgInt m = {{{'W', 'e', 'b', 0}, MSG_Command, CMD_SDCard}, 4};
        m_sender.SendTo("Rec", &m, sizeof(m));
        std::vector<unsigned char> reply = WaitMessage(*m_pWeb, MSG_ChekcSDFileDownload);
        CChildSignal::Child(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return reply.size() == 8 ? (int)reply[6] : -1;
    };
    EXPECT_EQ(check(true), 1);
    EXPECT_EQ(check(false), 0);
    EXPECT_EQ(Stop(true), 0);
}

// A FAT image as the card, loop-mounted for real: only as root, in mount and
// IPC namespaces of the test's own, so that no mount is left on the machine.
TEST_F(ArchiverProcess, AFatImageCardIsMountedRecordedRemountedAndFormattedForReal)
{
    if (!CanLoopMountFat() || !HaveProgram("ffmpeg"))
        GTEST_SKIP() << "needs root, loop devices, a kernel with vfat, mkfs.vfat and ffmpeg";
    ORVIX_RUN_IN_NAMESPACE("-mi");
    ASSERT_NO_FATAL_FAILURE(MakeFatCard(64));
    std::vector<CCameraFrame> frames;
    ASSERT_NO_FATAL_FAILURE(StartRecording("", 1, &frames));
    std::string mounts;
    {
        std::ifstream f("/proc/mounts");
        mounts.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(mounts.find(m_root.RootPath("/mnt/sdcard") + " vfat"), std::string::npos) << mounts;
    Feed(frames, 10);
    ASSERT_TRUE(WaitRecorded(10)) << Output();

    // Turned read-only under the recorder: it remounts the card read-write.
    ASSERT_EQ(std::system(("mount -o remount,ro '" + m_root.RootPath("/mnt/sdcard") + "'").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return m_root.StandInLog("mount").find("remount,rw") != std::string::npos; }, 60));
    EXPECT_TRUE(WaitFor([&] {
        std::ifstream f("/proc/mounts");
        std::string line;
        while (std::getline(f, line))
            if (line.find(m_root.RootPath("/mnt/sdcard") + " vfat rw,") != std::string::npos) return true;
        return false;
    }));

    // Format: unmounted, formatted, empty when mounted again.
    MsgInt m = {{{'W', 'e', 'b', 0}, MSG_Command, CMD_SDCard}, 1};
    m_sender.SendTo("Rec", &m, sizeof(m));
    std::vector<unsigned char> reply = WaitMessage(*m_pWeb, MSG_SDFormatReply, 60);
    ASSERT_EQ(reply.size(), 8u) << Output();
    EXPECT_EQ(reply[6], 0);
    m.value = 2;
    m_sender.SendTo("Rec", &m, sizeof(m));
    ASSERT_TRUE(WaitMounted()) << Output();
    EXPECT_TRUE(List(m_root.RootPath("/mnt/sdcard")).empty());
    EXPECT_EQ(Stop(true), 0);
    std::system(("umount '" + m_root.RootPath("/mnt/sdcard") + "' 2>/dev/null").c_str());
}

TEST_F(ArchiverProcess, WithoutItsDatabaseItTellsTheLogAndEndsWithStatusOne)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    m_pLog.reset(new CDatagramPeer(EP_LOG));
    Launch(false);
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }));
    m_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    std::vector<unsigned char> m = m_pLog->Receive(5000);
    ASSERT_GT(m.size(), 12u);
    EXPECT_STREQ((const char*)m.data() + 12, "Open DB file(/usr/local/orvix/vuzedi.db) Failed..");
    EXPECT_NE(access("Rec", F_OK), 0);
}

TEST_F(ArchiverProcess, AHostileHostNameGetsTheFailureReplyWhileTheCardRecordsAvi)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    std::vector<CCameraFrame> frames;
    ASSERT_NO_FATAL_FAILURE(StartRecording("update Network set DDNSHostname='../../etc/cron.d/x';"
                                           " update SDConfig set FileFormat=1;", 3, &frames));
    Request(MSG_FTPFileRequest, 0, 2, 0, 1);
    usleep(100000);
    Feed(frames, 10);
    std::vector<unsigned char> m = WaitMessage(*m_pEvt, MSG_FTPFileRequest);
    ASSERT_EQ(m.size(), sizeof(MsgFileReply)) << Output();
    MsgFileReply reply;
    memcpy(&reply, m.data(), sizeof(reply));
    EXPECT_EQ(reply.hdr.flag, FILE_REPLY_FAILED);
    EXPECT_STREQ(reply.path, "");
    EXPECT_NE(access(m_root.RootPath("/etc/cron.d").c_str(), F_OK), 0);
    EXPECT_EQ(List(m_root.RootPath("/tmp")), std::vector<std::string>{"Archiver.pid"});

    // The card records AVI meanwhile: a file in the work folder with its
    // side file, and no failure said.
    int avi = 0;
    for (int i = 0; i < 20; ++i) {
        std::vector<unsigned char> l = m_pLog->Receive(200);
        if (l.size() > 12 && strstr((const char*)l.data() + 12, "Cannot create the AVI file")) ++avi;
    }
    EXPECT_EQ(avi, 0);
    std::vector<std::string> work;
    for (const std::string& day : List(Card()))
        for (const std::string& f : List(Card("/" + day + "/.rec"))) work.push_back(f);
    ASSERT_EQ(work.size(), 2u) << Output();
    EXPECT_EQ(work[0].substr(work[0].size() - 4), ".AVI");
    EXPECT_EQ(work[1], work[0] + ".header");
    EXPECT_TRUE(DataFiles(true).empty());
    EXPECT_EQ(Stop(true), 0);
}

TEST_F(ArchiverProcess, AClipPast20MiBEndsAndIsAnsweredBeforeItsWindowWould)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    Start("update SDConfig set RecordingType=0;");
    Request(MSG_FTPFileRequest, 0, 1, 0, 600);
    usleep(100000);
    // Key frames of 1 MB each, until the clip's reply comes.
    CCameraFrame big;
    big.bytes = KeyFrame(1000000);
    big.key = true;
    std::vector<unsigned char> m;
    for (int i = 0; i < 60 && m.empty(); ++i) {
        SendVideo(0, big, m_nSeq++, CMonoClock::NowNs());
        usleep(100000);
        std::vector<unsigned char> got = m_pEvt->Receive(0);
        MsgHeader h = {};
        if (got.size() >= 8) memcpy(&h, got.data(), 8);
        if (h.id == MSG_FTPFileRequest) m = got;
    }
    ASSERT_EQ(m.size(), sizeof(MsgFileReply)) << Output();
    MsgFileReply reply;
    memcpy(&reply, m.data(), sizeof(reply));
    EXPECT_EQ(reply.hdr.flag, 0);
    struct stat st;
    ASSERT_EQ(stat(m_root.RootPath(reply.path).c_str(), &st), 0);
    EXPECT_GT(st.st_size, 20971520);
    EXPECT_LT(st.st_size, 20971520 + 2 * 1000100);
    EXPECT_EQ(Stop(true), 0);
}

// The files of the card's day folders (or their work folders) whose names end in tail.
static std::vector<std::string> CardFilesEnding(const std::string& card, bool work, const std::string& tail)
{
    std::vector<std::string> out;
    for (const std::string& day : List(card)) {
        std::string dir = card + "/" + day + (work ? "/.rec" : "");
        for (const std::string& f : List(dir))
            if (f.size() > tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0)
                out.push_back(dir + "/" + f);
    }
    return out;
}

// A finished recording that players read whole: its RIFF size, no word from
// ffmpeg, one index entry and one frame of the count per video chunk, the
// empty ones (missed frames) frames that a decoder does not show.
static void ExpectPlayable(const std::string& avi, bool audio, const std::string& tag = "H264")
{
    SCOPED_TRACE(avi);
    std::vector<uint8_t> f = ReadFileBytes(avi);
    ASSERT_GT(f.size(), 2048u);
    EXPECT_EQ(std::string((const char*)f.data(), 4), "RIFF");
    EXPECT_EQ(At<uint32_t>(f, 4), f.size() - 8);
    EXPECT_EQ(FfmpegErrors(avi), "");
    const uint32_t chunks = At<uint32_t>(f, 48);
    size_t shown = 0, video = 0;
    for (const CAVIChunk& c : ListChunks(f))
        if (c.fourcc.compare(0, 2, "00") == 0) ++video, shown += c.data.empty() ? 0 : 1;
    EXPECT_EQ(video, chunks);
    EXPECT_GT(shown, 0u);
    std::string probe = RunCaptured("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                    "stream=codec_tag_string,nb_frames,nb_read_frames -of csv=p=0 '" + avi + "'");
    EXPECT_EQ(probe, tag + "," + std::to_string(chunks) + "," + std::to_string(shown) + "\n");
    if (audio) {
        EXPECT_EQ(Probe(avi).audioCodec, "pcm_s16le");
    }
}

TEST_F(ArchiverProcess, AKilledRecorderLeavesAviFilesThatTheNextStartRepairsForPlayers)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    std::vector<CCameraFrame> frames;
    std::vector<uint8_t> tone;
    ASSERT_NO_FATAL_FAILURE(StartAvi(3, &frames, &tone));
    auto files = [&](bool work, const char* tail) { return CardFilesEnding(Card(), work, tail); };
    // Killed while frames still arrive: the file is cut, its side file beside it.
    size_t audioPos = 0;
    std::vector<CCameraFrame> first(frames.begin(), frames.begin() + 25);
    Feed(first, 10, &tone, &audioPos);
    ASSERT_EQ(files(true, ".AVI").size(), 1u) << Output();
    ASSERT_EQ(files(true, ".AVI.header").size(), 1u);
    Kill();

    Launch();
    ASSERT_TRUE(WaitFor([&] { return files(true, "").empty() && files(false, ".AVI").size() == 1; })) << Output();
    EXPECT_TRUE(files(false, ".header").empty());
    const std::string avi = files(false, ".AVI")[0];
    ExpectPlayable(avi, true);
    EXPECT_GT(At<uint32_t>(ReadFileBytes(avi), 48), 5u);
    EXPECT_EQ(Stop(true), 0);
}

// What kill -9 leaves of a data file: its frames and index written, its
// header's counts still 0. The next start gives it the counts and duration
// of its frames and names it in the log with what it kept.
TEST_F(ArchiverProcess, AKilledRecorderLeavesADataFileThatTheNextStartFinishesWithItsCounts)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    AwayFromFiveMinuteMark();
    std::vector<CCameraFrame> frames;
    std::vector<uint8_t> tone;
    ASSERT_NO_FATAL_FAILURE(StartRecording("", 3, &frames, &tone));
    size_t audioPos = 0;
    Feed(frames, 10, &tone, &audioPos);
    ASSERT_TRUE(WaitRecorded(30)) << Output();
    Kill();
    ASSERT_EQ(DataFiles(true).size(), 1u);
    ASSERT_EQ(At<uint32_t>(ReadFileBytes(DataFiles(true)[0]), 48), 0u);

    Launch();
    ASSERT_TRUE(WaitFor([&] { return DataFiles(true).empty() && DataFiles().size() == 1; })) << Output();
    const std::string dat = DataFiles()[0];
    const std::vector<uint8_t> d = ReadFileBytes(dat);
    std::vector<CStoredFrame> stored;
    ASSERT_TRUE(ReadDataFile(d, &stored));
    uint32_t videoFrames = 0, keys = 0, firstKey = 0, lastVideo = 0;
    for (const CStoredFrame& f : stored) {
        if (f.audio) continue;
        if (f.header.notKeyFrame == 0 && keys++ == 0) firstKey = f.header.seconds;
        lastVideo = f.header.seconds;
        ++videoFrames;
    }
    EXPECT_EQ(videoFrames, 30u);
    EXPECT_EQ(At<uint32_t>(d, 48), 30u);
    // From the first key frame to the last frame (the audio after the last video frame included).
    const uint32_t seconds = At<uint32_t>(d, 52);
    EXPECT_GE(seconds, lastVideo - firstKey);
    EXPECT_LE(seconds, lastVideo - firstKey + 1);
    EXPECT_GE(seconds, 2u);
    const std::vector<uint8_t> idx = ReadFileBytes(dat.substr(0, dat.size() - 3) + "INFO");
    ASSERT_EQ(idx.size(), 24u + keys * 12);
    for (size_t e = 24; e < idx.size(); e += 12) EXPECT_EQ(d[At<uint32_t>(idx, e + 8) + 11], 0);
    EXPECT_TRUE(WaitLog("video frames (" + std::to_string(keys) + " key)")) << Output();
    EXPECT_EQ(LogsWith("[Rec] Repaired /mnt/sdcard/ZQE_IPCAM/"), 1u);
    EXPECT_EQ(LogsWith(": kept 30 video frames"), 1u);
    EXPECT_EQ(Stop(true), 0);
}

TEST_F(ArchiverProcess, RecordsH264AndMulawIntoAnAviFileThatPlayersRead)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    std::vector<uint8_t> tone;
    ASSERT_NO_FATAL_FAILURE(RecordAvi(3, nullptr, &tone));
    sleep(1);
    EXPECT_EQ(Stop(true), 0) << Output();

    std::vector<std::string> avis = CardFilesEnding(Card(), false, ".AVI");
    ASSERT_EQ(avis.size(), 1u) << Output();
    const std::string& avi = avis[0];
    EXPECT_EQ(FfmpegErrors(avi), "");
    CProbe p = Probe(avi);
    EXPECT_EQ(p.videoTag, "H264");
    EXPECT_EQ(p.audioCodec, "pcm_s16le");
    EXPECT_EQ(p.sampleRate, 8000);
    EXPECT_EQ(p.channels, 1);
    // The audio chunks that are not silence added for alignment are the tone
    // sent, decoded as ffmpeg decodes µ-law.
    std::vector<uint8_t> f = ReadFileBytes(avi), pcm;
    uint32_t chunks;
    memcpy(&chunks, &f[48], 4);
    size_t video = 0;
    for (const CAVIChunk& c : ListChunks(f)) {
        if (c.fourcc == "01wb" && std::any_of(c.data.begin(), c.data.end(), [](uint8_t b) { return b != 0; }))
            pcm.insert(pcm.end(), c.data.begin(), c.data.end());
        video += c.fourcc.compare(0, 2, "00") == 0;
    }
    EXPECT_EQ(video, chunks);
    EXPECT_NEAR(p.videoDuration, chunks / 10.0, 0.001);
    ASSERT_FALSE(pcm.empty());
    std::vector<uint8_t> sent(tone.begin(), tone.begin() + (long)(pcm.size() / 2));
    EXPECT_TRUE(PeerDecode(m_root.Dir(), sent, 0) == pcm);
}

TEST_F(ArchiverProcess, AResolutionChangeEndsTheAviFileAndStartsAnotherBothPlayable)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    std::vector<CCameraFrame> small;
    ASSERT_NO_FATAL_FAILURE(StartRecording("update SDConfig set FileFormat=1;", 2, &small));
    std::string big = m_root.Dir() + "/big";
    mkdir(big.c_str(), 0755);
    std::vector<CCameraFrame> large = H264Fixture(big, 640, 480, 10, 2);
    for (size_t i = 0; i < small.size(); ++i) {
        SendVideo(0, small[i], m_nSeq++, CMonoClock::NowNs(), 1, 10, 320u << 16 | 240);
        usleep(100000);
    }
    sleep(1);   // the next file's name: another second
    for (size_t i = 0; i < large.size(); ++i) {
        SendVideo(0, large[i], m_nSeq++, CMonoClock::NowNs(), 1, 10, 640u << 16 | 480);
        usleep(100000);
    }
    sleep(1);
    EXPECT_EQ(Stop(true), 0) << Output();
    std::vector<std::string> avis = CardFilesEnding(Card(), false, ".AVI");
    ASSERT_EQ(avis.size(), 2u) << Output();
    const uint32_t widths[2] = {320, 640};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(FfmpegErrors(avis[i]), "") << avis[i];
        std::vector<uint8_t> f = ReadFileBytes(avis[i]);
        ASSERT_GT(f.size(), 2048u);
        uint32_t width;
        memcpy(&width, &f[64], 4);
        EXPECT_EQ(width, widths[i]);
        EXPECT_EQ(Probe(avis[i]).videoTag, "H264");
    }
}

// Feeds frames from a thread of its own until it is destroyed.
class CFeeder {
public:
    explicit CFeeder(std::function<void()> round) : m_thread([this, round] {
        while (m_fRun) round();
    }) {}
    ~CFeeder()
    {
        m_fRun = false;
        m_thread.join();
    }

private:
    std::atomic<bool> m_fRun{true};
    std::thread m_thread;
};

// The side files under the card and in "/tmp".
static std::vector<std::string> SideFiles(const CTestRoot& root, const std::string& card)
{
    std::vector<std::string> out = CardFilesEnding(card, false, ".header");
    for (const std::string& f : CardFilesEnding(card, true, ".header")) out.push_back(f);
    for (const std::string& f : List(root.RootPath("/tmp")))
        if (f.size() > 7 && f.compare(f.size() - 7, 7, ".header") == 0) out.push_back(f);
    return out;
}

// Killed outright at random moments while it records, it is started again
// each time: the start repairs what the kill left, so that at the end no
// work folder holds anything, no side file is left and players read every
// file; each killed file keeps what was on the card but the chunk being
// written (one cut off before its first frame goes, as a file without video).
TEST_F(ArchiverProcess, KilledAtRandomMomentsWhileRecordingItLeavesOnlyWholeFilesAfterTheNextStart)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    std::vector<CCameraFrame> frames;
    std::vector<uint8_t> tone;
    ASSERT_NO_FATAL_FAILURE(StartAvi(2, &frames, &tone));
    ASSERT_EQ(frames.size(), 20u);
    size_t largest = 0;
    for (const CCameraFrame& f : frames) largest = std::max(largest, f.bytes.size());
    // The chunk being written: a stamped frame or 140 ms of audio, header and pad.
    const off_t chunk = (off_t)std::max(largest + 32 + 9, (size_t)2240 + 9);
    ASSERT_TRUE(WaitMounted()) << Output();
    unsigned seed = (unsigned)time(nullptr);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 2000);
    struct Killed {
        std::string path;   // in the day folder, once repaired
        off_t size;         // on the card just before the kill
    };
    std::vector<Killed> killed;
    {
        CFeeder feeder([&] {
            size_t audioPos = 0;
            Feed(frames, 10, &tone, &audioPos);
        });
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            std::string avi;
            ASSERT_TRUE(WaitFor([&] {
                std::vector<std::string> work = CardFilesEnding(Card(), true, ".AVI");
                if (work.size() != 1) return false;
                avi = work[0];
                return true;
            }, 60)) << Output();
            usleep((useconds_t)moment(random) * 1000);
            struct stat st;
            off_t size = stat(avi.c_str(), &st) == 0 ? st.st_size : 0;
            Kill();
            sleep(1);   // the next recording's name: another second
            Launch();
            ASSERT_TRUE(WaitFor([&] { return access(avi.c_str(), F_OK) != 0; }, 60)) << Output();
            size_t work = avi.rfind("/.rec/");
            killed.push_back({avi.substr(0, work) + avi.substr(work + 5), size});
        }
        ASSERT_TRUE(WaitFor([&] { return CardFilesEnding(Card(), true, ".AVI").size() == 1; }, 60)) << Output();
        sleep(2);
    }
    EXPECT_EQ(Stop(true), 0) << Output();

    EXPECT_EQ(CardFilesEnding(Card(), true, ""), std::vector<std::string>{});
    EXPECT_EQ(SideFiles(m_root, Card()), std::vector<std::string>{});
    std::vector<std::string> avis = CardFilesEnding(Card(), false, ".AVI");
    EXPECT_GE(avis.size(), 1u);
    for (const std::string& avi : avis) ExpectPlayable(avi, true);
    for (const Killed& k : killed) {
        SCOPED_TRACE(k.path);
        struct stat st;
        if (stat(k.path.c_str(), &st) != 0) {
            EXPECT_LE(k.size, 2048 + chunk);
            continue;
        }
        std::vector<uint8_t> f = ReadFileBytes(k.path);
        const off_t moviEnd = 2048 + (off_t)At<uint32_t>(f, 2040) - 4;
        EXPECT_GE(moviEnd, k.size - chunk);
    }
}

// The AVI file being written, in a work folder; "" when there is none or more.
static std::string WorkAvi(const std::string& card)
{
    std::vector<std::string> work = CardFilesEnding(card, true, ".AVI");
    return work.size() == 1 ? work[0] : "";
}

// Waits for an AVI file in a work folder that holds some frames: its path, or "".
static std::string WaitWorkAvi(const std::string& card)
{
    std::string avi;
    bool found = WaitFor([&] {
        avi = WorkAvi(card);
        struct stat st;
        return !avi.empty() && stat(avi.c_str(), &st) == 0 && st.st_size > 20000;
    });
    return found ? avi : "";
}

// Where a file of a work folder lands once finished.
static std::string DayPathOf(const std::string& work)
{
    size_t at = work.rfind("/.rec/");
    return work.substr(0, at) + work.substr(at + 5);
}

static size_t EmptyVideoChunks(const std::string& avi)
{
    size_t n = 0;
    for (const CAVIChunk& c : ListChunks(ReadFileBytes(avi))) n += c.fourcc.compare(0, 2, "00") == 0 && c.data.empty();
    return n;
}

// Recording turned off, or set to values that name no recording, while
// frames still come: the file being written is finished at once (a player
// reads it whole, without a gap) and nothing more is recorded; valid
// settings start a new file.
TEST_F(ArchiverProcess, AFileIsFinishedAsSoonAsItsRecordingEndsAndValidSettingsStartANewOne)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    std::vector<CCameraFrame> frames;
    ASSERT_NO_FATAL_FAILURE(StartRecording("update SDConfig set FileFormat=1;", 2, &frames));
    std::vector<std::string> finished;
    {
        CFeeder feeder([&] { Feed(frames, 10); });
        for (const char* end : {"RecordingType=0", "RecordingType=77", "FileFormat=9"}) {
            SCOPED_TRACE(end);
            const std::string avi = WaitWorkAvi(Card());
            ASSERT_FALSE(avi.empty()) << Output();
            ASSERT_NO_FATAL_FAILURE(ChangeSdConfig(std::string("update SDConfig set ") + end + ";"));
            ASSERT_TRUE(WaitFor([&] { return access(avi.c_str(), F_OK) != 0 && access(DayPathOf(avi).c_str(), F_OK) == 0; }))
                << Output();
            finished.push_back(DayPathOf(avi));
            ExpectPlayable(finished.back(), false);
            // No gap of the time recording was off (ten frames a second: a 30 s gap is 300).
            EXPECT_LT(EmptyVideoChunks(finished.back()), 10u);
            // Nothing more is recorded while the settings stay so.
            sleep(1);
            EXPECT_EQ(WorkAvi(Card()), "");
            ASSERT_NO_FATAL_FAILURE(ChangeSdConfig("update SDConfig set RecordingType=1, FileFormat=1;"));
            ASSERT_TRUE(WaitFor([&] { return !WorkAvi(Card()).empty(); })) << Output();
        }
    }
    EXPECT_EQ(Stop(true), 0) << Output();
    // Each file as it was finished: the recording that came after is another file.
    std::vector<std::string> avis = CardFilesEnding(Card(), false, ".AVI");
    EXPECT_EQ(avis.size(), 4u);
    for (const std::string& avi : finished) EXPECT_NE(std::find(avis.begin(), avis.end(), avi), avis.end()) << avi;
    for (const std::string& avi : avis) ExpectPlayable(avi, false);
}

// A card pulled while an AVI file is written: the file is finished where the
// card still takes it and closed before the unmount, which goes through;
// the card put back records a new file and leaves that one as it was.
TEST_F(ArchiverProcess, APulledCardHasItsFilesFinishedAndClosedBeforeItsUnmountAndRecordsAgainWhenBack)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    std::vector<CCameraFrame> frames;
    std::vector<uint8_t> tone;
    ASSERT_NO_FATAL_FAILURE(StartAvi(2, &frames, &tone));
    const std::string presence = m_root.RootPath("/sys/devices/platform/mmc_host/mmc0/mmc0:0001");
    const std::string card = m_root.RootPath("/mnt/sdcard");
    CFeeder feeder([&] {
        size_t audioPos = 0;
        Feed(frames, 10, &tone, &audioPos);
    });
    const std::string avi = WaitWorkAvi(Card());
    ASSERT_FALSE(avi.empty()) << Output();
    ASSERT_EQ(rmdir(presence.c_str()), 0);
    EXPECT_TRUE(WaitStatus([](int f) { return f == 0x4; })) << Output();
    EXPECT_TRUE(WaitFor([&] { return OpenUnder(card).empty(); })) << OpenUnder(card);
    // The unmount found nothing open.
    EXPECT_TRUE(WaitFor([&] { return access(m_root.RootPath("/var/card/mounted").c_str(), F_OK) != 0; }));
    EXPECT_EQ(m_root.StandInLog("umount"), "/mnt/sdcard\x1f\n");
    ASSERT_TRUE(WaitFor([&] { return access(DayPathOf(avi).c_str(), F_OK) == 0; })) << Output();
    ExpectPlayable(DayPathOf(avi), true);
    const std::vector<uint8_t> first = ReadFileBytes(DayPathOf(avi));

    ASSERT_EQ(mkdir(presence.c_str(), 0755), 0);
    ASSERT_TRUE(WaitMounted()) << Output();
    EXPECT_TRUE(WaitFor([&] { return !WorkAvi(Card()).empty() && WorkAvi(Card()) != avi; })) << Output();
    EXPECT_TRUE(ReadFileBytes(DayPathOf(avi)) == first);
    EXPECT_EQ(Stop(true), 0) << Output();
}

// A recording repaired at the start whose name another file already has in
// its day folder goes there under the next free second; the other stays.
TEST_F(ArchiverProcess, ARepairedRecordingWhoseNameIsTakenInItsDayFolderGetsTheNextFreeName)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ASSERT_NO_FATAL_FAILURE(RecordAvi(2));
    const std::string avi = WorkAvi(Card()), day = DayPathOf(avi);
    ASSERT_FALSE(avi.empty()) << Output();
    Kill();
    WriteFileBytes(day, {'o', 't', 'h', 'e', 'r'});
    const std::string name = day.substr(day.rfind('/') + 1);
    const int second = std::stoi(name.substr(0, 2)) * 3600 + std::stoi(name.substr(2, 2)) * 60 + std::stoi(name.substr(4, 2)) + 1;
    if (second >= 86400) GTEST_SKIP() << "recorded in the last second of the day";
    char next[16];
    snprintf(next, sizeof(next), "%02d%02d%02d", second / 3600, second / 60 % 60, second % 60);
    const std::string freeName = day.substr(0, day.rfind('/') + 1) + next + name.substr(6);

    Launch();
    ASSERT_TRUE(WaitFor([&] { return CardFilesEnding(Card(), true, "").empty(); })) << Output();
    EXPECT_TRUE(ReadFileBytes(day) == std::vector<uint8_t>({'o', 't', 'h', 'e', 'r'}));
    ExpectPlayable(freeName, true);
    // The log names the files as the camera does.
    auto camera = [&](const std::string& path) { return path.substr(m_root.Root().size()); };
    EXPECT_TRUE(WaitLog("kept as " + camera(freeName))) << Output();
    EXPECT_EQ(LogsWith("[Rec] Repaired " + camera(avi) + ": kept "), 1u);
    EXPECT_EQ(Stop(true), 0) << Output();
}

// The frame_num of each H.264 frame that is not a key frame, taken in order,
// must follow the frame before it: the count of those that do not (a frame
// kept whose reference was dropped).
static int BrokenReferences(const std::vector<CStoredFrame>& stream)
{
    int log2MaxFrameNum = -1, previous = -1, broken = 0;
    for (const CStoredFrame& stored : stream) {
        const std::vector<uint8_t>& f = stored.data;
        for (size_t at = 0; log2MaxFrameNum < 0;) {
            long sps = FindSpsNal(f.data() + at, f.size() - at);
            if (sps < 0) break;
            SpsInfo info;
            if (ParseSps(&info, f.data() + at + sps + 4, f.size() - at - sps - 4) > 0) log2MaxFrameNum = info.log2MaxFrameNum;
            at += (size_t)sps + 4;
        }
        long slice = FindSliceNal(f.data(), f.size());
        if (log2MaxFrameNum < 0 || slice < 0) continue;
        const uint8_t* nal = f.data() + slice + 3;
        int frameNum = ReadFrameNum(nal + 1, f.size() - (size_t)slice - 4, log2MaxFrameNum);
        if ((nal[0] & 0x1F) != 5 && previous >= 0 && frameNum != (previous + 1) % (1 << log2MaxFrameNum)) ++broken;
        previous = frameNum;
    }
    return broken;
}

// A source that skips frames (every third frame time empty) beside a
// recorder that is stopped for 1.5 s, so that the write-rate limiter
// engages: the skipped frames are no lateness of the writer, and where it
// drops, it drops to the next key frame.
TEST_F(ArchiverProcess, ASourceThatSkipsFramesLosesNoneToTheLimiterAndItsDropsEndAtAKeyFrame)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    std::vector<CCameraFrame> frames;
    ASSERT_NO_FATAL_FAILURE(StartRecording("", 10, &frames));
    ASSERT_EQ(frames.size(), 100u);
    int64_t due = CMonoClock::NowNs();
    for (size_t i = 0; i < frames.size(); ++i) {
        while (CMonoClock::NowNs() < due) usleep(2000);
        SendVideo(0, frames[i], m_nSeq++, due);
        due += kSecond / 10 + (i % 2 == 1 ? kSecond / 10 : 0);
        if (i == 64) {
            // Mid-group: the group's writing takes 1.5 s longer than it lasted.
            CChildSignal::Child(m_pid, SIGSTOP);
            usleep(1500000);
            CChildSignal::Child(m_pid, SIGCONT);
        }
    }
    std::vector<CStoredFrame> video = EndAndReadVideo(frames[0]);
    EXPECT_EQ(BrokenReferences(video), 0);
    // A few groups' tails at most (the one behind the stop; a busy machine's
    // lateness), not a share of every group.
    EXPECT_GE(video.size(), frames.size() - 30) << Output();
}

// Another process holds the database (as the web front end does while it
// writes) for longer than the busy time-out, while frames come and a
// change of the card settings is announced: no frame notice waits or is
// lost, the recording holds every frame, and the change takes effect once
// the database is free, with a word in the log.
TEST_F(ArchiverProcess, ADatabaseHeldByAnotherProcessCostsTheRecordingNoFrameAndItsChangeFollows)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("sqlite3")) GTEST_SKIP() << "ffmpeg and sqlite3 are needed";
    std::vector<CCameraFrame> frames;
    ASSERT_NO_FATAL_FAILURE(StartRecording("update SDConfig set FTPServerID=-1;", 10, &frames));
    m_nNoticeSlackMs = 500;   // what a platform's queue of frame notices allows for at most
    const std::string db = m_root.Dir() + "/vuzedi.db";
    // The writer: sqlite3 holding the database for 8 s, its change inside.
    const std::string sql = "BEGIN EXCLUSIVE; UPDATE SDConfig SET FTPServerID=0, FTPInterval=1;";
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>(db.c_str()), const_cast<char*>(".timeout 5000"),
                    const_cast<char*>(sql.c_str()), const_cast<char*>(".shell sleep 8"), const_cast<char*>("COMMIT;"),
                    nullptr};
    std::set<uint32_t> keys;
    pid_t writer = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].key) keys.insert((uint32_t)m_nSeq);
        SendVideo(0, frames[i], m_nSeq++, CMonoClock::NowNs());
        if (i == 10) {
            ASSERT_EQ(posix_spawnp(&writer, "sqlite3", nullptr, nullptr, argv, environ), 0);
            // Held: a reader that does not wait is refused.
            ASSERT_TRUE(WaitFor([&] {
                sqlite3* probe = nullptr;
                bool busy = sqlite3_open_v2(db.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                            sqlite3_exec(probe, "select count(*) from SDConfig", nullptr, nullptr, nullptr) == SQLITE_BUSY;
                sqlite3_close(probe);
                return busy;
            }, 10));
            MsgHeader m = {{'W', 'e', 'b', 0}, MSG_ConfigUpdate, CFG_SDConfig};
            m_sender.SendTo("Rth", &m, sizeof(m));
        }
        usleep(100000);
    }
    int status = -1;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(m_nNoticesLost, 0);
    // The change: timer events to the event service, and the word that it waited.
    EXPECT_FALSE(WaitMessage(*m_pEvt, MSG_TimerEvent, 20).empty()) << Output();
    EXPECT_TRUE(WaitLog("[RecBuf] Settings read after the database was busy")) << Output();
    // Every group whole from its key frame on: none lost to the database
    // (the write-rate limiter may drop a group's tail on a busy machine).
    std::vector<CStoredFrame> video = EndAndReadVideo(frames[0]);
    for (const CStoredFrame& f : video) keys.erase(f.header.passThrough);
    EXPECT_TRUE(keys.empty()) << keys.size() << " key frames missing";
    EXPECT_EQ(BrokenReferences(video), 0);
    EXPECT_GE(video.size() + 9, frames.size() + 1) << Output();
}

// A setting the card loop reads while another process holds the database
// (AlwaysFTP, which sends timer events even when nothing is recorded) keeps
// its copy, the loop goes on answering, and the change takes effect once
// the holder commits, with the word that it waited.
TEST_F(ArchiverProcess, ASettingReadWhileTheDatabaseIsHeldFollowsOnceItIsFree)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is needed";
    ASSERT_NO_FATAL_FAILURE(StartMounted("update SDConfig set RecordingType=0, FTPServerID=0, FTPInterval=1;"));
    const std::string db = m_root.Dir() + "/vuzedi.db", release = m_root.Dir() + "/release";
    // The holder: sqlite3 with the change inside, until the test releases it.
    const std::string sql = "BEGIN EXCLUSIVE; INSERT INTO SpecialFeature VALUES ('AlwaysFTP', '1');";
    const std::string hold = ".shell while [ ! -e '" + release + "' ]; do sleep 0.1; done";
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>(db.c_str()), const_cast<char*>(".timeout 5000"),
                    const_cast<char*>(sql.c_str()), const_cast<char*>(hold.c_str()), const_cast<char*>("COMMIT;"),
                    nullptr};
    pid_t writer = -1;
    ASSERT_EQ(posix_spawnp(&writer, "sqlite3", nullptr, nullptr, argv, environ), 0);
    const bool held = WaitFor([&] {
        sqlite3* probe = nullptr;
        bool busy = sqlite3_open_v2(db.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                    sqlite3_exec(probe, "select count(*) from SpecialFeature", nullptr, nullptr, nullptr) == SQLITE_BUSY;
        sqlite3_close(probe);
        return busy;
    });
    MsgHeader reload = {{'W', 'e', 'b', 0}, MSG_Command, CMD_ReloadAlwaysFTP};
    m_sender.SendTo("Rec", &reload, sizeof(reload));
    EXPECT_TRUE(held);
    EXPECT_TRUE(WaitLog("[Rec] Database busy: settings kept")) << Output();
    // The loop answers meanwhile.
    MsgInt check = {{{'W', 'e', 'b', 0}, MSG_Command, CMD_SDCard}, 4};
    m_sender.SendTo("Rec", &check, sizeof(check));
    EXPECT_FALSE(WaitMessage(*m_pWeb, MSG_ChekcSDFileDownload).empty()) << Output();
    std::ofstream(release.c_str()).put('x');
    int status = -1;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(WaitLog("[Rec] Settings read after the database was busy")) << Output();
    EXPECT_FALSE(WaitMessage(*m_pEvt, MSG_TimerEvent).empty()) << Output();
    EXPECT_EQ(Stop(true), 0);
}

// Bytes of the recordings on the card, finished and being written.
static uint64_t RecordedBytes(const std::string& card)
{
    uint64_t n = 0;
    for (bool work : {false, true})
        for (const std::string& f : CardFilesEnding(card, work, ".DAT")) {
            struct stat st;
            if (stat(f.c_str(), &st) == 0) n += (uint64_t)st.st_size;
        }
    return n;
}

// A card that turned read-only is remounted three times, each failure told
// to the log service, whose queue a burst of the camera's other logging
// has filled; then nothing is written to the card until it is writable
// again, and recording resumes.
TEST_F(ArchiverProcess, AReadOnlyCardIsRemountedThreeTimesThenLeftAloneUntilItIsWritableAgain)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    std::vector<CCameraFrame> frames;
    ASSERT_NO_FATAL_FAILURE(StartOnReadOnlyCard(&frames));
    struct sockaddr_un logService = {};
    logService.sun_family = AF_UNIX;
    strcpy(logService.sun_path, EP_LOG);
    MsgStr burst = {};
    strcpy(burst.text, "burst");
    for (int i = 0; i < 100; ++i)
        if (sendto(m_sender.Fd(), &burst, sizeof(burst), MSG_DONTWAIT, (struct sockaddr*)&logService, sizeof(logService)) < 0)
            break;
    CFeeder feeder([&] { Feed(frames, 10); });
    EXPECT_TRUE(WaitStatus([](int f) { return (f & 0x4) != 0; }, 60)) << Output();
    std::string log = m_root.StandInLog("mount");
    size_t remounts = 0;
    for (size_t p = log.find("remount,rw"); p != std::string::npos; p = log.find("remount,rw", p + 1)) ++remounts;
    EXPECT_EQ(remounts, 3u);
    EXPECT_TRUE(WaitLog("MMCSD stays read-only after 3 remounts")) << Output();
    EXPECT_EQ(LogsWith("MMCSD remounting failed !!"), 3u);

    // Left alone: nothing open on it, nothing grows. It stays mounted
    // read-only, so that its recordings can still be read: no unmount.
    const std::string card = m_root.RootPath("/mnt/sdcard");
    EXPECT_TRUE(WaitFor([&] { return OpenUnder(card).empty(); })) << OpenUnder(card);
    const uint64_t stopped = RecordedBytes(Card());
    EXPECT_TRUE(WaitStatus([](int f) { return f == 0x4; }));
    EXPECT_EQ(RecordedBytes(Card()), stopped);
    EXPECT_EQ(m_root.StandInLog("umount"), "");
    EXPECT_EQ(m_root.ReadFile("/var/card/mounted").rfind("ro", 0), 0u);

    // Repaired and remounted read-write by someone else: recording resumes.
    m_root.WriteFile("/var/card/mounted", "rw,relatime");
    EXPECT_TRUE(WaitLog("MMCSD is writable again")) << Output();
    EXPECT_TRUE(WaitStatus([](int f) { return (f & 0x1) && !(f & 0x4); })) << Output();
    EXPECT_TRUE(WaitFor([&] { return RecordedBytes(Card()) > stopped + 10000; })) << Output();
    EXPECT_EQ(Stop(true), 0) << Output();
}

// A card given up as read-only and then pulled takes its failure with it:
// its stale mount is undone, and the writable card put in next records.
TEST_F(ArchiverProcess, AReadOnlyCardGivenUpAndThenReplacedByAWritableOneIsRecordedTo)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    std::vector<CCameraFrame> frames;
    ASSERT_NO_FATAL_FAILURE(StartOnReadOnlyCard(&frames));
    CFeeder feeder([&] { Feed(frames, 10); });
    EXPECT_TRUE(WaitLog("MMCSD stays read-only after 3 remounts")) << Output();
    EXPECT_TRUE(WaitStatus([](int f) { return f == 0x4; })) << Output();

    const std::string presence = m_root.RootPath("/sys/devices/platform/mmc_host/mmc0/mmc0:0001");
    ASSERT_EQ(rmdir(presence.c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return access(m_root.RootPath("/var/card/mounted").c_str(), F_OK) != 0; })) << Output();
    EXPECT_EQ(m_root.StandInLog("umount"), "/mnt/sdcard\x1f\n");
    ASSERT_EQ(unlink(m_root.RootPath("/var/card/readonly").c_str()), 0);
    ASSERT_EQ(unlink(m_root.RootPath("/var/card/remount-fail").c_str()), 0);
    ASSERT_EQ(mkdir(presence.c_str(), 0755), 0);
    EXPECT_TRUE(WaitStatus([](int f) { return (f & 0x1) && !(f & 0x4); })) << Output();
    const uint64_t before = RecordedBytes(Card());
    EXPECT_TRUE(WaitFor([&] { return RecordedBytes(Card()) > before + 10000; })) << Output();
    EXPECT_EQ(Stop(true), 0) << Output();
}

// A mount's repair held at its first read of a recording: the repair of
// the data file that a killed recorder left in its work folder.
class ArchiverHeldRepair : public ArchiverProcess {
protected:
    // Records a data file, kills the program and starts it again with its
    // reads of that file held (its open, when atOpen is set: the repair then
    // holds no file of the card); returns once the repair waits there.
    void StartWithRepairHeld(bool atOpen = false)
    {
        AwayFromFiveMinuteMark();
        ASSERT_NO_FATAL_FAILURE(StartRecording("", 3, &m_vFrames));
        Feed(m_vFrames, 10);
        // The writer may drop frames on a busy machine: the file holds what it took.
        ASSERT_TRUE(TakeAll(m_vFrames[0])) << Output();
        Kill();
        ASSERT_EQ(DataFiles(true).size(), 1u);
        m_strWork = DataFiles(true)[0];
        std::vector<CStoredFrame> stored;
        ASSERT_TRUE(ReadDataFile(ReadFileBytes(m_strWork), &stored));
        m_uVideoFrames = (uint32_t)std::count_if(stored.begin(), stored.end(), [](const CStoredFrame& f) { return !f.audio; });
        m_strHold = m_root.Dir() + "/hold";
        ASSERT_EQ(mkdir(m_strHold.c_str(), 0755), 0);
        const char* asan = getenv("ASAN_OPTIONS");
        const std::string asanBefore = asan ? asan : "";
        // Preloaded first, the hold comes before the sanitizers' runtime.
        setenv("ASAN_OPTIONS", (asanBefore + (asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", READ_HOLD_LIB, 1);
        setenv("READ_HOLD_NAME", m_strWork.substr(m_strWork.rfind('/') + 1).c_str(), 1);
        setenv("READ_HOLD_DIR", m_strHold.c_str(), 1);
        if (atOpen) setenv("READ_HOLD_OPEN", "1", 1);
        Launch();
        unsetenv("LD_PRELOAD");
        unsetenv("READ_HOLD_OPEN");
        if (asan) setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
        else unsetenv("ASAN_OPTIONS");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(WaitFor([&] { return access((m_strHold + "/held").c_str(), F_OK) == 0; })) << Output();
    }
    // While the repair is held the main loop goes on: six card statuses (one
    // every fifth pass) span a pass that looks for a read-only mount, and a
    // request of the web front end is answered.
    void ExpectLoopGoesOn()
    {
        while (!m_pEvt->Receive(0).empty()) {
        }
        int statuses = 0;
        EXPECT_TRUE(WaitStatus([&](int) { return ++statuses == 6; }, 60)) << Output();
        MsgInt check = {{{'W', 'e', 'b', 0}, MSG_Command, CMD_SDCard}, 0};
        m_sender.SendTo("Rec", &check, sizeof(check));
        EXPECT_EQ(WaitMessage(*m_pWeb, MSG_ChekcSDFileDownload).size(), 8u) << Output();
        EXPECT_EQ(DataFiles(true), std::vector<std::string>{m_strWork});
    }
    void LetGo() { close(open((m_strHold + "/go").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }
    // Lets the repair go; the file is finished with its counts in its day folder.
    void ExpectRepairedOnceLetGo()
    {
        LetGo();
        ASSERT_TRUE(WaitFor([&] { return DataFiles(true).empty() && DataFiles().size() == 1; })) << Output();
        EXPECT_EQ(At<uint32_t>(ReadFileBytes(DataFiles()[0]), 48), m_uVideoFrames);
    }

    // Mounts of the card that the stand-in was asked for.
    size_t Mounts() const
    {
        const std::string log = m_root.StandInLog("mount"), mount = "-t\x1fvfat\x1f";
        size_t n = 0;
        for (size_t p = log.find(mount); p != std::string::npos; p = log.find(mount, p + 1)) ++n;
        return n;
    }
    // The web front end's card commands while the repair waits, inside its
    // file or between two, are answered at once and the loop goes on: the
    // unmount and the format are refused as for a busy card, nothing is
    // unmounted and the format's reply tells its failure; the mount command
    // finds its mount under way. Once the repair is done the card is
    // mounted and recorded to.
    void ExpectCommandsAnsweredDuringRepair(bool atOpen)
    {
        ASSERT_NO_FATAL_FAILURE(StartWithRepairHeld(atOpen));
        const size_t mounts = Mounts();
        SendCardCommand(3);
        SendCardCommand(1);
        std::vector<unsigned char> reply = WaitMessage(*m_pWeb, MSG_SDFormatReply);
        ASSERT_EQ(reply.size(), 8u) << Output();
        MsgHeader h;
        memcpy(&h, reply.data(), sizeof(h));
        EXPECT_EQ(h.flag, 1);
        SendCardCommand(2);
        ExpectLoopGoesOn();
        EXPECT_TRUE(WaitLog("[Rec] Unmount refused: the card's recordings are being repaired")) << Output();
        EXPECT_TRUE(WaitLog("[Rec] Format refused: the card's recordings are being repaired")) << Output();
        EXPECT_EQ(m_root.StandInLog("umount"), "");
        EXPECT_EQ(Mounts(), mounts);
        CFeeder feeder([&] { Feed(m_vFrames, 10); });
        ASSERT_NO_FATAL_FAILURE(ExpectRepairedOnceLetGo());
        EXPECT_TRUE(WaitStatus([](int f) { return f & 0x1; })) << Output();
        EXPECT_TRUE(WaitFor([&] { return !DataFiles(true).empty(); })) << Output();
        EXPECT_EQ(m_root.StandInLog("umount"), "");
        EXPECT_EQ(Stop(true), 0) << Output();
    }

    // The card unmounted by another program while its repair waits between
    // two files, its contents taken away from the mount point as an unmount
    // does. Once the repair is done nothing is written into the bare mount
    // point and the card is never told mounted; recording resumes only once
    // the card is mounted again by the mount check, and that mount repairs
    // what the first one could not.
    void ExpectUnmountedDuringRepairNotTaken()
    {
        ASSERT_NO_FATAL_FAILURE(StartWithRepairHeld(true));
        const std::string point = m_root.RootPath("/mnt/sdcard"), aside = m_root.RootPath("/mnt/aside");
        const std::string mounted = m_root.RootPath("/var/card/mounted");
        // The card mounts again only once the test lets it.
        m_root.WriteFile("/var/card/mount-fail", "");
        const size_t mounts = Mounts();
        CFeeder feeder([&] { Feed(m_vFrames, 10); });
        ASSERT_EQ(std::system(("'" + m_root.RootPath("/bin/umount") + "' /mnt/sdcard").c_str()), 0);
        ASSERT_TRUE(WaitFor([&] { return access(mounted.c_str(), F_OK) != 0; })) << Output();
        EXPECT_EQ(m_root.StandInLog("umount"), "/mnt/sdcard\x1f\n");
        ASSERT_EQ(rename(point.c_str(), aside.c_str()), 0);
        ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
        LetGo();
        // The repair is done once the mount check tries the card again:
        // every status from here on came after it.
        EXPECT_TRUE(WaitFor([&] { return Mounts() > mounts; })) << Output();
        while (!m_pEvt->Receive(0).empty()) {
        }
        std::vector<int> flags;
        EXPECT_TRUE(WaitStatus([&](int f) {
            flags.push_back(f);
            return flags.size() == 3;
        })) << Output();
        EXPECT_EQ(flags, std::vector<int>(3, 0)) << Output();
        EXPECT_EQ(List(point), std::vector<std::string>()) << Output();
        EXPECT_NE(access(mounted.c_str(), F_OK), 0);

        // The card back, and let mount.
        ASSERT_EQ(rmdir(point.c_str()), 0);
        ASSERT_EQ(rename(aside.c_str(), point.c_str()), 0);
        ASSERT_EQ(unlink(m_root.RootPath("/var/card/mount-fail").c_str()), 0);
        EXPECT_TRUE(WaitStatus([](int f) { return f & 0x1; })) << Output();
        EXPECT_EQ(access(mounted.c_str(), F_OK), 0);
        EXPECT_TRUE(WaitFor([&] { return !DataFiles(true).empty(); })) << Output();
        const std::string repaired = DayPathOf(m_strWork);
        ASSERT_TRUE(WaitFor([&] { return access(repaired.c_str(), F_OK) == 0; })) << Output();
        EXPECT_EQ(At<uint32_t>(ReadFileBytes(repaired), 48), m_uVideoFrames);
        EXPECT_EQ(Stop(true), 0) << Output();
    }

    std::vector<CCameraFrame> m_vFrames;   // the test pattern recorded before the kill
    std::string m_strWork;                 // the recording in its work folder
    uint32_t m_uVideoFrames = 0;           // the video frames it held at the kill
    std::string m_strHold;                 // the hold's folder
};

// A card that turns read-only during the repair is remounted once it is done.
TEST_F(ArchiverHeldRepair, TheLoopGoesOnAndACardTurnedReadOnlyMeanwhileIsRemountedAfterIt)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    ASSERT_NO_FATAL_FAILURE(StartWithRepairHeld());
    m_root.WriteFile("/var/card/mounted", "ro,relatime");
    ExpectLoopGoesOn();
    EXPECT_EQ(m_root.StandInLog("mount").find("remount"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(ExpectRepairedOnceLetGo());
    EXPECT_TRUE(WaitFor([&] { return m_root.ReadFile("/var/card/mounted").rfind("rw", 0) == 0; })) << Output();
    EXPECT_NE(m_root.StandInLog("mount").find("remount,rw"), std::string::npos);
    EXPECT_TRUE(WaitStatus([](int f) { return f == 0x1; })) << Output();
    EXPECT_EQ(Stop(true), 0) << Output();
}

// A card pulled during the repair has its mount undone once it is done, and
// is mounted again when it is back.
TEST_F(ArchiverHeldRepair, TheLoopGoesOnAndACardPulledMeanwhileIsUnmountedAfterIt)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    ASSERT_NO_FATAL_FAILURE(StartWithRepairHeld());
    const std::string presence = m_root.RootPath("/sys/devices/platform/mmc_host/mmc0/mmc0:0001");
    ASSERT_EQ(rmdir(presence.c_str()), 0);
    ExpectLoopGoesOn();
    EXPECT_EQ(m_root.StandInLog("umount"), "");
    ASSERT_NO_FATAL_FAILURE(ExpectRepairedOnceLetGo());
    EXPECT_TRUE(WaitStatus([](int f) { return f == 0x4; })) << Output();
    EXPECT_TRUE(WaitFor([&] { return access(m_root.RootPath("/var/card/mounted").c_str(), F_OK) != 0; }));
    EXPECT_EQ(m_root.StandInLog("umount"), "/mnt/sdcard\x1f\n");
    ASSERT_EQ(mkdir(presence.c_str(), 0755), 0);
    EXPECT_TRUE(WaitStatus([](int f) { return f == 0x1; })) << Output();
    EXPECT_EQ(Stop(true), 0) << Output();
}

TEST_F(ArchiverHeldRepair, CardCommandsInsideARepairedFileAreAnsweredAtOnce)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    ExpectCommandsAnsweredDuringRepair(false);
}

TEST_F(ArchiverHeldRepair, CardCommandsBetweenTwoRepairedFilesAreAnsweredAtOnce)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    ExpectCommandsAnsweredDuringRepair(true);
}

TEST_F(ArchiverHeldRepair, ACardUnmountedMeanwhileByAnotherProgramIsNotTakenAsMounted)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    ExpectUnmountedDuringRepairNotTaken();
}

// What a power loss leaves of a recording: the file as it was on the card at
// one moment, cut inside a chunk, or followed by the zeros of clusters a FAT
// card had taken for it. The next start repairs each to a whole file.
TEST_F(ArchiverProcess, RecordingsCutOrZeroFilledByAPowerLossAreRepairedAtTheNextStart)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ASSERT_NO_FATAL_FAILURE(RecordAvi(3));
    // The power goes: the recording and its side file as they are now.
    std::vector<std::string> work = CardFilesEnding(Card(), true, ".AVI");
    ASSERT_EQ(work.size(), 1u) << Output();
    std::vector<uint8_t> bytes = ReadFileBytes(work[0]), side = ReadFileBytes(work[0] + ".header");
    Kill();
    ASSERT_GT(bytes.size(), 20000u);
    const std::string folder = work[0].substr(0, work[0].rfind('/'));
    const size_t half = bytes.size() / 2;
    struct Case {
        const char* name;
        size_t length;      // of the recording kept
        size_t zeros;       // after it
    } cases[] = {{"010001+00000N00O.AVI", bytes.size(), 0},
                 {"010002+00000N00O.AVI", half + 13, 0},
                 {"010003+00000N00O.AVI", bytes.size(), 32768 - bytes.size() % 32768},
                 {"010004+00000N00O.AVI", half + 5, 65536}};
    for (const Case& c : cases) {
        std::vector<uint8_t> f(bytes.begin(), bytes.begin() + (long)c.length);
        f.resize(f.size() + c.zeros, 0);
        WriteFileBytes(folder + "/" + c.name, f);
        WriteFileBytes(folder + "/" + c.name + ".header", side);
    }
    Launch();
    ASSERT_TRUE(WaitFor([&] { return CardFilesEnding(Card(), true, "").empty(); })) << Output();
    EXPECT_EQ(Stop(true), 0) << Output();
    EXPECT_EQ(SideFiles(m_root, Card()), std::vector<std::string>{});
    const std::string day = folder.substr(0, folder.rfind('/'));
    std::vector<std::string> avis = CardFilesEnding(Card(), false, ".AVI");
    EXPECT_EQ(avis.size(), 5u);
    for (const std::string& avi : avis) ExpectPlayable(avi, true);
    // The zeros go: the file is what it was without them.
    EXPECT_TRUE(ReadFileBytes(day + "/010001+00000N00O.AVI") == ReadFileBytes(day + "/010003+00000N00O.AVI"));
}

// The same on a FAT image loop-mounted as the card: the image copied while
// the recorder writes is the card a power loss leaves, files cut or
// zero-filled as FAT keeps them; mounted again, it is repaired.
TEST_F(ArchiverProcess, AFatCardCopiedMidRecordingIsRepairedWhenMountedAgain)
{
    if (!CanLoopMountFat() || !HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "no loop-mounted FAT image can be made here: needs root, loop devices, a kernel with vfat, "
                        "mkfs.vfat, ffmpeg and ffprobe; the repair of cut and zero-filled files is tested on a folder";
    ORVIX_RUN_IN_NAMESPACE("-mi");
    const std::string image = m_root.RootPath("/dev/mmcblk0p1"), card = m_root.RootPath("/mnt/sdcard");
    ASSERT_NO_FATAL_FAILURE(MakeFatCard(64));
    // The image's loop device goes with its mount, also when the test fails.
    struct Unmount {
        std::string point;
        ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
    } unmount{card};
    ASSERT_NO_FATAL_FAILURE(RecordAvi(3));
    ASSERT_EQ(CardFilesEnding(Card(), true, ".AVI").size(), 1u) << Output();
    const std::string copy = m_root.Dir() + "/card-at-power-loss.img";
    ASSERT_EQ(std::system(("cp '" + image + "' '" + copy + "'").c_str()), 0);
    Kill();
    ASSERT_EQ(umount2(card.c_str(), 0), 0);
    ASSERT_EQ(rename(copy.c_str(), image.c_str()), 0);

    Launch();
    ASSERT_TRUE(WaitMounted()) << Output();
    ASSERT_TRUE(WaitFor([&] { return CardFilesEnding(Card(), true, "").empty(); })) << Output();
    EXPECT_EQ(Stop(true), 0) << Output();
    EXPECT_EQ(SideFiles(m_root, Card()), std::vector<std::string>{});
    for (const std::string& avi : CardFilesEnding(Card(), false, ".AVI")) ExpectPlayable(avi, true);
}

// A card of its own size, in a mount namespace of the test's own, so that
// the free space the recorder reads is real.
class ArchiverSmallCard : public ArchiverProcess {
protected:
    // A card of mib MiB with files of the given sizes (MiB) on it: a FAT
    // image that the recorder loop-mounts where one can be made, else a
    // tmpfs mounted here.
    void MakeCard(int mib, const std::vector<std::pair<std::string, int>>& files)
    {
        m_root.MakeDirs("/mnt/sdcard");
        const std::string card = m_root.RootPath("/mnt/sdcard");
        const bool fat = CanLoopMountFat();
        if (fat) {
            ASSERT_NO_FATAL_FAILURE(MakeFatCard(mib));
            ASSERT_EQ(std::system(("mount -o loop '" + m_root.RootPath("/dev/mmcblk0p1") + "' '" + card + "'").c_str()), 0);
        } else {
            ASSERT_EQ(mount("tmpfs", card.c_str(), "tmpfs", 0, ("size=" + std::to_string(mib) + "m").c_str()), 0)
                << strerror(errno);
        }
        m_strCard = card;
        for (const auto& f : files) {
            std::string path = card + f.first;
            ASSERT_EQ(std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
            WriteFileBytes(path, std::vector<uint8_t>((size_t)f.second << 20, 0x5A));
        }
        // The recorder mounts the image itself.
        if (fat) {
            ASSERT_EQ(umount2(card.c_str(), 0), 0);
        }
    }
    void TearDown() override
    {
        ArchiverProcess::TearDown();
        if (!m_strCard.empty()) umount2(m_strCard.c_str(), MNT_DETACH);
    }
    // Key frames of size bytes at 10 a second.
    void FeedKeyFrames(size_t size)
    {
        CCameraFrame f;
        f.bytes = KeyFrame(size);
        f.key = true;
        for (int i = 0; i < 10; ++i) {
            SendVideo(0, f, m_nSeq++, CMonoClock::NowNs());
            usleep(100000);
        }
    }
    // The size of the file being written, 0 when there is none.
    off_t Recording()
    {
        std::vector<std::string> work = CardFilesEnding(Card(), true, ".AVI");
        struct stat st;
        return work.size() == 1 && stat(work[0].c_str(), &st) == 0 ? st.st_size : 0;
    }
    // Counts 6004 among the event service's messages for seconds.
    // Counts the 6004 messages of the next seconds; with untilFirst, ends at
    // the first one (a busy machine may take long to fill the card).
    int CountStorageFull(int seconds, bool untilFirst = false)
    {
        int n = m_nStorageFullSeen;
        m_nStorageFullSeen = 0;
        for (int i = 0; i < seconds * 10 && !(untilFirst && n > 0); ++i) {
            std::vector<unsigned char> m = m_pEvt->Receive(100);
            MsgHeader h = {};
            if (m.size() >= 8) memcpy(&h, m.data(), 8);
            if (h.id == MSG_StorageFull) {
                ++n;
                EXPECT_EQ(m.size(), 20u);
                EXPECT_EQ(At<uint16_t>(std::vector<uint8_t>(m.begin(), m.end()), 16), 16);
            }
        }
        return n;
    }
    // Fills the card to its last byte with a file of no recording.
    void FillCard()
    {
        const int fd = open((m_strCard + "/filler.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<uint8_t> block(1 << 20, 0x33);
        for (size_t n = block.size(); n > 0; n /= 2)
            while (write(fd, block.data(), n) == (ssize_t)n) {
            }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }
    // A recording that a killed recorder left in its work folder, then the
    // card filled to its last byte before the next start: the repair cannot
    // write the recording's index. With overWrite the oldest recordings go
    // first and it is repaired at once; without, it stays in its work
    // folder as it was, side file and all, never moved out unfinished, and
    // the next mount once there is room repairs it to a file players read.
    void ExpectRepairedOnceThereIsRoom(int overWrite)
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        MakeCard(240, {{"/ZQE_IPCAM/20200101/000000+00000N00O.AVI", 4}, {"/ZQE_IPCAM/20200101/010000+00000N00O.AVI", 4}});
        std::vector<CCameraFrame> frames;
        std::vector<uint8_t> tone;
        const std::string sql = "update SDConfig set OverWrite=" + std::to_string(overWrite) + ";";
        ASSERT_NO_FATAL_FAILURE(StartAvi(16, &frames, &tone, sql));
        size_t audioPos = 0;
        Feed(frames, 10, &tone, &audioPos);
        std::vector<std::string> work = CardFilesEnding(Card(), true, ".AVI");
        ASSERT_EQ(work.size(), 1u) << Output();
        Kill();
        const std::vector<uint8_t> side = ReadFileBytes(work[0] + ".header");
        ASSERT_EQ(side.size(), 72u);
        // More index (16 bytes a chunk) than the rest of the file's last
        // block holds: its chunks from the end of the header area on.
        const std::vector<uint8_t> cut = ReadFileBytes(work[0]);
        size_t chunks = 0;
        for (size_t pos = 2048; pos + 8 <= cut.size(); ++chunks) pos += 8 + ((At<uint32_t>(cut, pos + 4) + 1) & ~1u);
        struct statvfs card;
        ASSERT_EQ(statvfs(m_strCard.c_str(), &card), 0);
        ASSERT_GT(chunks * 16, card.f_bsize);
        ASSERT_NO_FATAL_FAILURE(FillCard());

        Launch();
        if (overWrite) {
            EXPECT_TRUE(WaitLog("[Rec] Card almost full: deleted 2 recordings")) << Output();
        } else {
            EXPECT_TRUE(WaitLog("[Rec] Cannot repair /mnt/sdcard" + work[0].substr(m_strCard.size()) +
                                " now (No space left on device): it stays in its work folder for the next mount"))
                << Output();
            EXPECT_TRUE(WaitMounted()) << Output();
            EXPECT_EQ(CardFilesEnding(Card(), true, ".AVI"), work);
            EXPECT_EQ(At<uint32_t>(ReadFileBytes(work[0]), 0), 0u);
            EXPECT_TRUE(ReadFileBytes(work[0] + ".header") == side);
            EXPECT_EQ(CardFilesEnding(Card(), false, ".AVI").size(), 2u);
            // Room made, the card mounted again.
            ASSERT_EQ(unlink((m_strCard + "/filler.bin").c_str()), 0);
            SendCardCommand(3);
            EXPECT_TRUE(WaitStatus([](int f) { return !(f & 0x1); })) << Output();
            SendCardCommand(2);
        }
        ASSERT_TRUE(WaitFor([&] { return CardFilesEnding(Card(), true, "").empty(); })) << Output();
        EXPECT_TRUE(WaitMounted()) << Output();
        const std::string repaired = DayPathOf(work[0]);
        ASSERT_EQ(access(repaired.c_str(), F_OK), 0) << Output();
        ExpectPlayable(repaired, true);
        EXPECT_EQ(Stop(true), 0) << Output();
    }
    std::string m_strCard;
};

TEST_F(ArchiverSmallCard, ARecordingLeftOnAFullCardWaitsInItsWorkFolderUntilThereIsRoom)
{
    ORVIX_RUN_IN_NAMESPACE("-mi");
    ExpectRepairedOnceThereIsRoom(0);
}

TEST_F(ArchiverSmallCard, ARecordingLeftOnAFullCardIsRepairedOnceTheOldestRecordingsMadeRoom)
{
    ORVIX_RUN_IN_NAMESPACE("-mi");
    ExpectRepairedOnceThereIsRoom(1);
}

TEST_F(ArchiverSmallCard, WithOverwriteTheOldestRecordingsGoInNameOrderWhileRecordingGoesOn)
{
    ORVIX_RUN_IN_NAMESPACE("-mi");
    // 240 MiB: 5 % is 12 MiB, three of the old 4 MiB files at a time; the
    // recording takes the card below 200 MiB free within seconds.
    std::vector<std::pair<std::string, int>> old;
    for (int i = 0; i < 8; ++i) old.push_back({"/ZQE_IPCAM/20200101/0" + std::to_string(i) + "0000+00000N00O.AVI", 4});
    old.push_back({"/ZQE_IPCAM/20200101/notes.txt", 1});
    // An older day holding nothing to delete is passed over, and left.
    old.push_back({"/ZQE_IPCAM/20191231/notes.txt", 1});
    MakeCard(240, old);
    ASSERT_NO_FATAL_FAILURE(StartMounted("update SDConfig set FileFormat=1, OverWrite=1;"));
    std::vector<std::string> left;
    off_t before = 0;
    {
        CFeeder feeder([&] { FeedKeyFrames(200000); });
        ASSERT_TRUE(WaitFor([&] {
            left = List(Card("/20200101"));
            return left.size() <= 4;
        }, 120)) << Output();
        before = Recording();
        ASSERT_TRUE(WaitFor([&] { return Recording() > before + (1 << 20); })) << Output();
    }
    // The oldest went first, and only recordings.
    std::vector<std::string> names = {"000000+00000N00O.AVI", "010000+00000N00O.AVI", "020000+00000N00O.AVI",
                                      "030000+00000N00O.AVI", "040000+00000N00O.AVI", "050000+00000N00O.AVI",
                                      "060000+00000N00O.AVI", "070000+00000N00O.AVI", "notes.txt"};
    left = List(Card("/20200101"));
    ASSERT_GE(left.size(), 1u);
    EXPECT_TRUE(std::equal(left.begin(), left.end(), names.end() - (long)left.size())) << left.size();
    EXPECT_EQ(List(Card("/20191231")), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(CountStorageFull(1), 0);
    EXPECT_TRUE(WaitLog("[Rec] Card almost full: deleted 3 recordings (12 MiB) of /mnt/sdcard/ZQE_IPCAM/20200101: "
                        "000000+00000N00O.AVI 010000+00000N00O.AVI 020000+00000N00O.AVI")) << Output();
    EXPECT_EQ(Stop(true), 0) << Output();
}

TEST_F(ArchiverSmallCard, WithoutOverwriteAFullCardSendsOne6004AndRecordsAgainOnceSpaceIsBack)
{
    ORVIX_RUN_IN_NAMESPACE("-mi");
    // 240 MiB with 45 MiB of other files: 195 MiB free.
    MakeCard(240, {{"/other.bin", 45}});
    ASSERT_NO_FATAL_FAILURE(StartMounted("update SDConfig set FileFormat=1, OverWrite=0;"));
    int full = 0;
    {
        CFeeder feeder([&] { FeedKeyFrames(2000); });
        full = CountStorageFull(60, true);
        // The recording that the full card stopped is closed meanwhile.
        full += CountStorageFull(4);
        // Stopped: nothing grows while the card is full.
        off_t stopped = Recording();
        full += CountStorageFull(4);
        EXPECT_EQ(Recording(), stopped);
        ASSERT_EQ(unlink((m_strCard + "/other.bin").c_str()), 0);
        ASSERT_TRUE(WaitFor([&] { return Recording() > 2048 + 20000; })) << Output();
        full += CountStorageFull(4);
    }
    EXPECT_EQ(full, 1);
    bool logged = false;
    for (std::vector<unsigned char> m; !(m = m_pLog->Receive(200)).empty();)
        if (m.size() > 12 && strstr((const char*)m.data() + 12, "[Rec] Stop Recording because Storage(SDCard) is full."))
            logged = true;
    EXPECT_TRUE(logged);
    EXPECT_EQ(Stop(true), 0) << Output();
}

// The real Archiver fed a pair of codecs records an AVI file that players
// read: its tags, PCM at 8000 Hz mono, frames = video chunks = index entries,
// the video lasting its chunks at the rate, the audio within 140 ms and a
// chunk of it, and decoded as ffmpeg decodes the bytes sent (G.726 as the
// library decodes the whole stream, close to ffmpeg).
class ArchiverCodecs : public ArchiverProcess {
protected:
    void Record(int video, int audio)
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe") || (!video && !HaveProgram("gst-launch-1.0")))
            GTEST_SKIP() << "ffmpeg, ffprobe and GStreamer are needed";
        const int fps = 10, seconds = 3;
        Start("update SDConfig set FileFormat=1;");
        std::vector<CCameraFrame> frames = video ? H264Fixture(m_root.Dir(), 320, 240, fps, seconds)
                                                 : MjpegFixture(m_root.Dir(), 320, 240, fps, seconds);
        ASSERT_EQ(frames.size(), (size_t)(fps * seconds));
        std::vector<uint8_t> coded = EncodeTone(ToneSamples(8000 * (seconds + 1)), audio);
        // 20 ms a part: 160 samples of 8, 3 or 4 bits.
        const size_t part = audio <= 1 ? 160 : audio == 2 ? 60 : 80;
        ASSERT_TRUE(WaitMounted()) << Output();
        // Video every 100 ms, 140 ms of audio in 7 parts whenever it is due.
        const int64_t start = CMonoClock::NowNs();
        size_t sent = 0;
        for (int i = 0; i < fps * seconds; ++i) {
            const int64_t due = start + (int64_t)i * kSecond / fps;
            while (CMonoClock::NowNs() < due) usleep(2000);
            SendVideo(0, frames[(size_t)i], m_nSeq++, due, video, fps);
            while (start + (int64_t)(sent / part) * 20000000LL <= due && sent + 7 * part <= coded.size()) {
                std::vector<uint8_t> group(coded.begin() + (long)sent, coded.begin() + (long)(sent + 7 * part));
                const uint32_t place = m_pWindow->Place(group);
                MsgQuendaBuf n = AudioNotice(0, 1, 7, place);
                n.region = 1;
                n.codec = audio;
                n.sequence = m_nSeq++;
                for (int k = 0; k < 7; ++k) {
                    n.u.partOffset[k] = place + (uint32_t)(part * (size_t)k);
                    n.partLength[k] = (uint32_t)part;
                }
                const int64_t at = start + (int64_t)(sent / part) * 20000000LL;
                n.monoTime = {(int32_t)(at / kSecond), (int32_t)(at % kSecond)};
                m_sender.SendTo("Rth", &n, QUENDABUF_AUDIO_SIZE);
                sent += 7 * part;
            }
        }
        sleep(1);
        EXPECT_EQ(Stop(true), 0) << Output();

        std::vector<std::string> avis = CardFilesEnding(Card(), false, ".AVI");
        ASSERT_EQ(avis.size(), 1u) << Output();
        const std::string& avi = avis[0];
        ExpectPlayable(avi, true, video ? "H264" : "MJPG");
        std::vector<uint8_t> f = ReadFileBytes(avi), pcm;
        const uint32_t chunks = At<uint32_t>(f, 48);
        EXPECT_EQ(At<uint32_t>(f, 128), 1u);
        EXPECT_EQ(At<uint32_t>(f, 132), (uint32_t)fps);
        // The index: one entry per chunk, video and audio.
        size_t listed = 0;
        for (const CAVIChunk& c : ListChunks(f)) {
            ++listed;
            // Silence stands for audio that came late; the rest is the tone sent.
            if (c.fourcc == "01wb" && std::any_of(c.data.begin(), c.data.end(), [](uint8_t b) { return b != 0; }))
                pcm.insert(pcm.end(), c.data.begin(), c.data.end());
        }
        const size_t idx1 = 2048 + At<uint32_t>(f, 2040) - 4;
        ASSERT_LE(idx1 + 8, f.size());
        EXPECT_EQ(std::string((const char*)&f[idx1], 4), "idx1");
        EXPECT_EQ(At<uint32_t>(f, idx1 + 4), 16 * listed);
        CProbe p = Probe(avi);
        EXPECT_EQ(p.sampleRate, 8000);
        EXPECT_EQ(p.channels, 1);
        EXPECT_NEAR(p.videoDuration, chunks / (double)fps, 0.001);
        // What a player plays of the audio.
        EXPECT_NEAR(AviAudio(m_root.Dir(), avi).size() / 16000.0, p.videoDuration, 0.14 + 0.14);
        ASSERT_FALSE(pcm.empty());
        const size_t samples = pcm.size() / 2;
        std::vector<uint8_t> raw(coded.begin(), coded.begin() + (long)(audio <= 1 ? samples : audio == 2 ? samples * 3 / 8 : samples / 2));
        if (audio <= 1) {
            EXPECT_TRUE(PeerDecode(m_root.Dir(), raw, audio) == pcm);
        } else {
            EXPECT_TRUE(LibraryDecode(raw, audio) == pcm);
            EXPECT_GT(SnrDb(pcm, PeerDecode(m_root.Dir(), raw, audio)), 25.0);
        }
    }
};

TEST_F(ArchiverCodecs, H264WithALaw)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    Record(1, 1);
}

TEST_F(ArchiverCodecs, H264WithG726At24kbits)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    Record(1, 2);
}

TEST_F(ArchiverCodecs, MotionJpegWithG726At32kbits)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    Record(0, 3);
}

// Started while another process holds the database for long, Archiver waits
// for it instead of guessing its settings, and says so once; a stop
// meanwhile (SIGTERM, or message 7 to "Rec") ends it while the lock still
// holds; once the lock ends it starts: its record buffer thread answers and
// the card is mounted.
TEST_F(ArchiverProcess, WaitsAtStartForADatabaseAnotherProcessHolds)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const std::string waiting = "Archiver: waiting for the database /usr/local/orvix/vuzedi.db, which another process "
                                "holds, to read its settings\n";
    ASSERT_NO_FATAL_FAILURE(Start("", false));
    for (const HeldStartCase& c : kHeldStartCases) {
        SCOPED_TRACE(c.name);
        CLockHolder lock(CLockHolder::UNTIL_RELEASED);
        ASSERT_TRUE(lock.Held());
        const size_t before = Output().size();
        ASSERT_NO_FATAL_FAILURE(Launch(false));
        ASSERT_TRUE(WaitFor([&] { return Output().find(waiting, before) != std::string::npos; }, 60)) << Output();
        EXPECT_NE(access("Rth", F_OK), 0) << "started before it could read its settings";
        if (c.stop) {
            // "Rec" is bound just after the line.
            ASSERT_TRUE(WaitFor([&] { return access("Rec", F_OK) == 0; }, 60));
            EXPECT_EQ(Stop(c.signal), 0) << Output();
            EXPECT_TRUE(lock.Held());
            continue;
        }
        lock.Release();
        ASSERT_TRUE(WaitFor([&] { return access("Rec", F_OK) == 0 && access("Rth", F_OK) == 0; }, 60)) << Output();
        EXPECT_TRUE(WaitMounted()) << Output();
        const std::string out = Output().substr(before);
        EXPECT_EQ(out.find(waiting), out.rfind(waiting)) << out;
        EXPECT_EQ(Stop(true), 0) << Output();
    }
}
