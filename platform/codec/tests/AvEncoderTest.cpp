// The simulated codec core's H.264 encoder fed the test picture puts the
// bit rate it was configured with into the codec window, as a camera's
// encoder does with a sensor's pictures.
#include "AvEncoder.h"
#include "FrameFormat.h"
#include "TestPicture.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>
#include <string>

TEST(AvEncoder, H264DeliversTheConfiguredBitRate)
{
    struct Profile {
        int width, height, fps, kbps, cbr;
    } profiles[] = {
        {1280, 720, 30, 2048, 1},
        {352, 240, 15, 512, 1},
        {352, 240, 10, 256, 1},
        {720, 576, 25, 1024, 0},
    };
    for (const Profile& p : profiles) {
        SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height) + " " + std::to_string(p.kbps));
        CAvEncoder encoder;
        const CAvEncoder::VideoParams params = {p.width, p.height, p.fps, p.fps, p.kbps * 1000, 27, 51, p.cbr, 31, 0};
        ASSERT_EQ(encoder.OpenH264(params), 0);
        CTestPicture picture(p.width, p.height, 1, 1, false, "RATE");
        // Four seconds after two in which the rate control settles, each
        // frame at its capture time.
        const int frames = 4 * p.fps, settle = 2 * p.fps;
        size_t bytes = 0;
        for (int i = -settle; i < frames; ++i) {
            AVFrame* frame = encoder.Frame();
            ASSERT_NE(frame, nullptr);
            const int64_t us = 1700000000LL * 1000000 + (int64_t)(i + settle) * 1000000 / p.fps;
            const struct timeval wall = {(time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
            picture.Draw(frame->data, frame->linesize, wall, 0);
            std::vector<CAvEncoder::Packet> packets;
            ASSERT_EQ(encoder.Encode(i == -settle, packets), 0);
            if (i < 0) continue;
            // What goes into the codec window.
            std::vector<uint8_t> window;
            for (const CAvEncoder::Packet& packet : packets)
                if (CFrameFormat::RewriteH264(packet.data.data(), packet.data.size(), window, nullptr) < 0)
                    ADD_FAILURE();
            bytes += window.size();
        }
        const double kbps = bytes * 8.0 * p.fps / frames / 1000;
        EXPECT_NEAR(kbps, p.kbps, p.kbps * 0.1);
    }
}
