/*
 * Holds the overlay planes of one video instance, lets the caller draw into them and blends them
 * into frames. Open maps the memory, GetMem hands out its address, and Set copies the drawn
 * pixels; Composite reads only that copy, so unfinished drawing stays out of the picture until the
 * next Set. Colours work the same way through GetColorMem and SetColor. Shown planes are also
 * mirrored to files, which Clear and Close remove. One mutex guards planes and colours.
 */
#include "OsdPlanes.h"
#include "SysPath.h"
#include "TestPicture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const uint32_t kPageSize = 4096;
const uint32_t kReferenceBase = 0x100;

// Memory that a u32 names: mapped in the first 4 GB of the address space.
uint8_t* MapLow(uint32_t size)
{
    // Anonymous memory starts zeroed, so a new plane is fully transparent until something is
    // drawn.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

uint32_t Address(const uint8_t* p)
{
    // The cast loses nothing only because the pointers passed here come from MapLow.
    return (uint32_t)(uintptr_t)p;
}

} // namespace

COsdPlanes::COsdPlanes() : m_pColorMem(nullptr), m_uHandle(0)
{
    for (Plane& p : m_aPlanes) {
        p.open = p.shown = false;
        p.width = p.height = p.x = p.y = 0;
        p.stride = p.byteSize = p.memSize = 0;
        p.memory = nullptr;
    }
    // With all colours zero the box level is 0, so text box pixels are skipped until SetColor is
    // called.
    memset(m_aColour, 0, sizeof(m_aColour));
}

COsdPlanes::~COsdPlanes()
{
    for (uint32_t p = 0; p < NE3_CL_POST_OSD_PLANES; ++p) CloseLocked(p);
    // A whole page is unmapped, although GetColorMem reports only the few bytes in use.
    if (m_pColorMem) munmap(m_pColorMem, kPageSize);
}

int COsdPlanes::Open(const tagNE3_CL_POST_OSD_OPEN& open, uint32_t* byteSize, uint32_t* stride)
{
    if (open.plane >= NE3_CL_POST_OSD_PLANES || !byteSize || !stride) return -1;
    if (open.width == 0 || open.height == 0 || open.width > NE3_CL_POST_OSD_MAX_WIDTH || open.height > MAX_HEIGHT)
        return -1;
    // Four pixels fit in a byte, and lines are padded to a multiple of four bytes: width 100 needs
    // 25 bytes and gets a stride of 28. With height 50 that makes 1400 bytes in one 4096-byte
    // page.
    const uint32_t lineBytes = ((open.width + 3u) / 4 + 3u) & ~3u;
    const uint32_t bytes = lineBytes * open.height;
    if (bytes > MAX_BYTES) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Opening an open plane replaces it: its old address becomes invalid and its content is gone,
    // even if the new mapping then fails.
    CloseLocked(open.plane);
    Plane& p = m_aPlanes[open.plane];
    // The memory is whole pages: larger than the plane.
    const uint32_t memSize = (bytes + kPageSize - 1) / kPageSize * kPageSize;
    p.memory = MapLow(memSize);
    if (!p.memory) return -1;
    p.open = true;
    p.width = open.width;
    p.height = open.height;
    p.stride = lineBytes;
    p.byteSize = bytes;
    p.memSize = memSize;
    *byteSize = bytes;
    *stride = lineBytes;
    return 0;
}

int COsdPlanes::GetMem(uint32_t plane, uint32_t* reference, tagNE3_CL_POST_OSD_MEM* mem)
{
    if (plane >= NE3_CL_POST_OSD_PLANES || !reference || !mem) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Plane& p = m_aPlanes[plane];
    if (!p.open) return -1;
    *reference = kReferenceBase + plane;
    mem->address = Address(p.memory);
    // This is the size rounded up to pages, not the byte size that Open returned.
    mem->size = p.memSize;
    return 0;
}

int COsdPlanes::Set(uint32_t reference, uint32_t position)
{
    // The subtraction is unsigned, so a reference below the base wraps to a huge number and the
    // one comparison rejects it too. Reference 0x102 names plane 2.
    const uint32_t plane = reference - kReferenceBase;
    if (plane >= NE3_CL_POST_OSD_PLANES) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    Plane& p = m_aPlanes[plane];
    if (!p.open) return -1;
    // Later drawing into the memory does not change this copy, which both the file and Composite
    // use.
    p.latched.assign(p.memory, p.memory + p.byteSize);
    // Position 0x00200010 gives x 16 and y 32.
    p.x = (uint16_t)(position & 0xFFFF);
    p.y = (uint16_t)(position >> 16);
    p.shown = true;
    WriteShown(plane);
    return 0;
}

int COsdPlanes::Clear(uint32_t plane)
{
    if (plane >= NE3_CL_POST_OSD_PLANES) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_aPlanes[plane].open) return -1;
    // Memory and mapping stay, so a later Set can show the plane again at any position.
    m_aPlanes[plane].shown = false;
    unlink(CSysPath((ShownFilePrefix() + std::to_string(m_uHandle) + "-" + std::to_string(plane)).c_str()));
    return 0;
}

int COsdPlanes::Close(uint32_t plane)
{
    if (plane >= NE3_CL_POST_OSD_PLANES) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_aPlanes[plane].open) return -1;
    CloseLocked(plane);
    return 0;
}

// Expects m_mutex to be held, except in the destructor. It also works on a plane that was never
// opened, which Open and the destructor rely on.
void COsdPlanes::CloseLocked(uint32_t plane)
{
    Plane& p = m_aPlanes[plane];
    if (p.shown) unlink(CSysPath((ShownFilePrefix() + std::to_string(m_uHandle) + "-" + std::to_string(plane)).c_str()));
    if (p.memory) munmap(p.memory, p.memSize);
    p.memory = nullptr;
    p.open = p.shown = false;
    p.width = p.height = p.x = p.y = 0;
    p.stride = p.byteSize = p.memSize = 0;
    // Swapping with an empty vector gives the storage back, which clear() would not do.
    std::vector<uint8_t>().swap(p.latched);
}

int COsdPlanes::Status(tagNE3_CL_POST_THREAD_STATUS* status)
{
    if (!status) return -1;
    memset(status, 0, sizeof(*status));
    status->maxPlaneHeight = MAX_HEIGHT;
    return 0;
}

int COsdPlanes::GetColorMem(tagNE3_CL_POST_OSD_MEM* mem)
{
    if (!mem) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Mapped on the first call and then reused, so the address stays the same for the life of the
    // object.
    if (!m_pColorMem) m_pColorMem = MapLow(kPageSize);
    if (!m_pColorMem) return -1;
    mem->address = Address(m_pColorMem);
    mem->size = NE3_CL_POST_OSD_COLOR_SIZE;
    return 0;
}

int COsdPlanes::SetColor(uint32_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the address given out by GetColorMem is accepted, so no foreign memory is read.
    if (!m_pColorMem || address != Address(m_pColorMem)) return -1;
    memcpy(m_aColour, m_pColorMem, sizeof(m_aColour));
    // The files carry the colours in their header, so those of shown planes are written again.
    for (uint32_t p = 0; p < NE3_CL_POST_OSD_PLANES; ++p)
        if (m_aPlanes[p].shown) WriteShown(p);
    return 0;
}

// Expects m_mutex to be held. The data goes to a temporary name and is renamed when complete, so a
// reader finds either the old file or the whole new one; after a failed write the old one stays.
void COsdPlanes::WriteShown(uint32_t plane) const
{
    const Plane& p = m_aPlanes[plane];
    const std::string name = ShownFilePrefix() + std::to_string(m_uHandle) + "-" + std::to_string(plane);
    const std::string temp = name + ".new";
    int fd = open(CSysPath(temp.c_str()), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Header layout: tag at 0, then x, y, width and height as 16-bit values from 4, stride at 12,
    // colours from 16. The pixel lines follow at 24.
    uint8_t head[24];
    memcpy(head, "OSD1", 4);
    const uint16_t dims[4] = {p.x, p.y, p.width, p.height};
    memcpy(head + 4, dims, sizeof(dims));
    memcpy(head + 12, &p.stride, 4);
    memcpy(head + 16, m_aColour, sizeof(m_aColour));
    bool ok = write(fd, head, sizeof(head)) == (ssize_t)sizeof(head) &&
              write(fd, p.latched.data(), p.latched.size()) == (ssize_t)p.latched.size();
    close(fd);
    if (ok) rename(CSysPath(temp.c_str()), CSysPath(name.c_str()));
}

void COsdPlanes::Composite(uint8_t* const planes[3], const int linesize[3], int width, int height, int shiftX,
                           int shiftY, bool fullRange)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint8_t font[3], box[3];
    for (int c = 0; c < 3; ++c) {
        font[c] = fullRange ? CTestPicture::FullRangeS(c, m_aColour[c]) : m_aColour[c];
        // The box is black in the frame's own range: luma 0 or 16, with neutral chroma 128.
        box[c] = c == 0 ? (fullRange ? 0 : 16) : 128;
    }
    const int level = m_aColour[7] & 0x0F;
    // Planes are drawn in index order, so a higher plane covers a lower one where they overlap.
    for (const Plane& p : m_aPlanes) {
        if (!p.shown) continue;
        const int w = std::min<int>(p.width, (int)p.stride * 4), h = p.height;
        for (int py = 0; py < h; ++py) {
            const int Y = p.y + py;
            if (Y >= height) break;
            const uint8_t* line = p.latched.data() + (size_t)py * p.stride;
            for (int px = 0; px < w; ++px) {
                const int X = p.x + px;
                if (X >= width) break;
                // Pixel 5 lies in byte 1, bits 2 and 3.
                const int value = (line[px >> 2] >> ((px & 3) * 2)) & 3;
                // Value 3 is treated as transparent, like 0.
                if (value == 0 || value == 3 || (value == 2 && level == 0)) continue;
                uint8_t* yS = planes[0] + (size_t)Y * linesize[0] + X;
                uint8_t* cb = planes[1] + (size_t)(Y >> shiftY) * linesize[1] + (X >> shiftX);
                uint8_t* cr = planes[2] + (size_t)(Y >> shiftY) * linesize[2] + (X >> shiftX);
                // Level 15 gives the pure box colour. Level 5 turns luma 100 into (100 * 10 + 16 *
                // 5) / 15 = 72 in limited range.
                if (value == 2) *yS = (uint8_t)((*yS * (15 - level) + box[0] * level) / 15);
                // A font pixel sets the chroma sample it shares with its neighbours, whereas a box
                // pixel touches chroma only at the sample's top left pixel. That pixel comes first
                // in drawing order, so within a plane the font colour wins.
                if (value == 1) {
                    *yS = font[0];
                    *cb = font[1];
                    *cr = font[2];
                } else if ((X & ((1 << shiftX) - 1)) == 0 && (Y & ((1 << shiftY) - 1)) == 0) {
                    // The box darkens each chroma sample once.
                    *cb = (uint8_t)((*cb * (15 - level) + box[1] * level) / 15);
                    *cr = (uint8_t)((*cr * (15 - level) + box[2] * level) / 15);
                }
            }
        }
    }
}
