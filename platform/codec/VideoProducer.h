#ifndef VIDEOPRODUCER_H
#define VIDEOPRODUCER_H

#include "AvEncoder.h"
#include "OsdPlanes.h"
#include "Producer.h"
#include "TestPicture.h"

#include <memory>
#include <sys/time.h>
#include <vector>

struct VideoSettings {
    int codec;       // 1 H.264, 0 Motion JPEG
    int threadId;    // codec-core thread; its window region takes the frames
    int jpegQ;       // Motion JPEG: RTP/JPEG Q (1..99), the tables derived from it
    CAvEncoder::VideoParams enc;   // Motion JPEG: bitRate is MotionJpegRate's
};

// One video encoder instance of the simulated codec core: the test picture
// of each capture time, encoded and put into the window region of its
// codec-core thread. H.264 frames that find no place in the window are
// dropped up to the next key frame, which is then forced.
// Thread: the codec core's API calls (under its lock) create, change and
// end it; the encoder belongs to the producer thread while it runs.
class CVideoProducer : public CProducer {
public:
    enum { CODEC_JPEG = 0, CODEC_H264 = 1 };

    CVideoProducer(CCodecCore& core, uint32_t handle, const VideoSettings& settings);
    ~CVideoProducer() override;

    // 0 when the encoder takes the settings, else -1.
    int Open();
    // Takes effect at the next frame, which is then a key frame; only a new
    // frame rate starts a new generation (stream format).
    void Change(const VideoSettings& settings);
    // The next frame to reach the readers is an I-picture: frames made
    // ahead whose notices have not left are made again from the first of them.
    void InsertIFrame();
    // A JPEG of the current picture at RTP/JPEG quality q (1..99).
    int Snapshot(int q, std::vector<uint8_t>& jpeg);

    const VideoSettings& Settings() const { return m_settings; }
    // The post-processor's text overlay, laid over every picture.
    COsdPlanes& Osd() { return m_osd; }

    // The bit rate (bit/s) a Motion JPEG stream of that size and frame rate
    // carries at the codec core's quantiser (1..99) on a sensor's scene by
    // day: its configured rate, which the producer holds within a tenth.
    static int MotionJpegRate(int width, int height, int fps, int quantiser);
    // The window bytes a stream of these settings fills in keepNs, with room
    // for its rate's swings and its largest pictures.
    static uint64_t WindowNeed(const VideoSettings& s, int64_t keepNs);

protected:
    void Starting() override;
    int64_t IntervalNs() const override;
    bool BeforeFrame(std::unique_lock<std::mutex>& lock) override;
    void Skipped(int64_t count) override;
    void Produce(int64_t captureNs) override;

    // A new encoder for the settings, or null when it refuses them. The
    // producer thread calls it without m_mutex while it runs.
    virtual std::unique_ptr<CAvEncoder> MakeEncoder(const VideoSettings& s);

private:
    void Announce(const uint8_t* frame, uint32_t len, int64_t captureNs, const struct timeval& wall, bool key,
                  int jpegHeaderLen);
    // Motion JPEG's rate control: a JPEG's size follows its quality and the
    // scene, so the scene's detail is steered after each picture towards the
    // configured rate, as a busier or quieter view would change it.
    void SteerJpegRate(size_t pictureBytes);

    // Handed over under m_mutex.
    bool m_fForceKey;
    bool m_fPending;
    VideoSettings m_settings;           // as last set
    VideoSettings m_pending;

    // Producer thread's own state.
    std::unique_ptr<CAvEncoder> m_pEncoder;
    std::unique_ptr<CTestPicture> m_pPicture;
    VideoSettings m_active;             // what the encoder runs with
    bool m_fKeyNow;                     // this frame is to be a key frame
    int32_t m_nSequence;
    int m_nRank;
    bool m_fNeedKey;                    // dropped an H.264 frame: wait for a key frame
    int m_nLevelCode;
    int m_nProfileCode;
    bool m_fBehindLogged;
    std::vector<uint8_t> m_vFrame;

    COsdPlanes m_osd;
    std::unique_ptr<CTestPicture> m_pSnapPicture;   // snapshots come from the API caller
};

#endif
