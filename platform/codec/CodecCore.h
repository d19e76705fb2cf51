#ifndef CODECCORE_H
#define CODECCORE_H

#include "AudioProducer.h"
#include "FrameRing.h"
#include "IspRegisters.h"
#include "Ne3Codec.h"
#include "NoticePacer.h"
#include "PostProcessor.h"
#include "VideoProducer.h"
#include "WavRecorder.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <vector>

class CQuendaCustomShm;

// The simulated codec core of one process: the memory window it writes,
// the status block it reads, the frames of the window's regions, the pacer
// that sends the frame notices, the instances behind the codec library's
// handles, the image signal processor's registers and the post-processor's
// picture inversion and mask memory. It comes up with the first library
// call and goes down when the process exits.
// Thread: any; the API lock serialises the library calls (and with them
// the creation and ending of producers), the ring lock the producers'
// window writes.
class CCodecCore {
public:
    // Frames stay in the window at least this long, and longer while their
    // region has room: the stream service's queues lag a few seconds, the
    // recorder's pre-event ring holds 10 s and its writers take no frame
    // within a second of this age.
    static const int64_t RETENTION_NS = 12LL * 1000000000LL;
    // The window's layout: the video regions share what lies below the
    // snapshot, laid again whenever an encoder opens, changes or closes. A
    // region whose stream needs no more than an equal share of what is left
    // gets what it needs for the retention time; larger ones share the rest
    // in proportion to their needs (spare room goes to all in proportion).
    // What a region was laid for holds for the retention time after its
    // stream shrinks or closes, so a stream that comes back finds its place.
    // The snapshot follows, and the audio region ends the window.
    static const uint32_t AUDIO_BYTES = 0xFF000;
    static const uint32_t AUDIO_BASE = 0x5A00000 - AUDIO_BYTES;
    static const uint32_t VIDEO_BYTES = 0x4EE9000;   // up to the snapshot
    enum { AUDIO_REGION = 7, CAM_CTRL_RECORDS = 4096, FULL_SENSOR_FPS = 60 };
    // The loudspeaker: what the audio decoders play, as a WAV file.
    static constexpr const char* LOUDSPEAKER_FILE = "/tmp/loudspeaker.wav";

    // An audio decoder: its input buffer, handed out while it is started.
    // What comes back is G.711 A-law, played into the loudspeaker's file.
    struct DecoderState {
        bool started;
        std::vector<uint8_t> buffer;
    };

    // The core of this process; null when its window cannot be mapped.
    static CCodecCore* Instance();

    // The library calls on instances. Each runs under the API lock; an
    // unknown handle gives -1.
    NE3_CL_HANDLE AddVideo(const VideoSettings& settings);
    NE3_CL_HANDLE AddAudio(int codecNumber);
    NE3_CL_HANDLE AddDecoder();
    int WithVideo(NE3_CL_HANDLE handle, const std::function<int(CVideoProducer&)>& call);
    int WithAudio(NE3_CL_HANDLE handle, const std::function<int(CAudioProducer&)>& call);
    int WithDecoder(NE3_CL_HANDLE handle, const std::function<int(DecoderState&)>& call);
    // Plays coded audio handed to a decoder (inside WithDecoder's call).
    void Play(const uint8_t* data, uint32_t len);
    int Close(NE3_CL_HANDLE handle);
    // The image signal processor and the post-processor.
    int CamCtrl(const void* command, void* result);
    void SetInvertMode(int mode) { m_nInvert = mode & 3; }
    uint8_t* MaskMemory() { return m_aMask; }
    // What the pictures get after the sensor: tuning and mask.
    CPostProcessor& Post() { return m_post; }
    // How the calibration handshake answers, from the control file
    // "/tmp/ne3codec-isp-adjust" read at each write of the sub-mode: "255"
    // fails the step, "stall" never answers, no file answers normally.
    static CIspRegisters::EAdjust TakeAdjustMode();

    // The codec-core error callback of ne3_cl_sys_regist_error_notify, and
    // a test's way to make the core report an error to it: 0, or -1 while
    // no callback is registered.
    void SetSystemErrorNotify(NE3_CL_SYSTEM_ERROR_NOTIFY callback) { m_pfnSystemError = callback; }
    int NotifySystemError(const tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG& arg);
    // The error number with which the next video open is refused, taken
    // from the control file "/tmp/ne3codec-refuse-open" (its text, "0x..."
    // or decimal; the file is removed); 0 when the open may go ahead.
    static int TakeOpenRefusal();
    // Every record the library was handed, byte for byte, by call name
    // ("open_h264", "change_h264", "roi", "open_jpeg", "change_jpeg"; the
    // latest CAM_CTRL_RECORDS ISP commands as "cam_ctrl"), so a test sees
    // what the service asked of the core.
    void KeepRecord(const char* call, const void* record, size_t size);
    std::vector<std::vector<uint8_t>> Records(const char* call);

    // Where a region lies in the window now: base and size (0: no place).
    void RegionPlace(int region, uint32_t* base, uint32_t* size);

    // What the producers use.
    // Copies a frame into the ring of a region; its window offset, or -1
    // when the region keeps no place for it.
    int64_t PlaceFrame(int region, const uint8_t* data, uint32_t len, int64_t captureNs);
    // Writes bytes at a fixed window offset (the JPEG snapshot); 0 or -1.
    int WriteWindow(uint32_t offset, const uint8_t* data, uint32_t len);
    // A stream generation no stream format of this process had.
    int NextGeneration();
    int InvertMode() const { return m_nInvert; }
    // The frames per second the sensor gives: an encoder asked for more
    // (frame-rate code 0 asks for every frame) runs at this rate.
    int SensorFps() const { return m_nSensorFps; }
    CNoticePacer& Pacer() { return m_pacer; }

    // A frame notice with what every notice carries: sender, message id,
    // generation, sequence and the capture time on both clocks.
    static MsgQuendaBuf NoticeOf(int64_t captureNs, const struct timeval& wall, int generation, int32_t sequence);
    // The wall-clock time of a CLOCK_MONOTONIC time.
    static struct timeval WallOf(int64_t monoNs);
    // Where WallOf reads the wall clock: CLOCK_REALTIME, or a test's source
    // (null restores it), so that a test sets the time as a camera's user
    // does without touching the machine's clock.
    typedef void (*WallSource)(struct timespec* now);
    static void SetWallSource(WallSource source) { sm_pfnWallSource = source; }
    // The core's clock: CLOCK_MONOTONIC itself. Capture times, frame ages and
    // the producers' and pacer's waits all read it, so a clock a test gives
    // the services never reaches the core's threads.
    static int64_t NowNs();

private:
    CCodecCore();
    ~CCodecCore();
    CCodecCore(const CCodecCore&) = delete;
    CCodecCore& operator=(const CCodecCore&) = delete;

    int Init();
    // Opens a new producer and keeps it under the next handle; 0 when it
    // does not open.
    template <class P>
    NE3_CL_HANDLE Keep(std::map<NE3_CL_HANDLE, std::unique_ptr<P>>& map, P* producer);
    void Shutdown();
    // Lays the video regions out for the streams of the open encoders; under
    // the API lock.
    void LayRegions();
    static void ShutdownS();

    // The sensor's rate as the camera's settings give it at start; the full
    // rate when they give none.
    static int ReadSensorFps();

    std::mutex m_apiMutex;
    NE3_CL_HANDLE m_nNextHandle;
    int m_nSensorFps;
    std::map<NE3_CL_HANDLE, std::unique_ptr<CVideoProducer>> m_mVideo;
    std::map<NE3_CL_HANDLE, std::unique_ptr<CAudioProducer>> m_mAudio;
    std::map<NE3_CL_HANDLE, std::unique_ptr<DecoderState>> m_mDecoders;
    CWavRecorder m_loudspeaker;   // under the API lock
    CIspRegisters m_isp;
    std::atomic<NE3_CL_SYSTEM_ERROR_NOTIFY> m_pfnSystemError;
    std::map<std::string, std::vector<std::vector<uint8_t>>> m_mRecords;
    uint8_t m_aMask[NE3_CL_POST_MASK_SIZE];
    CPostProcessor m_post;

    std::mutex m_ringMutex;
    CFrameRing m_ring;
    uint64_t m_uLaidNeed;            // what the last layout was made for, under the API lock
    uint64_t m_aHeldNeed[AUDIO_REGION];     // what each region is laid for, under the API lock
    int64_t m_aHeldUntil[AUDIO_REGION];     // when a larger held need lapses, 0 none
    uint8_t* m_pWindow;
    uint32_t m_uWindowSize;

    std::unique_ptr<CQuendaCustomShm> m_pStatusShm;
    CNoticePacer m_pacer;
    std::atomic<int> m_nGeneration;
    std::atomic<int> m_nInvert;

    static std::mutex sm_mutex;
    static CCodecCore* sm_pSelf;
    static std::atomic<WallSource> sm_pfnWallSource;
};

#endif
