#include "WriteGather.h"

#include "WriteVectors.h"

#include <fcntl.h>

void CWriteGather::Refer(const void* data, size_t length)
{
    if (length == 0) return;
    m_vPieces.push_back(Piece{static_cast<const uint8_t*>(data), 0, length});
    m_uBytes += length;
}

void CWriteGather::Copy(const void* data, size_t length)
{
    if (length == 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_vPieces.push_back(Piece{nullptr, m_vCopied.size(), length});
    m_vCopied.insert(m_vCopied.end(), bytes, bytes + length);
    m_uBytes += length;
}

size_t CWriteGather::WriteTo(int fd, uint64_t at)
{
    // Copied pieces are placed only now: the copy area may have moved while it grew.
    m_vIov.clear();
    for (const Piece& p : m_vPieces)
        m_vIov.push_back({const_cast<uint8_t*>(p.data ? p.data : m_vCopied.data() + p.at), p.length});
    const size_t done = m_vIov.empty() ? 0 : WriteVectors(fd, m_vIov.data(), (int)m_vIov.size());
    Clear();
    // Started, not waited for; a file system without it writes back as before.
    const uint64_t whole = (at + done) & ~(uint64_t)(WRITEBACK_STEP - 1);
    if (whole > m_uWriteback) {
        sync_file_range(fd, (off64_t)m_uWriteback, (off64_t)(whole - m_uWriteback), SYNC_FILE_RANGE_WRITE);
        m_uWriteback = whole;
    }
    return done;
}

void CWriteGather::Clear()
{
    m_vPieces.clear();
    m_vCopied.clear();
    m_uBytes = 0;
}
