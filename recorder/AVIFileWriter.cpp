/*
 * Appends audio and video chunks to an AVI file behind a blank header area, then adds the index
 * and fills that area in. WriteChunk only gathers bytes and counts them at once, so m_uPos, the
 * index and the side record run ahead of the file until Flush writes the batch or rolls them back
 * to the last flushed state. Create must come first; Finish then runs WriteIndex, WriteHeader and
 * RemoveSideFile in that order, because the header declares the index's size and the side file may
 * go only once the header is on the card.
 */
#include "AVIFileWriter.h"

#include "AVIHeaders.h"
#include "MonoClock.h"
#include "SysPath.h"
#include "WriteVectors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

void Four(char* to, const char* from)
{
    memcpy(to, from, 4);
}

// The list size counts from "strl" on, not the eight bytes of "LIST" and the size field.
void StreamList(AVIStreamListHead* h, uint32_t size)
{
    Four(h->list, "LIST");
    h->listSize = size;
    Four(h->strl, "strl");
    Four(h->strh, "strh");
    h->strhSize = sizeof(AVIStreamHeader);
}

// Syncs the directory, so that the name of a new file outlasts a power loss as well as its bytes.
// It is best effort: a path with no folder part, or one directly under the root, is passed over.
void SyncFolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    int fd = open(CSysPath(path.substr(0, slash).c_str()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

} // namespace

CAVIFileWriter::CAVIFileWriter() : m_nFd(-1), m_uPos(0), m_stSide(), m_uPcmBytes(0), m_nVideoCodec(1), m_stFlushed()
{
}

CAVIFileWriter::~CAVIFileWriter()
{
    // In a destructor this runs the base Finish, never an override, so a derived class that adds
    // to Finish must call its own from its own destructor. After that the file is closed and this
    // call does nothing.
    Finish();
    Close();
}

// Chunks still gathered are dropped here, not written: flush first to keep them. The path stays,
// so the files can still be removed by name.
void CAVIFileWriter::Close()
{
    if (m_nFd >= 0) close(m_nFd);
    m_nFd = -1;
    m_gather.Clear();
}

void CAVIFileWriter::MarkFlushed()
{
    m_stFlushed = Flushed{m_uPos,
                          m_vIndex.size(),
                          m_stSide.videoChunks,
                          m_stSide.audioChunks,
                          m_stSide.moviBytes,
                          m_stSide.largestChunk,
                          m_uPcmBytes};
}

// Writes the batch at the last flushed position. On failure all chunks gathered since then are
// lost, not only the latest, and every counter goes back with them.
int CAVIFileWriter::Flush()
{
    if (m_gather.Empty()) return 0;
    const size_t bytes = m_gather.Bytes();
    if (m_nFd >= 0 && m_gather.WriteTo(m_nFd, m_stFlushed.pos) == bytes) {
        MarkFlushed();
        return 0;
    }
    m_gather.Clear();
    // Nothing of a short write stays: the next write starts where it did.
    const Flushed& f = m_stFlushed;
    if (m_nFd >= 0 && (ftruncate(m_nFd, (off_t)f.pos) != 0 || lseek(m_nFd, (off_t)f.pos, SEEK_SET) < 0)) {}
    m_uPos = f.pos;
    // Between flushes the index only grows, so cutting it to the remembered length takes off
    // exactly the lost chunks' entries.
    m_vIndex.resize(f.indexEntries);
    m_stSide.videoChunks = f.videoChunks;
    m_stSide.audioChunks = f.audioChunks;
    m_stSide.moviBytes = f.moviBytes;
    m_stSide.largestChunk = f.largestChunk;
    m_uPcmBytes = f.pcmBytes;
    return -1;
}

// Unlike WriteChunk this writes at once, at the descriptor's own position; m_uPos advances by what
// was really written, even when that falls short.
int CAVIFileWriter::WriteAt(const void* data, size_t length)
{
    struct iovec iov = {const_cast<void*>(data), length};
    size_t w = WriteVectors(m_nFd, &iov, 1);
    m_uPos += w;
    return w == length ? 0 : -1;
}

int CAVIFileWriter::Create(const char* path, int codec, int width, int height, int frameRate, int audio,
                           int exclusive)
{
    if (m_nFd >= 0) {
        // Create on a writer still open gives up the recording in progress: its file and side file
        // are deleted, and the new one is not started.
        CloseAndRemove();
        return -1;
    }
    m_vIndex.clear();
    m_uPcmBytes = 0;
    m_gather.Reset();
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    m_nFd = open(CSysPath(path), flags, 0644);
    if (m_nFd < 0) return -1;
    // Taken only after the open succeeded: CloseAndRemove unlinks this path, and a file that
    // O_EXCL refused to replace must not go with it.
    m_strPath = path;
    m_uPos = 0;
    const int area = HeaderSize(audio);
    uint8_t zeros[AVI_HEADER_AUDIO] = {};
    // The zeros hold the header's place, so chunks start at their final offsets and the file has
    // no RIFF header until WriteHeader.
    if (WriteAt(zeros, (size_t)area) != 0) {
        CloseAndRemove();
        return -1;
    }
    m_nVideoCodec = codec ? 1 : 0;
    memset(&m_stSide, 0, sizeof(m_stSide));
    m_stSide.width = (uint32_t)width;
    m_stSide.height = (uint32_t)height;
    m_stSide.frameRate = (uint32_t)frameRate;
    m_stSide.audio = audio ? 1 : 0;
    // This is where the "movi" fourcc will lie, the last four bytes of the header area. Index
    // offsets count from it.
    m_stSide.moviOffset = (uint32_t)area - 4;
    Four(m_stSide.fourcc, m_nVideoCodec ? "H264" : "MJPG");
    m_stSide.codec = (uint32_t)m_nVideoCodec;
    m_stSide.constant8 = 8;
    m_stSide.constant1 = 1;
    m_stSide.codec2 = (uint16_t)m_nVideoCodec;
    struct timespec now;
    CMonoClock::Now(&now);
    m_stSide.startSec = (uint32_t)now.tv_sec;
    m_stSide.startNsec = (uint32_t)now.tv_nsec;
    // The state to return to if the first flush fails: a header area with no chunks. It must
    // follow the filling of the side record, whose counts it copies.
    MarkFlushed();
    SaveSideFile(exclusive);
    return 0;
}

// The default adds nothing. An override returns bytes to put before a video chunk's data, which
// WriteChunk copies before it returns, and in skip how many leading data bytes they replace.
const uint8_t* CAVIFileWriter::GetChunkPrefix(int* length, int* skip, const char* fourcc)
{
    (void)fourcc;
    *length = 0;
    *skip = 0;
    return nullptr;
}

// size is the chunk's data alone, as its header declares it; written adds the chunk header and any
// pad before it. The stream is told from the fourcc's first two characters, "01" being audio.
void CAVIFileWriter::CountChunk(const char* fourcc, uint32_t flags, uint64_t chunkStart, uint32_t size,
                                uint32_t written)
{
    m_stSide.moviBytes += written;
    if (written > m_stSide.largestChunk) m_stSide.largestChunk = written;
    if (fourcc[0] == '0' && fourcc[1] == '1') {
        ++m_stSide.audioChunks;
        m_uPcmBytes += size;
    } else {
        ++m_stSide.videoChunks;
    }
    AVIIndexEntry e;
    Four(e.fourcc, fourcc);
    e.flags = flags;
    // With a header area of A bytes the first chunk starts at A and "movi" at A - 4, so its entry
    // says 4.
    e.offset = (uint32_t)(chunkStart - m_stSide.moviOffset);
    e.size = size;
    m_vIndex.push_back(e);
}

int CAVIFileWriter::WriteChunk(const uint8_t* data, int size, int audio, int key, int stays)
{
    if (size < 0 || m_nFd < 0) return 0;
    CFrameWriteInfo c;
    Four(c.fourcc, audio ? "01wb" : key ? "00db" : "00dc");
    c.flags = audio || key ? AVI_KEY : 0;
    c.data = data;
    c.size = size;
    c.prefix = nullptr;
    c.prefixLength = 0;
    c.skip = 0;
    // An empty video chunk stands for a missed frame and must stay empty, so no prefix is asked
    // for.
    if (!audio && size > 0) {
        c.prefix = GetChunkPrefix(&c.prefixLength, &c.skip, c.fourcc);
        if (!c.prefix || c.skip > size) c.prefixLength = c.skip = 0;
    }
    AVIChunkHeader h;
    Four(h.fourcc, c.fourcc);
    // For 1000 data bytes with a 26-byte prefix that replaces the first 2, the size is 1000 + 26 -
    // 2 = 1024.
    h.size = (uint32_t)(c.size + c.prefixLength - c.skip);
    const size_t body = c.size > c.skip ? (size_t)(c.size - c.skip) : 0;
    // Pad, header, prefix and data stay together, in one write.
    if (!m_gather.Fits(4, 1 + sizeof(h) + (size_t)c.prefixLength + body) && Flush() != 0) return 0;
    const uint64_t before = m_uPos;
    static const uint8_t pad = 0;
    // Chunks start at even offsets, and the pad after an odd one is written only with the next
    // chunk. The pad byte is static because Refer keeps its address until the flush.
    if (before & 1) m_gather.Refer(&pad, 1);
    m_gather.Copy(&h, sizeof(h));
    if (c.prefixLength > 0) m_gather.Copy(c.prefix, (size_t)c.prefixLength);
    if (body > 0) {
        if (stays) m_gather.Refer(c.data + c.skip, body);
        else m_gather.Copy(c.data + c.skip, body);
    }
    // Even an empty chunk yields its header's eight bytes, so 0 can only mean failure. A 1001-byte
    // body at an even position gives 1009, and the next chunk then counts one pad byte more.
    const uint32_t w = (uint32_t)((before & 1) + sizeof(h) + (size_t)c.prefixLength + body);
    m_uPos += w;
    CountChunk(c.fourcc, c.flags, before + (before & 1), h.size, w);
    return (int)w;
}

int CAVIFileWriter::WriteIndex()
{
    // What was gathered goes first; after a failed write the index holds the chunks before it.
    Flush();
    if (m_nFd < 0 || m_vIndex.empty()) return 0;
    const uint64_t before = m_uPos;
    uint32_t padded = 0;
    if (m_uPos & 1) {
        static const uint8_t pad = 0;
        if (WriteAt(&pad, 1) != 0) return -1;
        padded = 1;
    }
    AVIChunkHeader h;
    Four(h.fourcc, "idx1");
    h.size = (uint32_t)(m_vIndex.size() * sizeof(AVIIndexEntry));
    struct iovec iov[2] = {{&h, sizeof(h)}, {m_vIndex.data(), h.size}};
    size_t w = WriteVectors(m_nFd, iov, 2);
    if (w != sizeof(h) + h.size) {
        // Cutting back to before also takes off the pad, so the file ends with its last chunk
        // again and can still get a header without an index.
        if (ftruncate(m_nFd, (off_t)before) != 0 || lseek(m_nFd, (off_t)before, SEEK_SET) < 0) {}
        m_uPos = before;
        return -1;
    }
    m_uPos += w;
    // The pad belongs to the movi list, while the index follows the list and is counted apart, its
    // own chunk header included.
    m_stSide.moviBytes += padded;
    m_stSide.idx1Bytes = (uint32_t)w;
    // With the entries gone a second call writes no second index. The end time is set only on this
    // path, so a file without an index keeps 0 there.
    m_vIndex.clear();
    struct timespec now;
    CMonoClock::Now(&now);
    m_stSide.endSec = (uint32_t)now.tv_sec;
    m_stSide.endNsec = (uint32_t)now.tv_nsec;
    return 0;
}

// A rate of 25 gives scale 1, rate 25 and 40000 microseconds; 0, 1 or anything above 1000 becomes
// 30, with 33333.
void CAVIFileWriter::RateOf(uint32_t frameRate, uint32_t* scale, uint32_t* rate, uint32_t* usPerFrame)
{
    // The rate recorded is declared as it is: chunks follow the real frame
    // interval, so any other rate would make the file play too fast or slow.
    uint32_t f = frameRate > 1 && frameRate <= 1000 ? frameRate : 30;
    *scale = 1;
    *rate = f;
    *usPerFrame = 1000000 / f;
}

// area must hold HeaderSize(s.audio) bytes. Fields not set below stay zero from the memsets.
int CAVIFileWriter::FillHeader(const AVISideInfo& s, uint64_t pcmBytes, uint32_t seconds, uint8_t* area)
{
    const int size = HeaderSize(s.audio);
    memset(area, 0, (size_t)size);
    uint32_t scale, rate, us;
    RateOf(s.frameRate, &scale, &rate, &us);

    AVIVideoHead v;
    memset(&v, 0, sizeof(v));
    Four(v.riff, "RIFF");
    // RIFF sizes leave out their own first eight bytes, so this is the length of header area,
    // chunks and index less 8.
    v.riffSize = (uint32_t)size - 8 + s.moviBytes + s.idx1Bytes;
    Four(v.form, "AVI ");
    Four(v.list, "LIST");
    // 192 is "hdrl" (4), the avih chunk (8 + 56) and the video list (8 + 116); audio adds its
    // list, 8 + 94 = 102, making 294.
    v.hdrlSize = s.audio ? 294 : 192;
    Four(v.hdrl, "hdrl");
    Four(v.avih, "avih");
    v.avihSize = 56;
    v.usPerFrame = us;
    v.maxBytesPerSec = seconds ? s.moviBytes / seconds : 0;
    v.flags = 0x810;
    v.totalFrames = s.videoChunks;
    v.streams = s.audio ? 2 : 1;
    v.bufferSize = 0x100000;
    v.width = s.width;
    v.height = s.height;
    StreamList(&v.strl, 116);
    Four(v.stream.type, "vids");
    memcpy(&v.stream.handler, s.fourcc, 4);
    v.stream.scale = scale;
    v.stream.rate = rate;
    v.stream.length = s.videoChunks;
    v.stream.bufferSize = 0x100000;
    v.stream.quality = 10000;
    v.stream.frame[2] = (int16_t)s.width;
    v.stream.frame[3] = (int16_t)s.height;
    Four(v.strf, "strf");
    v.strfSize = 40;
    v.biSize = 40;
    v.biWidth = (int32_t)s.width;
    v.biHeight = (int32_t)s.height;
    v.biPlanes = 1;
    v.biBitCount = 24;
    memcpy(v.biCompression, s.fourcc, 4);
    v.biSizeImage = s.width * s.height * 3;
    memcpy(area, &v, sizeof(v));
    size_t at = sizeof(v);

    if (s.audio) {
        AVIAudioList a;
        memset(&a, 0, sizeof(a));
        StreamList(&a.strl, 94);
        Four(a.stream.type, "auds");
        a.stream.handler = 1;
        a.stream.scale = 1;
        a.stream.rate = AVI_PCM_RATE;
        // The audio stream's length is in samples of its scale and rate.
        a.stream.length = (uint32_t)(pcmBytes / 2);
        a.stream.bufferSize = 512;
        a.stream.quality = 0xFFFFFFFF;
        a.stream.sampleSize = 2;
        Four(a.strf, "strf");
        a.strfSize = 18;
        a.formatTag = 1;
        a.channels = 1;
        a.samplesPerSec = AVI_PCM_RATE;
        a.avgBytesPerSec = AVI_PCM_RATE * 2;
        a.blockAlign = 2;
        a.bitsPerSample = 16;
        memcpy(area + at, &a, sizeof(a));
        at += sizeof(a);
    }
    AVIChunkHeader junk;
    Four(junk.fourcc, "JUNK");
    // The filler leads a reader from the stream lists to the movi list, which is placed from the
    // area's end. A change to the size of any head must be matched here or in HeaderSize.
    junk.size = 1714;
    memcpy(area + at, &junk, sizeof(junk));
    AVIMoviHead m;
    Four(m.list, "LIST");
    m.size = s.moviBytes + 4;
    Four(m.movi, "movi");
    memcpy(area + size - sizeof(m), &m, sizeof(m));
    return size;
}

int CAVIFileWriter::WriteHeader()
{
    // Flushed before the counts are read: if this fails they roll back, and the header declares
    // only chunks that are in the file.
    Flush();
    if (m_nFd < 0) return -1;
    uint8_t area[AVI_HEADER_AUDIO];
    int64_t ns = CMonoClock::ToNs((int32_t)m_stSide.endSec, (int32_t)m_stSide.endNsec) -
                 CMonoClock::ToNs((int32_t)m_stSide.startSec, (int32_t)m_stSide.startNsec);
    // Whole seconds, used only for the byte rate: 90.7 s counts as 90. Without an end time it is
    // 0, and FillHeader then leaves the rate at 0 instead of dividing.
    uint32_t seconds = m_stSide.endSec && ns > 0 ? (uint32_t)(ns / 1000000000LL) : 0;
    int size = FillHeader(m_stSide, m_uPcmBytes, seconds, area);
    // The header makes the file read as finished: what it counts (the
    // chunks and the index) is on the card first, or it is not written, the
    // file left unfinished rather than finished without them. It is synced
    // too, before the file leaves its work folder.
    int rc = fdatasync(m_nFd) == 0 && WriteAllAt(m_nFd, area, (size_t)size, 0) == 0 && fdatasync(m_nFd) == 0 ? 0 : -1;
    Close();
    return rc;
}

// A file already closed counts as done and returns 0, also after a failed WriteHeader, which
// closes it too.
int CAVIFileWriter::Finish()
{
    if (m_nFd < 0) return 0;
    // Without its index the file still reads; without its header it is no
    // finished file, and its side file stays for the repair.
    WriteIndex();
    if (WriteHeader() != 0) return -1;
    RemoveSideFile();
    return 0;
}

void CAVIFileWriter::RemoveSideFile()
{
    if (!m_strPath.empty()) unlink(CSysPath(SidePath(m_strPath).c_str()));
}

int CAVIFileWriter::SaveSideFile(int exclusive)
{
    std::string side = SidePath(m_strPath);
    int fd = open(CSysPath(side.c_str()), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC),
                  0644);
    if (fd < 0) return -1;
    struct iovec iov = {&m_stSide, sizeof(m_stSide)};
    // Synced when made: a power loss right after must find it whole.
    int rc = WriteVectors(fd, &iov, 1) == sizeof(m_stSide) && fdatasync(fd) == 0 ? 0 : -1;
    close(fd);
    // The side file lies beside the recording, so this one sync covers the names of both.
    SyncFolderOf(side);
    return rc;
}

// Needs m_strPath set. The record is read into a local and taken only when the file is regular and
// exactly its size, so a failure leaves m_stSide as it was.
int CAVIFileWriter::LoadSideFile()
{
    int fd = open(CSysPath(SidePath(m_strPath).c_str()), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    AVISideInfo s;
    int rc = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (off_t)sizeof(s) &&
                     pread(fd, &s, sizeof(s), 0) == (ssize_t)sizeof(s)
                 ? 0
                 : -1;
    close(fd);
    if (rc == 0) m_stSide = s;
    return rc;
}

void CAVIFileWriter::CloseAndRemove()
{
    Close();
    if (!m_strPath.empty()) {
        RemoveSideFile();
        unlink(CSysPath(m_strPath.c_str()));
        // Cleared so that a later call cannot unlink a file since made under the same name.
        m_strPath.clear();
    }
}
