#ifndef SDPMANAGER_H
#define SDPMANAGER_H

// The SIP device's store of the media the camera offers: which codec each
// encoder stream and the audio encoder produce, recorded from the frame
// notices by the stream service's message thread and read by the SIP
// sessions in the event-loop thread, each call under the store's mutex.
// One per process (this or the GB/T 28181 manager built on it), living
// until the process ends.

#include "MediaConfig.h"
#include "TKXLibrary.h"

#include <mutex>

class CSIPVeltranoInterace;

class CSDPManager {
public:
    virtual ~CSDPManager();

    // The process's manager, created as a plain one when none exists.
    static CSDPManager* GetInstance();
    static CSDPManager* GetInstanceS() { return GetInstance(); }

    // (enabled, codec 0..3, clock rate, reserved, port) -> 0.
    int SetAudioConfig(int enabled, int codec, int clockRate, int reserved, int port);
    // (stream number, enabled, codec, reserved, port, format text or null) -> 0, -1 for a negative stream.
    int SetVideoConfig(int stream, int enabled, int codec, int reserved, int port, const char* fmtp);
    // The media values of the stream's video: 0, or -1 when none is known.
    int GetVideoConfig(int stream, CMediaConfig* out);
    int GetSessionVersion();
    int GetSDPVersion();
    // 1 when a medium serves the encoding (name and clock rate), with its
    // stream number (video) and port; else 0.
    int FindCodec(const char* name, int clockRate, int* stream, int* port);
    // Name and clock rate of the static payload types 0, 8 and 26; -1 for others.
    static int GetStaticPayloadType(int payloadType, const char** name, int* clockRate);

    // The running RTSP server: written by the event-loop thread before any
    // session exists, read there at each use.
    CSIPVeltranoInterace* m_pInterface;

protected:
    CSDPManager();

    // The one instance, shared with the GB/T 28181 manager.
    static CSDPManager* sm_pInstance;
    static std::mutex sm_mtxInstance;

private:
    std::mutex m_mutex;   // guards everything below
    int m_nSDPVersion;
    int m_nChangeCounter;
    CMediaConfig m_audio;
    CTKXMap<int, CVidMediaConfig> m_mVideo;
};

#endif
