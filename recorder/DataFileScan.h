#ifndef DATAFILESCAN_H
#define DATAFILESCAN_H

// The parser of a data file (".DAT") found in a work folder, which a power
// loss or a killed recorder may have left unfinished or cut: its header
// checked, then its frame records walked from the first one. The data ends
// before the first record that is not a whole video or audio frame; the
// counts of the header and the key frames of the index come from the frames
// before it. No I/O: the caller hands it a reader of the file's bytes, so
// that tables and a fuzzer can drive it.
//
// The writer's duration is on the capture (monotonic) clock, which the file
// does not keep: each frame has its wall-clock arrival and its sequence
// number. The walk follows the wall clock from frame to frame, except where
// it stepped (set forward or back while recording): there a frame is as far
// from the one before it of its stream as their sequence numbers make at
// the stream's usual spacing, the lower median of its frame-to-frame
// spacings. Steps of less than about two seconds pass as they are. The
// spacings are counted as the walk goes, in a table of fixed size and a few
// thousand of four seconds or more kept as they are (a stream with more of
// those has no usual spacing), and the clock is followed at the same time
// as if it never stepped; where it did, a second walk over the frames kept
// follows it at the spacings found.

#include "AVIChunkScan.h"
#include "DataFileRecords.h"

#include <cstdint>

enum {
    DATA_HEAD_BYTES = sizeof(DataFileHeader) + sizeof(DataFileInfo),
    DATA_FRAME_COUNT_AT = sizeof(DataFileHeader) + offsetof(DataFileInfo, frameCount),
    DATA_DURATION_AT = sizeof(DataFileHeader) + offsetof(DataFileInfo, duration),
    DATA_INFO_HEADER_BYTES = sizeof(InfoFileHeader),
    DATA_INFO_ENTRY_BYTES = sizeof(InfoFileEntry),
};

struct DataKeyFrame {
    uint32_t seconds;   // wall clock, of its header
    uint32_t reasons;   // the record reasons of its header
    uint32_t offset;    // of its header in the data file
};

struct DataScan {
    uint64_t cut = 0;              // the end of the last whole frame
    uint32_t frameCount = 0;       // as the header says
    uint32_t videoFrames = 0;      // whole, before the cut
    uint32_t audioFrames = 0;
    uint32_t keyFrames = 0;
    // Capture seconds from the first key frame to the last frame: the
    // header's when its count is that of the whole frames (the writer's
    // own), else from the frames.
    uint32_t duration = 0;
};

// Takes each key frame kept, in file order, as the walk finds it: 0 to go
// on, -1 ends the walk.
typedef int (*DataKeySink)(void* ctx, const DataKeyFrame& key);

// 0 with the frames of a data file of fileSize bytes, or -1 when it does not
// begin with a data file's header or the sink ended the walk. The walk keeps
// nothing a frame: its memory is the same whatever the file's size.
int DataScanFile(uint64_t fileSize, AVIByteReader read, void* ctx, DataKeySink keys, void* keysCtx, DataScan* out);

// The index entry of a key frame kept (12 bytes, little-endian, into out):
// the old index's entry at its place (old, or null past the old index's
// end) as it stands when it names this key frame (its offset and seconds),
// for the record reasons it holds are richer than the frame header's; else
// one from the key frame's header. Each entry is decided on its own, so
// that a repair made again over one cut short writes what the first would
// have: the entries the first wrote name their key frames.
void DataIndexEntry(const DataKeyFrame& key, const uint8_t* old, uint8_t* out);

#endif
