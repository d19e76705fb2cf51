#ifndef OSDPLANES_H
#define OSDPLANES_H

#include "Ne3Codec.h"

#include <cstdint>
#include <mutex>
#include <vector>

// The post-processor's text overlay of one video instance: four 2-bit
// planes in memory below 4 GB that the encoding service draws into, the
// colour record, and what each plane last showed, laid over every picture
// of the instance.
// Thread: the library calls (under the codec core's API lock) and the
// producer thread that composites; the planes' own lock serialises them.
class COsdPlanes {
public:
    // The tallest plane, and the memory one plane may take.
    enum { MAX_HEIGHT = 1080, MAX_BYTES = 518400 };

    COsdPlanes();
    ~COsdPlanes();

    int Open(const tagNE3_CL_POST_OSD_OPEN& open, uint32_t* byteSize, uint32_t* stride);
    int GetMem(uint32_t plane, uint32_t* reference, tagNE3_CL_POST_OSD_MEM* mem);
    int Set(uint32_t reference, uint32_t position);
    int Clear(uint32_t plane);
    int Close(uint32_t plane);
    int Status(tagNE3_CL_POST_THREAD_STATUS* status);
    int GetColorMem(tagNE3_CL_POST_OSD_MEM* mem);
    int SetColor(uint32_t address);

    // Lays the shown planes over a planar YUV picture whose chroma planes
    // are subsampled by the shifts; fullRange for JPEG's sample range.
    void Composite(uint8_t* const planes[3], const int linesize[3], int width, int height, int shiftX, int shiftY,
                   bool fullRange);

    // What a plane shows, as the test files hold it: "OSD1", u16 x, y, width,
    // height, u32 stride, then stride x height bytes; the colour record next
    // to it. Kept in "/tmp/ne3codec-osd-<instance>-<plane>" while shown.
    static const char* ShownFilePrefix() { return "/tmp/ne3codec-osd-"; }
    void SetInstance(uint32_t handle) { m_uHandle = handle; }

private:
    struct Plane {
        bool open;
        uint16_t width;
        uint16_t height;
        uint32_t stride;
        uint32_t byteSize;
        uint8_t* memory;      // mapped below 4 GB
        uint32_t memSize;
        bool shown;
        uint16_t x;
        uint16_t y;
        std::vector<uint8_t> latched;   // the memory as last set
    };

    void CloseLocked(uint32_t plane);
    void WriteShown(uint32_t plane) const;

    std::mutex m_mutex;
    Plane m_aPlanes[NE3_CL_POST_OSD_PLANES];
    uint8_t* m_pColorMem;
    uint8_t m_aColour[NE3_CL_POST_OSD_COLOR_SIZE];
    uint32_t m_uHandle;
};

#endif
