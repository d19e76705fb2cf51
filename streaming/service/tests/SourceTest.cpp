// The camera's frame sources against their sub-streams: what each delivery
// holds, when sources start on live frames, close themselves, wake up
// without waiting, and what they refuse.

#include "NoticeTestUtil.h"
#include "SourceTestUtil.h"

#include "DeviceSource.h"
#include "H264VideoStreamDiscreteFramer.h"
#include "JPEGDeviceSource.h"
#include "OnVIFMetaSource.h"
#include "PSPacker.h"
#include "QuendaPhyMemMgmt.h"
#include "TestRoot.h"
#include "VASource.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

const int kSession = 5;

class Sources : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CQuendaPhyMemMgmt::CreateStandInWindow(), 0);
        feeder.reset(new CFrameFeeder());
        ASSERT_NE(feeder->Window(), nullptr);
        Prepare(video, CSubStream::KIND_VIDEO, 1, 40000);
        Prepare(audio, CSubStream::KIND_AUDIO, 0, 20000);
    }
    void TearDown() override
    {
        feeder.reset();
        CQuendaPhyMemMgmt::ReleaseInstance();
    }
    void Prepare(CSubStream& sub, int kind, int codec, int interval)
    {
        sub.Attach(0, kind, CQuendaPhyMemMgmt::InitInstance(), 0);
        sub.Configure(codec, interval, 1, 0, 0);
        sub.SetConfigured(1);
        sub.SetSessionNumber(kSession);
    }
    // The reader was active a moment ago: pushes queue up instead of
    // replacing each other.
    void MarkRead(CSubStream& sub)
    {
        sub.PushFrame(feeder->Video(PFrame(), false));
        sub.ReadFrame(nullptr, nullptr, 0);
    }
    DeviceSource* NewDevice(CSubStream& sub, int split)
    {
        DeviceSource* s = DeviceSource::createNew(loop.Env(), &sub);
        s->SetSessionNumber(kSession);
        if (split) s->SetSplit(split);
        return s;
    }

    CTestRoot root;
    CTestLoop loop;
    std::unique_ptr<CFrameFeeder> feeder;
    CSubStream video, audio;
};

std::vector<size_t> Sizes(CSourceReader& r, int count)
{
    std::vector<size_t> sizes;
    CDelivery d;
    for (int i = 0; i < count && r.Read(&d); ++i) sizes.push_back(d.bytes.size());
    return sizes;
}

} // namespace

// Each NAL unit goes out on its own without a start code, whatever the
// frame's layout; the framer tells which unit ends the frame.
TEST_F(Sources, H264UnitsGoOutWithoutStartCodes)
{
    const CFrameBytes key = KeyFrame(), p = PFrame(12);
    CFrameBytes multi = {0, 0, 1, 0x65, 1, 2, 3, 0, 0, 1, 0x65, 4, 5};   // two slices, three-byte codes
    CFrameBytes seiFirst = {0, 0, 0, 1, 0x06, 9, 0, 0, 0, 1, 0x41, 7, 7};
    struct Case {
        const char* name;
        CFrameBytes frame;
        int split;
        std::vector<CFrameBytes> units;
        int modelInBand = 0;   // the model sends the parameter sets before each key frame
    } cases[] = {
        {"key frame, parameter sets in-band", key, 1,
         {CFrameBytes(key.begin() + 4, key.begin() + 14), CFrameBytes(key.begin() + 18, key.begin() + 22),
          CFrameBytes(key.begin() + 26, key.end())}},
        {"key frame, parameter sets in the SDP", key, 0, {CFrameBytes(key.begin() + 26, key.end())}},
        {"key frame, the model's parameter sets in-band", key, 0,
         {CFrameBytes(key.begin() + 4, key.begin() + 14), CFrameBytes(key.begin() + 18, key.begin() + 22),
          CFrameBytes(key.begin() + 26, key.end())},
         1},
        {"P frame", p, 1, {CFrameBytes(p.begin() + 4, p.end())}},
        {"two slices", multi, 1, {{0x65, 1, 2, 3}, {0x65, 4, 5}}},
        {"SEI first", seiFirst, 1, {{0x06, 9}, {0x41, 7, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        video.SetSendSPSPPS(c.modelInBand);
        DeviceSource* device = NewDevice(video, c.split);
        H264VideoStreamDiscreteFramer* framer = H264VideoStreamDiscreteFramer::createNew(loop.Env(), device);
        CSourceReader reader(loop, framer);
        // Flagged key, so that the new reader takes it.
        video.PushFrame(feeder->Video(c.frame, true));
        for (size_t i = 0; i < c.units.size(); ++i) {
            CDelivery d;
            ASSERT_TRUE(reader.Read(&d)) << i;
            EXPECT_EQ(d.bytes, c.units[i]) << i;
            const bool last = i + 1 == c.units.size();
            EXPECT_EQ(framer->NalUnitEndsFrame(), last) << i;
            EXPECT_EQ(d.duration, last ? 40000u : 0u) << i;
        }
        Medium::CloseMedium(framer);
    }
}

namespace {

// A reader that asks again as soon as a delivery came, as an RTP sink does
// while it packs a frame; it notes the units it got.
class CChainedReader {
public:
    explicit CChainedReader(FramedSource* source) : m_pSource(source) {}
    void Ask() { m_pSource->getNextFrame(m_buffer, sizeof(m_buffer), AfterS, this, ClosedS, this); }
    std::vector<size_t> sizes;

private:
    static void AfterS(void* self, unsigned frameSize, unsigned, struct timeval, unsigned)
    {
        CChainedReader* r = static_cast<CChainedReader*>(self);
        r->sizes.push_back(frameSize);
        r->Ask();
    }
    static void ClosedS(void*) {}
    FramedSource* m_pSource;
    unsigned char m_buffer[4096];
};

} // namespace

// A frame pushed while its reader waits goes out whole within the loop's
// pass that takes the wake-up, every unit of it, with no further pass.
TEST_F(Sources, AWaitedFrameGoesOutWithinItsWakeUp)
{
    DeviceSource* device = NewDevice(video, 1);
    CChainedReader reader(device);
    reader.Ask();
    video.PushFrame(feeder->Video(KeyFrame(30), true));
    loop.Scheduler().SingleStep();
    EXPECT_EQ(reader.sizes, (std::vector<size_t>{10, 4, 30}));
    video.PushFrame(feeder->Video(PFrame(21), false));
    loop.Scheduler().SingleStep();
    EXPECT_EQ(reader.sizes, (std::vector<size_t>{10, 4, 30, 17}));
    Medium::CloseMedium(device);
}

// A new reader's video begins on a key frame: a decoder could not use what
// comes before one.
TEST_F(Sources, ANewReaderStartsOnAKeyFrame)
{
    DeviceSource* device = NewDevice(video, 0);
    CSourceReader reader(loop, device);
    video.PushFrame(feeder->Video(PFrame(20), false));
    EXPECT_FALSE(reader.Read(nullptr, 100));
    video.PushFrame(feeder->Video(KeyFrame(30), true));
    EXPECT_EQ(Sizes(reader, 1), (std::vector<size_t>{30}));
    video.PushFrame(feeder->Video(PFrame(21), false));
    EXPECT_EQ(Sizes(reader, 1), (std::vector<size_t>{17}));
    Medium::CloseMedium(device);
}

// A new client's first read throws the backlog away: it starts on a frame
// that arrives afterwards, and the wake-up brings that frame at once.
TEST_F(Sources, ANewReaderStartsOnLiveFrames)
{
    video.Configure(1, 2000000, 1, 0, 0);   // a retry would come after 1.5 s
    MarkRead(video);
    video.PushFrame(feeder->Video(KeyFrame(20), true));
    for (int i = 0; i < 4; ++i) video.PushFrame(feeder->Video(PFrame(20 + i), false));
    ASSERT_EQ(video.QueueLength(), 5u);

    DeviceSource* device = NewDevice(video, 0);
    CSourceReader reader(loop, device);
    EXPECT_FALSE(reader.Read(nullptr, 200));
    EXPECT_EQ(video.QueueLength(), 0u);

    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        video.PushFrame(feeder->Video(KeyFrame(40), true));
    });
    CDelivery d;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(reader.Read(&d, 1000));
    producer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(d.bytes.size(), 40u);
    Medium::CloseMedium(device);
}

TEST_F(Sources, AFreshRequestRestartsTheStreamOnLiveFrames)
{
    DeviceSource* device = NewDevice(video, 0);
    CSourceReader reader(loop, device);
    video.PushFrame(feeder->Video(KeyFrame(10), true));
    EXPECT_EQ(Sizes(reader, 1), std::vector<size_t>{10});
    for (int i = 0; i < 3; ++i) video.PushFrame(feeder->Video(PFrame(11 + i), false));
    video.TouchRequest();
    EXPECT_FALSE(reader.Read(nullptr, 100));
    video.PushFrame(feeder->Video(PFrame(30), false));
    video.PushFrame(feeder->Video(KeyFrame(26), true));
    EXPECT_EQ(Sizes(reader, 1), std::vector<size_t>{26});
    Medium::CloseMedium(device);
}

TEST_F(Sources, ASourceOfAnOlderStreamClosesAtItsNextRead)
{
    for (bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "sub-stream deleted" : "new stream format");
        CSubStream* sub = new CSubStream();
        Prepare(*sub, CSubStream::KIND_VIDEO, 1, 40000);
        DeviceSource* device = NewDevice(*sub, 0);
        CSourceReader reader(loop, device);
        sub->PushFrame(feeder->Video(KeyFrame(), true));
        ASSERT_TRUE(reader.Read(nullptr));
        if (gone)
            delete sub;
        else
            sub->Invalidate();
        EXPECT_FALSE(reader.Read(nullptr, 200));
        EXPECT_TRUE(reader.Closed());
        Medium::CloseMedium(device);
        if (!gone) delete sub;
    }
}

TEST_F(Sources, OversizedFramesAreSkipped)
{
    DeviceSource* device = NewDevice(video, 0);
    CSourceReader reader(loop, device);
    MarkRead(video);
    FrameDescriptor huge = feeder->Video(KeyFrame(), true);
    huge.length = CFrameSpacer::MAX_FRAME_BYTES + 1;
    video.PushFrame(huge);
    video.PushFrame(feeder->Video(KeyFrame(12), true));
    CDelivery d;
    ASSERT_TRUE(reader.Read(&d));
    EXPECT_EQ(d.bytes.size(), 12u);
    Medium::CloseMedium(device);
}

TEST_F(Sources, AudioPartsAreJoined)
{
    DeviceSource* device = NewDevice(audio, 0);
    CSourceReader reader(loop, device);
    audio.PushFrame(feeder->Audio(3));
    CDelivery d;
    ASSERT_TRUE(reader.Read(&d));
    ASSERT_EQ(d.bytes.size(), 480u);
    EXPECT_EQ(d.bytes[0], 0x10);
    EXPECT_EQ(d.bytes[479], 0x12);
    EXPECT_EQ(d.duration, 20000u);
    Medium::CloseMedium(device);
}

// The program stream: a key frame in three deliveries (headers, map and
// SPS; the PPS; the rest), a P frame in one, audio as audio packets; a
// reader with a small buffer gets every byte all the same.
TEST_F(Sources, ProgramStreamDeliveries)
{
    for (unsigned maxSize : {1u << 20, 50u}) {
        SCOPED_TRACE(maxSize);
        DeviceSource* device = NewDevice(video, 1);
        device->SetPS(1);
        device->SetPSAudio(1);
        CSourceReader reader(loop, device, maxSize);
        CFrameBytes key = KeyFrame(200);
        const size_t sps = 14 + 18 + 36 + 18 + 14, pps = 12 + 8, rest = 12 + (key.size() - 22);
        const size_t p = 14 + 18 + 100, a = 2 * (16 + 160);
        CFrameBytes all;
        auto readUpTo = [&](size_t total) {
            CDelivery d;
            while (all.size() < total && reader.Read(&d, 1000)) all.insert(all.end(), d.bytes.begin(), d.bytes.end());
        };
        video.PushFrame(feeder->Video(key, true));
        readUpTo(sps + pps + rest);
        video.PushFrame(feeder->Video(PFrame(100), false));
        video.PushFrame(feeder->Audio(2));
        readUpTo(sps + pps + rest + p + a);
        EXPECT_FALSE(reader.Read(nullptr, 100));
        ASSERT_EQ(all.size(), sps + pps + rest + p + a);
        EXPECT_EQ(all[3], 0xBA);
        EXPECT_EQ(all[14 + 3], 0xBB);
        EXPECT_EQ(all[32 + 3], 0xBC);
        EXPECT_EQ(all[68 + 3], 0xE0);
        EXPECT_TRUE(std::equal(key.begin(), key.begin() + 14, all.begin() + 86));   // SPS with its start code
        EXPECT_EQ(all[sps + 3], 0xE0);
        EXPECT_EQ(all[sps + pps + rest + 3], 0xBA);
        EXPECT_EQ(all[sps + pps + rest + p + 3], 0xC0);
        Medium::CloseMedium(device);
    }
}

// Audio goes into the program stream only when asked for, and never before
// a pack header has begun it.
TEST_F(Sources, ProgramStreamAudioWaitsForItsTurn)
{
    for (int psAudio : {0, 1}) {
        SCOPED_TRACE(psAudio);
        DeviceSource* device = NewDevice(video, 1);
        device->SetPS(1);
        device->SetPSAudio(psAudio);
        CSourceReader reader(loop, device);
        MarkRead(video);
        video.PushFrame(feeder->Audio(2));
        video.PushFrame(feeder->Video(KeyFrame(100), true));
        CDelivery d;
        ASSERT_TRUE(reader.Read(&d));
        EXPECT_EQ(d.bytes.size(), 100u);   // pack and system headers, map, SPS
        EXPECT_EQ(d.bytes[3], 0xBA);
        ASSERT_TRUE(reader.Read(&d));
        ASSERT_TRUE(reader.Read(&d));
        video.PushFrame(feeder->Audio(1));
        EXPECT_EQ(reader.Read(&d, 200), psAudio == 1);
        if (psAudio == 1) {
            EXPECT_EQ(d.bytes.size(), 16u + 160u);
            EXPECT_EQ(d.bytes[3], 0xC0);
        }
        Medium::CloseMedium(device);
    }
}

TEST_F(Sources, JPEGFramesLoseTheirHeaderAndOddOnesAreRefused)
{
    CSubStream jpeg;
    Prepare(jpeg, CSubStream::KIND_VIDEO, 0, 40000);
    jpeg.SetJPEGSpec(50, 80, 45, 623);
    JPEGDeviceSource* source = JPEGDeviceSource::createNew(loop.Env(), &jpeg);
    source->SetSessionNumber(kSession);
    CSourceReader reader(loop, source);
    MarkRead(jpeg);

    auto frame = [&](uint32_t length, uint8_t w8, uint8_t h8, uint32_t picSize) {
        CFrameBytes bytes(length, 0x77);
        FrameDescriptor d = feeder->Video(bytes, true, 0);
        d.jpegQ = 50;
        d.jpegWidth = w8;
        d.jpegHeight = h8;
        d.picSize = picSize;
        return d;
    };
    jpeg.PushFrame(frame(600, 80, 45, 640u << 16 | 360));           // shorter than its header
    jpeg.PushFrame(frame(50000, 0, 45, 0));                         // no width
    jpeg.PushFrame(frame(50000, 8, 45, 2048u << 16 | 360));         // wider than RTP/JPEG can say
    jpeg.PushFrame(frame(50000, 80, 45, 640u << 16 | 360));
    CDelivery d;
    ASSERT_TRUE(reader.Read(&d));
    EXPECT_EQ(d.bytes.size(), 49377u);
    EXPECT_EQ(source->QualityFactor(), 50);
    EXPECT_EQ(source->PictureWidth(), 80);
    EXPECT_EQ(source->PictureHeight(), 45);
    EXPECT_EQ(source->JpegType(), 0);
    Medium::CloseMedium(source);
}

TEST_F(Sources, AnalyticsRecordsAndMetadataDocuments)
{
    CSubStream data;
    Prepare(data, CSubStream::KIND_DATA, 1, 40000);
    VASource* va = VASource::createNew(loop.Env(), &data);
    va->SetSessionNumber(kSession);
    CSourceReader vaReader(loop, va);
    // A record of a frame captured before the reader began is passed over.
    FrameDescriptor old = feeder->Video(PFrame(100), false);
    old.wall.tv_sec -= 1;
    data.PushFrame(old);
    CDelivery got;
    EXPECT_FALSE(vaReader.Read(&got, 0));
    FrameDescriptor d = feeder->Video(PFrame(12345), false);
    d.picSize = 1280u << 16 | 720;
    data.PushFrame(d);
    ASSERT_TRUE(vaReader.Read(&got));
    ASSERT_EQ(got.bytes.size(), 36u);
    EXPECT_EQ(got.bytes[4], 0x67);
    EXPECT_EQ(got.bytes[28] | got.bytes[29] << 8, 12345);
    EXPECT_EQ(got.duration, 30000u);
    Medium::CloseMedium(va);

    // The source reads its inputs through what it was handed when made.
    int inputReads = 0;
    COnVIFMetaSource* meta = COnVIFMetaSource::createNew(loop.Env(), &video, [&](MetadataInputs* in) {
        ++inputReads;
        in->sensorCount = 1;
        return false;
    });
    meta->SetSessionNumber(kSession);
    CSourceReader metaReader(loop, meta, 38912);
    ASSERT_TRUE(metaReader.Read(&got, 2000));
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.begin() + 5), "<?xml");
    EXPECT_EQ(got.duration, 500000u);
    EXPECT_GE(inputReads, 1);
    video.Invalidate();
    EXPECT_FALSE(metaReader.Read(&got, 1000));
    EXPECT_TRUE(metaReader.Closed());
    Medium::CloseMedium(meta);
}
