#ifndef AUDENCODE_H
#define AUDENCODE_H

#include "QuendaEncode.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// Audio codec numbers of the Audio table, the settings and the notices.
enum EAudCodec { AUD_CODEC_ULAW = 0, AUD_CODEC_ALAW = 1, AUD_CODEC_G726_24 = 2, AUD_CODEC_G726_32 = 3 };

// The audio settings that the audio threads and encoders read.
struct AudEncConfig {
    int32_t AudioInEnable;
    int32_t Codec;
    int32_t AudioOutEnable;
    int32_t DetectEnable;
    int32_t Mic;            // non-zero: microphone, 0: line input
    int32_t MinSensitivity; // at least 1
    int32_t MaxSensitivity; // -1: no upper limit
};
static_assert(sizeof(AudEncConfig) == 28 && offsetof(AudEncConfig, Codec) == 4 &&
                  offsetof(AudEncConfig, MaxSensitivity) == 24,
              "AudEncConfig layout");

// The codec core's audio encoder for the camera's audio input; G.711 and
// G.726 open it with their own records.
// Thread: the audio input thread.
class CAudEncode : public CQuendaEncode {
public:
    CAudEncode();
    ~CAudEncode() override;

    using CQuendaEncode::EncodeFrame;
    using CQuendaEncode::InitEncoder;
    int InitEncoder(int id, AudEncConfig* cfg) override;
    int EncodeFrame(tagNE3_CL_AENC_ENC_DATA* data) override;
    void DeleteCodec() override;
    // Discards the frames the encoder holds from before.
    void FlushOldFrames();

protected:
    // The common open: the camera/video thread runs the encoder id and the
    // settings are given; then the open call, a handle and the start. A
    // failure closes what was opened.
    int OpenAndStart(const std::function<int()>& open);

    AudEncConfig* m_pConfig;
};

#endif
