// Viewers across the configuration changes the web front end makes: the
// real Compressor (hosting the codec stand-in) and Broadcaster in a camera
// root of the test's own, ffmpeg playing a stream over RTSP/TCP while one
// setting of its encoder changes. A change the encoding service applies to
// the running stream (GOP, bit rate, quality) leaves the viewer's picture
// going; a new stream format (frame rate, size, codec) ends the viewer, and
// a player that comes back is served the new format. Runs in network and
// IPC namespaces of its own (the RTSP port and the fixed shared-memory keys).

#include "CodecTestSupport.h"
#include "ProcessTestUtil.h"
#include "SourceTestUtil.h"

#include "RtspProbe.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

// Encoders 0 and 1 small and quick (352x240, 10 frames a second, a key
// frame a second), both H.264: 0 at a constant bit rate, 1 at a variable
// one; encoder 2 off.
const char kCameraSql[] =
    "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID in (0, 1);"
    "update VideoEncoder set QualityType=0, BitRate=256 where VideoEncoderID=0;"
    "update VideoEncoder set Codec=1, QualityType=1, Quality=2, BitRate=512 where VideoEncoderID=1;"
    "update VideoEncoder set Enable=0 where VideoEncoderID=2;";

struct Change {
    const char* what;
    int encoder;
    const char* set;      // the columns the web front end changes
    const char* logged;   // how Compressor takes it
    const char* format;   // a new format, as ffprobe shows it; null: the running stream's
};

const Change kChanges[] = {
    {"GOP", 0, "GOPSize=5", "Apply dynamic config change", nullptr},
    {"bit rate", 0, "BitRate=512", "Apply dynamic config change", nullptr},
    {"quality", 1, "Quality=4", "Apply dynamic config change", nullptr},
    {"frame rate", 0, "FrameRate=5", "Enable 1->1", "r_frame_rate=5/1"},
    {"resolution", 0, "Resolution=0", "Enable 1->1", "width=720\nheight=576"},
    {"codec", 1, "Codec=0", "Enable 1->1", "codec_name=mjpeg"},
};

class CChangingCamera {
public:
    CChangingCamera()
    {
        for (const char* d : {"/usr/local/orvix/conf", "/root", "/tmp"}) root.MakeDirs(d);
        if (MakeTestDatabase("vuzedi.db", true, kCameraSql) != 0 ||
            MakeTestDatabase(root.RootPath("/usr/local/orvix/conf/default.db"), true) != 0)
            return;
        compressor.reset(new CPeerProcess({COMPRESSOR_PATH}, root.Dir() + "/compressor.out"));
        for (int waited = 0; access(EP_CAMVIDEO, F_OK) != 0 && waited < 60000; waited += 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!broadcaster.Start()) return;
        for (int waited = 0; RtspOptions(8554).empty() && waited < 60000; waited += 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_fReady = !RtspOptions(8554).empty();
    }

    std::string CompressorOutput() const { return compressor ? compressor->Output() : ""; }
    static std::string Url(int encoder)
    {
        return std::string("rtsp://admin:admin@127.0.0.1:8554/") + (encoder == 0 ? "Master-0" : "Slave-0");
    }
    // A player of the encoder's stream once it decodes; null when none
    // does (a stream is described only once its format's first key frame is in).
    std::unique_ptr<CCountingPlayer> Play(int encoder)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::unique_ptr<CCountingPlayer> player(
                new CCountingPlayer(Url(encoder), root.Dir() + "/player" + std::to_string(++m_nPlayers) + ".log"));
            if (player->WaitFrames(10, 30000)) return player;
            m_strLastOutput = player->Output();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return nullptr;
    }
    // What ffprobe shows of the stream's video; "" when it cannot tell.
    std::string Probe(int encoder)
    {
        CPeerProcess probe({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                            "-show_entries", "stream=codec_name,width,height,r_frame_rate", "-of", "default=nw=1",
                            Url(encoder)},
                           root.Dir() + "/probe" + std::to_string(++m_nPlayers) + ".log");
        for (int waited = 0; !probe.Ended() && waited < 60000; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return probe.Ended() && probe.Status() == 0 ? probe.Output() : "";
    }

    CTestRoot root;
    CDatagramPeer log{EP_LOG}, mai{EP_MAIN}, evt{EP_EVENT}, ptz{EP_PTZ}, eva{EP_ANALYTICS}, web{EP_WEB};
    std::unique_ptr<CPeerProcess> compressor;
    CBroadcasterProcess broadcaster;
    bool m_fReady = false;
    std::string m_strLastOutput;   // of the last player that did not decode

private:
    int m_nPlayers = 0;
};

} // namespace

TEST(Changes, ViewersPlayOnThroughTheRunningStreamsChangesAndComeBackForANewFormat)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CChangingCamera cam;
    ASSERT_TRUE(cam.m_fReady) << "the services did not come up:\n" << cam.CompressorOutput();

    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CCountingPlayer> player = cam.Play(c.encoder);
        ASSERT_NE(player, nullptr) << cam.m_strLastOutput << cam.CompressorOutput();
        ASSERT_EQ(RunSql("vuzedi.db", std::string("update VideoEncoder set ") + c.set +
                                          " where VideoEncoderID=" + std::to_string(c.encoder)),
                  0);
        const MsgInt update = VideoEncoderUpdate(c.encoder);
        ASSERT_GT(cam.web.SendTo(EP_CAMVIDEO, &update, sizeof(update)), 0);
        const std::string logged =
            "Configuration Update (Video" + std::to_string(c.encoder) + "), " + c.logged;
        ASSERT_TRUE(WaitLog(cam.log, LOG_LVL_INFO, logged, 30000)) << logged;

        if (!c.format) {
            // Three seconds of pictures after the change, a key frame or two among them.
            const int before = player->Frames();
            EXPECT_TRUE(player->WaitFrames(before + 30, 60000)) << player->Output();
            EXPECT_FALSE(player->Ended()) << player->Output();
            continue;
        }
        EXPECT_TRUE(player->WaitEnd(60000)) << "the viewer was left connected";
        std::string format;
        for (int attempt = 0; attempt < 20 && format.find(c.format) == std::string::npos; ++attempt) {
            format = cam.Probe(c.encoder);
            if (format.find(c.format) == std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        EXPECT_NE(format.find(c.format), std::string::npos) << format;
    }
}
