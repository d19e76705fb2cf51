#ifndef QUENDAENCODE_H
#define QUENDAENCODE_H

#include "Ne3Codec.h"
#include "QuendaOSD.h"

struct VidEncConfig;
struct AudEncConfig;

// Base of every codec object of the service, video and audio: its age,
// encoder id, codec-core thread and the codec library's handle.
// Thread: the thread that created the object (camera/video thread for video
// encoders, audio threads for audio codecs).
class CQuendaEncode : public CQuendaOSD {
public:
    CQuendaEncode();
    ~CQuendaEncode() override {}

    NE3_CL_HANDLE GetResID() override { return m_hCodec; }
    virtual int InitEncoder(int id, VidEncConfig* cfg);
    virtual int InitEncoder(int id, AudEncConfig* cfg);
    virtual int CreateCodec() { return -1; }
    virtual int EncodeFrame(tagNE3_CL_VENC_ENC_DATA* data);
    virtual int EncodeFrame(tagNE3_CL_AENC_ENC_DATA* data);
    virtual void DeleteCodec() {}

    int GetEncoderID() const { return m_nEncoderID; }
    int GetCodecAge() const { return m_nCodecAge; }

    // The per-instance error callback of the codec library; nothing to do.
    static void OnCodecErr(tagNE3_CL_CODEC_ERROR_NOTIFY_ARG* arg);

    static int sm_nTotCodecAge;
    // Codec-core thread serving encoder ids 0..3.
    static const int sm_nQuendaThreadIDMap[4];

protected:
    int m_nFrameCnt;
    int m_nCodecAge;
    int m_nEncoderID;
    int m_nQuendaThreadID;
    NE3_CL_HANDLE m_hCodec;
};

#endif
