#ifndef AVIFILEWRITER_H
#define AVIFILEWRITER_H

// One AVI 1.0 file on the card: a video stream (H.264 or Motion JPEG) and
// optionally a 16-bit PCM audio stream at 8000 Hz. Chunks are appended while
// the recording runs; the index and the real header are written when the
// file is finished. A 72-byte side file (the path with ".header" appended)
// keeps the stream parameters and the start time, so that a file cut off by
// a power loss can be repaired. Every multi-byte field is little-endian.
// Thread: one thread at a time (the service's recording mutex).

#include "AVIRecords.h"
#include "WriteGather.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the repair of one file did.
struct AVIRepairReport {
    // FINISHED: it had its header; REMOVED: no video before the cut; FAILED:
    // its bytes do not tell how to repair it; WRITE_FAILED: a write of the
    // repair failed (error), the card full say: the next repair finishes it.
    enum EOutcome { FINISHED, REPAIRED, REMOVED, FAILED, WRITE_FAILED };
    EOutcome outcome = FAILED;
    int error = 0;               // errno of a write that failed
    uint32_t videoChunks = 0;
    uint32_t audioChunks = 0;
    uint64_t keptBytes = 0;      // of the chunks, up to the cut
    uint64_t fileBytes = 0;      // as found
    bool sideRebuilt = false;    // its side file was lost or damaged: worked out from the chunks
    uint32_t resyncs = 0;        // damaged stretches passed over
};

class CAVIFileWriter {
public:
    // The chunk one WriteChunk call puts out.
    class CFrameWriteInfo {
    public:
        virtual ~CFrameWriteInfo() = default;
        char fourcc[4];
        uint32_t flags;
        const uint8_t* data;
        int size;
        const uint8_t* prefix;
        int prefixLength;
        int skip;            // leading data bytes the prefix replaces
    };

    CAVIFileWriter();
    virtual ~CAVIFileWriter();
    CAVIFileWriter(const CAVIFileWriter&) = delete;
    CAVIFileWriter& operator=(const CAVIFileWriter&) = delete;

    // Creates path (exclusive: never over an existing file or through a
    // link) and its side file. 0, or -1.
    int Create(const char* path, int codec, int width, int height, int frameRate, int audio, int exclusive = 0);
    // One chunk gathered: its bytes (> 0), or 0 when a write it needed
    // failed. Data that stays valid until the next flush (stays) is
    // referred to, any other copied.
    int WriteChunk(const uint8_t* data, int size, int audio, int key, int stays = 0);
    // Writes the gathered chunks: 0, or -1 after a failed write, which
    // leaves the file and its counts as they were at the last flush.
    int Flush();
    int WriteIndex();
    // Everything before it synced, the header that makes the file read as
    // finished, synced too; the file closed. 0, or -1 (the header may be
    // missing: the file reads as unfinished).
    int WriteHeader();
    // Writes the index and the header and removes the side file: 0, or -1
    // when the header could not be written (the side file stays).
    virtual int Finish();
    void RemoveSideFile();
    int SaveSideFile(int exclusive);
    int LoadSideFile();
    void CloseAndRemove();
    // Repairs an unfinished file from its side file: 0 (repaired, or
    // nothing to repair) or -1; what it did in report when given.
    int Recover(const char* path, AVIRepairReport* report = nullptr);

    int IsOpen() const { return m_nFd >= 0; }
    const std::string& Path() const { return m_strPath; }
    const AVISideInfo& Side() const { return m_stSide; }
    uint64_t FileLength() const { return m_uPos; }
    int Codec() const { return m_nVideoCodec; }

    // The header area for a side record and its counts, with the number of
    // PCM bytes of the audio stream and the whole seconds recorded; pure, for
    // the writer and the repair alike. Returns the area's size.
    static int FillHeader(const AVISideInfo& s, uint64_t pcmBytes, uint32_t seconds, uint8_t* area);
    // Declared scale, rate and microseconds per frame of a recorded rate.
    static void RateOf(uint32_t frameRate, uint32_t* scale, uint32_t* rate, uint32_t* usPerFrame);
    static int HeaderSize(int audio) { return audio ? AVI_HEADER_AUDIO : AVI_HEADER_VIDEO; }
    static std::string SidePath(const std::string& path) { return path + ".header"; }

protected:
    virtual const uint8_t* GetChunkPrefix(int* length, int* skip, const char* fourcc);
    // Counts one chunk put out as WriteChunk does, with its index entry.
    void CountChunk(const char* fourcc, uint32_t flags, uint64_t chunkStart, uint32_t size, uint32_t written);
    int WriteAt(const void* data, size_t length);
    void Close();

    // The file's state at the last flush: a failed write goes back to it.
    struct Flushed {
        uint64_t pos;
        size_t indexEntries;
        uint32_t videoChunks, audioChunks, moviBytes, largestChunk;
        uint64_t pcmBytes;
    };
    void MarkFlushed();

    std::string m_strPath;
    int m_nFd;
    uint64_t m_uPos;                         // the file position
    AVISideInfo m_stSide;
    std::vector<AVIIndexEntry> m_vIndex;     // 16 bytes a chunk until the end
    uint64_t m_uPcmBytes;                    // PCM bytes of the audio stream
    int m_nVideoCodec;                            // 1 H.264, 0 Motion JPEG
    CWriteGather m_gather;
    Flushed m_stFlushed;
};

#endif
