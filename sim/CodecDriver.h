#ifndef CODECDRIVER_H
#define CODECDRIVER_H

#include "CommonAPI.h"
#include "DBMsgSvr.h"
#include "Ne3Codec.h"
#include "QuendaShared.h"

#include <memory>

class CQuendaCustomShm;

// Configures the simulated codec core from the database while the encoding
// service is not there, through the calls that service makes: it brings the
// platform up, opens and starts the encoders of the enabled video profiles
// and of the audio input, publishes the codec-thread map and the recorded
// profiles in the status block, and on a changed video-encoder section
// (message 1, section 2001, to "CNV") reads that encoder again and either
// recreates it (after asking the stream service to stop its streams) or
// changes its running rate. Recording and event sections rebuild the
// recorded profiles.
// Thread: the one that runs its message loop.
class CCodecDriver : public CDBMsgSvr {
public:
    enum { PROFILES = 4 };

    // One video encoder's settings as the driver applies them.
    struct EncoderConfig {
        int enable;
        int codec;        // 0 Motion JPEG, 1 H.264
        int high;         // H.264 High profile
        int width;
        int height;
        int fps;
        int gop;
        int qualityType;  // 0 constant bit rate, otherwise quality-driven
        int quality;      // 0 (best) .. 4
        int bitRate;      // kbit/s
    };

    CCodecDriver();
    ~CCodecDriver() override;

    // Platform, status block, encoders, then the endpoint "CNV"; 0 or -1.
    int Initialize();
    // Reads one encoder's row; 0 or -1.
    int ReadEncoder(int encoder, EncoderConfig* cfg);

    static int ConfigUpdateS(void* obj, MsgHeader* msg);
    int ConfigUpdate(MsgInt* msg);

    NE3_CL_HANDLE VideoHandle(int encoder) const { return m_aVideo[encoder]; }

private:
    int ReadPlatform();
    void PublishProfiles(int count);
    void PublishRecordedProfiles();
    int OpenEncoder(int encoder);
    void CloseEncoder(int encoder);
    int ApplyRate(int encoder);
    int OpenAudio();
    int FrameRateCode(int fps) const;

    VCHAN_HANDLE m_uChannel;
    AMIXER_HANDLE m_uMixer;
    NE3_CL_HANDLE m_aVideo[PROFILES];
    NE3_CL_HANDLE m_uAudio;
    EncoderConfig m_aConfig[PROFILES];
    int m_nHighProfileSupport;
    int m_nVideoSourceFeature;
    int m_nCaptureMode;
    int m_nSensorRate;
    std::unique_ptr<CQuendaCustomShm> m_pStatusShm;
    SharedStatusBlock* m_pBlock;
};

#endif
