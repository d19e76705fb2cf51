/*
 * These tests check the H.264 parsing helpers at three levels: finding NAL units in a byte stream,
 * reading bits through emulation prevention, and parsing whole parameter sets and slice headers.
 * CBitWriter builds hand-made sets field by field in bitstream order, so a test knows each value
 * before ParseSps reads it back. The last test instead has ffmpeg encode real streams and compares
 * every parsed field with ffmpeg's own trace, and is skipped where the tools are missing. ParseSps
 * and ReadFrameNum take the payload behind the NAL header, so callers skip the start code and
 * header first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "BitWriter.h"
#include "H264Syntax.h"
#include "MediaFixture.h"
#include "TestRoot.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The expected offsets of FindNal, FindSliceNal and FindSpsNal, or -1 for no match. An offset
// points at the 00 00 01 itself, so a four-byte start code at the front gives 1, and the NAL
// header lies at offset + 3.
struct NalCase {
    const char* name;
    Bytes bytes;
    long any, slice, sps;
};

TEST(NalSearch, FindsStartCodesOfTheAskedTypes)
{
    // A match needs at least one byte behind the NAL header. In the forbidden-bit case the header
    // 0x41 at 8 is followed by 0x9A, so offset 5 is found; in the "last two bytes" case 0x65 at 6
    // ends the buffer and the result is -1.
    const NalCase cases[] = {
        {"no start code", {1, 2, 3, 4, 5, 6, 7, 8}, -1, -1, -1},
        {"shorter than 5 bytes", {0, 0, 1, 0x65}, -1, -1, -1},
        {"three-byte IDR", {0, 0, 1, 0x65, 0x88, 0x80}, 0, 0, -1},
        {"four-byte SPS", {0, 0, 0, 1, 0x67, 0x42, 0x00}, 1, -1, 1},
        {"forbidden bit set", {0, 0, 1, 0xE5, 0x88, 0, 0, 1, 0x41, 0x9A}, 5, 5, -1},
        {"AUD skipped, P slice found", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A, 0x02}, 7, 7, -1},
        {"SPS, PPS, IDR", {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}, 0, 10, 0},
        {"start code in the last two bytes", {9, 9, 9, 0, 0, 1, 0x65}, -1, -1, -1},
        {"one zero is no start code", {7, 7, 0, 1, 0x65, 0x88, 0x80}, -1, -1, -1},
    };
    for (const NalCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindNal(c.bytes.data(), c.bytes.size()), c.any);
        EXPECT_EQ(FindSliceNal(c.bytes.data(), c.bytes.size()), c.slice);
        EXPECT_EQ(FindSpsNal(c.bytes.data(), c.bytes.size()), c.sps);
    }
}

TEST(NalSearch, LastSpsOfASampleWithTwo)
{
    // The sets start at 0 and 6. Cutting the size to 6 hides the second one, and starting one byte
    // late with 4 bytes leaves only 00 01 in front of the header, which is no start code.
    const Bytes sample = {0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 1, 0x67, 0x4D, 0x00, 0, 0, 1, 0x65, 0x88};
    EXPECT_EQ(FindLastSps(sample.data(), sample.size()), 6);
    EXPECT_EQ(FindLastSps(sample.data(), 6), 0);
    EXPECT_EQ(FindLastSps(sample.data() + 1, 4), -1);
}

TEST(NalBitReader, LeavesOutEmulationPreventionAndStopsAtTheEnd)
{
    // The 03 after two zero bytes is dropped, which leaves 00 00 01 80. The first 24 bits are
    // therefore 1, the next bit is a ue(v) zero, and only 7 bits remain, so asking for 8 returns 0
    // and sets the overrun flag.
    const Bytes payload = {0x00, 0x00, 0x03, 0x01, 0x80};
    CNalBitReader bits(payload.data(), payload.size());
    EXPECT_EQ(bits.ReadBits(24), 0x000001u);
    EXPECT_EQ(bits.ReadUe(), 0u);
    EXPECT_FALSE(bits.Overrun());
    EXPECT_EQ(bits.ReadBits(8), 0u);
    EXPECT_TRUE(bits.Overrun());
}

// A set whose 2^26 - 1 map units put runs of zero bytes, and so
// emulation-prevention bytes, in front of the fields that follow.
Bytes LongSps(int pocType, uint32_t cycle, uint32_t refFrames)
{
    CBitWriter w;
    w.Bits(77, 8);  // Main
    w.Bits(0x40, 8);
    w.Bits(31, 8);
    w.Ue(0);
    w.Ue(5);        // log2_max_frame_num 9
    w.Ue(pocType);
    if (pocType == 0) {
        w.Ue(2);
    } else if (pocType == 1) {
        w.Bits(1, 1);
        w.Se(-3);
        w.Se(7);
        w.Ue(cycle);
        // The cap bounds the work for a huge cycle but still writes all 256 offsets of the
        // out-of-range case, so that set is refused for its count and not for missing data. The
        // offsets run -2, -1, 0 and so on.
        for (uint32_t i = 0; i < cycle && i < 300; ++i)
            w.Se(static_cast<int32_t>(i) - 2);
    }
    w.Ue(refFrames);
    w.Bits(0, 1);
    w.Ue(43);
    w.Ue((1u << 26) - 1);
    w.Bits(1, 1);  // frame_mbs_only
    w.Bits(0, 1);  // direct_8x8
    w.Bits(1, 1);  // cropping
    // Cropping is coded left, right, top, bottom, so this gives right 8 and bottom 4.
    w.Ue(0);
    w.Ue(8);
    w.Ue(0);
    w.Ue(4);
    w.Bits(1, 1);  // vui present
    return w.Nal(0x67);
}

TEST(ParseSps, ReadsAHandMadeSetThroughEmulationPrevention)
{
    const Bytes nal = LongSps(1, 3, 4);
    const Bytes prevention = {0, 0, 3};
    // Without a 00 00 03 in the bytes the test would pass without ever exercising the removal of
    // emulation prevention.
    ASSERT_NE(std::search(nal.begin(), nal.end(), prevention.begin(), prevention.end()), nal.end());
    SpsInfo sps;
    // The payload starts at byte 5, behind a four-byte start code and the NAL header.
    ASSERT_GT(ParseSps(&sps, nal.data() + 5, nal.size() - 5), 0);
    EXPECT_EQ(sps.profileIdc, 77);
    EXPECT_EQ(sps.levelIdc, 31);
    EXPECT_EQ(sps.log2MaxFrameNum, 9);
    EXPECT_EQ(sps.picOrderCntType, 1);
    EXPECT_EQ(sps.deltaPicOrderAlwaysZero, 1);
    EXPECT_EQ(sps.offsetForNonRefPic, -3);
    EXPECT_EQ(sps.offsetForTopToBottomField, 7);
    ASSERT_EQ(sps.numRefFramesInPicOrderCntCycle, 3);
    EXPECT_EQ(sps.offsetForRefFrame[0], -2);
    EXPECT_EQ(sps.offsetForRefFrame[2], 0);
    EXPECT_EQ(sps.maxNumRefFrames, 4);
    EXPECT_EQ(sps.picWidthInMbs, 44);
    EXPECT_EQ(sps.picHeightInMapUnits, 1 << 26);
    EXPECT_EQ(sps.frameMbsOnly, 1);
    EXPECT_EQ(sps.direct8x8Inference, 0);
    EXPECT_EQ(sps.frameCropping, 1);
    EXPECT_EQ(sps.cropRight, 8);
    EXPECT_EQ(sps.cropBottom, 4);
    EXPECT_EQ(sps.vuiParametersPresent, 1);
}

TEST(ParseSps, RefusesValuesOutOfRangeAndSetsCutShort)
{
    SpsInfo sps;
    // One value is out of range in each set: picture order count type 3, a cycle of 256 offsets,
    // and 31 reference frames. The set with 30 below is accepted, so the last case sits right on
    // the limit.
    const Bytes cases[] = {LongSps(3, 0, 4), LongSps(1, 256, 4), LongSps(0, 0, 31)};
    for (const Bytes& nal : cases)
        EXPECT_EQ(ParseSps(&sps, nal.data() + 5, nal.size() - 5), -1);
    const Bytes good = LongSps(0, 0, 30);
    const int used = ParseSps(&sps, good.data() + 5, good.size() - 5);
    ASSERT_GT(used, 0);
    // ParseSps returns how many payload bytes it needed, so every shorter prefix, the empty one
    // included, has to be refused.
    for (int cut = 0; cut < used; ++cut) {
        // Each prefix in a buffer of its own size, so that reading past it shows.
        const Bytes prefix(good.begin() + 5, good.begin() + 5 + cut);
        EXPECT_EQ(ParseSps(&sps, prefix.data(), prefix.size()), -1) << cut;
    }
}

// A High profile set of 320x240 (20x15 macroblocks) whose first 4x4 scaling
// list starts with the delta_scale coded as deltaCode (the ue(v) code of the
// se(v) value), and with the given bottom cropping.
Bytes HighSps(uint32_t deltaCode, uint32_t cropBottom)
{
    CBitWriter w;
    w.Bits(100, 8);
    w.Bits(0, 8);
    w.Bits(40, 8);
    w.Ue(0);        // seq_parameter_set_id
    w.Ue(1);        // 4:2:0
    w.Ue(0);
    w.Ue(0);
    w.Bits(0, 1);   // transform bypass
    w.Bits(1, 1);   // scaling matrix present
    w.Bits(1, 1);   // list 0 present
    w.Ue(deltaCode);
    // The 15 further deltas are read only while the running scale is not zero. It starts at 8, so
    // a first delta of -8 would end the list early and shift all later fields; the accepted cases
    // give 135, 136 and 8.
    for (int j = 1; j < 16; ++j)
        w.Se(0);
    w.Bits(0, 7);   // lists 1 to 7 absent
    w.Ue(0);        // log2_max_frame_num 4
    w.Ue(2);        // pic_order_cnt_type
    w.Ue(1);
    w.Bits(0, 1);
    w.Ue(19);
    w.Ue(14);
    w.Bits(1, 1);   // frame_mbs_only
    w.Bits(1, 1);
    w.Bits(cropBottom != 0, 1);
    if (cropBottom) {
        w.Ue(0);
        w.Ue(0);
        w.Ue(0);
        w.Ue(cropBottom);
    }
    w.Bits(0, 1);
    return w.Nal(0x67);
}

// se(v) as its ue(v) code.
uint32_t SeCode(int64_t v)
{
    // Positive values take the odd codes and the others the even ones: 127 becomes 253, -128
    // becomes 256 and 0 stays 0.
    return static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v);
}

// delta_scale lies in -128..127 and a cropping leaves a picture: anything
// else is refused (a huge delta once overflowed the scaling-list arithmetic).
TEST(ParseSps, RefusesValuesOutsideTheStandardsRanges)
{
    const struct {
        const char* name;
        Bytes nal;
        bool accepted;
    } cases[] = {
        {"delta 127", HighSps(SeCode(127), 0), true},
        {"delta -128", HighSps(SeCode(-128), 0), true},
        {"delta 128", HighSps(SeCode(128), 0), false},
        {"delta -129", HighSps(SeCode(-129), 0), false},
        {"delta -(2^31 - 1)", HighSps(0xFFFFFFFEu, 0), false},
        {"delta 2^31 - 1", HighSps(0xFFFFFFFDu, 0), false},
        {"cropping 119 of 240 rows", HighSps(SeCode(0), 119), true},
        {"cropping all 240 rows", HighSps(SeCode(0), 120), false},
        {"cropping 2^16 - 1", HighSps(SeCode(0), 0xFFFF), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpsInfo sps;
        const int used = ParseSps(&sps, c.nal.data() + 5, c.nal.size() - 5);
        if (c.accepted) {
            EXPECT_GT(used, 0);
            EXPECT_EQ(sps.scalingMatrixPresent, 1);
        } else {
            EXPECT_EQ(used, -1);
        }
    }
}

TEST(ReadFrameNum, ReadsTheWidthItIsGiven)
{
    // The three codes in front of frame_num take 1, 5 and 1 bits, so it starts at bit 7. Its ten
    // bits are 1010100101, of which a width of 4 reads 1010, or 0xA. A single byte holds just one
    // bit of it, hence the -1.
    CBitWriter w;
    w.Ue(0);
    w.Ue(5);
    w.Ue(0);
    w.Bits(0x2A5, 10);
    const Bytes nal = w.Nal(0x41);
    EXPECT_EQ(ReadFrameNum(nal.data() + 5, nal.size() - 5, 10), 0x2A5);
    EXPECT_EQ(ReadFrameNum(nal.data() + 5, nal.size() - 5, 4), 0xA);
    EXPECT_EQ(ReadFrameNum(nal.data() + 5, 1, 10), -1);
}

struct EncodeCase {
    const char* name;
    int width, height;
    const char* options;
};

// ffmpeg's reading of streams it made is the reference for every field.
TEST(ParseSps, AgreesWithFfmpegOnEncodedStreams)
{
    if (!media::HaveTool("ffmpeg") || !media::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    CTestRoot root;
    const EncodeCase cases[] = {
        {"baseline CIF", 352, 288, "-profile:v baseline"},
        {"main D1 field pictures", 704, 480, "-profile:v main -flags +ildct+ilme -x264-params tff=1"},
        {"high 1080 with cropping", 1920, 1080, "-profile:v high -x264-params poc=0"},
        {"high 720 with scaling lists", 1280, 720, "-profile:v high -x264-params cqm=jvt"},
        {"high odd crop", 718, 574, "-profile:v high -refs 5"},
        {"high 4:2:2", 640, 360, "-profile:v high422 -pix_fmt yuv422p"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.Dir() + "/s.h264";
        ASSERT_TRUE(media::MakeH264(path, c.width, c.height, 2, c.options));
        const Bytes stream = media::ReadFile(path);
        const long at = FindSpsNal(stream.data(), stream.size());
        ASSERT_GE(at, 0);
        SpsInfo sps;
        // FindSpsNal returns the offset of 00 00 01, so the payload is 4 bytes on, whether or not
        // another zero precedes the start code.
        const int used = ParseSps(&sps, stream.data() + at + 4, stream.size() - at - 4);
        ASSERT_GT(used, 0);

        std::map<std::string, long> ff = media::TraceSps(path);
        ASSERT_FALSE(ff.empty());
        EXPECT_EQ(sps.profileIdc, ff["profile_idc"]);
        EXPECT_EQ(sps.levelIdc, ff["level_idc"]);
        // Baseline and Main sets do not carry chroma_format_idc, and its absence means 4:2:0, or
        // 1. For the other fields a missing name reads as 0 from the map, which is the value
        // expected of ParseSps too.
        EXPECT_EQ(sps.chromaFormatIdc, ff.count("chroma_format_idc") ? ff["chroma_format_idc"] : 1);
        EXPECT_EQ(sps.scalingMatrixPresent, ff["seq_scaling_matrix_present_flag"]);
        EXPECT_EQ(sps.log2MaxFrameNum, ff["log2_max_frame_num_minus4"] + 4);
        EXPECT_EQ(sps.picOrderCntType, ff["pic_order_cnt_type"]);
        if (sps.picOrderCntType == 0) {
            EXPECT_EQ(sps.log2MaxPicOrderCntLsb, ff["log2_max_pic_order_cnt_lsb_minus4"] + 4);
        }
        EXPECT_EQ(sps.maxNumRefFrames, ff["max_num_ref_frames"]);
        EXPECT_EQ(sps.picWidthInMbs, ff["pic_width_in_mbs_minus1"] + 1);
        EXPECT_EQ(sps.picHeightInMapUnits, ff["pic_height_in_map_units_minus1"] + 1);
        EXPECT_EQ(sps.frameMbsOnly, ff["frame_mbs_only_flag"]);
        EXPECT_EQ(sps.mbAdaptiveFrameField, ff["mb_adaptive_frame_field_flag"]);
        EXPECT_EQ(sps.direct8x8Inference, ff["direct_8x8_inference_flag"]);
        EXPECT_EQ(sps.frameCropping, ff["frame_cropping_flag"]);
        EXPECT_EQ(sps.vuiParametersPresent, ff["vui_parameters_present_flag"]);

        // The picture size that follows from the set is what ffprobe shows.
        const int subW = sps.chromaFormatIdc == 1 || sps.chromaFormatIdc == 2 ? 2 : 1;
        // Cropping units follow the chroma subsampling, and the vertical one doubles when
        // frame_mbs_only is 0, as do the map units. For a progressive 4:2:0 picture of 1080 rows,
        // 68 * 16 = 1088 less 2 * 4 gives 1080.
        const int subH = (sps.chromaFormatIdc == 1 ? 2 : 1) * (2 - sps.frameMbsOnly);
        const int width = sps.picWidthInMbs * 16 - subW * (sps.cropLeft + sps.cropRight);
        const int height = sps.picHeightInMapUnits * 16 * (2 - sps.frameMbsOnly) - subH * (sps.cropTop + sps.cropBottom);
        int probeW = 0, probeH = 0;
        ASSERT_TRUE(media::ProbeSize(path, &probeW, &probeH));
        EXPECT_EQ(width, probeW);
        EXPECT_EQ(height, probeH);
    }
}

} // namespace
