#ifndef H264ENCODE_H
#define H264ENCODE_H

#include "VidEncode.h"

// H.264 over one codec-core instance: level and bit-rate cap by picture and
// frame rate, constant or quality-driven rate control, up to two regions of
// interest, I-pictures on request.
// Thread: the camera/video thread.
class CH264Encode : public CVidEncode {
public:
    CH264Encode() : m_wProfileLv(0) {}
    ~CH264Encode() override {}

    int CreateCodec() override;
    int ApplyDynParams(int) override;
    using CVidEncode::ApplyDynParams;
    int InsertIFrame() override;
    unsigned short GetProfileLv() override { return m_wProfileLv; }

    static int ReMapQualityVal(int quality);
    // Level code and bit-rate cap (kbit/s) of a picture at a frame rate.
    static void LevelAndCapS(int width, int height, int fps, uint8_t* level, int* cap);
    // The records of settings; -1 when the frame rate has no code.
    static int BuildIni(const VidEncConfig& cfg, int threadId, int sensorRate, int pivot, int eis,
                        tagNE3_CL_VENC_INI_H264* ini);
    static int BuildChgParam(const VidEncConfig& cfg, const VidEncExtConfig* ext, int sensorRate,
                             tagNE3_CL_VENC_CHG_H264PRM* prm);
    // 0 when the settings ask for regions of interest and the record is filled.
    static int BuildROI(const VidEncExtConfig& ext, int width, int height, int pivot, tagNE3_CL_VENC_H264_ROI* roi);

private:
    uint16_t m_wProfileLv;   // profile code << 8 | level code of the last open
};

#endif
