#include <gtest/gtest.h>

#include "H264Decoder.h"
#include "H264Syntax.h"
#include "MJPEGDecoder.h"
#include "MediaFixture.h"
#include "TestRoot.h"

namespace {

typedef std::vector<uint8_t> Bytes;

class H264DecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!media::HaveTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_EQ(m_decoder.Create(), 1);
    }

    // A stream of 704x480 pictures, its access units and ffmpeg's pictures.
    void Encode(int frames, const std::string& options)
    {
        const std::string path = m_root.Dir() + "/v.h264";
        ASSERT_TRUE(media::MakeH264(path, 704, 480, frames, options));
        m_units = media::SplitAccessUnits(media::ReadFile(path));
        m_reference = media::DecodeWithFfmpeg(path, 704, 480, "yuv420p", 240);
        ASSERT_EQ(m_units.size(), static_cast<size_t>(frames));
        ASSERT_EQ(m_reference.size(), static_cast<size_t>(frames));
    }

    int Decode(const Bytes& unit, PictureDesc* pic)
    {
        return m_decoder.Decode(pic, unit.data(), unit.size());
    }

    CTestRoot m_root;
    CH264Decoder m_decoder;
    std::vector<Bytes> m_units;
    std::vector<media::Planes> m_reference;
};

TEST_F(H264DecoderTest, DecodesEveryPictureAsFfmpegDoes)
{
    // 40 pictures in one group: frame_num wraps from 15 to 0 on the way.
    for (const char* options : {"-profile:v baseline -g 40", "-profile:v high -g 40 -x264-params aud=1"}) {
        SCOPED_TRACE(options);
        Encode(40, options);
        for (size_t i = 0; i < m_units.size(); ++i) {
            PictureDesc pic = {};
            ASSERT_EQ(Decode(m_units[i], &pic), 1) << "picture " << i << " error " << GetThreadError();
            EXPECT_EQ(GetThreadError(), 0);
            EXPECT_EQ(pic.frameNum, static_cast<int>(i % 16));
            EXPECT_EQ(media::ComparePicture(pic, m_reference[i]), "") << "picture " << i;
        }
    }
}

// The slice NAL header of an access unit: nal_ref_idc and nal_unit_type.
int SliceHeader(const Bytes& unit)
{
    const long slice = FindSliceNal(unit.data(), unit.size());
    return slice < 0 ? -1 : unit[slice + 3];
}

// Streams whose non-reference pictures repeat the frame_num of the reference
// picture before them (B pictures, with and without B references) decode to
// ffmpeg's pictures, in display order: the library holds some back to reorder.
TEST_F(H264DecoderTest, DecodesStreamsWithNonReferencePicturesAsFfmpegDoes)
{
    for (const char* options : {"-profile:v main -g 40 -bf 2 -x264-params b-pyramid=none",
                                "-profile:v high -g 40 -bf 3 -x264-params b-pyramid=normal"}) {
        SCOPED_TRACE(options);
        m_decoder.Delete();
        ASSERT_EQ(m_decoder.Create(), 1);
        Encode(40, options);
        size_t nonReference = 0;
        size_t shown = 0;
        for (size_t i = 0; i < m_units.size(); ++i) {
            nonReference += (SliceHeader(m_units[i]) & 0x60) == 0;
            PictureDesc pic = {};
            const int got = Decode(m_units[i], &pic);
            ASSERT_EQ(GetThreadError(), 0) << "picture " << i;
            if (got == 1) {
                ASSERT_LT(shown, m_reference.size());
                EXPECT_EQ(media::ComparePicture(pic, m_reference[shown]), "") << "shown picture " << shown;
                ++shown;
            }
        }
        EXPECT_GT(nonReference, 5u);
        // Only the pictures the library still holds for reordering are missing.
        EXPECT_GE(shown, m_units.size() - 4);
    }
}

// A lost non-reference picture leaves nothing missing for the others; a lost
// reference picture stops decoding until the next IDR picture.
TEST_F(H264DecoderTest, ALostReferencePictureWaitsForTheIdrALostBPictureDoesNot)
{
    Encode(40, "-profile:v main -g 20 -bf 2 -x264-params b-pyramid=none");
    std::vector<size_t> nonRef, ref;
    for (size_t i = 1; i < 20; ++i)
        ((SliceHeader(m_units[i]) & 0x60) == 0 ? nonRef : ref).push_back(i);
    ASSERT_GE(nonRef.size(), 2u);
    ASSERT_GE(ref.size(), 3u);
    const size_t lostB = nonRef[0];
    const size_t lostP = ref[ref.size() / 2];
    PictureDesc pic = {};
    for (size_t i = 0; i < 20; ++i) {
        if (i == lostB || i == lostP)
            continue;
        const int got = Decode(m_units[i], &pic);
        if (i < lostP) {
            EXPECT_EQ(GetThreadError(), 0) << i;
        } else if ((SliceHeader(m_units[i]) & 0x1F) == 1) {
            EXPECT_EQ(got, 0) << i;
            EXPECT_EQ(GetThreadError(), -3) << i;
        }
    }
    ASSERT_EQ(SliceHeader(m_units[20]) & 0x1F, 5);
    for (size_t i = 20; i < 40; ++i) {
        Decode(m_units[i], &pic);
        EXPECT_EQ(GetThreadError(), 0) << i;
    }
}

TEST_F(H264DecoderTest, AfterALostPictureWaitsForTheNextIdr)
{
    Encode(30, "-profile:v main -g 20");
    PictureDesc pic = {};
    for (size_t i = 0; i < 5; ++i)
        ASSERT_EQ(Decode(m_units[i], &pic), 1);
    // Picture 5 is lost: every P picture up to the IDR at 20 is refused.
    for (size_t i = 6; i < 20; ++i) {
        EXPECT_EQ(Decode(m_units[i], &pic), 0) << i;
        EXPECT_EQ(GetThreadError(), -3) << i;
    }
    for (size_t i = 20; i < 30; ++i) {
        ASSERT_EQ(Decode(m_units[i], &pic), 1) << i;
        EXPECT_EQ(media::ComparePicture(pic, m_reference[i]), "") << "picture " << i;
    }
}

TEST_F(H264DecoderTest, RefusesSamplesWithoutStartCodeOrBeforeAnIdr)
{
    Encode(3, "-profile:v baseline");
    PictureDesc pic = {};
    const Bytes noStartCode = {0x41, 0x9A, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(Decode(noStartCode, &pic), 0);
    EXPECT_EQ(GetThreadError(), -3);
    // A P picture before any IDR.
    EXPECT_EQ(Decode(m_units[1], &pic), 0);
    EXPECT_EQ(GetThreadError(), -3);
    ASSERT_EQ(Decode(m_units[0], &pic), 1);
    // A slice the library cannot decode makes it wait for an IDR again.
    Bytes broken = {0, 0, 0, 1, 0x65, 0xFF, 0xFF};
    EXPECT_EQ(Decode(broken, &pic), 0);
    EXPECT_EQ(Decode(m_units[1], &pic), 0);
    EXPECT_EQ(GetThreadError(), -3);
}

class MJPEGDecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!media::HaveTool("ffmpeg") || !media::HaveTool("cjpeg"))
            GTEST_SKIP() << "ffmpeg or cjpeg is not installed";
        ASSERT_EQ(m_decoder.Create(), 1);
    }

    // A JPEG of the camera's kind, and its scan behind the 8-byte frame
    // header; type is what the header says, headerLength its first field.
    Bytes MakeFrame(const std::string& name, int width, int height, int quality, const char* sample,
                    const char* extra, int type, int headerLength)
    {
        EXPECT_TRUE(media::MakeJpeg(m_root.Dir(), name, width, height, quality, sample, extra));
        int restart = 0;
        const Bytes scan = media::JpegScan(media::ReadFile(Path(name)), &restart);
        EXPECT_FALSE(scan.empty());
        const size_t skip = headerLength ? headerLength : 8;
        Bytes frame(skip, 0);
        frame[0] = static_cast<uint8_t>(headerLength);
        frame[3] = static_cast<uint8_t>(type);
        frame[4] = static_cast<uint8_t>(width / 8);
        frame[5] = static_cast<uint8_t>(height / 8);
        frame[6] = static_cast<uint8_t>(quality);
        if (type & 0x40) {
            const uint8_t restartHeader[4] = {static_cast<uint8_t>(restart >> 8), static_cast<uint8_t>(restart), 0xFF,
                                              0xFF};
            frame.insert(frame.end(), restartHeader, restartHeader + 4);
        }
        frame.insert(frame.end(), scan.begin(), scan.end());
        return frame;
    }

    media::Planes Reference(const std::string& name, int width, int height, bool is422)
    {
        std::vector<media::Planes> p = media::DecodeWithFfmpeg(Path(name), width, height,
                                                               is422 ? "yuvj422p" : "yuvj420p",
                                                               is422 ? height : height / 2);
        EXPECT_EQ(p.size(), 1u);
        return p.empty() ? media::Planes() : p[0];
    }

    std::string Path(const std::string& name) { return m_root.Dir() + "/" + name + ".jpg"; }

    CTestRoot m_root;
    CMJPEGDecoder m_decoder;
};

TEST_F(MJPEGDecoderTest, DecodesPlainJpegAsFfmpegDoes)
{
    for (const char* sample : {"2x2", "2x1"}) {
        SCOPED_TRACE(sample);
        const bool is422 = std::string(sample) == "2x1";
        ASSERT_TRUE(media::MakeJpeg(m_root.Dir(), sample, 352, 288, 75, sample));
        const Bytes jpeg = media::ReadFile(Path(sample));
        PictureDesc pic = {};
        ASSERT_EQ(m_decoder.Decode(&pic, jpeg.data(), jpeg.size()), 1);
        EXPECT_EQ(media::ComparePicture(pic, Reference(sample, 352, 288, is422)), "");
    }
    // A plain JPEG leaves the stream type of the framed scans unsettled.
    EXPECT_EQ(m_decoder.StreamType(), 0);
    const Bytes junk = {0xFF, 0xD8, 0xFF, 0xD9};
    PictureDesc pic = {};
    EXPECT_EQ(m_decoder.Decode(&pic, junk.data(), junk.size()), 0);
    EXPECT_EQ(GetThreadError(), -1);
}

struct TypeCase {
    const char* sample;
    int settledType;
};

TEST_F(MJPEGDecoderTest, FirstFramedScanSettlesTheStreamType)
{
    const TypeCase cases[] = {{"2x1", 0}, {"2x2", 1}};
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.sample);
        CMJPEGDecoder decoder;
        ASSERT_EQ(decoder.Create(), 1);
        const bool is422 = c.settledType == 0;
        const Bytes first = MakeFrame("a", 704, 480, 50, c.sample, "", 0, 8);
        const media::Planes firstRef = Reference("a", 704, 480, is422);
        PictureDesc pic = {};
        ASSERT_EQ(decoder.DecodeRtp(&pic, first.data(), first.size()), 1);
        EXPECT_EQ(decoder.StreamType(), c.settledType);
        EXPECT_EQ(media::ComparePicture(pic, firstRef), "");
        // Later frames keep the settled type whatever their header says.
        const Bytes second = MakeFrame("b", 352, 288, 30, c.sample, "", 0, 0);
        const media::Planes secondRef = Reference("b", 352, 288, is422);
        ASSERT_EQ(decoder.DecodeRtp(&pic, second.data(), second.size()), 1);
        EXPECT_EQ(decoder.StreamType(), c.settledType);
        EXPECT_EQ(media::ComparePicture(pic, secondRef), "");
    }
}

TEST_F(MJPEGDecoderTest, RestartMarkersAndHeaderLengths)
{
    // Type 0x40: the restart interval comes from the 2 bytes after the frame
    // header, and the scan starts 4 bytes later.
    const Bytes frame = MakeFrame("r", 352, 288, 60, "2x1", "-restart 2B", 0x40, 8);
    PictureDesc pic = {};
    ASSERT_EQ(m_decoder.DecodeRtp(&pic, frame.data(), frame.size()), 1);
    EXPECT_EQ(m_decoder.StreamType(), 0x40);
    EXPECT_EQ(media::ComparePicture(pic, Reference("r", 352, 288, true)), "");

    // A longer frame header is skipped whole.
    CMJPEGDecoder other;
    ASSERT_EQ(other.Create(), 1);
    const Bytes padded = MakeFrame("p", 352, 288, 60, "2x2", "", 0, 12);
    ASSERT_EQ(other.DecodeRtp(&pic, padded.data(), padded.size()), 1);
    EXPECT_EQ(media::ComparePicture(pic, Reference("p", 352, 288, false)), "");

    // Frames cut short are refused without reading past them.
    for (size_t length : {size_t(0), size_t(7), size_t(9), size_t(11)}) {
        Bytes cut(padded.begin(), padded.begin() + length);
        EXPECT_EQ(other.DecodeRtp(&pic, cut.data(), cut.size()), 0) << length;
        EXPECT_EQ(GetThreadError(), -1);
    }
    const Bytes restartCut(frame.begin(), frame.begin() + 10);
    EXPECT_EQ(m_decoder.DecodeRtp(&pic, restartCut.data(), restartCut.size()), 0);
}

} // namespace
