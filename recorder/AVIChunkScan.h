#ifndef AVICHUNKSCAN_H
#define AVICHUNKSCAN_H

// The parser of an unfinished recording found on the card: its side record
// checked (or, where the side file is lost or damaged, worked out from the
// chunks), then its chunks walked header by header from the end of the
// header area. It does no I/O of its own: the caller hands it the side
// file's bytes and a reader of the file's bytes, so that tables and a fuzzer
// can drive it.
//
// A chunk is taken when it is whole and what follows it reads as a chunk
// header, the end of the file or a zero-filled tail. Where that fails (a
// damaged size or header), the walk resynchronises on the next chunk that
// reads whole (and leads to a video frame of about the same time where the
// frames carry time stamps) and continues from it; the damaged stretch becomes the
// chunk it belongs to (its size mended) or a JUNK chunk. The data ends where
// no further chunk is found: the file is cut where the last good chunk ends.
// The search reads each chunk header a few times: where more interleaved
// chains of chunks lie ahead than it keeps track of (no recording holds
// so many), a chunk counts as leading to such a frame only within a few.

#include "AVIRecords.h"

#include <cstddef>
#include <cstdint>

// A chunk header the repair writes over a damaged one.
struct AVIHeaderFix {
    uint64_t offset;
    AVIChunkHeader header;
};

struct AVIScan {
    uint64_t cut = 0;            // the file's length after the repair, before its index
    uint32_t videoChunks = 0;
    uint32_t audioChunks = 0;
    uint32_t moviBytes = 0;      // after "movi", pads and chunk headers included
    uint32_t largestChunk = 0;   // pad, header and data of one chunk
    uint64_t pcmBytes = 0;
    uint32_t resyncs = 0;        // damaged stretches passed over
};

// What a walk finds, handed on as it goes: the walk itself keeps nothing a
// chunk, so that its memory is the same whatever the file's size.
class CAVIScanSink {
public:
    virtual ~CAVIScanSink() = default;
    // Each chunk taken, in file order, as its index entry: 0, or -1 ends
    // the walk, which then fails.
    virtual int Chunk(const AVIIndexEntry& entry)
    {
        (void)entry;
        return 0;
    }
    // A header to write over a damaged one, given before the walk reads
    // anything after the chunk it mends: 0, or -1 as above.
    virtual int Fix(const AVIHeaderFix& fix)
    {
        (void)fix;
        return 0;
    }
};

// Reads up to length bytes at offset into out: the count read (less at the
// end of the file), or -1.
typedef long (*AVIByteReader)(void* ctx, uint64_t offset, uint8_t* out, size_t length);

// A side file's bytes: 0 and the record when it is exactly 72 bytes with
// sane values (picture size, rate, movi offset = header area - 4, fourcc
// "H264" or "MJPG" matching its codec), else -1.
int AVIParseSide(const uint8_t* bytes, size_t length, AVISideInfo* side);

// Walks the chunks of a file of fileSize bytes, each chunk taken and each
// header to mend to sink (when given). 0, or -1 when the file is not longer
// than its header area or the sink ended the walk.
int AVIScanChunks(const AVISideInfo& side, uint64_t fileSize, AVIByteReader read, void* ctx, CAVIScanSink* sink,
                  AVIScan* out);

// The chunks of a file up to cut once its damaged headers are mended as a
// walk found them, JUNK left out: each to sink, as that walk took them. 0,
// or -1 when they do not lead to cut or the sink ended the walk.
int AVIListChunks(const AVISideInfo& side, uint64_t cut, AVIByteReader read, void* ctx, CAVIScanSink* sink);

// The side record of a file whose side file is lost or damaged, from its
// chunks: the header area by where the first chunk lies, codec and picture
// size from the first video frame (H.264 sequence parameter set or JPEG
// frame header), the rate from the audio beside the video or else from the
// frames' time stamps (30 when neither tells). Start and end times stay 0.
// 0, or -1 when the chunks do not say.
int AVIInferSide(uint64_t fileSize, AVIByteReader read, void* ctx, AVISideInfo* side);

#endif
