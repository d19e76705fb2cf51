#ifndef AVIFILEWRITER2_H
#define AVIFILEWRITER2_H

// The AVI writer of the recordings: whole frames in, G.711 and G.726 audio
// decoded to 16-bit PCM, and a 26-byte stamp of the local time in front of
// every video frame. Both streams are placed by their frames' capture times
// on one timeline that starts at the file's first frame: empty video chunks
// go before a frame for the frames missed before it, silence before audio
// that comes late, and audio that starts before its place loses its early
// part. So sound and picture agree in every file, also across a gap.
// Thread: one recording thread at a time (the service's recording mutex).

#include "AVIFileWriter.h"
#include "AudDecoder.h"
#include "RecFrameEntry.h"

enum {
    AVI_STAMP_SIZE = 26,
    AVI_STAMP_MAX = 32,          // with emulation-prevention bytes
    AVI_SILENCE_BYTES = 16000,   // one second of PCM, the most in one silence chunk
    AVI_AUDIO_SLACK_MS = 30,     // audio off its place by more is put back in place
    AVI_MAX_GAP_SEC = 2146,      // the longest gap filled; a longer one is shortened to it
    AVI_AUDIO_FRAME_MAX = 4096,
};

class CAVIFileWriter2 : public CAVIFileWriter, public CAudDecoder {
public:
    explicit CAVIFileWriter2(int frameRate);
    ~CAVIFileWriter2() override;

    // The result of the last chunk written (> 0; 1 when the frame's audio
    // lay wholly before its place), or -1 / 0 on failure. The frame's bytes
    // are copied.
    int WriteFrame(const RecFrameEntry& e);
    int WriteAudioFrame(const uint8_t* data, int length, const RecFrameEntry& info);
    // The next frame starts the timeline again where the longer stream ends.
    void ResetSync();
    // Ends both streams together: the shorter one is filled up to the
    // other's end (empty video chunks, or silence), then the file is finished.
    int Finish() override;

    // The stamp block of a codec for a value: its length (26, more for
    // H.264 where the value needs emulation-prevention bytes).
    static int MakeStamp(int codec, uint32_t value, uint8_t* out);

protected:
    const uint8_t* GetChunkPrefix(int* length, int* skip, const char* fourcc) override;

private:
    int WriteVideo(const RecFrameEntry& e);
    int WriteEmptyVideo(int64_t count);
    int WriteSilence(int64_t samples);
    // The place on the file's timeline (ns) of a capture time; the first
    // frame after the start or a reset anchors the timeline.
    int64_t FileNs(const struct timespec& capture);
    // Moves the anchor so that a gap longer than the longest filled ends at it.
    void ShortenGap(int64_t gapNs);
    int64_t VideoEndNs() const;
    int64_t AudioEndNs() const;

    uint32_t m_uScale, m_uRate;      // the declared frame rate, rate / scale
    long m_nWestOffset;              // seconds west of UTC of the local zone, without daylight saving
    bool m_fAnchored;
    int64_t m_nAnchorCaptureNs;      // the capture time at the anchor
    int64_t m_nAnchorFileNs;         // and its place on the file's timeline
    bool m_fAudioPlaced;             // audio was written since the anchor
    uint32_t m_uStamp;               // 0 = none
    uint8_t m_abtStamp[AVI_STAMP_MAX];
    uint8_t m_abtAudio[AVI_AUDIO_FRAME_MAX];
};

#endif
