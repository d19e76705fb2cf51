#ifndef AVIFILEWRITER2_H
#define AVIFILEWRITER2_H

// The AVI writer of the recordings: whole frames in, G.711 and G.726 audio
// decoded to 16-bit PCM, the count of video chunks kept in step with the
// frames' capture times (empty chunks for missed frames), audio and video
// kept within 140 ms of each other, and a 26-byte stamp of the local time in
// front of every video frame.
// Thread: one recording thread at a time (the service's recording mutex).

#include "AVIFileWriter.h"
#include "AudDecoder.h"
#include "RecFrameEntry.h"

enum {
    AVI_STAMP_SIZE = 26,
    AVI_STAMP_MAX = 32,          // with emulation-prevention bytes
    AVI_FILL_BYTES = 2240,       // 140 ms of PCM
    AVI_SYNC_MS = 140,
    AVI_MAX_AUDIO_FILL = 7,
    AVI_MAX_VIDEO_FILL = 60,
    AVI_AUDIO_FRAME_MAX = 4096,
};

class CAVIFileWriter2 : public CAVIFileWriter, public CAudDecoder {
public:
    explicit CAVIFileWriter2(int frameRate);
    ~CAVIFileWriter2() override;

    // The result of the last chunk written (> 0), or -1 / 0 on failure.
    int WriteFrame(const RecFrameEntry& e);
    int WriteAudioFrame(const uint8_t* data, int length, const RecFrameEntry& info);
    void ResetSync();

    // The stamp block of a codec for a value: its length (26, more for
    // H.264 where the value needs emulation-prevention bytes).
    static int MakeStamp(int codec, uint32_t value, uint8_t* out);

protected:
    const uint8_t* GetChunkPrefix(int* length, int* skip, const char* fourcc) override;

private:
    int WriteVideo(const RecFrameEntry& e);
    int WriteEmptyVideo(int count);

    int m_nInterval;                 // microseconds per frame
    long m_nWestOffset;              // seconds west of UTC of the local zone, without daylight saving
    int64_t m_nHeldSec;              // capture time of the last video frame; 0/0 none
    int64_t m_nHeldNsec;
    uint32_t m_uVideoBase;           // video chunks at the last reset
    uint64_t m_uSyncPcm;             // PCM bytes since the last reset
    uint32_t m_uStamp;               // 0 = none
    uint8_t m_abtStamp[AVI_STAMP_MAX];
    uint8_t m_abtAudio[AVI_AUDIO_FRAME_MAX];
};

#endif
