/*
 * These helpers make test media with the ffmpeg and cjpeg command-line tools and read back what
 * the tools say about it, to serve as the reference for the decoders and parsers under test. Each
 * command goes through Run, and results travel through files written beside the input, such as
 * .raw, .trace and .probe, so the input should sit in a scratch directory. Failures come back as
 * false or as an empty result, which the calling test has to check. ComparePicture closes the loop
 * by matching a decoded picture with the reference planes.
 */
#include "MediaFixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace media {

int Run(const std::string& command)
{
    // The parentheses make the redirection cover a whole "a && b" chain, while a redirection
    // inside the command still wins, which TraceSps and ProbeSize rely on to capture output.
    const int rc = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
    // A command ended by a signal has no exit status and yields -1, which no caller takes for
    // success.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

Bytes ReadFile(const std::string& path)
{
    // Opening at the end makes tellg give the file size. A file that cannot be opened yields an
    // empty vector, and the seek and read then do nothing.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

bool HaveTool(const char* name)
{
    return Run(std::string("command -v ") + name) == 0;
}

bool MakeH264(const std::string& path, int width, int height, int frames, const std::string& options)
{
    std::ostringstream cmd;
    // The caller's options come after the defaults because ffmpeg lets the later of two equal
    // options win: "-bf 2" or "-pix_fmt yuv422p" replaces the value set here.
    cmd << "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=" << width << "x" << height << ":rate=25 -frames:v "
        << frames << " -pix_fmt yuv420p -c:v libx264 -bf 0 " << options << " -f h264 " << path;
    return Run(cmd.str()) == 0;
}

std::vector<Planes> DecodeWithFfmpeg(const std::string& path, int width, int height, const char* pixFmt,
                                     int chromaRows)
{
    const std::string raw = path + ".raw";
    std::vector<Planes> pictures;
    if (Run("ffmpeg -nostdin -y -i " + path + " -f rawvideo -pix_fmt " + pixFmt + " " + raw) != 0)
        return pictures;
    const Bytes all = ReadFile(raw);
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t chroma = static_cast<size_t>(width / 2) * chromaRows;
    // Pictures lie back to back as Y, U, V without padding. At 704x480 with 240 chroma rows one
    // takes 337920 + 2 * 84480 = 506880 bytes. An incomplete picture at the end is dropped.
    for (size_t at = 0; at + luma + 2 * chroma <= all.size(); at += luma + 2 * chroma) {
        Planes p;
        p.width = width;
        p.height = height;
        p.chromaRows = chromaRows;
        p.y.assign(all.begin() + at, all.begin() + at + luma);
        p.u.assign(all.begin() + at + luma, all.begin() + at + luma + chroma);
        p.v.assign(all.begin() + at + luma + chroma, all.begin() + at + luma + 2 * chroma);
        pictures.push_back(p);
    }
    return pictures;
}

std::map<std::string, long> TraceSps(const std::string& path)
{
    std::map<std::string, long> fields;
    const std::string log = path + ".trace";
    // The exit status is not checked; if the run fails, the log holds no set and the map stays
    // empty.
    Run("ffmpeg -nostdin -i " + path + " -c copy -bsf:v trace_headers -f null - 2>" + log);
    std::ifstream in(log);
    std::string line;
    bool inSps = false;
    while (std::getline(in, line)) {
        // This test must come before the one for other headers, since "Parameter Set" also matches
        // this heading and would end the loop at once.
        if (line.find("Sequence Parameter Set") != std::string::npos) {
            inSps = true;
            continue;
        }
        if (!inSps)
            continue;
        if (line.find("Parameter Set") != std::string::npos || line.find("Slice") != std::string::npos ||
            line.find("Supplemental") != std::string::npos)
            break;
        // "[trace_headers @ 0x..] 8           profile_idc      01100100 = 100"
        std::istringstream words(line.substr(line.find(']') + 1));
        // If a name occurs again, its first value is kept. Lines that do not have this shape fail
        // the extraction and are passed over.
        std::string position, name, bits, equals;
        long value;
        if (words >> position >> name >> bits >> equals >> value && equals == "=" && !fields.count(name))
            fields[name] = value;
    }
    return fields;
}

bool ProbeSize(const std::string& path, int* width, int* height)
{
    const std::string out = path + ".probe";
    if (Run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x " + path +
            " >" + out) != 0)
        return false;
    std::ifstream in(out);
    char x;
    // The output has the form 1920x1080, and the char takes up the x between the numbers.
    return static_cast<bool>(in >> *width >> x >> *height);
}

bool MakeJpeg(const std::string& dir, const std::string& name, int width, int height, int quality,
              const char* sample, const char* extra)
{
    std::ostringstream cmd;
    // cjpeg does the encoding from a PPM picture, so that quality, chroma sampling and restart
    // interval are set by its own options.
    cmd << "ffmpeg -nostdin -y -f lavfi -i testsrc2=size=" << width << "x" << height
        << " -frames:v 1 -f image2 -c:v ppm " << dir << "/" << name << ".ppm && cjpeg -quality " << quality
        << " -sample " << sample << " " << extra << " -outfile " << dir << "/" << name << ".jpg " << dir << "/"
        << name << ".ppm";
    return Run(cmd.str()) == 0;
}

Bytes JpegScan(const Bytes& jpeg, int* restartInterval)
{
    *restartInterval = 0;
    // The walk starts behind the two-byte start-of-image marker, which has no length field.
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const int marker = jpeg[i + 1];
        const size_t length = static_cast<size_t>(jpeg[i + 2] << 8 | jpeg[i + 3]);
        if (marker == 0xDD)
            *restartInterval = jpeg[i + 4] << 8 | jpeg[i + 5];
        if (marker == 0xDA) {
            // A segment's length counts its own two bytes but not the marker, so the next item is
            // 2 + length bytes on. The scan data follows the scan header directly, and a closing
            // FF D9 is left off.
            const size_t start = i + 2 + length;
            size_t end = jpeg.size();
            if (end >= 2 && jpeg[end - 2] == 0xFF && jpeg[end - 1] == 0xD9)
                end -= 2;
            return Bytes(jpeg.begin() + start, jpeg.begin() + end);
        }
        i += 2 + length;
    }
    return Bytes();
}

std::string ComparePicture(const PictureDesc& pic, const Planes& ref)
{
    std::ostringstream diff;
    // Sizes are compared first because the loops below take their bounds from the reference alone.
    if (pic.width != ref.width || pic.height != ref.height) {
        diff << "size " << pic.width << "x" << pic.height << " against " << ref.width << "x" << ref.height;
        return diff.str();
    }
    // A 4:2:2 reference has a chroma row for each luma row, while the picture is compared on
    // height / 2 chroma rows. Row r is then matched with reference row 2r, for example 100 with
    // 200; for 4:2:0 the rows match one to one.
    const int chromaStep = ref.chromaRows == ref.height ? 2 : 1;
    const size_t chromaWidth = static_cast<size_t>(ref.width / 2);
    for (int r = 0; r < ref.height; ++r)
        if (std::memcmp(pic.y + static_cast<ptrdiff_t>(r) * pic.yStride, &ref.y[static_cast<size_t>(r) * ref.width],
                        ref.width) != 0) {
            diff << "Y differs in row " << r;
            return diff.str();
        }
    for (int r = 0; r < ref.height / 2; ++r) {
        const size_t at = static_cast<size_t>(r * chromaStep) * chromaWidth;
        if (std::memcmp(pic.u + static_cast<ptrdiff_t>(r) * pic.uStride, &ref.u[at], chromaWidth) != 0 ||
            std::memcmp(pic.v + static_cast<ptrdiff_t>(r) * pic.vStride, &ref.v[at], chromaWidth) != 0) {
            diff << "chroma differs in row " << r;
            return diff.str();
        }
    }
    return diff.str();
}

} // namespace media
