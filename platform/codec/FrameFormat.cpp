/*
 * Fits encoded frames to what their readers expect and keeps no state between calls. H.264 input
 * is cut into NAL units at its start codes, filtered by type and appended to the caller's buffer
 * behind uniform four-byte start codes, while the key flag, profile and level are gathered on the
 * same pass. The other functions search the level table and walk JPEG segments up to the scan
 * data.
 */
#include "FrameFormat.h"

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// NAL units of an Annex B stream: [begin, end) of each unit's bytes after
// its start code (three- or four-byte).
struct NalSpan {
    size_t begin;
    size_t end;
};

std::vector<NalSpan> SplitAnnexB(const uint8_t* in, size_t len)
{
    std::vector<NalSpan> spans;
    size_t i = 0;
    size_t start = 0;
    bool inUnit = false;
    while (i + 3 <= len) {
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
            if (inUnit) {
                size_t end = i;
                while (end > start && in[end - 1] == 0) --end;   // trailing zeros belong to the next code
                spans.push_back(NalSpan{start, end});
            }
            i += 3;
            start = i;
            inUnit = true;
        } else {
            ++i;
        }
    }
    // The last unit has no code after it and runs to the end of the input, trailing zeros
    // included.
    if (inUnit && start < len) spans.push_back(NalSpan{start, len});
    return spans;
}

} // namespace

int CFrameFormat::RewriteH264(const uint8_t* in, size_t len, std::vector<uint8_t>& out, H264Info* info)
{
    H264Info found{false, 0, 0};
    // The buffer may already hold bytes: a failure cuts it back to this size.
    const size_t before = out.size();
    bool slice = false;
    for (const NalSpan& s : SplitAnnexB(in, len)) {
        if (s.end <= s.begin) continue;
        int type = in[s.begin] & 0x1F;
        if (type != 1 && type != 5 && type != 7 && type != 8) continue;
        if (type == 5) found.key = true;
        if (type == 1 || type == 5) slice = true;
        // An SPS has its NAL header at byte 0, profile_idc at 1, constraint flags at 2 and
        // level_idc at 3.
        if (type == 7 && s.end - s.begin >= 4) {
            found.profileIdc = in[s.begin + 1];
            found.levelIdc = in[s.begin + 3];
        }
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), in + s.begin, in + s.end);
    }
    if (!slice) {
        out.resize(before);
        return -1;
    }
    if (info) *info = found;
    return (int)(out.size() - before);
}

int CFrameFormat::LevelCodeOfIdc(int levelIdc)
{
    // The stream service's table from level code to level_idc, read backwards;
    // code 2 stands for level_idc 11 (codes 2 and 3 share it).
    static const int kIdcOfCode[16] = {0, 10, 11, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50};
    // Searching upward gives code 2 for 11; starting at 1 leaves 0 to mean no match.
    for (int code = 1; code < 16; ++code)
        if (kIdcOfCode[code] == levelIdc) return code;
    return 0;
}

int CFrameFormat::JpegHeaderLength(const uint8_t* jpeg, size_t len)
{
    if (len < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return -1;
    size_t i = 2;
    while (i + 4 <= len) {
        if (jpeg[i] != 0xFF) return -1;
        uint8_t marker = jpeg[i + 1];
        if (marker == 0xFF) {   // fill byte
            ++i;
            continue;
        }
        size_t segment = ((size_t)jpeg[i + 2] << 8) | jpeg[i + 3];
        // The length counts its own two bytes but not the marker: FF DA at 20 with length 12 gives
        // 20 + 2 + 12 = 34.
        if (segment < 2 || i + 2 + segment > len) return -1;
        if (marker == 0xDA) return (int)(i + 2 + segment);
        i += 2 + segment;
    }
    return -1;
}
