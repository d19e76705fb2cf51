#ifndef AVITESTUTIL_H
#define AVITESTUTIL_H

// Helpers of the AVI tests: frame records for the writer, the chunks of a
// file read back, a tone in each audio coding, and ffmpeg and ffprobe as the
// players that must read what is written.

#include "AVIFileWriter.h"
#include "RecFrameEntry.h"
#include "RtpTestUtil.h"
#include "SourceTestUtil.h"
#include "TestRoot.h"
#include "g711.h"
#include "g726.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

template <class T>
inline T At(const std::vector<uint8_t>& b, size_t off)
{
    T v;
    memcpy(&v, b.data() + off, sizeof(v));
    return v;
}

inline RecFrameEntry VideoEntry(const std::vector<uint8_t>& bytes, bool key, int codec, int64_t captureNs, int fps)
{
    RecFrameEntry e;
    memset(&e, 0, sizeof(e));
    e.type = REC_TYPE_VIDEO;
    e.codec = codec;
    e.keyFrame = key ? 1 : 0;
    e.data = bytes.data();
    e.length = (int)bytes.size();
    e.picSize = 320u << 16 | 240;
    e.frameRate = fps;
    e.arrival = {1704110400 + (time_t)(captureNs / 1000000000LL), 0};
    e.capture = {(time_t)(captureNs / 1000000000LL), (long)(captureNs % 1000000000LL)};
    return e;
}

// An audio record of bytes in parts equal parts, its first sample captured at captureNs.
inline RecFrameEntry AudioEntry(const std::vector<uint8_t>& bytes, int codec, int parts = 1, int64_t captureNs = 0)
{
    RecFrameEntry e;
    memset(&e, 0, sizeof(e));
    e.type = REC_TYPE_AUDIO;
    e.codec = codec;
    e.capture = {(time_t)(captureNs / 1000000000LL), (long)(captureNs % 1000000000LL)};
    e.length = (int)bytes.size();
    e.partCount = parts;
    size_t each = bytes.size() / (size_t)parts;
    for (int i = 0; i < parts; ++i) {
        e.partData[i] = bytes.data() + each * (size_t)i;
        e.partLength[i] = (uint32_t)(i + 1 == parts ? bytes.size() - each * (size_t)i : each);
    }
    return e;
}

struct CAVIChunk {
    std::string fourcc;
    uint32_t offset;             // of the header in the file
    std::vector<uint8_t> data;
};

// The chunks of the movi list of a finished file.
inline std::vector<CAVIChunk> ListChunks(const std::vector<uint8_t>& f)
{
    std::vector<CAVIChunk> out;
    if (f.size() < 12) return out;
    size_t pos = At<uint32_t>(f, 16) == 294 ? 2048 : 1946;
    size_t end = pos - 4 + At<uint32_t>(f, pos - 8);
    while (pos + 8 <= end && end <= f.size()) {
        CAVIChunk c;
        c.fourcc.assign((const char*)&f[pos], 4);
        c.offset = (uint32_t)pos;
        uint32_t size = At<uint32_t>(f, pos + 4);
        if (pos + 8 + size > f.size()) break;
        c.data.assign(f.begin() + pos + 8, f.begin() + pos + 8 + size);
        out.push_back(c);
        pos += 8 + size + (size & 1);
    }
    return out;
}

// A 440 Hz tone at half scale.
inline std::vector<int16_t> ToneSamples(int count)
{
    std::vector<int16_t> s((size_t)count);
    for (int i = 0; i < count; ++i) s[(size_t)i] = (int16_t)(16000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    return s;
}

// The tone in an audio coding of the camera (0 µ-law, 1 A-law, 2 and 3 G.726).
inline std::vector<uint8_t> EncodeTone(const std::vector<int16_t>& pcm, int codec)
{
    std::vector<uint8_t> out(pcm.size() + 8);
    int n;
    G711_Init();
    if (codec <= 1) {
        n = G711_Encode(codec == 0 ? 1 : 0, out.data(), pcm.data(), (int)pcm.size() * 2);
    } else {
        _tagG726Context ctx;
        G726_Init(&ctx, codec == 2 ? 24000 : 32000);
        n = G726_Encode(&ctx, out.data(), (int)out.size(), pcm.data(), (int)pcm.size() * 2);
    }
    out.resize((size_t)n);
    return out;
}

inline std::string RunCaptured(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct CProbe {
    std::string videoTag, audioCodec;
    int sampleRate = 0, channels = 0, videoFrames = -1;
    double videoDuration = 0, audioDuration = 0;
};

// key=value lines of one stream of a file, as ffprobe reports them.
inline std::string ProbeValue(const std::string& out, const std::string& key)
{
    size_t at = out.find(key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
}

inline CProbe Probe(const std::string& file)
{
    CProbe p;
    const char* entries = " -show_entries stream=codec_name,codec_tag_string,sample_rate,channels,nb_read_frames,"
                          "duration -of default=nw=1 '";
    std::string v = RunCaptured("ffprobe -v error -count_frames -select_streams v:0" + std::string(entries) + file + "'");
    std::string a = RunCaptured("ffprobe -v error -select_streams a:0" + std::string(entries) + file + "'");
    p.videoTag = ProbeValue(v, "codec_tag_string");
    p.videoFrames = atoi(ProbeValue(v, "nb_read_frames").c_str());
    p.videoDuration = atof(ProbeValue(v, "duration").c_str());
    p.audioCodec = ProbeValue(a, "codec_name");
    p.sampleRate = atoi(ProbeValue(a, "sample_rate").c_str());
    p.channels = atoi(ProbeValue(a, "channels").c_str());
    p.audioDuration = atof(ProbeValue(a, "duration").c_str());
    return p;
}

// The library's decoding of a whole G.726 stream, as 16-bit PCM bytes.
inline std::vector<uint8_t> LibraryDecode(const std::vector<uint8_t>& raw, int codec)
{
    _tagG726Context ctx;
    G726_Init(&ctx, codec == 2 ? 24000 : 32000);
    std::vector<int16_t> pcm((size_t)G726_DecodedSamples(&ctx, (int)raw.size()) + 8);
    int n = G726_Decode(&ctx, pcm.data(), raw.data(), (int)raw.size());
    std::vector<uint8_t> out((size_t)(n > 0 ? n : 0));
    memcpy(out.data(), pcm.data(), out.size());
    return out;
}

// The ratio of a signal to its difference from another, in dB.
inline double SnrDb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    size_t n = std::min(a.size(), b.size()) / 2;
    if (n == 0) return 0;
    double sig = 0, err = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t x = At<int16_t>(a, 2 * i), y = At<int16_t>(b, 2 * i);
        sig += (double)x * x;
        err += ((double)x - y) * ((double)x - y);
    }
    return 10 * std::log10(sig / std::max(err, 1.0));
}

// What ffmpeg says decoding the whole file: empty for a clean file.
inline std::string FfmpegErrors(const std::string& file)
{
    return RunCaptured("ffmpeg -hide_banner -nostdin -v error -i '" + file + "' -f null - 2>&1");
}

inline std::vector<uint8_t> AviAudio(const std::string& dir, const std::string& file)
{
    std::string out = dir + "/avi-audio.raw";
    std::string cmd = "ffmpeg -hide_banner -nostdin -v error -y -i '" + file + "' -map 0:a -f s16le '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    return ReadFileBytes(out);
}

// ffmpeg's decoding of raw bytes of an audio coding.
inline std::vector<uint8_t> PeerDecode(const std::string& dir, const std::vector<uint8_t>& raw, int codec)
{
    std::string in = dir + "/peer.in", out = dir + "/peer.raw";
    WriteFileBytes(in, raw);
    const char* format[] = {"-f mulaw -ar 8000 -ac 1", "-f alaw -ar 8000 -ac 1", "-f g726 -code_size 3 -sample_rate 8000",
                            "-f g726 -code_size 4 -sample_rate 8000"};
    std::string cmd = "ffmpeg -hide_banner -nostdin -v error -y " + std::string(format[codec]) + " -i '" + in +
                      "' -f s16le '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return {1};
    return ReadFileBytes(out);
}

// Whole JPEG pictures of a test pattern, made by ffmpeg.
inline std::vector<CCameraFrame> JpegFramesFixture(const std::string& dir, int width, int height, int fps, int seconds)
{
    std::string out = dir + "/fixture.mjpeg";
    std::string cmd = "ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                      std::to_string(height) + ":rate=" + std::to_string(fps) + " -t " + std::to_string(seconds) +
                      " -pix_fmt yuvj420p -c:v mjpeg -q:v 5 -f mjpeg '" + out + "'";
    std::vector<CCameraFrame> frames;
    if (std::system(cmd.c_str()) != 0) return frames;
    std::vector<uint8_t> all = ReadFileBytes(out);
    size_t start = 0;
    for (size_t i = 2; i + 1 < all.size(); ++i) {
        if (all[i] == 0xFF && all[i + 1] == 0xD9 && (i + 2 == all.size() || (all[i + 2] == 0xFF && all[i + 3] == 0xD8))) {
            CCameraFrame f;
            f.bytes.assign(all.begin() + start, all.begin() + i + 2);
            f.key = true;
            frames.push_back(f);
            start = i + 2;
        }
    }
    return frames;
}

#endif
