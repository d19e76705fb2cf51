// The audio output's aligner, queue and profiler, the audio encoders' open
// records and the audio decoder wrapper over the codec stand-in.
#include "AudDecode.h"
#include "AudOutThr.h"
#include "BufferAligner.h"
#include "CodecCore.h"
#include "CommonAPI.h"
#include "G711Decode.h"
#include "G711Encode.h"
#include "G726Encode.h"
#include "QuendaCustomShm.h"
#include "QuendaShared.h"
#include "TKXValProfiling.h"
#include "TestNamespace.h"
#include "TestRoot.h"
#include "AudioTestSupport.h"
#include "TimedAudQueue.h"
#include "g711.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

TEST(BufferAligner, CarriesTheRestBelowOneBlock)
{
    CBufferAligner aligner;
    std::vector<uint8_t> stream;
    for (int i = 0; i < 300; ++i) stream.push_back((uint8_t)i);
    // Blocks are 160 bytes. 100 gives nothing; 200 gives one block and leaves 40; 140 gives
    // nothing; 160 gives the second block and leaves none. The last step adds no input and must
    // give no output.
    struct Step { int in; int aligned; } steps[] = {{100, 0}, {100, 160}, {100, 0}, {20, 160}, {0, 0}};
    std::vector<uint8_t> out;
    size_t at = 0;
    for (const Step& s : steps) {
        std::vector<uint8_t> in;
        // The byte values run on from step to step, so a byte lost or repeated at a block border
        // shows in the final comparison.
        for (int i = 0; i < s.in; ++i) in.push_back((uint8_t)(at + i));
        at += (size_t)s.in;
        int aligned = -1;
        uint8_t* p = aligner.GetAlignBuffer(in.data(), s.in, &aligned);
        // Even when no block is complete the result is a valid pointer with length 0; null is kept
        // for refused input.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(s.aligned, aligned) << s.in;
        out.insert(out.end(), p, p + aligned);
    }
    // Whole blocks of the stream, in order: 320 of the 320 bytes given.
    ASSERT_EQ(320u, out.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ((uint8_t)i, out[i]);
    int aligned = 0;
    EXPECT_EQ(nullptr, aligner.GetAlignBuffer(stream.data(), CBufferAligner::LARGEST_INPUT + 1, &aligned));
}

TEST(TimedAudQueue, RefusesMoreThan1024BytesAndStaysBounded)
{
    CTimedAudQueue q;
    std::vector<uint8_t> data(1025, 7);
    AudOutPBuf big = {data.data(), 1025}, full = {data.data(), 1024}, negative = {data.data(), -1};
    EXPECT_EQ(-1, q.PushAudData(&big));
    EXPECT_EQ(-1, q.PushAudData(&negative));
    EXPECT_EQ(-1, q.PushAudData(nullptr));
    EXPECT_EQ(0, q.PushAudData(&full));
    EXPECT_EQ(1u, q.Size());
    for (int i = 0; i < 200; ++i) {
        // The same vector is changed for each push, so the check of the oldest buffer below holds
        // only if the queue keeps its own copy of the bytes.
        data[0] = (uint8_t)i;
        AudOutPBuf b = {data.data(), 10};
        q.PushAudData(&b);
    }
    EXPECT_EQ((size_t)CTimedAudQueue::MAX_BUFFERS, q.Size());
    AudOutBuf out;
    // Take returns how many buffers are still waiting after the one it hands out, and -1 when
    // there was none.
    EXPECT_EQ(CTimedAudQueue::MAX_BUFFERS - 1, q.Take(&out, 10));
    // The oldest went: the first left is the 137th of the 200.
    EXPECT_EQ(200 - CTimedAudQueue::MAX_BUFFERS, out.data[0]);
    q.Clear();
    EXPECT_EQ(-1, q.Take(&out, 10));
}

TEST(TKXValProfiling, ReportsEveryHundredValuesAndRestarts)
{
    CTKXValProfiling p("FrameLen");
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 99; ++i) EXPECT_EQ(0, p.Add(i));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, p.Add(100));
    // The values 1 to 100 add up to 5050, which gives the average 50.5.
    EXPECT_EQ("[ValProf:FrameLen] avg: 50.500, max: 100.000000, min: 1.000000, cnt: 100\n",
              testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    // A second round of equal values would show a minimum of 1 or a maximum of 100 if anything
    // were left over from the first.
    for (int i = 0; i < 99; ++i) p.Add(5);
    EXPECT_EQ(1, p.Add(5));
    EXPECT_EQ("[ValProf:FrameLen] avg: 5.000, max: 5.000000, min: 5.000000, cnt: 100\n",
              testing::internal::GetCapturedStderr());
}

// Puts settings straight into the encoder, so that its codes can be read without opening a codec.
// Only the pointer is stored: the test changes cfg.Codec afterwards and expects the getters to
// follow.
struct TestG711 : CG711Encode {
    void Give(AudEncConfig* cfg) { m_pConfig = cfg; }
};
struct TestG726 : CG726Encode {
    void Give(AudEncConfig* cfg) { m_pConfig = cfg; }
};

TEST(AudioEncoders, LawAndRateCodesFollowTheCodecNumber)
{
    AudEncConfig cfg;
    memset(&cfg, 0, sizeof(cfg));
    TestG711 g711;
    TestG726 g726;
    g711.Give(&cfg);
    g726.Give(&cfg);
    // Both encoders are asked about all four numbers, including those of the other kind: the law
    // is 3 for codec 1 and otherwise 2, the rate code is 2 for codec 2 and otherwise 3.
    struct Case { int codec; int law; int rate; } cases[] = {{0, 2, 3}, {1, 3, 3}, {2, 2, 2}, {3, 2, 3}};
    for (const Case& c : cases) {
        cfg.Codec = c.codec;
        EXPECT_EQ(c.law, g711.GetBitType()) << c.codec;
        EXPECT_EQ(c.rate, g726.GetBitrate()) << c.codec;
    }
    // No camera/video thread, no settings: nothing is opened.
    CG711Encode fresh;
    EXPECT_EQ(-1, fresh.CreateCodec());
    EXPECT_EQ(0u, fresh.GetResID());
    EXPECT_EQ(-1, fresh.InitEncoder(0, &cfg));
}

// The codec stand-in of this process, up in a root and IPC namespace of the
// test's own.
struct CoreFixture {
    CTestRoot root;
    std::unique_ptr<CQuendaCustomShm> status;
    VCHAN_HANDLE channel = 0;

    CoreFixture()
    {
        root.MakeDirs("/usr/local/orvix");
        root.MakeDirs("/tmp");
        // The status block has to exist before the codec core is used, because the core attaches
        // it.
        status.reset(new CQuendaCustomShm(STATUS_SHM_LOCK_NAME, STATUS_SHM_LOCK_FILE, STATUS_SHM_KEY, STATUS_SHM_SIZE));
        VChan_CreateInstance(0, &channel);
    }
    // The channel is released in the destructor body, while the status block and the root still
    // exist; members are destroyed only after it.
    ~CoreFixture() { VChan_ReleaseInstance(channel); }

    std::vector<int16_t> Played() { return PlayedSamples(root); }
};

class TestDecode : public CG711Decode {
public:
    // The mode is set to 1 before any codec is open, so a later SetLoopBackMode(1) is no change.
    TestDecode() { SetLoopBackModeField(1); }
    int Started() const { return m_fStarted; }
};

// A block larger than the decoder's input buffer is played whole, in as
// many buffers as it takes.
TEST(AudioDecoder, PlaysBlocksLargerThanItsBufferWhole)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CoreFixture core;
    G711_Init();
    TestDecode dec;
    EXPECT_EQ(-1, dec.DecodeFrame((const uint8_t*)"x", 1));
    ASSERT_EQ(0, dec.CreateCodec());
    EXPECT_EQ(1, dec.Started());
    std::vector<uint8_t> alaw(10000);
    // 37 is odd, so each run of 256 bytes contains every A-law code once.
    for (size_t i = 0; i < alaw.size(); ++i) alaw[i] = (uint8_t)(i * 37);
    ASSERT_EQ(0, dec.DecodeFrame(alaw.data(), (int)alaw.size()));
    std::vector<int16_t> expected(alaw.size());
    // The reference is decoded in one call, one sample for each byte, so a gap or repeat where the
    // decoder splits the block would differ from it.
    G711_Decode(0, expected.data(), alaw.data(), (int)alaw.size());
    EXPECT_EQ(expected, core.Played());
}

TEST(AudioDecoder, LoopBackModeChangeReopensOnlyOnChange)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CoreFixture core;
    TestDecode dec;
    ASSERT_EQ(0, dec.CreateCodec());
    NE3_CL_HANDLE first = dec.GetResID();
    EXPECT_EQ(0, dec.SetLoopBackMode(1));
    EXPECT_EQ(first, dec.GetResID());
    EXPECT_EQ(0, dec.SetLoopBackMode(0));
    // A different handle shows that the codec was reopened. The next two checks make sure it was
    // not just closed and that it was started again.
    EXPECT_NE(first, dec.GetResID());
    EXPECT_NE(0u, dec.GetResID());
    EXPECT_EQ(1, dec.Started());
    dec.DeleteCodec();
    EXPECT_EQ(0u, dec.GetResID());
    EXPECT_EQ(-1, dec.DecodeFrame((const uint8_t*)"x", 1));
}

} // namespace

namespace {

void Queue(CTimedAudQueue& q, int count, uint8_t first)
{
    for (int i = 0; i < count; ++i) {
        // Each buffer is filled with its own number, so a played sample tells which buffer it came
        // from. The vector ends with each pass, so the queue must hold a copy.
        std::vector<uint8_t> data(160, (uint8_t)(first + i));
        AudOutPBuf b = {data.data(), 160};
        q.PushAudData(&b);
    }
}

// Backlog: after a connect at most two buffers wait behind the one played;
// later, with more than eight waiting, each buffer played drops one more.
TEST(AudOutThr, DropsBacklogAfterAConnectAndWhilePlaying)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CoreFixture core;
    G711_Init();
    CTimedAudQueue q;
    CAudOutThr* player = CAudOutThr::InitInstance();
    ASSERT_EQ(0, player->Initialize(&q));
    Queue(q, 5, 10);
    player->StartAudDecode();
    // Buffers 10 to 14 wait. The first two passes drop 10 and 11, the third plays 12, and 13 and
    // 14 stay behind it.
    EXPECT_EQ(CAudOutThr::PASS_DROPPED, player->PlayOnce());
    EXPECT_EQ(CAudOutThr::PASS_DROPPED, player->PlayOnce());
    EXPECT_EQ(CAudOutThr::PASS_PLAYED, player->PlayOnce());
    EXPECT_EQ(2u, q.Size());
    std::vector<int16_t> played = core.Played();
    ASSERT_EQ(160u, played.size());
    EXPECT_EQ(g_ashALawToLinear[12], played[0]);

    q.Clear();
    Queue(q, 12, 50);
    // Of twelve buffers one is played and one more dropped, which leaves ten.
    EXPECT_EQ(CAudOutThr::PASS_PLAYED, player->PlayOnce());
    EXPECT_EQ(10u, q.Size());
    q.Clear();
    EXPECT_EQ(CAudOutThr::PASS_IDLE, player->PlayOnce());
    // Disconnected: the decoder is closed and nothing plays.
    Queue(q, 1, 90);
    // Stopping also empties the queue, so the buffer just added is gone and cannot be played after
    // a later connect.
    player->StopAudDecode();
    EXPECT_EQ(0u, q.Size());
    // The player was given the address of q, a local of this test, so it is destroyed before q
    // goes out of scope.
    CAudOutThr::DestoryInstance();
}

} // namespace
