#ifndef WAVRECORDER_H
#define WAVRECORDER_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

// What the simulated camera's loudspeaker plays: 16-bit mono PCM at 8 kHz
// in a WAV file, so that a person can listen to it. The file holds at most
// MAX_SECONDS; beyond that it is written anew with the newest half, so the
// newest audio is always kept.
// Thread: the codec core's API lock serialises its users.
class CWavRecorder {
public:
    enum { SAMPLE_RATE = 8000, MAX_SECONDS = 60, HEADER_SIZE = 44 };

    // systemPath as the system writes it ("/tmp/..."), taken under the root.
    explicit CWavRecorder(const char* systemPath);
    ~CWavRecorder();

    // 0, or -1 when the file cannot be written.
    int Append(const int16_t* samples, size_t count);

private:
    int Rewrite();
    int WriteHeader();

    std::string m_strPath;
    FILE* m_pFile;
    size_t m_nFileSamples;
    std::deque<int16_t> m_dRecent;   // the newest samples, at most the file's bound
};

#endif
