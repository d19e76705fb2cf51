#ifndef MEDIACONFIG_H
#define MEDIACONFIG_H

// What one medium of the camera currently produces, as the media store
// keeps it. Plain values, guarded by the store's mutex.

#include <string>

class CMediaConfig {
public:
    virtual ~CMediaConfig() {}

    bool SameValues(const CMediaConfig& other) const
    {
        return m_nEnabled == other.m_nEnabled && m_nCodec == other.m_nCodec && m_nClockRate == other.m_nClockRate &&
               m_nReserved == other.m_nReserved && m_nPort == other.m_nPort;
    }

    int m_nEnabled = 0;     // 1 when the medium is produced
    int m_nCodec = 0;       // video: 0 Motion JPEG, 1 H.264; audio: 0 PCMU, 1 PCMA, 2 G.726-24, 3 G.726-32
    int m_nClockRate = 0;   // Hz
    int m_nReserved = 0;    // compared only
    int m_nPort = 0;        // the local RTP port of an answer
};

class CVidMediaConfig : public CMediaConfig {
public:
    void Set(int stream, int enabled, int codec, int reserved, int port, const char* fmtp)
    {
        m_nStream = stream;
        m_nEnabled = enabled;
        m_nCodec = codec;
        m_nClockRate = 90000;
        m_nReserved = reserved;
        m_nPort = port;
        m_strFmtp = fmtp ? fmtp : "";
    }
    bool Equals(const CVidMediaConfig& other) const
    {
        return SameValues(other) && m_nStream == other.m_nStream && m_strFmtp == other.m_strFmtp;
    }

    int m_nStream = 0;      // encoder profile 0..3
    std::string m_strFmtp;  // H.264 format parameters; empty for Motion JPEG
};

#endif
