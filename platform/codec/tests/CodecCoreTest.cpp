// The simulated codec core through the calls the encoding service makes:
// the frames it announces, what lies in the window, and how it keeps going
// when consumers are missing or full. Each test runs in an IPC namespace of
// its own, since the status block has a fixed System V key.
#include "CodecCore.h"
#include "CodecTestSupport.h"
#include "CommonAPI.h"
#include "FrameFormat.h"
#include "g711.h"
#include "MonoClock.h"
#include "Ne3Codec.h"
#include "QuendaCustomShm.h"
#include "QuendaPhyMemMgmt.h"
#include "TestNamespace.h"
#include "TestRoot.h"
#include "VideoProducer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <tuple>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// A camera root with the status block as the encoding service publishes it:
// profiles 0 and 1 on codec-core threads 1 and 2, profile 0 recorded.
struct CameraFixture {
    CTestRoot root;
    std::unique_ptr<CQuendaCustomShm> status;
    SharedStatusBlock* block;

    CameraFixture()
    {
        root.MakeDirs("/usr/local/orvix");
        status.reset(new CQuendaCustomShm(STATUS_SHM_LOCK_NAME, STATUS_SHM_LOCK_FILE, STATUS_SHM_KEY, STATUS_SHM_SIZE));
        block = (SharedStatusBlock*)status->GetSegment();
        memset(block, 0, sizeof(*block));
        const int32_t map[6] = {-1, 0, 1, -1, -1, -1};
        memcpy(block->threadMap, map, sizeof(map));
        block->recProfile[0] = 1;
        block->motion = 0x12;
        block->sensor = 0x05;
        block->features = 0x0A;
        block->vcaStatus = 0x77;
    }
};

NE3_CL_HANDLE OpenH264(uint32_t thread, uint16_t w, uint16_t h, uint16_t frameRateCode, uint16_t gop, uint32_t bitRate)
{
    tagNE3_CL_VENC_INI_H264 ini;
    memset(&ini, 0, sizeof(ini));
    ini.threadId = thread;
    ini.width = w;
    ini.height = h;
    ini.bitRate = bitRate;
    ini.frameRateCode = frameRateCode;
    ini.level = NE3_CL_H264_LEVEL_3_1;
    ini.profile = NE3_CL_H264_PROFILE_DEFAULT;
    ini.gopSize = gop;
    ini.option = NE3_CL_H264_OPT_CBR;
    tagNE3_CL_VENC_INI_H264_INFO info;
    memset(&info, 0, sizeof(info));
    info.size = sizeof(info);
    NE3_CL_HANDLE handle = 0;
    if (ne3_cl_venc_open_h264(&ini, &handle, &info) < 0) return 0;
    return handle;
}

NE3_CL_HANDLE OpenJpeg(uint32_t thread, uint16_t w, uint16_t h, uint16_t frameRateCode, uint32_t quantiser = 51)
{
    tagNE3_CL_VENC_INI_JPEG ini;
    memset(&ini, 0, sizeof(ini));
    ini.threadId = thread;
    ini.width = w;
    ini.height = h;
    ini.frameRateCode = frameRateCode;
    ini.quantiser = quantiser;
    tagNE3_CL_VENC_INI_JPEG_INFO info;
    memset(&info, 0, sizeof(info));
    NE3_CL_HANDLE handle = 0;
    if (ne3_cl_venc_open_jpeg(&ini, &handle, &info) < 0) return 0;
    return handle;
}

NE3_CL_HANDLE OpenMuLaw()
{
    tagNE3_CL_AENC_INI_G711 ini = {NE3_CL_G711_ULAW, 1, 1, 0, 0};
    NE3_CL_HANDLE handle = 0;
    if (ne3_cl_aenc_open_g711(&ini, &handle) < 0) return 0;
    return handle;
}

std::vector<uint8_t> WindowBytes(uint32_t offset, uint32_t len)
{
    const uint8_t* p = (const uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetUsrPtr(0, offset, len);
    return p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>();
}

void Stop(NE3_CL_HANDLE video)
{
    tagNE3_CL_VENC_STOP stop;
    memset(&stop, 0, sizeof(stop));
    ne3_cl_venc_stop(video, &stop);
    ne3_cl_venc_close(video);
}

std::vector<ReceivedNotice> OfProfile(const std::vector<ReceivedNotice>& all, int type, int profile)
{
    std::vector<ReceivedNotice> out;
    for (const ReceivedNotice& r : all)
        if (r.notice.type == type && (type == 1 || r.notice.profile == profile)) out.push_back(r);
    return out;
}

} // namespace

// H.264 and Motion JPEG of two profiles and G.711 audio: each notice names
// its frame in the window with the status bytes of the block, leaves at its
// capture time, one frame interval after the last, and the frames read back
// from the window decode at the configured size and rate.
TEST(CodecCore, AnnouncesFramesThatDecodeAtTheConfiguredSizeAndRate)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(RoomForNotices(), 0);
    CameraFixture cam;
    CDatagramPeer str(EP_STREAMER), rth(EP_RECBUFFER), eau(EP_AUDIOIN);

    VCHAN_HANDLE channel = 0;
    ASSERT_EQ(VChan_CreateInstance(0, &channel), 0);
    NE3_CL_HANDLE h264 = OpenH264(1, 352, 240, NE3_CL_FRAMERATE_10, 5, 300000);
    NE3_CL_HANDLE mjpeg = OpenJpeg(2, 320, 240, NE3_CL_FRAMERATE_5);
    NE3_CL_HANDLE audio = OpenMuLaw();
    ASSERT_NE(h264, 0u);
    ASSERT_NE(mjpeg, 0u);
    ASSERT_NE(audio, 0u);
    ASSERT_EQ(ne3_cl_venc_start(h264), 0);
    ASSERT_EQ(ne3_cl_venc_start(mjpeg), 0);
    ASSERT_EQ(ne3_cl_aenc_start(audio), 0);
    int64_t started = MonoNowNs();

    // Until each stream has given enough to check, however slowly a busy
    // machine runs the producer. Each frame is copied out of the window when
    // its notice comes, as readers do: the window keeps it only so long.
    std::map<std::tuple<int, int, int>, std::vector<std::vector<uint8_t>>> kept;
    auto keyOf = [](const MsgQuendaBuf& n) { return std::make_tuple((int)n.type, (int)n.region, (int)n.sequence); };
    auto keptPart = [&](const MsgQuendaBuf& n, size_t part) {
        const std::vector<std::vector<uint8_t>>& parts = kept[keyOf(n)];
        return part < parts.size() ? parts[part] : std::vector<uint8_t>();
    };
    std::vector<ReceivedNotice> all = CollectNoticesUntil(
        str,
        [&](const std::vector<ReceivedNotice>& got) {
            const MsgQuendaBuf& n = got.back().notice;
            std::vector<std::vector<uint8_t>>& parts = kept[keyOf(n)];
            if (n.type == 0) parts.push_back(WindowBytes(n.offset, n.length));
            for (int p = 0; n.type == 1 && p < n.partCount && p < QUENDA_AUDIO_PARTS; ++p)
                parts.push_back(WindowBytes(n.u.partOffset[p], n.partLength[p]));
            return OfProfile(got, 0, 0).size() >= 10 && OfProfile(got, 0, 1).size() >= 5 &&
                   OfProfile(got, 1, 0).size() >= 8;
        },
        60000);
    double seconds = (MonoNowNs() - started) / 1e9;
    Stop(h264);
    Stop(mjpeg);
    ne3_cl_aenc_close(audio);
    std::vector<ReceivedNotice> recorded = CollectNotices(rth, 100);
    std::vector<ReceivedNotice> toAudioIn = CollectNotices(eau, 100);

    std::vector<ReceivedNotice> video = OfProfile(all, 0, 0);
    std::vector<ReceivedNotice> jpeg = OfProfile(all, 0, 1);
    std::vector<ReceivedNotice> groups = OfProfile(all, 1, 0);
    ASSERT_GE(video.size(), 10u);
    ASSERT_GE(jpeg.size(), 5u);
    ASSERT_GE(groups.size(), 8u);
    // Notices leave at the frame rate, not as fast as the encoder can go:
    // never more than the time taken holds.
    EXPECT_LE(video.size(), (size_t)(seconds * 10) + 2);
    EXPECT_LE(jpeg.size(), (size_t)(seconds * 5) + 2);
    ASSERT_GT(groups[0].notice.interval, 0);
    EXPECT_LE(groups.size(), (size_t)(seconds * 1e6 / groups[0].notice.interval) + 2);

    std::vector<uint8_t> stream;
    for (size_t i = 0; i < video.size(); ++i) {
        const MsgQuendaBuf& n = video[i].notice;
        EXPECT_EQ(video[i].size, (size_t)QUENDABUF_VIDEO_SIZE);
        EXPECT_EQ(n.hdr.id, MSG_QuendaFrame);
        EXPECT_EQ(n.region, 1);
        EXPECT_EQ(n.codec, 1);
        EXPECT_EQ(n.interval, 100000);
        EXPECT_EQ(n.u.video.picSize, (352u << 16) | 240u);
        EXPECT_EQ(n.generation, video[0].notice.generation);
        EXPECT_NE(n.generation, 0);
        EXPECT_EQ(n.u.video.motion, 0x12);
        EXPECT_EQ(n.u.video.sensor, 0x05);
        EXPECT_EQ(n.u.video.features, 0x0A);
        EXPECT_EQ(n.u.video.vcaStatus, 0x77u);
        EXPECT_EQ(n.u.video.gopLength, 5);
        EXPECT_EQ(n.u.video.h264Level, 10);   // level 3.1 in the SPS
        EXPECT_EQ(n.u.video.h264Profile, 0);
        EXPECT_EQ(n.u.video.keyFrame != 0, n.u.video.frameRank == 0);
        EXPECT_GE(video[i].arrivalNs, CaptureNs(n)) << "a notice left before its capture time";
        EXPECT_GE(CaptureNs(n), started - 1000000);
        if (i > 0) {
            const MsgQuendaBuf& prev = video[i - 1].notice;
            EXPECT_EQ(n.sequence, prev.sequence + 1);
            int64_t gap = CaptureNs(n) - CaptureNs(prev);
            EXPECT_EQ(gap % 100000000LL, 0) << "capture times keep the frame interval";
            EXPECT_GT(gap, 0);
            if (gap == 100000000LL) {
                EXPECT_EQ(n.u.video.frameRank, (prev.u.video.frameRank + 1) % 5);
            }
        }
        std::vector<uint8_t> frame = keptPart(n, 0);
        ASSERT_EQ(frame.size(), n.length);
        ASSERT_GE(frame.size(), 5u);
        EXPECT_EQ(frame[0] | frame[1] | frame[2], 0);
        EXPECT_EQ(frame[3], 1);
        EXPECT_EQ(frame[4] & 0x1F, n.u.video.keyFrame ? 7 : 1);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(video[0].notice.u.video.keyFrame, 1);
    WriteBytes(cam.root.Dir() + "/video.h264", stream);
    std::string probe = ProbeStream(cam.root.Dir() + "/video.h264");
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=352"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("r_frame_rate=10/1"), std::string::npos) << probe;
    EXPECT_EQ(DecodeErrors(cam.root.Dir() + "/video.h264"), "");

    std::vector<uint8_t> mjpegStream;
    for (const ReceivedNotice& r : jpeg) {
        const MsgQuendaBuf& n = r.notice;
        EXPECT_EQ(n.region, 2);
        EXPECT_EQ(n.codec, 0);
        EXPECT_EQ(n.interval, 200000);
        EXPECT_EQ(n.u.video.keyFrame, 1);
        EXPECT_EQ(n.u.video.jpegWidth, 40);
        EXPECT_EQ(n.u.video.jpegHeight, 30);
        EXPECT_EQ(n.u.video.jpegQ, 51);
        EXPECT_EQ(n.u.video.gopLength, 0);
        std::vector<uint8_t> frame = keptPart(n, 0);
        EXPECT_EQ(n.u.video.jpegHeaderLen, CFrameFormat::JpegHeaderLength(frame.data(), frame.size()));
        // The stream service sends these as RTP/JPEG type 0 with the notice's Q.
        EXPECT_EQ(RtpJpegMismatch(frame, 0, n.u.video.jpegQ), "");
        mjpegStream.insert(mjpegStream.end(), frame.begin(), frame.end());
    }
    WriteBytes(cam.root.Dir() + "/video.mjpeg", mjpegStream);
    probe = ProbeStream(cam.root.Dir() + "/video.mjpeg", "-f mjpeg");
    EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("pix_fmt=yuvj422p"), std::string::npos) << probe;
    EXPECT_EQ(DecodeErrors(cam.root.Dir() + "/video.mjpeg", "-f mjpeg"), "");

    std::vector<uint8_t> pcmu;
    for (size_t i = 0; i < groups.size(); ++i) {
        const MsgQuendaBuf& n = groups[i].notice;
        EXPECT_EQ(groups[i].size, (size_t)QUENDABUF_AUDIO_SIZE);
        EXPECT_EQ(n.hdr.flag, 16);
        EXPECT_EQ(n.region, 7);
        EXPECT_EQ(n.codec, 0);
        EXPECT_EQ(n.interval, 140000);
        EXPECT_EQ(n.partCount, 7);
        if (i > 0) {
            EXPECT_EQ(CaptureNs(n) - CaptureNs(groups[i - 1].notice), 140000000LL);
        }
        for (int p = 0; p < 7; ++p) {
            EXPECT_EQ(n.partLength[p], 160u);
            std::vector<uint8_t> part = keptPart(n, p);
            pcmu.insert(pcmu.end(), part.begin(), part.end());
        }
    }
    WriteBytes(cam.root.Dir() + "/audio.ul", pcmu);
    std::string levels;
    RunCommand("ffmpeg -nostdin -v error -f mulaw -ar 8000 -ac 1 -i '" + cam.root.Dir() +
                   "/audio.ul' -af volumedetect -f null - -v info 2>&1 | grep max_volume",
               &levels);
    EXPECT_NE(levels.find("max_volume: -12"), std::string::npos) << "the beep's 8000 of 32768 peak: " << levels;

    // Profile 0 is recorded, profile 1 is not; audio also goes to "EAu".
    EXPECT_FALSE(OfProfile(recorded, 0, 0).empty());
    EXPECT_TRUE(OfProfile(recorded, 0, 1).empty());
    EXPECT_FALSE(toAudioIn.empty());
    for (const ReceivedNotice& r : toAudioIn) EXPECT_EQ(r.notice.type, 1);
    VChan_ReleaseInstance(channel);
}

// A consumer that is not there, or whose socket is full, costs its own
// notices only: the frames keep coming for the others, and each outage is
// logged once.
TEST(CodecCore, MissingOrFullConsumersDoNotStopTheProducer)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    CDatagramPeer log(EP_LOG), rth(EP_RECBUFFER);   // "Rth" is never read: it fills up

    std::map<std::string, int> logged;
    // The log's lines that come within ms; true once both outages are told.
    auto readLog = [&](int ms) {
        for (std::vector<unsigned char> d = log.Receive(ms); !d.empty(); d = log.Receive(ms)) {
            MsgStr* msg = (MsgStr*)d.data();
            std::string text = MsgStrText(msg);
            if (text.find("to Str") != std::string::npos) ++logged["Str"];
            if (text.find("to Rth") != std::string::npos) ++logged["Rth"];
            EXPECT_EQ(msg->hdr.id, MSG_Log);
            if (logged["Str"] && logged["Rth"]) return true;
        }
        return false;
    };

    NE3_CL_HANDLE h264 = OpenH264(1, 176, 144, NE3_CL_FRAMERATE_25, 25, 200000);
    ASSERT_NE(h264, 0u);
    ASSERT_EQ(ne3_cl_venc_start(h264), 0);
    // Until frames have filled "Rth" while "Str" is missing.
    ASSERT_TRUE(readLog(60000));
    CDatagramPeer str(EP_STREAMER);
    std::vector<ReceivedNotice> got =
        CollectNoticesUntil(str, [](const std::vector<ReceivedNotice>& all) { return all.size() >= 10; }, 60000);
    Stop(h264);

    ASSERT_GE(got.size(), 10u);
    // Frames went on while nobody listened at "Str".
    EXPECT_GT(got.front().notice.sequence, 2);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].notice.sequence, got[i - 1].notice.sequence);

    readLog(100);
    EXPECT_EQ(logged["Str"], 1);
    EXPECT_EQ(logged["Rth"], 1);
}

// A stream whose pictures outgrow its window region: the pictures that find
// no place are counted in the log, the first at once and then every ten
// seconds with their number, not told once and then kept quiet.
TEST(CodecCore, PicturesWithoutAPlaceAreCountedInTheLog)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    CDatagramPeer log(EP_LOG);
    // An open encoder of far more than the window can keep leaves region 2
    // a few megabytes: about 1 MB a picture, 5 a second, outgrow them.
    NE3_CL_HANDLE greedy = OpenJpeg(1, 2040, 2040, NE3_CL_FRAMERATE_60, 99);
    ASSERT_NE(greedy, 0u);
    NE3_CL_HANDLE jpeg = OpenJpeg(2, 1920, 1080, NE3_CL_FRAMERATE_5, 99);
    ASSERT_NE(jpeg, 0u);
    uint32_t base = 0, size = 0;
    CCodecCore::Instance()->RegionPlace(2, &base, &size);
    ASSERT_LT(size, 12u << 20);
    ASSERT_EQ(ne3_cl_venc_start(jpeg), 0);
    std::vector<long> counts;
    for (int64_t end = MonoNowNs() + 90000000000LL; counts.size() < 2 && MonoNowNs() < end;) {
        std::vector<unsigned char> d = log.Receive(200);
        if (d.size() < sizeof(MsgHeader)) continue;
        std::string text = MsgStrText((MsgStr*)d.data());
        size_t at = text.find("held no place for ");
        if (at != std::string::npos) counts.push_back(strtol(text.c_str() + at + 18, nullptr, 10));
    }
    Stop(jpeg);
    ne3_cl_venc_close(greedy);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], 1);
    EXPECT_GT(counts[1], 1);
}

// A new encoder instance, or new frame timing on a running one, is a new
// stream format: a new generation, and a key frame first. A new GOP and
// bit rate at the same timing go on in the running format. Each step waits
// for the notices it needs, however slowly a busy machine delivers them.
TEST(CodecCore, NewStreamFormatsGetNewGenerationsAndStartWithAKeyFrame)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(RoomForNotices(), 0);
    CameraFixture cam;
    CDatagramPeer str(EP_STREAMER);
    const int kWaitMs = 30000;
    auto atLeast = [](size_t n) { return [n](const std::vector<ReceivedNotice>& got) { return got.size() >= n; }; };

    NE3_CL_HANDLE h264 = OpenH264(1, 176, 144, NE3_CL_FRAMERATE_10, 50, 200000);
    ASSERT_NE(h264, 0u);
    ASSERT_EQ(ne3_cl_venc_start(h264), 0);
    std::vector<ReceivedNotice> first = CollectNoticesUntil(str, atLeast(3), kWaitMs);
    ASSERT_GE(first.size(), 3u);
    int gen1 = first.back().notice.generation;
    EXPECT_EQ(first.back().notice.u.video.keyFrame, 0);

    // An I-frame on request, inside the group of 50: well before the group's own.
    ASSERT_EQ(ne3_cl_venc_insert_ipicture(h264, 1), 0);
    std::vector<ReceivedNotice> after = CollectNoticesUntil(
        str, [](const std::vector<ReceivedNotice>& got) { return got.back().notice.u.video.keyFrame != 0; }, kWaitMs);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().notice.u.video.keyFrame, 1);
    EXPECT_LT(first.size() + after.size(), 50u);
    for (const ReceivedNotice& r : after) EXPECT_EQ(r.notice.generation, gen1);

    tagNE3_CL_VENC_CHG_H264PRM regroup = {300000, NE3_CL_FRAMERATE_10, 8, 30, 27, 51, -3, 0};
    ASSERT_EQ(ne3_cl_venc_change_h264_param(h264, &regroup), 0);
    std::vector<ReceivedNotice> regrouped = CollectNoticesUntil(
        str, [](const std::vector<ReceivedNotice>& got) { return got.back().notice.u.video.gopLength == 8; }, kWaitMs);
    ASSERT_FALSE(regrouped.empty());
    EXPECT_EQ(regrouped.back().notice.u.video.keyFrame, 1);
    EXPECT_EQ(regrouped.back().notice.generation, gen1);
    EXPECT_EQ(regrouped.back().notice.interval, 100000);

    tagNE3_CL_VENC_CHG_H264PRM prm = {300000, NE3_CL_FRAMERATE_5, 5, 30, 27, 51, -3, 0};
    ASSERT_EQ(ne3_cl_venc_change_h264_param(h264, &prm), 0);
    std::vector<ReceivedNotice> newSpec;
    CollectNoticesUntil(
        str,
        [&](const std::vector<ReceivedNotice>& got) {
            if (got.back().notice.generation != gen1) newSpec.push_back(got.back());
            return newSpec.size() >= 3;
        },
        kWaitMs);
    ASSERT_GE(newSpec.size(), 3u);
    EXPECT_EQ(newSpec.front().notice.u.video.keyFrame, 1);
    EXPECT_EQ(newSpec.front().notice.u.video.gopLength, 5);
    EXPECT_EQ(newSpec.front().notice.interval, 200000);
    Stop(h264);

    // Notices of the stopped encoder may still be on their way: the new
    // encoder's stream begins with its first frame of the new size.
    NE3_CL_HANDLE again = OpenJpeg(1, 160, 120, NE3_CL_FRAMERATE_10);
    ASSERT_NE(again, 0u);
    ASSERT_EQ(ne3_cl_venc_start(again), 0);
    const uint32_t size = (160u << 16) | 120u;
    std::vector<ReceivedNotice> third = CollectNoticesUntil(
        str, [&](const std::vector<ReceivedNotice>& got) { return got.back().notice.u.video.picSize == size; },
        kWaitMs);
    Stop(again);
    ASSERT_FALSE(third.empty());
    ASSERT_EQ(third.back().notice.u.video.picSize, size);
    EXPECT_NE(third.back().notice.generation, gen1);
    EXPECT_NE(third.back().notice.generation, newSpec.front().notice.generation);
}

// An I-picture asked for is the next frame to reach the readers: frames
// made ahead of the request whose notices have not left are made again, the
// first of them as the I-picture. Before it come only notices of frames
// captured before the request, and at most the one on its way meanwhile.
TEST(CodecCore, ForcedIPictureIsTheNextFrameToReachTheReaders)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(RoomForNotices(), 0);
    CameraFixture cam;
    CDatagramPeer str(EP_STREAMER);
    NE3_CL_HANDLE h264 = OpenH264(1, 176, 144, NE3_CL_FRAMERATE_10, 100, 200000);
    ASSERT_NE(h264, 0u);
    ASSERT_EQ(ne3_cl_venc_start(h264), 0);
    for (int round = 0; round < 3; ++round) {
        std::vector<ReceivedNotice> before = CollectNoticesUntil(
            str, [](const std::vector<ReceivedNotice>& got) { return got.size() >= 3; }, 60000);
        ASSERT_FALSE(before.empty());
        int64_t asked = MonoNowNs();
        ASSERT_EQ(ne3_cl_venc_insert_ipicture(h264, 1), 0);
        // Until the I-picture has come.
        std::vector<ReceivedNotice> after = CollectNoticesUntil(
            str, [](const std::vector<ReceivedNotice>& got) { return got.back().notice.u.video.keyFrame != 0; },
            60000);
        size_t first = after.size();
        for (size_t i = 0; i < after.size() && first == after.size(); ++i)
            if (after[i].notice.u.video.keyFrame) first = i;
        ASSERT_LT(first, after.size()) << "round " << round;
        size_t later = 0;
        for (size_t i = 0; i < first; ++i)
            if (CaptureNs(after[i].notice) > asked) ++later;
        EXPECT_LE(later, 1u) << "round " << round;
        EXPECT_EQ(after[first].notice.u.video.frameRank, 0);
        // Capture times still grow from notice to notice.
        int64_t last = CaptureNs(before.back().notice);
        for (const ReceivedNotice& r : after) {
            EXPECT_GT(CaptureNs(r.notice), last);
            last = CaptureNs(r.notice);
        }
    }
    Stop(h264);
}

// Capture times stay on each stream's frame grid while I-pictures are forced
// and snapshots taken at odd moments: each notice one or more whole frame
// intervals after the last, never a time again or an earlier one, and its
// wall time the same distance on, as players time the frames by it.
TEST(CodecCore, CaptureTimesStayOnTheFrameGridAcrossIPicturesAndSnapshots)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(RoomForNotices(), 0);
    CameraFixture cam;
    CDatagramPeer str(EP_STREAMER);
    NE3_CL_HANDLE h264 = OpenH264(1, 352, 240, NE3_CL_FRAMERATE_10, 100, 500000);
    NE3_CL_HANDLE jpeg = OpenJpeg(2, 352, 240, NE3_CL_FRAMERATE_10);
    ASSERT_NE(h264, 0u);
    ASSERT_NE(jpeg, 0u);
    ASSERT_EQ(ne3_cl_venc_start(h264), 0);
    ASSERT_EQ(ne3_cl_venc_start(jpeg), 0);
    std::atomic<bool> done(false);
    std::thread disturb([&] {
        tagNE3_CL_VENC_SNAPSHOT_JPEG request = {75, 0};
        tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO info;
        for (int i = 0; !done; ++i) {
            ne3_cl_venc_insert_ipicture(h264, 1);
            if (i % 3 == 0 && ne3_cl_venc_snapshot_jpeg(&request, h264, &info) == 0)
                ne3_cl_venc_snapshot_jpeg_close(h264);
            usleep((useconds_t)(i % 7) * 23000);
        }
    });
    // Until each stream has given enough, however slowly a busy machine runs.
    std::vector<ReceivedNotice> all = CollectNoticesUntil(
        str,
        [](const std::vector<ReceivedNotice>& got) {
            return OfProfile(got, 0, 0).size() > 30 && OfProfile(got, 0, 1).size() > 30;
        },
        120000);
    done = true;
    disturb.join();
    for (int profile = 0; profile < 2; ++profile) {
        std::vector<ReceivedNotice> got = OfProfile(all, 0, profile);
        ASSERT_GT(got.size(), 10u) << "profile " << profile;
        for (size_t i = 1; i < got.size(); ++i) {
            const MsgQuendaBuf& a = got[i - 1].notice;
            const MsgQuendaBuf& b = got[i].notice;
            const int64_t step = CaptureNs(b) - CaptureNs(a);
            EXPECT_GT(step, 0) << "profile " << profile << " notice " << i;
            EXPECT_EQ(step % 100000000, 0) << "profile " << profile << " notice " << i;
            const int64_t wallStep = ((int64_t)b.wallTime.tv_sec - a.wallTime.tv_sec) * 1000000 +
                                     b.wallTime.tv_usec - a.wallTime.tv_usec;
            EXPECT_EQ(wallStep, step / 1000) << "profile " << profile << " notice " << i;
        }
    }
    Stop(h264);
    Stop(jpeg);
}

namespace {

// A wall-clock offset that a test steps as a user setting the camera's time
// would; the machine's clock is never touched.
std::atomic<int64_t> g_nWallStepNs(0);

void SteppedWall(struct timespec* now)
{
    clock_gettime(CLOCK_REALTIME, now);
    const int64_t ns = (int64_t)now->tv_sec * 1000000000LL + now->tv_nsec + g_nWallStepNs;
    now->tv_sec = (time_t)(ns / 1000000000LL);
    now->tv_nsec = (long)(ns % 1000000000LL);
}

} // namespace

// The microphone's beep starts at each wall-clock second, as the pictures'
// clocks show it: by the wall times of the audio notices, also after the
// time is set. A sound that kept the clock it started with would be heard
// beside the wrong second of the picture, in every recording, until the
// encoder started again.
TEST(CodecCore, TheToneBeepsAtTheWallSecondsItsNoticesCarryAfterTheTimeIsSet)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(RoomForNotices(), 0);
    CameraFixture cam;
    CDatagramPeer str(EP_STREAMER);
    G711_Init();
    CAudioProducer::SetInputSelect(CAudioProducer::INPUT_MIC);
    CAudioProducer::SetInputVolume(100);
    g_nWallStepNs = 0;
    CCodecCore::SetWallSource(SteppedWall);
    NE3_CL_HANDLE audio = OpenMuLaw();
    ASSERT_NE(audio, 0u);
    ASSERT_EQ(ne3_cl_aenc_start(audio), 0);

    // Each group's samples, copied out when its notice comes; the time is
    // set an hour and 300 ms ahead once the first groups are in, and the
    // groups are taken until 2.5 s of them carry the new time.
    std::map<int, std::vector<int16_t>> pcm;
    auto leadOf = [](const MsgQuendaBuf& n) {
        return ((int64_t)n.wallTime.tv_sec * 1000000 + n.wallTime.tv_usec) * 1000 - CaptureNs(n);
    };
    int64_t firstLead = 0;
    auto afterStep = [&](const MsgQuendaBuf& n) { return leadOf(n) - firstLead > 3600000000000LL; };
    std::vector<ReceivedNotice> all = CollectNoticesUntil(
        str,
        [&](const std::vector<ReceivedNotice>& got) {
            const MsgQuendaBuf& n = got.back().notice;
            if (n.type != 1) return false;
            std::vector<int16_t>& out = pcm[n.sequence];
            for (int p = 0; p < n.partCount && p < QUENDA_AUDIO_PARTS; ++p) {
                std::vector<uint8_t> code = WindowBytes(n.u.partOffset[p], n.partLength[p]);
                std::vector<int16_t> linear(code.size());
                G711_Decode(1, linear.data(), code.data(), (int)code.size());
                out.insert(out.end(), linear.begin(), linear.end());
            }
            std::vector<ReceivedNotice> groups = OfProfile(got, 1, 0);
            if (groups.size() == 1) firstLead = leadOf(n);
            if (groups.size() == 4) g_nWallStepNs = 3600300000000LL;
            size_t stepped = 0;
            for (const ReceivedNotice& g : groups) stepped += afterStep(g.notice) ? 1 : 0;
            return stepped * 140 >= 2500;
        },
        60000);
    ne3_cl_aenc_close(audio);
    CCodecCore::SetWallSource(nullptr);

    std::vector<ReceivedNotice> groups = OfProfile(all, 1, 0);
    int beeps = 0, stepped = 0;
    for (const ReceivedNotice& g : groups) {
        const MsgQuendaBuf& n = g.notice;
        const std::vector<int16_t>& samples = pcm[n.sequence];
        ASSERT_EQ(samples.size(), 1120u) << "group " << n.sequence;
        const bool after = afterStep(n);
        stepped += after ? 1 : 0;
        const int64_t wallUs = (int64_t)n.wallTime.tv_sec * 1000000 + n.wallTime.tv_usec;
        // The 1 kHz beep at 8000 reaches over 4000 in any four samples in a
        // row; the 440 Hz tone at 2000 never does.
        int wrong = 0;
        for (size_t k = 0; k + 4 <= samples.size(); ++k) {
            const int64_t msOfSecond = (wallUs + (int64_t)k * 125) / 1000 % 1000;
            // A millisecond either side of the beep's edges is the edge itself.
            if (msOfSecond < 1 || msOfSecond >= 999 || (msOfSecond >= 199 && msOfSecond < 201)) continue;
            const bool due = msOfSecond < 200;
            bool heard = false;
            for (size_t i = k; i < k + 4; ++i) heard = heard || std::abs(samples[i]) > 4000;
            if (due != heard) ++wrong;
            if (due && heard) ++beeps;
        }
        EXPECT_EQ(wrong, 0) << "group " << n.sequence << " of wall time " << wallUs % 1000000
                            << " us into its second, " << (after ? "after" : "before") << " the time was set";
    }
    EXPECT_GE(stepped, 17);
    EXPECT_GT(beeps, 0);
}

// Motion JPEG follows the quantiser it is given: its notices carry the Q
// and its frames the tables an RTP/JPEG receiver derives from that Q.
TEST(CodecCore, MotionJpegFollowsTheQuantiser)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(RoomForNotices(), 0);
    CameraFixture cam;
    CDatagramPeer str(EP_STREAMER);
    NE3_CL_HANDLE mjpeg = OpenJpeg(1, 320, 240, NE3_CL_FRAMERATE_10);
    ASSERT_NE(mjpeg, 0u);
    ASSERT_EQ(ne3_cl_venc_start(mjpeg), 0);
    for (uint32_t q : {75u, 33u, 31u}) {
        tagNE3_CL_VENC_CHG_JPEGQP qp;
        memset(&qp, 0, sizeof(qp));
        qp.quantiser = q;
        ASSERT_EQ(ne3_cl_venc_change_jpeg_qp(mjpeg, &qp), 0);
        // Until a notice with the new quantiser comes.
        std::vector<ReceivedNotice> seen = CollectNoticesUntil(
            str, [q](const std::vector<ReceivedNotice>& got) { return got.back().notice.u.video.jpegQ == q; }, 60000);
        ASSERT_FALSE(seen.empty());
        const MsgQuendaBuf& n = seen.back().notice;
        EXPECT_EQ(n.u.video.jpegQ, q);
        std::vector<uint8_t> frame = WindowBytes(n.offset, n.length);
        EXPECT_EQ(RtpJpegMismatch(frame, 0, (int)q), "") << q;
    }
    Stop(mjpeg);
}

// The snapshot of an encoder lies at its fixed window offset as a JPEG of the
// stream's size, described by the 84-byte record.
TEST(CodecCore, SnapshotIsAJpegOfTheStreamInTheWindow)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    NE3_CL_HANDLE h264 = OpenH264(1, 352, 240, NE3_CL_FRAMERATE_5, 5, 200000);
    ASSERT_NE(h264, 0u);
    ASSERT_EQ(ne3_cl_venc_start(h264), 0);

    tagNE3_CL_VENC_SNAPSHOT_JPEG request = {75, 0};
    tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO info;
    ASSERT_EQ(ne3_cl_venc_snapshot_jpeg(&request, h264, &info), 0);
    EXPECT_EQ(info.windowOffset, (uint32_t)NE3_CL_SNAPSHOT_OFFSET);
    EXPECT_EQ(info.sequence, 1u);
    ASSERT_GT(info.length, 1000u);
    ASSERT_EQ(ne3_cl_venc_snapshot_jpeg_close(h264), 0);
    WriteBytes(cam.root.Dir() + "/snap.jpg", WindowBytes(info.windowOffset, info.length));
    std::string probe = ProbeStream(cam.root.Dir() + "/snap.jpg");
    EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=352"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
    Stop(h264);
    EXPECT_EQ(ne3_cl_venc_snapshot_jpeg(&request, h264, &info), -1);
}

// The post-processor's mask blacks out its quadrilateral (capture-frame
// pixels, scaled to the picture) in the snapshot as in the streams.
TEST(CodecCore, SnapshotCarriesThePrivacyMask)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    NE3_CL_HANDLE h264 = OpenH264(1, 352, 240, NE3_CL_FRAMERATE_5, 5, 200000);
    ASSERT_NE(h264, 0u);
    ASSERT_EQ(ne3_cl_venc_start(h264), 0);
    tagNE3_CL_POST_MASK_MEM mem = {nullptr, 0};
    ASSERT_EQ(ne3_cl_post_get_mask_mem(&mem), 0);
    ASSERT_EQ(mem.size, (uint32_t)NE3_CL_POST_MASK_SIZE);
    uint8_t* slot = mem.address + 32 + 32 * 19;
    const uint16_t pts[4][2] = {{960, 0}, {960, 540}, {1920, 540}, {1920, 0}};
    slot[0] = 1;
    memcpy(slot + 4, pts, sizeof(pts));
    slot[24] = 16;
    slot[25] = slot[26] = 128;
    ASSERT_EQ(ne3_cl_post_set_mask(), 0);

    tagNE3_CL_VENC_SNAPSHOT_JPEG request = {75, 0};
    tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO info;
    ASSERT_EQ(ne3_cl_venc_snapshot_jpeg(&request, h264, &info), 0);
    WriteBytes(cam.root.Dir() + "/snap.jpg", WindowBytes(info.windowOffset, info.length));
    ASSERT_EQ(ne3_cl_venc_snapshot_jpeg_close(h264), 0);
    Stop(h264);
    ASSERT_EQ(RunCommand("ffmpeg -v error -y -i '" + cam.root.Dir() + "/snap.jpg' -f rawvideo -pix_fmt gray '" +
                             cam.root.Dir() + "/snap.gray'",
                         nullptr),
              0);
    std::ifstream in(cam.root.Dir() + "/snap.gray", std::ios::binary);
    std::string gray((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(gray.size(), 352u * 240u);
    auto mean = [&](int x0, int y0, int x1, int y1) {
        long sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) sum += (uint8_t)gray[(size_t)y * 352 + x];
        return (double)sum / ((x1 - x0) * (y1 - y0));
    };
    EXPECT_LT(mean(190, 10, 340, 110), 30);
    EXPECT_GT(mean(10, 10, 160, 50), 60);
    ne3_cl_post_clear_mask();
}

// Settings the codec core cannot take fail the open with EINVAL and leave
// no handle, so that the encoding service falls back to the factory ones.
TEST(CodecCore, RefusesSettingsItCannotTake)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    struct Case {
        uint32_t thread;
        uint16_t w, h, code, gop;
    } cases[] = {
        {1, 0, 240, NE3_CL_FRAMERATE_10, 5},      // no width
        {1, 353, 240, NE3_CL_FRAMERATE_10, 5},    // odd width
        {1, 352, 240, 7, 5},                      // no such frame-rate code
        {1, 352, 240, NE3_CL_FRAMERATE_10, 0},    // no group of pictures
        {5, 352, 240, NE3_CL_FRAMERATE_10, 5},    // thread without a region
        {9, 352, 240, NE3_CL_FRAMERATE_10, 5},    // no such thread
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(OpenH264(c.thread, c.w, c.h, c.code, c.gop, 200000), 0u) << c.thread << " " << c.w << " " << c.code;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(OpenJpeg(2, 324, 240, NE3_CL_FRAMERATE_10), 0u);   // not in 8-pixel units
    tagNE3_CL_AENC_INI_G711 law = {7, 1, 1, 0, 0};
    NE3_CL_HANDLE handle = 0;
    EXPECT_EQ(ne3_cl_aenc_open_g711(&law, &handle), -1);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(ne3_cl_venc_start(12345), -1);
    EXPECT_EQ(ne3_cl_venc_close(12345), -1);
}

// The decoder hands out its input buffer only while started, never more than
// asked for, and takes back only that buffer.
TEST(CodecCore, AudioDecoderBuffers)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    tagNE3_CL_ADEC_INI_G711 ini;
    memset(&ini, 0, sizeof(ini));
    ini.outputMode = 1;
    NE3_CL_HANDLE dec = 0;
    uint32_t second = 0;
    ASSERT_EQ(ne3_cl_adec_open_g711(&ini, &dec, &second, 1), 0);
    ASSERT_NE(dec, 0u);
    uint32_t want = 512;
    tagNE3_CL_ADEC_BUFFER buf = {nullptr, 0};
    EXPECT_EQ(ne3_cl_adec_get_buffer(dec, &want, 0, &buf), -1);
    ASSERT_EQ(ne3_cl_adec_start(dec), 0);
    ASSERT_EQ(ne3_cl_adec_get_buffer(dec, &want, 0, &buf), 0);
    ASSERT_NE(buf.address, nullptr);
    EXPECT_EQ(buf.size, 512u);
    tagNE3_CL_ADEC_STREAM good = {buf.address, buf.size, 0};
    EXPECT_EQ(ne3_cl_adec_put_stream_data(dec, &good), 0);
    uint8_t other[16];
    tagNE3_CL_ADEC_STREAM bad = {other, 16, 0};
    EXPECT_EQ(ne3_cl_adec_put_stream_data(dec, &bad), -1);
    want = 100000;
    ASSERT_EQ(ne3_cl_adec_get_buffer(dec, &want, 0, &buf), 0);
    EXPECT_EQ(buf.size, 4096u);
    EXPECT_EQ(ne3_cl_adec_close(dec), 0);
    EXPECT_EQ(ne3_cl_adec_start(dec), -1);
}

// Motion JPEG works at a fixed quality, so its rate follows the scene: the
// codec core's scene is as busy as a camera's by day, and each stream
// carries the rate of its quantiser, size and frame rate within a tenth.
TEST(CodecCore, MotionJpegCarriesTheRateOfItsQuantiser)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(RoomForNotices(), 0);
    CameraFixture cam;
    CDatagramPeer str(EP_STREAMER);
    struct Case {
        uint16_t width, height;
        uint32_t quantiser;
    } cases[] = {{320, 240, 51}, {320, 240, 75}, {640, 480, 51}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.quantiser));
        NE3_CL_HANDLE jpeg = OpenJpeg(1, c.width, c.height, NE3_CL_FRAMERATE_10, c.quantiser);
        ASSERT_NE(jpeg, 0u);
        ASSERT_EQ(ne3_cl_venc_start(jpeg), 0);
        const uint32_t size = (uint32_t)c.width << 16 | c.height;
        // The scene settles within a few pictures; the rate is taken over the 30 after 10.
        std::vector<ReceivedNotice> got = CollectNoticesUntil(
            str,
            [&](const std::vector<ReceivedNotice>& all) {
                size_t n = 0;
                for (const ReceivedNotice& r : all) n += r.notice.u.video.picSize == size;
                return n >= 40;
            },
            60000);
        Stop(jpeg);
        std::vector<uint32_t> lengths;
        for (const ReceivedNotice& r : got)
            if (r.notice.u.video.picSize == size) lengths.push_back(r.notice.length);
        ASSERT_GE(lengths.size(), 40u);
        double bytes = 0;
        for (size_t i = 10; i < 40; ++i) bytes += lengths[i];
        const double rate = bytes * 8 * 10 / 30;
        const double configured = CVideoProducer::MotionJpegRate(c.width, c.height, 10, (int)c.quantiser);
        EXPECT_NEAR(rate, configured, configured / 10);
    }
}

TEST(CodecCore, MotionJpegRateGrowsWithQualitySizeAndFrameRate)
{
    EXPECT_EQ(CVideoProducer::MotionJpegRate(320, 240, 10, 51), 1152000);   // 1.5 bits a pixel
    EXPECT_EQ(CVideoProducer::MotionJpegRate(320, 240, 10, 31), 768000);    // 1.0
    EXPECT_EQ(CVideoProducer::MotionJpegRate(320, 240, 20, 51), 2 * 1152000);
    EXPECT_EQ(CVideoProducer::MotionJpegRate(640, 480, 10, 51), 4 * 1152000);
    // Quantisers out of range are taken as the nearest one.
    EXPECT_EQ(CVideoProducer::MotionJpegRate(320, 240, 10, 0), CVideoProducer::MotionJpegRate(320, 240, 10, 1));
    EXPECT_EQ(CVideoProducer::MotionJpegRate(320, 240, 10, 500), CVideoProducer::MotionJpegRate(320, 240, 10, 99));
    for (int q = 2; q <= 99; ++q)
        EXPECT_GT(CVideoProducer::MotionJpegRate(320, 240, 10, q), CVideoProducer::MotionJpegRate(320, 240, 10, q - 1))
            << q;
    // The largest picture at the highest rate stays within an int.
    EXPECT_GT(CVideoProducer::MotionJpegRate(2040, 2040, 60, 99), 0);
}

namespace {

// The services' clock as a test moves it: far from the system's.
void ClockAhead(struct timespec* now)
{
    clock_gettime(CLOCK_MONOTONIC, now);
    now->tv_sec += 100000;
}

// A video producer whose encoder rebuild can be held: once asked, the
// rebuild says it has begun and lasts until the producer is told to stop.
class CHeldRebuildProducer : public CVideoProducer {
public:
    CHeldRebuildProducer(CCodecCore& core, const VideoSettings& s) : CVideoProducer(core, 0x7F00, s) {}
    ~CHeldRebuildProducer() override { Stop(); }

    void HoldNextRebuild() { m_fHold = true; }
    void WaitRebuilding()
    {
        std::unique_lock<std::mutex> lock(m_testMutex);
        m_testCv.wait(lock, [&] { return m_fRebuilding; });
    }

protected:
    std::unique_ptr<CAvEncoder> MakeEncoder(const VideoSettings& s) override
    {
        if (m_fHold.exchange(false)) {
            {
                std::lock_guard<std::mutex> lock(m_testMutex);
                m_fRebuilding = true;
            }
            m_testCv.notify_all();
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [&] { return !Running(); });
        }
        return CVideoProducer::MakeEncoder(s);
    }

private:
    std::atomic<bool> m_fHold{false};
    std::mutex m_testMutex;
    std::condition_variable m_testCv;
    bool m_fRebuilding = false;
};

} // namespace

// A stop that comes while the producer rebuilds its encoder ends it at once,
// and a clock the services were given in between (a test's) changes nothing
// in the core: its first capture time and its waits keep to the system's
// monotonic clock.
TEST(CodecCore, StopDuringAnEncoderRebuildEndsTheProducer)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    CDatagramPeer str(EP_STREAMER);
    CCodecCore* core = CCodecCore::Instance();
    ASSERT_NE(core, nullptr);
    VideoSettings s;
    s.codec = CVideoProducer::CODEC_JPEG;
    s.threadId = 1;
    s.jpegQ = 51;
    s.enc = CAvEncoder::VideoParams{160, 120, 10, 1, CVideoProducer::MotionJpegRate(160, 120, 10, 51), 0, 0, 0, 0, 0};

    // An encoder of the same codec-core thread lays its region out.
    NE3_CL_HANDLE placeholder = OpenJpeg(1, 160, 120, NE3_CL_FRAMERATE_10);
    ASSERT_NE(placeholder, 0u);
    std::unique_ptr<CHeldRebuildProducer> producer(new CHeldRebuildProducer(*core, s));
    ASSERT_EQ(producer->Open(), 0);
    CMonoClock::SetSource(ClockAhead);
    ASSERT_EQ(producer->Start(), 0);
    std::vector<ReceivedNotice> got =
        CollectNoticesUntil(str, [](const std::vector<ReceivedNotice>& all) { return !all.empty(); }, 30000);
    CMonoClock::SetSource(nullptr);
    ASSERT_FALSE(got.empty());
    EXPECT_LT(CaptureNs(got[0].notice), MonoNowNs() + 10000000000LL) << "a capture time on the test's clock";

    producer->HoldNextRebuild();
    s.jpegQ = 75;
    producer->Change(s);
    producer->WaitRebuilding();
    std::packaged_task<void()> stop([&] { producer->Stop(); });
    std::future<void> stopped = stop.get_future();
    std::thread stopper(std::move(stop));
    // Only a hang runs into this bound.
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        stopper.detach();
        producer.release();
        FAIL() << "the producer did not stop";
    }
    stopper.join();
    ne3_cl_venc_close(placeholder);
}

namespace {

bool WholeJpeg(const std::vector<uint8_t>& f)
{
    return f.size() >= 4 && f[0] == 0xFF && f[1] == 0xD8 && f[f.size() - 2] == 0xFF && f[f.size() - 1] == 0xD9;
}

// The camera's default streams beside the main one: the fourth on codec-core
// thread 0, the second and third on 2 and 3.
struct OtherStreams {
    NE3_CL_HANDLE fourth = OpenH264(0, 352, 240, NE3_CL_FRAMERATE_10, 10, 256000);
    NE3_CL_HANDLE second = OpenJpeg(2, 720, 576, NE3_CL_FRAMERATE_15, 51);
    NE3_CL_HANDLE third = OpenH264(3, 352, 240, NE3_CL_FRAMERATE_15, 15, 512000);
    bool Opened() const { return fourth && second && third; }
};

} // namespace

// The camera's four default streams with the main one as Motion JPEG at
// 1280x720, 30 pictures a second at the quantiser of its default quality
// (about 170 KB a picture): the window is laid out for what they are, so the
// main stream's region keeps its pictures the retention time and no picture
// goes without a place. Every picture announced is a whole JPEG when it is
// read, and the pictures make a stream a decoder plays at 30 a second.
TEST(CodecCore, MainStreamAsMotionJpegKeepsEveryPictureInTheWindow)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(RoomForNotices(), 0);
    CameraFixture cam;
    CDatagramPeer str(EP_STREAMER), log(EP_LOG);
    OtherStreams other;
    NE3_CL_HANDLE main = OpenJpeg(1, 1280, 720, NE3_CL_FRAMERATE_30, 51);
    ASSERT_TRUE(other.Opened());
    ASSERT_NE(main, 0u);
    const int64_t kKeepNs = 12000000000LL;
    uint32_t base = 0, size = 0;
    CCodecCore::Instance()->RegionPlace(1, &base, &size);
    const double perSecond = CVideoProducer::MotionJpegRate(1280, 720, 30, 51) / 8.0;
    EXPECT_GE(size, perSecond * kKeepNs / 1e9) << "region 1 does not hold 12 s of the main stream";

    ASSERT_EQ(ne3_cl_venc_start(main), 0);
    // Until the region has been filled and begun again: past the retention
    // time of pictures, however slowly a busy machine encodes them. Each
    // picture is read as a reader would, when its notice comes.
    std::vector<uint8_t> stream;
    size_t whole = 0, pictures = 0;
    uint64_t placed = 0;
    const uint32_t picSize = 1280u << 16 | 720u;
    CollectNoticesUntil(
        str,
        [&](const std::vector<ReceivedNotice>& got) {
            const MsgQuendaBuf& n = got.back().notice;
            if (n.u.video.picSize != picSize) return false;
            std::vector<uint8_t> frame = WindowBytes(n.offset, n.length);
            ++pictures;
            placed += n.length;
            if (WholeJpeg(frame)) ++whole;
            if (pictures <= 90) stream.insert(stream.end(), frame.begin(), frame.end());
            return placed > size + size / 4;
        },
        600000);
    Stop(main);
    ASSERT_GT(placed, (uint64_t)size) << "the region was never filled";
    EXPECT_EQ(whole, pictures);

    std::string dropped;
    for (;;) {
        std::vector<unsigned char> d = log.Receive(100);
        if (d.empty()) break;
        std::string text = MsgStrText((MsgStr*)d.data());
        if (text.find("held no place") != std::string::npos) dropped += text + "\n";
    }
    EXPECT_EQ(dropped, "");

    WriteBytes(cam.root.Dir() + "/main.mjpeg", stream);
    std::string probe = ProbeStream(cam.root.Dir() + "/main.mjpeg", "-f mjpeg -framerate 30");
    EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=1280"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=720"), std::string::npos) << probe;
    EXPECT_EQ(DecodeErrors(cam.root.Dir() + "/main.mjpeg", "-f mjpeg"), "");
    Stop(other.fourth);
    Stop(other.second);
    Stop(other.third);
}

namespace {

// The regions the log says held no place for a frame, with the encoder:
// "region:encoder" lines.
std::string DropsTold(CDatagramPeer& log)
{
    std::string told;
    for (std::vector<unsigned char> d = log.Receive(100); !d.empty(); d = log.Receive(100)) {
        const std::string text = MsgStrText((MsgStr*)d.data());
        int region = -1;
        unsigned encoder = 0;
        const size_t at = text.find("Codec window region ");
        if (at != std::string::npos &&
            sscanf(text.c_str() + at, "Codec window region %d held no place for %*d frames of encoder %x", &region,
                   &encoder) == 2)
            told += std::to_string(region) + ":" + std::to_string(encoder) + "\n";
    }
    return told;
}

} // namespace

// The camera's four streams with the main one as Motion JPEG at 1920x1080,
// 30 pictures a second: more than the window keeps for 12 s. The other
// streams' regions still hold 12 s of theirs and none of their frames goes
// without a place; every main picture announced reads whole; and once the
// main stream is H.264 again its frames find their place at once.
TEST(CodecCore, FullSizeMotionJpegMainStreamAnnouncesWholePicturesAndSparesTheOthers)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(RoomForNotices(), 0);
    CameraFixture cam;
    CDatagramPeer str(EP_STREAMER), log(EP_LOG);
    OtherStreams other;
    NE3_CL_HANDLE main = OpenJpeg(1, 1920, 1080, NE3_CL_FRAMERATE_30, 51);
    ASSERT_TRUE(other.Opened());
    ASSERT_NE(main, 0u);
    const struct {
        int region;
        double bytesPerSecond;
    } others[] = {{0, 256000 / 8.0}, {2, CVideoProducer::MotionJpegRate(720, 576, 15, 51) / 8.0}, {3, 512000 / 8.0}};
    for (const auto& o : others) {
        uint32_t base = 0, size = 0;
        CCodecCore::Instance()->RegionPlace(o.region, &base, &size);
        EXPECT_GE(size, o.bytesPerSecond * 12) << "region " << o.region << " does not hold 12 s of its stream";
    }
    for (NE3_CL_HANDLE h : {other.fourth, main, other.second, other.third}) ASSERT_EQ(ne3_cl_venc_start(h), 0);

    // Until the main stream has filled more of the window than its H.264
    // region will take; each frame is read when its notice comes.
    const uint32_t jpegSize = 1920u << 16 | 1080u;
    std::map<int, std::vector<uint8_t>> h264;   // by profile
    std::vector<uint8_t> pictures;
    size_t mainPictures = 0, notWhole = 0;
    uint64_t mainBytes = 0;
    auto take = [&](const MsgQuendaBuf& n) {
        std::vector<uint8_t> frame = WindowBytes(n.offset, n.length);
        if (n.codec == CVideoProducer::CODEC_H264) {
            h264[n.profile].insert(h264[n.profile].end(), frame.begin(), frame.end());
            return;
        }
        if (!WholeJpeg(frame)) ++notWhole;
        if (n.u.video.picSize != jpegSize) return;
        ++mainPictures;
        mainBytes += n.length;
        if (mainPictures <= 20) pictures.insert(pictures.end(), frame.begin(), frame.end());
    };
    CollectNoticesUntil(
        str,
        [&](const std::vector<ReceivedNotice>& got) {
            if (got.back().notice.type == 0) take(got.back().notice);
            return mainBytes > 32u << 20;
        },
        300000);
    ASSERT_GT(mainBytes, 32u << 20);
    EXPECT_EQ(notWhole, 0u);
    std::string told = DropsTold(log);
    EXPECT_EQ(told.find("0:"), std::string::npos) << told;
    EXPECT_EQ(told.find("2:"), std::string::npos) << told;
    EXPECT_EQ(told.find("3:"), std::string::npos) << told;
    WriteBytes(cam.root.Dir() + "/main.mjpeg", pictures);
    EXPECT_EQ(DecodeErrors(cam.root.Dir() + "/main.mjpeg", "-f mjpeg"), "");

    // The main stream back to H.264, as the encoding service changes a
    // codec: the old encoder ends and a new one opens on its thread.
    const NE3_CL_HANDLE jpegMain = main;
    Stop(main);
    main = OpenH264(1, 1920, 1080, NE3_CL_FRAMERATE_30, 30, 4000000);
    ASSERT_NE(main, 0u);
    ASSERT_EQ(ne3_cl_venc_start(main), 0);
    size_t h264Main = 0;
    CollectNoticesUntil(
        str,
        [&](const std::vector<ReceivedNotice>& got) {
            const MsgQuendaBuf& n = got.back().notice;
            if (n.type != 0) return false;
            take(n);
            h264Main += n.codec == CVideoProducer::CODEC_H264 && n.u.video.picSize == jpegSize;
            return h264Main >= 45;
        },
        300000);
    EXPECT_GE(h264Main, 45u);
    told = DropsTold(log);
    for (const std::string& region : std::vector<std::string>{"0:", "2:", "3:", "1:" + std::to_string(main)})
        EXPECT_EQ(told.find(region), std::string::npos) << told << "Motion JPEG was " << jpegMain;
    for (NE3_CL_HANDLE h : {other.fourth, main, other.second, other.third}) Stop(h);

    EXPECT_EQ(notWhole, 0u);
    for (const auto& s : h264) {
        SCOPED_TRACE("profile " + std::to_string(s.first));
        const std::string path = cam.root.Dir() + "/p" + std::to_string(s.first) + ".h264";
        WriteBytes(path, s.second);
        EXPECT_EQ(DecodeErrors(path, "-f h264"), "");
    }
}
