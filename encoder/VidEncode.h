#ifndef VIDENCODE_H
#define VIDENCODE_H

#include "QuendaEncode.h"
#include "TKXLibrary.h"
#include "VideoStimpack.h"

#include <cstddef>
#include <cstdint>
#include <map>

// One video encoder's settings, filled by the camera/video thread from the
// tables VideoEncoder, VideoSource and Stream.
struct VidEncConfig {
    int32_t Enable;
    int32_t Codec;          // 0 Motion JPEG, 1 H.264
    uint32_t ResWord;       // width << 16 | height
    int32_t Resolution;     // the database's resolution code
    int32_t FrameRate;
    int32_t GOPSize;
    int32_t QualityType;    // 0 constant bit rate, else quality-driven
    int32_t Quality;        // 0 (best) .. 4
    int32_t BitRate;        // kbit/s
    int32_t HighProfile;    // 1: H.264 High profile
    int32_t VideoStandard;
    int32_t Reserved;
};
static_assert(sizeof(VidEncConfig) == 48 && offsetof(VidEncConfig, FrameRate) == 16 &&
                  offsetof(VidEncConfig, HighProfile) == 36,
              "VidEncConfig layout");

// The extended settings of one encoder (VideoEncoderExt and Stream); the
// regions lie in a 352 x 240 reference frame.
struct VidEncExtConfig {
    int32_t CBRPriority;
    int32_t EnableMCF;
    int32_t SmartCodecType;
    int32_t EnabledRegions;   // bit 0 region 1, bit 1 region 2
    int32_t SRC1X, SRC1Y, SRC1W, SRC1H, SRC1Q;
    int32_t SRC2X, SRC2Y, SRC2W, SRC2H, SRC2Q;
};
static_assert(sizeof(VidEncExtConfig) == 56 && offsetof(VidEncExtConfig, SmartCodecType) == 8 &&
                  offsetof(VidEncExtConfig, SRC2Q) == 52,
              "VidEncExtConfig layout");

// The video encoder of one encoder id over one codec-core instance.
// Thread: the camera/video thread makes every call; OnCodecErr may come from
// the codec library's own context.
class CVidEncode : public CQuendaEncode, public CVideoStimpack {
public:
    enum { FRAME_FETCH_TIMEOUT_S = 10 };

    CVidEncode();
    ~CVidEncode() override;

    unsigned int GetVidStdRes() override;
    int EncodeFrame(tagNE3_CL_VENC_ENC_DATA* data) override;
    using CQuendaEncode::EncodeFrame;
    void DeleteCodec() override;
    using CVideoStimpack::ApplyDynParams;
    virtual int ApplyDynParams(int) { return 0; }
    virtual int InsertIFrame() { return 0; }
    virtual int GetQFactor() { return 0; }
    virtual unsigned short GetProfileLv() { return 0; }

    // Opens the encoder for an active profile id; >= 0 on success.
    int InitEncoder(int id, VidEncConfig* cfg, VidEncExtConfig* ext);
    using CQuendaEncode::InitEncoder;
    void RebootIfNecessary(int error);
    int GetSnapshot(int quality, tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO* info);
    int CloseSnapshot();

    int GetFactoryFlag() const { return m_nFactoryFlag; }
    VidEncConfig* GetConfig() const { return m_pConfig; }

    // Frame-rate code of fps at the sensor's rate; the rate taken goes to
    // *key. -1 when no rate of the table serves (fps above every rate). A
    // sensor rate without a table answers code 0, the full rate, which the
    // codec caps at the sensor's: *key stays.
    static int GetFramerateIdxS(int fps, int* key);
    static int GetFramerateIdxS(int fps, int* key, int sensorRate);
    // Whether the sensor rate has a table of frame-rate steps (25, 30, 50, 60).
    static bool HasFramerateTable(int sensorRate);
    static void Initialize();

    static std::map<int, uint16_t> sm_mFramerateIdx25;
    static std::map<int, uint16_t> sm_mFramerateIdx30;
    static std::map<int, uint16_t> sm_mFramerateIdx50;
    static std::map<int, uint16_t> sm_mFramerateIdx60;

protected:
    // Common preconditions of CreateCodec: thread, active id, settings, codec thread.
    bool CanCreate() const;
    // Registers the error callback and clears the instance's counters; 0 or -1.
    int AfterOpen();
    // Starts the instance; on any failure closes it. 0 or -1.
    int StartOrFail(int rc);

    VidEncConfig* m_pConfig;
    VidEncExtConfig* m_pExtConfig;
    struct timespec m_tsPrevFrame;
    int m_nFrameInterval;
    struct timespec m_tsLastFetch;
    int m_nFactoryFlag;
    CTKXStateTimer m_fetchTimer;
};

#endif
