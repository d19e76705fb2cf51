#ifndef WRITEGATHER_H
#define WRITEGATHER_H

// Records gathered for one write: a writer puts out the frames that are
// already waiting in one writev instead of one each, since small writes
// cost the page cache several times more per byte. A piece that stays
// valid until the write (a constant) is referred to; any other is copied,
// frames too: the codec window may reuse a frame's place while a write
// stalls. Each whole step of a file written is
// handed to the card at once instead of when the page cache is full or old,
// so that the sync that finishes a file finds little left and a power loss
// takes less.
// Thread: its writer's (the service's recording mutex).

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>
#include <vector>

class CWriteGather {
public:
    // At most an iovec array's pieces and dd's block size in one write.
    enum { MAX_PIECES = 1024, MAX_BYTES = 1 << 20 };
    // The writeback step: a card's allocation unit.
    enum { WRITEBACK_STEP = 4 << 20 };

    CWriteGather() : m_uBytes(0), m_uWriteback(0) {}

    // Whether a record of up to pieces and bytes joins what is gathered
    // within the limits (always when nothing is).
    bool Fits(size_t pieces, size_t bytes) const
    {
        return m_vPieces.empty() || (m_vPieces.size() + pieces <= MAX_PIECES && m_uBytes + bytes <= MAX_BYTES);
    }
    void Refer(const void* data, size_t length);
    void Copy(const void* data, size_t length);
    size_t Bytes() const { return m_uBytes; }
    bool Empty() const { return m_vPieces.empty(); }
    // Writes the pieces in order at at, the position of fd in its file,
    // and empties the gather: the bytes written, fewer than Bytes() only
    // after an error.
    size_t WriteTo(int fd, uint64_t at);
    void Clear();
    // For a new file: nothing gathered, its writeback from its start.
    void Reset()
    {
        Clear();
        m_uWriteback = 0;
    }

private:
    struct Piece {
        const uint8_t* data;   // null: copied, at its place in m_vCopied
        size_t at;
        size_t length;
    };
    std::vector<Piece> m_vPieces;
    std::vector<uint8_t> m_vCopied;
    std::vector<struct iovec> m_vIov;
    size_t m_uBytes;
    uint64_t m_uWriteback;   // the file's bytes before it were handed to the card
};

#endif
