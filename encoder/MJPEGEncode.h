#ifndef MJPEGENCODE_H
#define MJPEGENCODE_H

#include "VidEncode.h"

// Motion JPEG over one codec-core instance: quality level to JPEG
// quantiser, frame rate limited for large pictures.
// Thread: the camera/video thread.
class CMJPEGEncode : public CVidEncode {
public:
    ~CMJPEGEncode() override {}

    int CreateCodec() override;
    int ApplyDynParams(int) override;
    using CVidEncode::ApplyDynParams;

    static int ReMapQualityVal(int quality);
    // The open record of settings; -1 when the frame rate has no code.
    static int BuildIni(const VidEncConfig& cfg, int threadId, int sensorRate, tagNE3_CL_VENC_INI_JPEG* ini);
};

#endif
