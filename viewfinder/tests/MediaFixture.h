#ifndef MEDIAFIXTURE_H
#define MEDIAFIXTURE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "AccessUnits.h"
#include "PictureDesc.h"

// Test media made by ffmpeg and cjpeg, and ffmpeg's own reading of it.
namespace media {

// Runs a shell line of the test's own making; its exit status.
int Run(const std::string& command);
Bytes ReadFile(const std::string& path);
bool HaveTool(const char* name);

// An H.264 elementary stream of test pattern frames made by libx264.
// options: further ffmpeg output options ("-profile:v high ...").
bool MakeH264(const std::string& path, int width, int height, int frames, const std::string& options);

// ffmpeg's decoding of a file as raw planes in its own pixel format
// (yuv420p, yuvj420p or yuvj422p), one entry per picture.
struct Planes {
    int width = 0;
    int height = 0;
    int chromaRows = 0; // chroma plane height
    Bytes y, u, v;
};
std::vector<Planes> DecodeWithFfmpeg(const std::string& path, int width, int height, const char* pixFmt,
                                     int chromaRows);

// Fields of the first sequence parameter set as ffmpeg's trace_headers
// filter reads them, by syntax element name.
std::map<std::string, long> TraceSps(const std::string& path);
// Width and height as ffprobe reports them.
bool ProbeSize(const std::string& path, int* width, int* height);

// A JPEG of a test pattern made by cjpeg. sample: "2x2" (4:2:0) or "2x1" (4:2:2).
bool MakeJpeg(const std::string& dir, const std::string& name, int width, int height, int quality,
              const char* sample, const char* extra = "");
// The entropy-coded scan of a baseline JPEG, without the closing EOI, and
// its restart interval (0 without DRI).
Bytes JpegScan(const Bytes& jpeg, int* restartInterval);

// Compares a decoded picture with ffmpeg's planes; chroma rows of a 4:2:2
// reference are taken every other row. Empty when equal, else where.
std::string ComparePicture(const PictureDesc& pic, const Planes& ref);

} // namespace media

#endif
