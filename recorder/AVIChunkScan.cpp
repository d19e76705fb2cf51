#include "AVIChunkScan.h"

#include "H264Syntax.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

enum EKind { KIND_NONE, KIND_KEY, KIND_VIDEO, KIND_AUDIO, KIND_IDX1 };

// Bytes of a damaged stretch searched at one read, and of a frame's start
// read for its time stamp or picture size.
const size_t kSearchBlock = 65536;
const size_t kFrameHead = 65536;
// A search reads this many bytes first, twice as many at each read after,
// up to kSearchBlock: one that finds its chunk near reads little.
const size_t kFirstSearchStep = 512;
// A chunk found after damage belongs to the same recording: its time stamp
// lies within this many seconds of the last one before the damage.
const int64_t kResyncStampSeconds = 60;
// The resynchronisations of one walk read so many chunk headers for each
// they have surely seen once, and a few more; past that, a walk from a
// candidate goes at most kShortWalk chunks (see CResync).
const uint64_t kResyncReadsPerHeader = 16;
const uint64_t kResyncReadSlack = 1024;
const uint64_t kShortWalk = 16;

int HeaderArea(uint32_t audio)
{
    return audio ? AVI_HEADER_AUDIO : AVI_HEADER_VIDEO;
}

EKind KindOf(const char* f)
{
    if (memcmp(f, "00db", 4) == 0) return KIND_KEY;
    if (memcmp(f, "00dc", 4) == 0) return KIND_VIDEO;
    if (memcmp(f, "01wb", 4) == 0) return KIND_AUDIO;
    if (memcmp(f, "idx1", 4) == 0) return KIND_IDX1;
    return KIND_NONE;
}

bool IsVideo(EKind k)
{
    return k == KIND_KEY || k == KIND_VIDEO;
}

// The time stamp in front of a video frame (an SEI message or a JPEG
// comment): the text, FF FF 04 00 and the 32-bit value. 0, or -1.
int ParseStamp(const uint8_t* d, size_t n, uint32_t* value)
{
    static const uint8_t h264[6] = {0x00, 0x00, 0x01, 0x06, 0x05, 0x14};
    static const uint8_t jpeg[6] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x16};
    uint8_t p[20];
    size_t got = 0;
    if (n >= 26 && memcmp(d, jpeg, 6) == 0) {
        memcpy(p, d + 6, 20);
        got = 20;
    } else if (n >= 26 && memcmp(d, h264, 6) == 0) {
        int zeros = 0;
        for (size_t i = 6; i < n && got < 20; ++i) {
            if (zeros >= 2 && d[i] == 0x03) {
                zeros = 0;
                continue;
            }
            p[got++] = d[i];
            zeros = d[i] == 0 ? zeros + 1 : 0;
        }
    }
    if (got != 20 || p[12] != 0xFF || p[13] != 0xFF || p[14] != 0x04 || p[15] != 0x00) return -1;
    *value = (uint32_t)p[16] | (uint32_t)p[17] << 8 | (uint32_t)p[18] << 16 | (uint32_t)p[19] << 24;
    return 0;
}

class CWalk;

// The chunk offsets of a resynchronisation's search whose chains are known
// not to lead to a frame of the time sought (or count as not leading there,
// see CResync). A chain is kept as its first offset not below the search
// and its last one: the offsets between are found again from the chunk
// headers as the search passes them, so that a chain costs the same few
// bytes however long it is. At most kChains are kept, the oldest going
// first: a chain forgotten is walked again, which costs time and changes
// nothing.
class CDeadEnds {
public:
    static const size_t kChains = 16;

    explicit CDeadEnds(const CWalk& walk) : m_walk(walk) {}

    // A search from off, for a time of its own: the chains go, those that
    // end below off as passed.
    void Restart(uint64_t off);
    // Whether off, where the search is now (it only moves on), lies on a
    // dead chain; chains the search has passed go.
    bool Has(uint64_t off);
    // A walk's own place on each chain: the walk from the search's offset
    // goes on only forward.
    struct Cursor {
        uint64_t at[kChains];
    };
    void Begin(Cursor* c) const;
    // Whether off, the walk's next offset, lies on a dead chain.
    bool Meets(uint64_t off, Cursor* c) const;
    // A chain walked up to the dead ends, with the number of its chunks
    // that count as seen once.
    void Add(uint64_t first, uint64_t last, uint64_t counted);
    // A chain walked past them, which may share chunks with them: kept, none
    // counted, only where there is room, so that it pushes out none.
    void AddWhereRoom(uint64_t first, uint64_t last)
    {
        if (m_count < kChains) Add(first, last, 0);
    }
    // The chunks counted of the chains kept and of those passed: each is
    // seen once, where a chain counted was walked up to the ones kept (so
    // that it shares none of their chunks) and no search comes back to a
    // chain passed. A chain forgotten takes its count along, as its chunks
    // may be walked again.
    uint64_t Seen() const
    {
        return m_kept + m_passed;
    }

private:
    struct Chain {
        uint64_t next, last, counted;
    };
    // The chain's first offset at or above off: false when it ends below off.
    bool Advance(uint64_t* next, uint64_t last, uint64_t off) const;

    const CWalk& m_walk;
    Chain m_chains[kChains];
    size_t m_count = 0;
    uint64_t m_kept = 0, m_passed = 0;
};

class CWalk {
public:
    CWalk(uint64_t fileSize, uint64_t area, AVIByteReader read, void* ctx)
        : m_size(fileSize), m_area(area), m_read(read), m_ctx(ctx)
    {
    }

    // The 8-byte header at off: 0, or -1 when fewer than 8 bytes are there.
    int Header(uint64_t off, AVIChunkHeader* h) const
    {
        ++m_reads;
        if (off + 8 > m_size || m_read(m_ctx, off, (uint8_t*)h, 8) != 8) return -1;
        return 0;
    }

    // Its data ends inside the file (and the movi list stays below 4 GiB).
    bool Whole(uint64_t start, const AVIChunkHeader& h) const
    {
        const uint64_t end = start + 8 + h.size;
        return end <= m_size && end - m_area <= 0xFFFFFFF0ull;
    }

    static uint64_t After(uint64_t start, uint32_t size)
    {
        const uint64_t end = start + 8 + size;
        return end + (end & 1);
    }

    // Where the chunk at off is followed: 0, or -1 when its header cannot be read.
    int Next(uint64_t off, uint64_t* next) const
    {
        AVIChunkHeader h;
        if (Header(off, &h) != 0) return -1;
        *next = After(off, h.size);
        return 0;
    }

    // What follows a chunk: another chunk's header, the end of the file or
    // a zero-filled tail.
    bool FollowsWell(uint64_t next) const
    {
        AVIChunkHeader h;
        if (Header(next, &h) != 0) return true;
        static const uint8_t zeros[8] = {};
        return KindOf(h.fourcc) != KIND_NONE || memcmp(&h, zeros, 8) == 0;
    }

    // A whole chunk of a known kind that is followed well.
    bool Good(uint64_t start, AVIChunkHeader* h) const
    {
        if (Header(start, h) != 0) return false;
        const EKind k = KindOf(h->fourcc);
        return k != KIND_NONE && k != KIND_IDX1 && Whole(start, *h) && FollowsWell(After(start, h->size));
    }

    int Stamp(uint64_t start, uint32_t size, uint32_t* value) const
    {
        ++m_reads;
        uint8_t d[40];
        const size_t want = std::min<size_t>(sizeof(d), size);
        const long n = m_read(m_ctx, start + 8, d, want);
        return n > 0 ? ParseStamp(d, (size_t)n, value) : -1;
    }

    // Headers and stamps read.
    uint64_t Reads() const
    {
        return m_reads;
    }

    // Up to length bytes at off into out, none past the file's size: the
    // count read, or -1.
    long Bytes(uint64_t off, uint8_t* out, size_t length) const
    {
        return off < m_size ? m_read(m_ctx, off, out, (size_t)std::min<uint64_t>(length, m_size - off)) : 0;
    }

private:
    uint64_t m_size;
    uint64_t m_area;
    AVIByteReader m_read;
    void* m_ctx;
    mutable uint64_t m_reads = 0;
};

bool CDeadEnds::Advance(uint64_t* next, uint64_t last, uint64_t off) const
{
    while (*next < off) {
        if (*next >= last || m_walk.Next(*next, next) != 0) return false;
    }
    return true;
}

void CDeadEnds::Restart(uint64_t off)
{
    for (size_t i = 0; i < m_count; ++i)
        if (m_chains[i].last < off) m_passed += m_chains[i].counted;
    m_count = 0;
    m_kept = 0;
}

bool CDeadEnds::Has(uint64_t off)
{
    bool has = false;
    size_t kept = 0;
    for (size_t i = 0; i < m_count; ++i) {
        Chain c = m_chains[i];
        if (!Advance(&c.next, c.last, off)) {
            m_kept -= c.counted;
            m_passed += c.counted;
            continue;
        }
        has = has || c.next == off;
        m_chains[kept++] = c;
    }
    m_count = kept;
    return has;
}

void CDeadEnds::Begin(Cursor* c) const
{
    for (size_t i = 0; i < m_count; ++i) c->at[i] = m_chains[i].next;
}

bool CDeadEnds::Meets(uint64_t off, Cursor* c) const
{
    for (size_t i = 0; i < m_count; ++i)
        if (Advance(&c->at[i], m_chains[i].last, off) && c->at[i] == off) return true;
    return false;
}

void CDeadEnds::Add(uint64_t first, uint64_t last, uint64_t counted)
{
    if (m_count == kChains) {
        m_kept -= m_chains[0].counted;
        std::copy(m_chains + 1, m_chains + kChains, m_chains);
        --m_count;
    }
    m_chains[m_count++] = Chain{first, last, counted};
    m_kept += counted;
}

// The resynchronisations of one walk, on a reader of their own so that
// their reads count apart from the walk's. The dead ends keep each chain
// from being walked twice where they hold all of the chains alive at once,
// as in every recording; past that (many chains interleaved, which only a
// freak or hostile layout gives) a chain forgotten is walked again from
// each of its chunks. So the reads are held to kResyncReadsPerHeader a
// chunk header surely seen once: the candidates (their offsets only move
// on), the chunks walked past any walk before, and those of the dead chains
// (see CDeadEnds::Seen). Within that bound, the search is the same as
// without it; beyond it, a walk no longer looks for the dead ends and goes
// at most kShortWalk chunks, a chain that does not get to the frame by then
// counting as not leading there (and kept so where there is room), so that
// a candidate costs a few reads until the reads are within the bound again.
class CResync {
public:
    CResync(uint64_t fileSize, uint64_t area, AVIByteReader read, void* ctx)
        : m_walk(fileSize, area, read, ctx), m_dead(m_walk), m_block(kSearchBlock + 8)
    {
    }

    // The next even offset from `from` where a chunk starts that reads whole
    // and is followed well and, when stamp is given, leads to a video frame
    // stamped near it.
    bool Find(uint64_t from, const uint32_t* stamp, uint64_t* found);

private:
    // From a chunk that reads whole, the first video frame with data along
    // the chain of whole chunks is stamped within reach of stamp. A chain
    // that does not get there is remembered, so that no chunk of it is
    // walked again: runs of empty chunks (capture gaps) cost one walk.
    bool ReachesStamp(uint64_t start, uint32_t stamp);

    // Whether the reads are within the bound, walked more chunks counted
    // as seen once.
    bool Bounded(uint64_t walked) const
    {
        return m_walk.Reads() <= kResyncReadsPerHeader * (m_seen + m_dead.Seen() + walked) + kResyncReadSlack;
    }

    CWalk m_walk;
    CDeadEnds m_dead;
    std::vector<uint8_t> m_block;   // bytes searched at one read
    uint64_t m_seen = 0;       // candidates and chunks walked past m_farthest
    uint64_t m_farthest = 0;   // the farthest chunk walked
};

bool CResync::ReachesStamp(uint64_t start, uint32_t stamp)
{
    CDeadEnds::Cursor cursor;
    m_dead.Begin(&cursor);
    const uint64_t first = start;
    uint64_t last = 0, chunks = 0, behind = 0;   // behind: chunks short of m_farthest
    bool bounded = true;
    for (;;) {
        bounded = bounded && Bounded(behind);
        if (bounded ? m_dead.Meets(start, &cursor) : chunks >= kShortWalk) break;
        last = start;
        ++chunks;
        if (start > m_farthest) {
            m_farthest = start;
            ++m_seen;
        } else {
            ++behind;
        }
        AVIChunkHeader h;
        if (!m_walk.Good(start, &h)) break;
        if (IsVideo(KindOf(h.fourcc)) && h.size > 0) {
            uint32_t v;
            if (m_walk.Stamp(start, h.size, &v) == 0 && std::llabs((int64_t)v - (int64_t)stamp) <= kResyncStampSeconds)
                return true;
            break;
        }
        start = CWalk::After(start, h.size);
    }
    if (chunks == 0) return false;
    if (bounded) m_dead.Add(first, last, behind);
    else m_dead.AddWhereRoom(first, last);
    return false;
}

bool CResync::Find(uint64_t from, const uint32_t* stamp, uint64_t* found)
{
    m_dead.Restart(from);
    size_t step = kFirstSearchStep;
    for (uint64_t off = from + (from & 1);; off += step, step = std::min(2 * step, kSearchBlock)) {
        const long n = m_walk.Bytes(off, m_block.data(), step + 8);
        if (n < 8) return false;
        for (size_t i = 0; i + 8 <= (size_t)n && i < step; i += 2) {
            const uint8_t* b = &m_block[i];
            const bool video = b[1] == '0' && b[2] == 'd' && (b[3] == 'b' || b[3] == 'c');
            const bool audio = b[1] == '1' && b[2] == 'w' && b[3] == 'b';
            if (b[0] != '0' || (!video && !audio)) continue;
            ++m_seen;
            AVIChunkHeader h;
            if (m_dead.Has(off + i) || !m_walk.Good(off + i, &h) || (stamp && !ReachesStamp(off + i, *stamp))) continue;
            *found = off + i;
            return true;
        }
    }
}

AVIIndexEntry EntryOf(const AVISideInfo& side, uint64_t start, const AVIChunkHeader& h)
{
    AVIIndexEntry e;
    memcpy(e.fourcc, h.fourcc, 4);
    e.flags = KindOf(h.fourcc) != KIND_VIDEO ? AVI_KEY : 0;
    e.offset = (uint32_t)(start - side.moviOffset);
    e.size = h.size;
    return e;
}

int Take(const AVISideInfo& side, uint64_t start, const AVIChunkHeader& h, uint64_t* end, CAVIScanSink* sink,
         AVIScan* out)
{
    const EKind k = KindOf(h.fourcc);
    const uint64_t next = start + 8 + h.size;
    const uint32_t written = (uint32_t)(next - *end);
    out->moviBytes += written;
    if (written > out->largestChunk) out->largestChunk = written;
    if (k == KIND_AUDIO) {
        ++out->audioChunks;
        out->pcmBytes += h.size;
    } else {
        ++out->videoChunks;
    }
    *end = next;
    return sink ? sink->Chunk(EntryOf(side, start, h)) : 0;
}

// A header written over a damaged one.
int Mend(uint64_t at, const AVIChunkHeader& h, CAVIScanSink* sink)
{
    const AVIHeaderFix fix = {at, h};
    return sink ? sink->Fix(fix) : 0;
}

// A stretch from end to q that holds no chunk of its own: it becomes one JUNK chunk.
int Junk(uint64_t at, uint64_t q, uint64_t* end, CAVIScanSink* sink, AVIScan* out)
{
    AVIChunkHeader h;
    memcpy(h.fourcc, "JUNK", 4);
    h.size = (uint32_t)(q - at - 8);
    out->moviBytes += (uint32_t)(q - *end);
    *end = q;
    return Mend(at, h, sink);
}

// The picture size from the start of a video frame: an H.264 sequence
// parameter set, or a JPEG start-of-frame segment. 0, or -1.
int PictureSize(const uint8_t* d, size_t n, uint32_t* codec, uint32_t* width, uint32_t* height)
{
    const long sps = FindSpsNal(d, n);
    if (sps >= 0) {
        SpsInfo s;
        if (ParseSps(&s, d + sps + 4, n - (size_t)sps - 4) < 0) return -1;
        const int cx = s.chromaFormatIdc == 1 || s.chromaFormatIdc == 2 ? 2 : 1;
        const int cy = (s.chromaFormatIdc == 1 ? 2 : 1) * (2 - s.frameMbsOnly);
        const long w = (long)s.picWidthInMbs * 16 - (long)cx * (s.cropLeft + s.cropRight);
        const long h = (long)s.picHeightInMapUnits * 16 * (2 - s.frameMbsOnly) - (long)cy * (s.cropTop + s.cropBottom);
        if (w <= 0 || h <= 0) return -1;
        *codec = 1;
        *width = (uint32_t)w;
        *height = (uint32_t)h;
        return 0;
    }
    // JPEG: segment by segment from the start of the image.
    if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) return -1;
    for (size_t i = 2; i + 4 <= n;) {
        if (d[i] != 0xFF) return -1;
        const uint8_t marker = d[i + 1];
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        const size_t length = (size_t)d[i + 2] << 8 | d[i + 3];
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (i + 9 > n) return -1;
            *codec = 0;
            *height = (uint32_t)d[i + 5] << 8 | d[i + 6];
            *width = (uint32_t)d[i + 7] << 8 | d[i + 8];
            return 0;
        }
        if (marker == 0xDA || length < 2) return -1;
        i += 2 + length;
    }
    return -1;
}

} // namespace

int AVIParseSide(const uint8_t* bytes, size_t length, AVISideInfo* side)
{
    if (!bytes || length != sizeof(AVISideInfo)) return -1;
    AVISideInfo s;
    memcpy(&s, bytes, sizeof(s));
    if (s.audio > 1 || s.moviOffset != (uint32_t)HeaderArea(s.audio) - 4) return -1;
    if (s.width == 0 || s.width > 8192 || s.height == 0 || s.height > 8192 || s.frameRate > 1000) return -1;
    bool h264 = memcmp(s.fourcc, "H264", 4) == 0, mjpg = memcmp(s.fourcc, "MJPG", 4) == 0;
    if (!(h264 && s.codec == 1) && !(mjpg && s.codec == 0)) return -1;
    *side = s;
    return 0;
}

int AVIScanChunks(const AVISideInfo& side, uint64_t fileSize, AVIByteReader read, void* ctx, CAVIScanSink* sink,
                  AVIScan* out)
{
    *out = AVIScan();
    const uint64_t area = (uint64_t)HeaderArea(side.audio);
    if (fileSize <= area) return -1;
    CWalk walk(fileSize, area, read, ctx);
    CResync resync(fileSize, area, read, ctx);
    uint64_t end = area;                 // where the last good chunk's data ends
    uint64_t pos = area;
    uint64_t lastVideo = 0;              // the last video frame with data taken
    uint32_t lastVideoSize = 0;
    for (;;) {
        AVIChunkHeader h;
        if (walk.Header(pos, &h) != 0) break;
        const EKind k = KindOf(h.fourcc);
        if (k == KIND_IDX1) break;
        const bool known = k != KIND_NONE;
        const bool whole = known && walk.Whole(pos, h);
        const uint64_t next = whole ? CWalk::After(pos, h.size) : 0;
        if (whole && walk.FollowsWell(next)) {
            if (Take(side, pos, h, &end, sink, out) != 0) return -1;
            if (IsVideo(k) && h.size > 0) lastVideo = pos, lastVideoSize = h.size;
            pos = next;
            continue;
        }
        // Damaged here: the walk goes on at the next chunk that reads whole.
        uint32_t stamp;
        const bool stamped = lastVideoSize > 0 && walk.Stamp(lastVideo, lastVideoSize, &stamp) == 0;
        uint64_t q;
        if (!resync.Find(pos + 8, stamped ? &stamp : nullptr, &q)) {
            // Nothing whole after it: a whole chunk here is the last one kept.
            if (whole && Take(side, pos, h, &end, sink, out) != 0) return -1;
            break;
        }
        ++out->resyncs;
        AVIChunkHeader at;
        int rc;
        if (!known) {
            rc = Junk(pos, q, &end, sink, out);
        } else if (whole && next < q && walk.Header(next, &at) == 0 && CWalk::After(next, at.size) == q) {
            // Its size is right and the header after it is the damaged one.
            rc = Take(side, pos, h, &end, sink, out);
            if (IsVideo(k) && h.size > 0) lastVideo = pos, lastVideoSize = h.size;
            if (rc == 0) rc = Junk(next, q, &end, sink, out);
        } else {
            // Its size is the damaged part: the chunk reaches up to the next one.
            h.size = (uint32_t)(q - pos - 8);
            rc = Mend(pos, h, sink);
            if (rc == 0) rc = Take(side, pos, h, &end, sink, out);
        }
        if (rc != 0) return -1;
        pos = q;
    }
    out->cut = end;
    return 0;
}

int AVIListChunks(const AVISideInfo& side, uint64_t cut, AVIByteReader read, void* ctx, CAVIScanSink* sink)
{
    uint64_t pos = (uint64_t)HeaderArea(side.audio);
    while (pos < cut) {
        AVIChunkHeader h;
        if (pos + 8 > cut || read(ctx, pos, (uint8_t*)&h, 8) != 8) return -1;
        const uint64_t end = pos + 8 + h.size;
        const EKind k = KindOf(h.fourcc);
        const bool junk = memcmp(h.fourcc, "JUNK", 4) == 0;
        if (end > cut || (!junk && (k == KIND_NONE || k == KIND_IDX1))) return -1;
        if (!junk && sink->Chunk(EntryOf(side, pos, h)) != 0) return -1;
        pos = end + (end & 1);
    }
    return 0;
}

namespace {

// What the chunks of a file without its side record tell, as the walk
// takes them: codec and picture size from the first key frame that has
// them, and the video frames of whole seconds of stamps for the rate.
class CSideClues : public CAVIScanSink {
public:
    CSideClues(const AVISideInfo& s, uint64_t fileSize, AVIByteReader read, void* ctx)
        : m_side(s), m_walk(fileSize, (uint64_t)HeaderArea(s.audio), read, ctx), m_read(read), m_ctx(ctx),
          m_head(kFrameHead)
    {
    }

    int Chunk(const AVIIndexEntry& e) override
    {
        if (memcmp(e.fourcc, "01wb", 4) == 0) return 0;
        const uint32_t video = m_video++;
        if (e.size == 0) return 0;
        const uint64_t start = (uint64_t)e.offset + m_side.moviOffset;
        if (!sized && memcmp(e.fourcc, "00db", 4) == 0) {
            const size_t want = std::min<size_t>(m_head.size(), e.size);
            const long n = m_read(m_ctx, start + 8, m_head.data(), want);
            sized = n > 0 && PictureSize(m_head.data(), (size_t)n, &codec, &width, &height) == 0;
        }
        // The stamps count seconds: the first frame of the second after the
        // first frame's, and the first of the last second (the run of equal
        // stamps the frames end with).
        uint32_t v = 0;
        const bool ok = m_walk.Stamp(start, e.size, &v) == 0;
        if (!m_stamped) {
            m_stamped = true;
            m_firstOk = ok;
            m_first = v;
        }
        if (!ok) return 0;
        if (m_firstOk && !m_second && v >= m_first + 1) m_second = true, m_secondFrame = video, m_secondStamp = v;
        if (!m_last || v != m_lastStamp) m_last = true, m_lastFrame = video, m_lastStamp = v;
        return 0;
    }

    // Video frames per second between those two frames; 0 when the stamps do not tell.
    double StampRate() const
    {
        if (!m_firstOk || !m_second || !m_last || m_lastStamp < m_first + 2) return 0;
        if (m_lastFrame <= m_secondFrame || m_lastStamp <= m_secondStamp) return 0;
        return (double)(m_lastFrame - m_secondFrame) / (m_lastStamp - m_secondStamp);
    }

    bool sized = false;
    uint32_t codec = 1, width = 0, height = 0;

private:
    const AVISideInfo& m_side;
    CWalk m_walk;
    AVIByteReader m_read;
    void* m_ctx;
    std::vector<uint8_t> m_head;
    uint32_t m_video = 0;   // video chunks taken
    bool m_stamped = false, m_firstOk = false, m_second = false, m_last = false;
    uint32_t m_first = 0, m_secondFrame = 0, m_secondStamp = 0, m_lastFrame = 0, m_lastStamp = 0;
};

} // namespace

int AVIInferSide(uint64_t fileSize, AVIByteReader read, void* ctx, AVISideInfo* side)
{
    AVISideInfo s;
    memset(&s, 0, sizeof(s));
    bool found = false;
    for (uint32_t audio = 0; audio <= 1 && !found; ++audio) {
        CWalk walk(fileSize, (uint64_t)HeaderArea(audio), read, ctx);
        AVIChunkHeader h;
        if (walk.Header((uint64_t)HeaderArea(audio), &h) != 0) continue;
        const EKind k = KindOf(h.fourcc);
        found = k != KIND_NONE && k != KIND_IDX1 && walk.Whole((uint64_t)HeaderArea(audio), h);
        s.audio = audio;
    }
    if (!found) return -1;
    s.moviOffset = (uint32_t)HeaderArea(s.audio) - 4;
    s.width = s.height = 16;
    s.codec = 1;
    memcpy(s.fourcc, "H264", 4);
    s.constant8 = 8;
    s.constant1 = 1;
    CSideClues clues(s, fileSize, read, ctx);
    AVIScan scan;
    if (AVIScanChunks(s, fileSize, read, ctx, &clues, &scan) != 0) return -1;
    if (!clues.sized || clues.width == 0 || clues.width > 8192 || clues.height == 0 || clues.height > 8192) return -1;
    s.codec = clues.codec;
    s.width = clues.width;
    s.height = clues.height;
    memcpy(s.fourcc, s.codec ? "H264" : "MJPG", 4);
    s.codec2 = (uint16_t)s.codec;

    // The rate: video chunks follow the capture times and the audio keeps
    // within 140 ms of them; without audio, the frames' stamps count seconds.
    double rate = 0;
    const double pcmSeconds = (double)scan.pcmBytes / (AVI_PCM_RATE * 2);
    if (s.audio && pcmSeconds >= 1) rate = scan.videoChunks / pcmSeconds;
    if (rate == 0) rate = clues.StampRate();
    const long r = std::lround(rate);
    s.frameRate = r >= 1 && r <= 1000 ? (uint32_t)r : 30;
    *side = s;
    return 0;
}
