// The camera/video thread's JPEG snapshots over the codec stand-in: the
// description in the "jpeg" segment, the 2023 notice through the frame
// forwarder, the still image for the event service (2005) and the
// requests of outside JPEG consumers (2020, 2021) with good and hostile
// sender ids. Each test runs in an IPC namespace of its own (fixed keys).
#include "CameraFixture.h"
#include "CodecTestSupport.h"
#include "EncAssistThr.h"
#include "JpegConsumer.h"
#include "MonoClock.h"
#include "Ne3Codec.h"
#include "QuendaCustomShm.h"
#include "TestNamespace.h"

#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct SnapshotCamera : CameraFixture {
    SnapshotCamera()
    {
        root.MakeDirs("/tmp");
        EXPECT_EQ(Start(), 0);
        EXPECT_EQ(Forwarder()->Initialize(EP_ENCASSIST), 0);
        Received(*str, 200);
    }
    CEncAssistThr* Forwarder() { return CEncAssistThr::sm_pSelf; }
    // Empties slot 0, so that no snapshot can be taken.
    void DropMainEncoder()
    {
        std::lock_guard<std::mutex> lock(cv->OverlayMutex());
        cv->GetCodecMgr().DelCodec(0);
    }
    std::vector<std::string> TmpFiles()
    {
        std::vector<std::string> names;
        DIR* d = opendir(root.RootPath("/tmp").c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.' || strlen(e->d_name) > 2) names.push_back(e->d_name);
        if (d) closedir(d);
        return names;
    }
};

MsgHeader Header(const char sender[4], uint16_t id, uint16_t flag)
{
    MsgHeader h;
    memcpy(h.sender, sender, 4);
    h.id = id;
    h.flag = flag;
    return h;
}

TEST(Snapshot, ConsumerPathTakesThreeLettersOrDigitsAndANul)
{
    const struct {
        char sender[4];
        const char* path;   // null: refused
    } cases[] = {{{'A', 'B', 'C', 0}, "/tmp/ABC"}, {{'a', '1', 'Z', 0}, "/tmp/a1Z"}, {{'0', '0', '7', 0}, "/tmp/007"},
                 {{'A', 'B', 'C', 'D'}, nullptr},  {{'A', 'B', 0, 0}, nullptr},       {{0, 0, 0, 0}, nullptr},
                 {{'.', '.', '/', 0}, nullptr},    {{'.', '.', 0, 0}, nullptr},       {{'/', 'a', 'b', 0}, nullptr},
                 {{'a', '/', 'b', 0}, nullptr},    {{'a', ' ', 'b', 0}, nullptr},     {{'a', 'b', '\xE9', 0}, nullptr}};
    for (const auto& c : cases) {
        char path[16] = "unchanged";
        int rc = CCVThr::JPEGConsumerPathS(c.sender, path, sizeof(path));
        std::string name(c.sender, strnlen(c.sender, 4));
        if (c.path) {
            EXPECT_EQ(rc, 0) << name;
            EXPECT_STREQ(path, c.path) << name;
        } else {
            EXPECT_EQ(rc, -1) << name;
        }
    }
}

// The service's monotonic clock as a test may shift it: 5000 s ahead of the
// system's.
void ShiftedClock(struct timespec* now)
{
    clock_gettime(CLOCK_MONOTONIC, now);
    now->tv_sec += 5000;
}

// A snapshot copies its description into the "jpeg" segment and queues the
// 2023 notice, whose every field the forwarder's consumer can check (its
// monotonic time is the service's clock); the bytes at its region and
// offset are a JPEG of the main stream's size.
TEST(Snapshot, NoticeAndDescriptionNameAJpegOfTheMainStream)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    SnapshotCamera cam;
    CJpegConsumer consumer(cam.root.RootPath("/tmp"), "ABC");
    MsgHeader reg = Header("ABC", MSG_JPEGStream, 1);
    ASSERT_EQ(cam.cv->GotJPEGStream(&reg), 0);
    struct timespec before;
    clock_gettime(CLOCK_MONOTONIC, &before);
    CMonoClock::SetSource(ShiftedClock);
    int taken = cam.cv->EncodeJPEGSnapshot();
    CMonoClock::SetSource(nullptr);
    ASSERT_EQ(taken, 0);
    ASSERT_EQ(cam.Forwarder()->ForwardOne(1000), 1);
    MsgQuendaBuf n;
    size_t size = 0;
    ASSERT_TRUE(consumer.Next(&n, 2000, &size));
    EXPECT_EQ(size, (size_t)QUENDABUF_VIDEO_SIZE);

    CQuendaCustomShm shm;
    const tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO* info = (const tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO*)shm.GetSnapshotInfo();
    ASSERT_NE(info, nullptr);
    MsgQuendaBuf expected;
    memset(&expected, 0, sizeof(expected));
    memcpy(expected.hdr.sender, EP_ENCODER, 4);
    expected.hdr.id = MSG_JPEGFrame;
    expected.region = 4;
    expected.offset = 0x4EE9000;
    expected.length = info->length;
    expected.profile = 4;
    expected.interval = 1000000;
    expected.sequence = (int32_t)info->sequence;
    expected.wallTime = n.wallTime;
    expected.monoTime = n.monoTime;
    expected.u.video.features = CCompressor::sm_bFeatureStatus;
    EXPECT_EQ(memcmp(&n, &expected, QUENDABUF_VIDEO_SIZE), 0);
    EXPECT_GT(n.wallTime.tv_sec, 0);
    EXPECT_GE(n.monoTime.tv_sec, before.tv_sec + 5000);
    EXPECT_LT(n.monoTime.tv_sec, before.tv_sec + 5000 + 600);
    EXPECT_GT(info->length, 1000u);

    std::vector<uint8_t> jpeg = consumer.CopySnapshot(n);
    ASSERT_EQ(jpeg.size(), info->length);
    WriteBytes(cam.root.Dir() + "/snap.jpg", jpeg);
    std::string probe = ProbeStream(cam.root.Dir() + "/snap.jpg");
    EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=1280"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=720"), std::string::npos) << probe;
    EXPECT_EQ(DecodeErrors(cam.root.Dir() + "/snap.jpg"), "");
}

// 2020 is answered with the notice of a snapshot taken for it, sent directly
// with zero status bytes; a failed snapshot is not answered with an older
// one, nor a request whose value is the window offset, nor a hostile id.
TEST(Snapshot, DirectRequestIsAnsweredOnlyWithItsOwnSnapshot)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    SnapshotCamera cam;
    CJpegConsumer consumer(cam.root.RootPath("/tmp"), "XY7");
    MsgInt ask;
    memset(&ask, 0, sizeof(ask));
    ask.hdr = Header("XY7", MSG_JPEGSnapshot, 0);
    EXPECT_EQ(cam.cv->GotJPEGSnapshot(&ask), QUENDABUF_VIDEO_SIZE);
    MsgQuendaBuf n;
    size_t size = 0;
    ASSERT_TRUE(consumer.Next(&n, 2000, &size));
    EXPECT_EQ(size, (size_t)QUENDABUF_VIDEO_SIZE);
    EXPECT_EQ(memcmp(&n, &cam.cv->JPEGNotice(), QUENDABUF_VIDEO_SIZE), 0);
    EXPECT_GT(n.length, 0u);
    const uint8_t* status = (const uint8_t*)&n + 68;
    EXPECT_EQ(std::vector<uint8_t>(status, status + 8), std::vector<uint8_t>(8, 0));
    // Its snapshot also went to the forwarder's queue.
    EXPECT_EQ(cam.Forwarder()->ForwardOne(1000), 1);

    ask.value = 0x4EE9000;
    EXPECT_EQ(cam.cv->GotJPEGSnapshot(&ask), -1);
    EXPECT_FALSE(consumer.Next(&n, 300));
    EXPECT_EQ(cam.Forwarder()->ForwardOne(1000), 1) << "the snapshot was taken and announced";

    const char hostile[][4] = {{'.', '.', '/', 0}, {'X', 'Y', '7', '7'}, {'X', '/', '7', 0}};
    for (const auto& id : hostile) {
        ask.hdr = Header(id, MSG_JPEGSnapshot, 0);
        ask.value = 0;
        EXPECT_EQ(cam.cv->GotJPEGSnapshot(&ask), -1);
        EXPECT_EQ(cam.Forwarder()->ForwardOne(50), 0) << "no snapshot taken for a refused request";
    }
    int refusals = 0;
    for (const auto& d : Drain(*cam.log, 300))
        if (std::string((const char*)d.data() + 12).find("malformed sender id") != std::string::npos) ++refusals;
    EXPECT_EQ(refusals, 3);

    cam.DropMainEncoder();
    ask.hdr = Header("XY7", MSG_JPEGSnapshot, 0);
    EXPECT_EQ(cam.cv->GotJPEGSnapshot(&ask), -1);
    EXPECT_FALSE(consumer.Next(&n, 300));
    EXPECT_EQ(cam.cv->EncodeJPEGSnapshot(), -1);
}

// 2021 registers "/tmp/<id>" once however often it comes, flag 0 removes
// it, hostile ids and consumers beyond the bound are refused with a log
// line; a consumer whose socket refuses a notice is dropped.
TEST(Snapshot, ConsumersRegisterOnceWithinTheBound)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    SnapshotCamera cam;
    CEncAssistThr* fwd = cam.Forwarder();
    CJpegConsumer consumer(cam.root.RootPath("/tmp"), "C01");
    MsgHeader reg = Header("C01", MSG_JPEGStream, 5);
    EXPECT_EQ(cam.cv->GotJPEGStream(&reg), 0);
    reg.flag = 1;
    EXPECT_EQ(cam.cv->GotJPEGStream(&reg), 0);
    EXPECT_EQ(fwd->StreamerCount(), 1u);
    ASSERT_EQ(cam.cv->EncodeJPEGSnapshot(), 0);
    ASSERT_EQ(fwd->ForwardOne(1000), 1);
    MsgQuendaBuf n;
    EXPECT_TRUE(consumer.Next(&n, 2000));
    EXPECT_FALSE(consumer.Next(&n, 300)) << "each notice once";

    MsgHeader unknown = Header("ZZZ", MSG_JPEGStream, 0);
    EXPECT_EQ(cam.cv->GotJPEGStream(&unknown), 0);
    EXPECT_EQ(fwd->StreamerCount(), 1u);
    const char hostile[][4] = {{'.', '.', 0, 0}, {'a', 'b', 'c', 'd'}, {'/', 'x', 'y', 0}};
    for (const auto& id : hostile) {
        MsgHeader bad = Header(id, MSG_JPEGStream, 1);
        EXPECT_EQ(cam.cv->GotJPEGStream(&bad), -1);
    }
    EXPECT_EQ(fwd->StreamerCount(), 1u);

    // The bound: consumers 2..16 are taken, the 17th is refused.
    for (int i = 2; i <= (int)CEncAssistThr::MAX_JPEG_STREAMERS + 1; ++i) {
        char id[4];
        snprintf(id, sizeof(id), "C%02d", i);
        MsgHeader more = Header(id, MSG_JPEGStream, 1);
        EXPECT_EQ(cam.cv->GotJPEGStream(&more), i <= (int)CEncAssistThr::MAX_JPEG_STREAMERS ? 0 : -1) << id;
    }
    EXPECT_EQ(fwd->StreamerCount(), (size_t)CEncAssistThr::MAX_JPEG_STREAMERS);
    int refusals = 0;
    for (const auto& d : Drain(*cam.log, 300)) {
        std::string text((const char*)d.data() + 12);
        if (text.find("malformed sender id") != std::string::npos || text.find("consumers registered") != std::string::npos)
            ++refusals;
    }
    EXPECT_EQ(refusals, 4);

    // Only C01 has a socket: the others are dropped at the first notice.
    ASSERT_EQ(cam.cv->EncodeJPEGSnapshot(), 0);
    ASSERT_EQ(fwd->ForwardOne(1000), 1);
    EXPECT_TRUE(consumer.Next(&n, 2000));
    EXPECT_EQ(fwd->StreamerCount(), 1u);
    reg.flag = 0;
    EXPECT_EQ(cam.cv->GotJPEGStream(&reg), 0);
    EXPECT_EQ(fwd->StreamerCount(), 0u);
}

// Message 2005 with its three values.
struct StillRequest {
    MsgHeader hdr;
    int32_t value[3];
    StillRequest(int32_t a, int32_t b, int32_t c) : hdr(Header(EP_EVENT, MSG_StillImage, 0)), value{a, b, c} {}
};
static_assert(sizeof(StillRequest) == 20, "still-image request");

MsgFileReply ReplyAt(CDatagramPeer& evt)
{
    MsgFileReply r;
    memset(&r, 0xEE, sizeof(r));
    std::vector<unsigned char> d = evt.Receive(3000);
    if (d.size() == sizeof(r)) memcpy(&r, d.data(), sizeof(r));
    return r;
}

// 2005: the still image is written whole under its time-stamped name and
// named in the reply to "Evt"; a link standing at that name is replaced, not
// followed. Without a snapshot the reply carries 0xFFFF and nothing else.
TEST(Snapshot, StillImageIsWrittenWholeAndNamedInTheReply)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    SnapshotCamera cam;
    CDatagramPeer evt(EP_EVENT);
    // Links at the names of the next seconds point at a file of the test's.
    cam.root.WriteFile("/victim", "keep");
    time_t now = time(nullptr);
    for (int s = 0; s < 4; ++s) {
        time_t t = now + s;
        struct tm tm;
        localtime_r(&t, &tm);
        char name[64];
        strftime(name, sizeof(name), "/tmp/%Y-%m-%d-%H-%M-%S.jpg", &tm);
        ASSERT_EQ(symlink(cam.root.RootPath("/victim").c_str(), cam.root.RootPath(name).c_str()), 0);
    }

    StillRequest req(7, -8, 9);
    EXPECT_EQ(cam.cv->GetStillImage(&req.hdr), 0);
    MsgFileReply r = ReplyAt(evt);
    ASSERT_EQ(r.hdr.id, MSG_StillImage);
    EXPECT_STREQ(r.hdr.sender, EP_ENCODER);
    EXPECT_EQ(r.hdr.flag, 0);
    EXPECT_EQ(r.value8, 7);
    EXPECT_EQ(r.value12, -8);
    EXPECT_EQ(r.value16, 9);
    std::string path(r.path);
    EXPECT_EQ(r.pathLength, (int32_t)path.size() + 1);
    ASSERT_EQ(path.size(), strlen("/tmp/2026-12-16-20-30-00.jpg")) << path;
    EXPECT_EQ(path.compare(0, 5, "/tmp/"), 0);
    EXPECT_EQ(std::string(r.path + r.pathLength, r.path + sizeof(r.path)), std::string(sizeof(r.path) - r.pathLength, '\0'));
    struct stat st;
    ASSERT_EQ(lstat(cam.root.RootPath(path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ((uint32_t)st.st_size, cam.cv->JPEGNotice().length);
    EXPECT_EQ(cam.root.ReadFile("/victim"), "keep");
    std::string probe = ProbeStream(cam.root.RootPath(path));
    EXPECT_NE(probe.find("width=1280"), std::string::npos) << probe;
    EXPECT_EQ(DecodeErrors(cam.root.RootPath(path)), "");
    for (const std::string& f : cam.TmpFiles()) EXPECT_EQ(f.find(".jpg."), std::string::npos) << "temporary " << f;

    // No snapshot: a failure without values or name.
    cam.DropMainEncoder();
    size_t files = cam.TmpFiles().size();
    EXPECT_EQ(cam.cv->GetStillImage(&req.hdr), 0);
    r = ReplyAt(evt);
    MsgFileReply failed;
    memset(&failed, 0, sizeof(failed));
    failed.hdr = Header(EP_ENCODER, MSG_StillImage, 0xFFFF);
    EXPECT_EQ(memcmp(&r, &failed, sizeof(r)), 0);
    EXPECT_EQ(cam.TmpFiles().size(), files);
}

// A reply that cannot be sent takes its file away: nobody would collect it.
TEST(Snapshot, StillImageWithoutTheEventServiceLeavesNoFile)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    SnapshotCamera cam;
    StillRequest req(1, 2, 3);
    EXPECT_EQ(cam.cv->GetStillImage(&req.hdr), 0);
    EXPECT_TRUE(cam.TmpFiles().empty());
    // The snapshot itself was taken and announced all the same.
    EXPECT_EQ(cam.Forwarder()->ForwardOne(1000), 1);
}

} // namespace
