/*
 * Keeps the current video and audio settings of the camera and answers which of them serves a
 * requested encoding. The setters replace an entry and advance a change counter only when a value
 * differs, and GetSessionVersion hands out that counter. One mutex guards the settings and the
 * counter, another the creation of the single instance.
 */
#include "SDPManager.h"

#include "rtsp/Authenticator.h"

#include <cstring>

CSDPManager* CSDPManager::sm_pInstance = nullptr;
std::mutex CSDPManager::sm_mtxInstance;

CSDPManager::CSDPManager() : m_pInterface(nullptr), m_nSDPVersion(0), m_nChangeCounter(0)
{
    // A random start, so that a restarted camera's session versions differ.
    uint16_t start = 0;
    // If no random bytes can be had, the counter keeps its start value of 0.
    if (FillRandomBytes((unsigned char*)&start, sizeof(start))) m_nChangeCounter = start;
}

CSDPManager::~CSDPManager()
{
}

CSDPManager* CSDPManager::GetInstance()
{
    std::lock_guard<std::mutex> lock(sm_mtxInstance);
    // An instance already stored in sm_pInstance, of a derived class too, is returned as it is.
    if (!sm_pInstance) sm_pInstance = new CSDPManager();
    return sm_pInstance;
}

int CSDPManager::SetAudioConfig(int enabled, int codec, int clockRate, int reserved, int port)
{
    CMediaConfig config;
    config.m_nEnabled = enabled;
    config.m_nCodec = codec;
    config.m_nClockRate = clockRate;
    config.m_nReserved = reserved;
    config.m_nPort = port;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Repeating the same settings must not advance the counter, or the session version would
    // change without a change of media.
    if (!m_audio.SameValues(config)) {
        m_audio = config;
        ++m_nChangeCounter;
    }
    return 0;
}

int CSDPManager::SetVideoConfig(int stream, int enabled, int codec, int reserved, int port, const char* fmtp)
{
    if (stream < 0) return -1;
    CVidMediaConfig config;
    config.Set(stream, enabled, codec, reserved, port, fmtp);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mVideo.m_map.find(stream);
    // A stream seen for the first time counts as a change, even when it is disabled.
    if (it == m_mVideo.m_map.end() || !it->second.Equals(config)) {
        m_mVideo.m_map[stream] = config;
        ++m_nChangeCounter;
    }
    return 0;
}

int CSDPManager::GetSessionVersion()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nChangeCounter;
}

int CSDPManager::GetSDPVersion()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nSDPVersion;
}

// Copies only the CMediaConfig part; the stream number and format text stay behind.
int CSDPManager::GetVideoConfig(int stream, CMediaConfig* out)
{
    if (!out) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mVideo.m_map.find(stream);
    if (it == m_mVideo.m_map.end()) return -1;
    *out = it->second;
    return 0;
}

int CSDPManager::FindCodec(const char* name, int clockRate, int* stream, int* port)
{
    if (!name || !*name) return 0;
    int videoCodec = -1, audioCodec = -1;
    // PS and H264 both ask for codec 1, the H.264 encoder.
    if (strcmp(name, "PS") == 0 || strcmp(name, "H264") == 0)
        videoCodec = 1;
    else if (strcmp(name, "JPEG") == 0)
        videoCodec = 0;
    else if (strcmp(name, "PCMU") == 0)
        audioCodec = 0;
    else if (strcmp(name, "PCMA") == 0)
        audioCodec = 1;
    else if (strcmp(name, "G726-24") == 0)
        audioCodec = 2;
    else if (strcmp(name, "G726-32") == 0)
        audioCodec = 3;
    else
        return 0;

    std::lock_guard<std::mutex> lock(m_mutex);
    if (videoCodec >= 0) {
        // The first enabled stream with the codec wins. The clock rate is not compared for video,
        // and the outputs stay untouched when nothing matches.
        for (const auto& entry : m_mVideo.m_map) {
            const CVidMediaConfig& video = entry.second;
            if (!video.m_nEnabled || video.m_nCodec != videoCodec) continue;
            if (stream) *stream = video.m_nStream;
            if (port) *port = video.m_nPort;
            return 1;
        }
        return 0;
    }
    // Audio must match in clock rate too: "PCMA" at 8000 succeeds only with codec 1 enabled at
    // 8000. *stream is not written for audio.
    if (!m_audio.m_nEnabled || m_audio.m_nCodec != audioCodec || m_audio.m_nClockRate != clockRate) return 0;
    if (port) *port = m_audio.m_nPort;
    return 1;
}

int CSDPManager::GetStaticPayloadType(int payloadType, const char** name, int* clockRate)
{
    const char* found = payloadType == 0 ? "PCMU" : payloadType == 8 ? "PCMA" : payloadType == 26 ? "JPEG" : nullptr;
    if (!found) return -1;
    if (name) *name = found;
    if (clockRate) *clockRate = payloadType == 26 ? 90000 : 8000;
    return 0;
}
