/*
 * Appends samples to a WAV file and corrects the header after each append, so the file can be
 * played while it grows. Append puts samples into m_dRecent first; normally it then writes them
 * behind the file's data, but Rewrite builds a new file from m_dRecent alone.
 */
#include "WavRecorder.h"
#include "SysPath.h"

#include <cstring>
#include <vector>

namespace {

const size_t kMaxSamples = (size_t)CWavRecorder::SAMPLE_RATE * CWavRecorder::MAX_SECONDS;

void PutLE(uint8_t* p, uint32_t v, int bytes)
{
    // Low byte first, as WAV wants on any host: 8000 is 0x1F40 and becomes 40 1F 00 00.
    for (int i = 0; i < bytes; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

} // namespace

CWavRecorder::CWavRecorder(const char* systemPath) : m_strPath(systemPath), m_pFile(nullptr), m_nFileSamples(0)
{
}

CWavRecorder::~CWavRecorder()
{
    if (m_pFile) fclose(m_pFile);
}

int CWavRecorder::WriteHeader()
{
    uint8_t h[HEADER_SIZE];
    uint32_t data = (uint32_t)(m_nFileSamples * 2);
    memcpy(h, "RIFF", 4);
    PutLE(h + 4, 36 + data, 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    PutLE(h + 16, 16, 4);
    PutLE(h + 20, 1, 2);            // PCM
    PutLE(h + 22, 1, 2);            // mono
    PutLE(h + 24, SAMPLE_RATE, 4);
    PutLE(h + 28, SAMPLE_RATE * 2, 4);
    PutLE(h + 32, 2, 2);
    PutLE(h + 34, 16, 2);
    memcpy(h + 36, "data", 4);
    PutLE(h + 40, data, 4);
    if (fseek(m_pFile, 0, SEEK_SET) != 0 || fwrite(h, 1, sizeof(h), m_pFile) != sizeof(h)) return -1;
    // Back to the end, or the next samples would overwrite the audio right after the header.
    return fseek(m_pFile, 0, SEEK_END);
}

int CWavRecorder::Rewrite()
{
    if (m_pFile) fclose(m_pFile);
    m_pFile = fopen(CSysPath(m_strPath.c_str()), "w+be");
    // m_pFile is null now, so the next Append tries again with what m_dRecent has kept.
    if (!m_pFile) return -1;
    std::vector<int16_t> keep(m_dRecent.begin(), m_dRecent.end());
    m_nFileSamples = keep.size();
    if (WriteHeader() != 0) return -1;
    if (!keep.empty() && fwrite(keep.data(), 2, keep.size(), m_pFile) != keep.size()) return -1;
    return fflush(m_pFile);
}

int CWavRecorder::Append(const int16_t* samples, size_t count)
{
    m_dRecent.insert(m_dRecent.end(), samples, samples + count);
    if (m_dRecent.size() > kMaxSamples) m_dRecent.erase(m_dRecent.begin(), m_dRecent.end() - kMaxSamples);
    // With 479,900 samples in the file, 160 more would pass 480,000, so the newest 240,000 (30
    // seconds) start a new one.
    if (!m_pFile || m_nFileSamples + count > kMaxSamples) {
        // A new file, or a full one: start it with the newest half.
        if (m_dRecent.size() > kMaxSamples / 2 && m_pFile)
            m_dRecent.erase(m_dRecent.begin(), m_dRecent.end() - kMaxSamples / 2);
        return Rewrite();
    }
    if (fwrite(samples, 2, count, m_pFile) != count) return -1;
    m_nFileSamples += count;
    if (WriteHeader() != 0) return -1;
    return fflush(m_pFile);
}
