#ifndef AVICHUNKSCAN_H
#define AVICHUNKSCAN_H

// The parser of an unfinished recording found on the card: its side record
// checked, then its chunks walked header by header from the end of the
// header area. It does no I/O of its own: the caller hands it the side
// file's bytes and a reader of 8-byte chunk headers, so that tables and a
// fuzzer can drive it. The first header that is not a whole video or audio
// chunk (a zero-filled tail, idx1, anything else, a chunk running past the
// end) ends the data: the file is cut where the last good chunk ends.

#include "AVIRecords.h"

#include <cstdint>
#include <vector>

struct AVIScan {
    uint64_t cut = 0;            // the file's length after the repair, before its index
    uint32_t videoChunks = 0;
    uint32_t audioChunks = 0;
    uint32_t moviBytes = 0;      // after "movi", pads and chunk headers included
    uint32_t largestChunk = 0;   // pad, header and data of one chunk
    uint64_t pcmBytes = 0;
    std::vector<AVIIndexEntry> index;
};

// Reads the 8 bytes at offset into out: 0, or -1.
typedef int (*AVIHeaderReader)(void* ctx, uint64_t offset, uint8_t out[8]);

// A side file's bytes: 0 and the record when it is exactly 72 bytes with
// sane values (picture size, rate, movi offset = header area - 4, fourcc
// "H264" or "MJPG" matching its codec), else -1.
int AVIParseSide(const uint8_t* bytes, size_t length, AVISideInfo* side);

// Walks the chunks of a file of fileSize bytes. 0, or -1 when the file is
// not longer than its header area.
int AVIScanChunks(const AVISideInfo& side, uint64_t fileSize, AVIHeaderReader read, void* ctx, AVIScan* out);

#endif
