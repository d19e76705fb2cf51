// The camera/video thread's sub-stream descriptions (3000) and forced
// I-frames (2013, command 2/2004) over the codec stand-in and a real SQLite
// file, byte for byte at a socket standing at "Str". Each test runs in an
// IPC namespace of its own (fixed status-block key).
#include "CameraFixture.h"
#include "TestNamespace.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace {

MsgInt Request(uint16_t id, uint16_t flag, int32_t value, const char* sender = EP_STREAMER)
{
    MsgInt m;
    memset(&m, 0, sizeof(m));
    memcpy(m.hdr.sender, sender, 4);
    m.hdr.id = id;
    m.hdr.flag = flag;
    m.value = value;
    return m;
}

MsgSubStreamSpec Spec(uint16_t flag, int32_t encoder, int32_t codec, int32_t interval, uint32_t resolution = 0,
                      uint8_t w8 = 0, uint8_t h8 = 0, uint32_t header = 0)
{
    MsgSubStreamSpec s;
    memset(&s, 0, sizeof(s));
    memcpy(s.hdr.sender, EP_ENCODER, 4);
    s.hdr.id = MSG_SubStreamSpec;
    s.hdr.flag = flag;
    s.encoder = encoder;
    s.codec = codec;
    s.interval = interval;
    s.resolution = resolution;
    s.jpegWidth = w8;
    s.jpegHeight = h8;
    s.jpegHeader = header;
    return s;
}

std::vector<std::vector<unsigned char>> OfId(const std::vector<std::vector<unsigned char>>& all, uint16_t id)
{
    std::vector<std::vector<unsigned char>> out;
    for (const auto& d : all) {
        MsgHeader h;
        if (d.size() < sizeof(h)) continue;
        memcpy(&h, d.data(), sizeof(h));
        if (h.id == id) out.push_back(d);
    }
    return out;
}

std::vector<unsigned char> Bytes(const void* p, size_t n)
{
    return std::vector<unsigned char>((const unsigned char*)p, (const unsigned char*)p + n);
}

struct SpecCase {
    const char* name;
    uint16_t flag;            // of the request
    int32_t encoder;
    MsgSubStreamSpec expected;
};

// Checks each case's answer, byte for byte, on one camera.
void CheckCases(CameraFixture& cam, const std::vector<SpecCase>& cases)
{
    for (const SpecCase& c : cases) {
        MsgInt req = Request(MSG_SubStreamSpec, c.flag, c.encoder);
        EXPECT_EQ(cam.cv->RequestSubStreamSpec(&req), (int)sizeof(MsgSubStreamSpec)) << c.name;
        auto got = OfId(cam.Received(*cam.str, 200), MSG_SubStreamSpec);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], Bytes(&c.expected, sizeof(c.expected))) << c.name;
    }
}

TEST(SubStreamSpec, DefaultCameraAnswersEachMediumAndEncoder)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Received(*cam.str, 300);
    CheckCases(cam, {
        // Encoder 1 runs Motion JPEG 720x576 at 15: its data medium.
        {"data of encoder 1", 0x20, 1, Spec(0x20, 1, 100, 66666)},
        {"video of encoder 0, H.264 1280x720 at 30", 0x00, 0, Spec(0x00, 0, 1, 33333, 1280u << 16 | 720)},
        {"video of encoder 1, Motion JPEG 720x576", 0x00, 1,
         Spec(0x00, 1, 0, 66666, 720u << 16 | 576, 90, 72, 589)},
        {"audio medium asked here", 0x10, 2, Spec(0x10, 2, 0, 66666)},
        {"other bits of the flag are not the medium", 0x0F, 0, Spec(0x00, 0, 1, 33333, 1280u << 16 | 720)},
        {"encoder 3, off and without object", 0x00, 3, Spec(0x100, 3, -1, 0)},
        {"snapshot encoder 4 has no slot", 0x00, 4, Spec(0x100, 4, -1, 0)},
        {"negative encoder", 0x20, -1, Spec(0x120, -1, -1, 0)},
        {"encoder far outside", 0x00, 1000, Spec(0x100, 1000, -1, 0)},
    });
}

TEST(SubStreamSpec, MotionJpegAndFrameRateZero)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam("update VideoEncoder set Codec=0, Resolution=4, FrameRate=10 where VideoEncoderID=0;");
    ASSERT_EQ(cam.Start(), 0);
    cam.Received(*cam.str, 300);
    CheckCases(cam, {{"Motion JPEG 1280x720 at 10", 0x00, 0, Spec(0x00, 0, 0, 100000, 0x050002D0, 160, 90, 589)}});

    // A stored frame rate of 0 gives the default interval.
    VidEncConfig& stored = const_cast<VidEncConfig&>(cam.cv->GetVidEncConfig(2));
    stored.FrameRate = 0;
    CheckCases(cam, {{"FrameRate 0", 0x00, 2, Spec(0x00, 2, 1, 33333, 352u << 16 | 240)}});
    // Disabled in the stored settings while its object still runs.
    stored.Enable = 0;
    CheckCases(cam, {{"stored Enable 0", 0x20, 2, Spec(0x120, 2, 100, 33333)}});

    // A Motion JPEG picture of 2048 pixels does not fit the byte of 8-pixel
    // units: 0, never the wrapped 0 or 64 of a different size.
    VidEncConfig& main = const_cast<VidEncConfig&>(cam.cv->GetVidEncConfig(0));
    main.ResWord = 2048u << 16 | 1536;
    CheckCases(cam, {{"Motion JPEG 2048x1536", 0x00, 0, Spec(0x00, 0, 0, 100000, 2048u << 16 | 1536, 0, 192, 589)}});
    main.ResWord = 2040u << 16 | 2048;
    CheckCases(cam, {{"Motion JPEG 2040x2048", 0x00, 0, Spec(0x00, 0, 0, 100000, 2040u << 16 | 2048, 255, 0, 589)}});
}

TEST(SubStreamSpec, JpegSizeByteNeverWraps)
{
    const struct {
        uint32_t pixels;
        uint8_t byte;
    } cases[] = {{0, 0}, {7, 0}, {8, 1}, {720, 90}, {1280, 160}, {1920, 240}, {2040, 255}, {2047, 255},
                 {2048, 0}, {4096, 0}, {0xFFFF, 0}};
    for (const auto& c : cases) EXPECT_EQ(JpegSizeByte(c.pixels), c.byte) << c.pixels;
}

// Answers that cannot be sent are repeated every 100 ms, one repetition per
// encoder and medium however often it was asked, each built afresh; once
// "Str" listens, each is answered once.
TEST(SubStreamSpec, UnsentAnswersRepeatOncePerEncoderAndMedium)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam("", false);
    ASSERT_EQ(cam.Start(), 0);
    while (cam.cv->GetDelayQueue().HandleTasks() > 0) {
    }
    for (int i = 0; i < 5; ++i) {
        MsgInt video = Request(MSG_SubStreamSpec, 0x00, 0);
        MsgInt data = Request(MSG_SubStreamSpec, 0x20, 0);
        EXPECT_LT(cam.cv->RequestSubStreamSpec(&video), 0);
        EXPECT_LT(cam.cv->RequestSubStreamSpec(&data), 0);
    }
    // Several tries fail meanwhile.
    Drain(*cam.eva, 350, &cam.cv->GetDelayQueue());
    // The encoder's stored frame rate changes before the answer goes out.
    const_cast<VidEncConfig&>(cam.cv->GetVidEncConfig(0)).FrameRate = 25;
    CDatagramPeer str(EP_STREAMER);
    auto got = OfId(Drain(str, 500, &cam.cv->GetDelayQueue()), MSG_SubStreamSpec);
    ASSERT_EQ(got.size(), 2u);
    MsgSubStreamSpec video = Spec(0x00, 0, 1, 40000, 1280u << 16 | 720);
    MsgSubStreamSpec data = Spec(0x20, 0, 100, 40000);
    std::vector<std::vector<unsigned char>> expected = {Bytes(&video, sizeof(video)), Bytes(&data, sizeof(data))};
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(OfId(Drain(str, 300, &cam.cv->GetDelayQueue()), MSG_SubStreamSpec).empty());
}

struct IFrameCase {
    const char* name;
    int32_t encoder;
    bool command;             // 2/2004 instead of 2013
    int32_t mask;             // -1: refused, nothing sent
    int32_t value2013;
};

void PrintTo(const IFrameCase& c, std::ostream* os)
{
    *os << c.name;
}

class ForceIFrame : public ::testing::TestWithParam<IFrameCase> {
};

// An active H.264 encoder inserts an I-picture; "Str" then receives 3002
// with the encoder's bit, to flush its queues, and 2013; anything else is
// refused with nothing sent.
TEST_P(ForceIFrame, TellsTheStreamServiceOnlyForAnActiveH264Encoder)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const IFrameCase& c = GetParam();
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Received(*cam.str, 300);
    MsgInt req = c.command ? Request(MSG_Command, CMD_ForceIFrame, c.encoder, EP_WEB)
                           : Request(MSG_ForceIFrame, 0, c.encoder, EP_WEB);
    int rc = c.command ? cam.cv->GotCommand(&req) : cam.cv->GotForceIFrame(&req);
    auto got = cam.Received(*cam.str, 300);
    if (c.mask < 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(got.empty());
        return;
    }
    EXPECT_EQ(rc, (int)sizeof(MsgInt));
    MsgInt flush = Request(MSG_FlushStreams, 0, c.mask, EP_CAMVIDEO);
    MsgInt told = Request(MSG_ForceIFrame, 0, c.value2013, EP_CAMVIDEO);
    std::vector<std::vector<unsigned char>> expected = {Bytes(&flush, sizeof(flush)), Bytes(&told, sizeof(told))};
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ForceIFrame,
                         ::testing::Values(IFrameCase{"H264_encoder_2", 2, false, 4, 1},
                                           IFrameCase{"H264_encoder_0", 0, false, 1, 0},
                                           IFrameCase{"H264_encoder_2_by_command", 2, true, 4, 1},
                                           IFrameCase{"MotionJPEG_encoder_1", 1, false, -1, 0},
                                           IFrameCase{"inactive_encoder_3", 3, false, -1, 0},
                                           IFrameCase{"snapshot_encoder_4", 4, true, -1, 0},
                                           IFrameCase{"negative", -1, false, -1, 0}),
                         [](const ::testing::TestParamInfo<IFrameCase>& info) { return std::string(info.param.name); });

} // namespace
