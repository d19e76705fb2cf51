#ifndef SDPMANAGER_H
#define SDPMANAGER_H

// The SIP device's store of the media the camera offers: which codec each
// encoder stream and the audio encoder produce, recorded from the frame
// notices by the stream service's message thread and read by the SIP
// sessions in the event-loop thread. One per process.

class CSIPVeltranoInterace;

class CSDPManager {
public:
    virtual ~CSDPManager();

    // The process's manager, or null when no SIP device can run.
    static CSDPManager* GetInstance();

    // (enabled, codec 0..3, clock rate, reserved, port); 0 or -1.
    int SetAudioConfig(int enabled, int codec, int clockRate, int reserved, int port);
    // (stream number, enabled, codec, reserved, port, format text or null); 0 or -1.
    int SetVideoConfig(int stream, int enabled, int codec, int reserved, int port, const char* fmtp);

    // The running RTSP server, set by the stream service on every build.
    CSIPVeltranoInterace* m_pInterface;

protected:
    CSDPManager();
};

#endif
