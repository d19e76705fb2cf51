#ifndef RTSPCLIENT_H
#define RTSPCLIENT_H

// The streaming library's RTSP client: one TCP connection to a server,
// requests sent and answered synchronously, and receiving MediaSubsessions
// set up over UDP or interleaved in the connection. Nothing in the camera
// creates one. Event-loop thread only: the answers are read in the caller's
// thread, and interleaved media goes through the event loop between requests.
//
// A server may close the connection after TEARDOWN; OPTIONS, DESCRIBE and
// ANNOUNCE then open a new one. Tracks set up over TCP must be closed
// before that, since their readers are tied to the old socket.
//
// Answers are outside input: they are read into a fixed 20000-byte buffer
// that is never written past, header values are held in storage as long as
// their line, and a body longer than the buffer fails the request.

#include "Authenticator.h"
#include "engine/Media.h"
#include "engine/NetAddress.h"

#include <cstdint>
#include <functional>
#include <string>

class MediaSession;
class MediaSubsession;

class RTSPClient : public Medium {
public:
    enum { RESPONSE_BUFFER_SIZE = 20000, DEFAULT_PORT = 554, MAX_HOST_LENGTH = 99 };

    typedef void DisconnectNotifier(RTSPClient* client);

    // tunnelOverHTTPPortNum must be 0: tunnelling RTSP in HTTP is not
    // available in the client, and a connection attempt then fails.
    static RTSPClient* createNew(UsageEnvironment& env, int verbosityLevel = 0,
                                 const char* applicationName = nullptr, uint16_t tunnelOverHTTPPortNum = 0);
    // Accepts only RTSP clients (" is not a RTSP client").
    static bool FindClientByName(UsageEnvironment& env, const char* name, RTSPClient*& result);

    bool IsRTSPClient() const override { return true; }

    // Called when reading a message that the server sent on its own fails.
    void SetDisconnectNotifier(DisconnectNotifier* callback);
    void SetUserAgent(const char* userAgentText);

    // 1 when connected (or already connected), else 0 with the reason as
    // the result message. timeoutSeconds > 0 bounds the connect.
    int openConnectionFromURL(const char* url, Authenticator* authenticator, int timeoutSeconds = -1);
    // Closes the connection.
    void Close();

    // Each request returns null / false with the reason as the result message.
    // New[] texts are the caller's to delete[].

    // The "Public:" list of the answer (new[]).
    char* SendOptionsCmd(const char* url, const char* username = nullptr, const char* password = nullptr,
                         Authenticator* authenticator = nullptr, int timeoutSeconds = -1);
    // The SDP description (new[]). A 401 answer leaves the challenge's realm
    // and nonce in the authenticator.
    char* DescribeURL(const char* url, Authenticator* authenticator = nullptr, bool allowKasennaProtocol = false,
                      int timeoutSeconds = -1);
    // DESCRIBE with credentials, once more with the challenge's realm and
    // nonce when the first try is refused; the credentials that worked are
    // used for the later requests.
    char* DescribeWithPassword(const char* url, const char* username, const char* password,
                               bool allowKasennaProtocol = false, int timeoutSeconds = -1);
    bool AnnounceSDPDescription(const char* url, const char* sdpDescription, Authenticator* authenticator = nullptr,
                                int timeoutSeconds = -1);
    bool AnnounceWithPassword(const char* url, const char* sdpDescription, const char* username,
                              const char* password, int timeoutSeconds = -1);

    // Over UDP the subsession's client ports are offered; over TCP the next
    // pair of interleaved channels, and the track then reads and reports
    // through this connection.
    bool SetupMediaSubsession(MediaSubsession& subsession, bool streamOutgoing = false, bool streamUsingTCP = false,
                              bool forceMulticastOnUnspecified = false);
    // end < 0: open-ended range.
    bool PlayMediaSession(MediaSession& session, double start = 0.0, double end = -1.0, float scale = 1.0f);
    bool PlayMediaSubsession(MediaSubsession& subsession, double start = 0.0, double end = -1.0,
                             float scale = 1.0f);
    bool PauseMediaSession(MediaSession& session);
    bool PauseMediaSubsession(MediaSubsession& subsession);
    bool RecordMediaSubsession(MediaSubsession& subsession);
    bool TeardownMediaSession(MediaSession& session);
    bool TeardownMediaSubsession(MediaSubsession& subsession);
    // The answer's body (new[]); parameterName null asks for none.
    bool GetMediaSessionParameter(MediaSession& session, const char* parameterName, char*& parameterValue);
    bool SetMediaSessionParameter(MediaSession& session, const char* parameterName, const char* parameterValue);

    // rtsp://[user[:password]@]host[:port][/suffix]; the host must have an
    // IPv4 address. urlSuffix points into url.
    static bool ParseRTSPURL(UsageEnvironment& env, const char* url, SocketAddress& address, uint16_t& portNum,
                             const char** urlSuffix = nullptr);
    // rtsp://[IPv6 address][:port][/suffix].
    static bool parseRTSPURL6(const char* url, SocketAddress& address, uint16_t& portNum,
                              const char** urlSuffix = nullptr);
    // The user and password before '@' (new[] texts); false when the URL has
    // no '@' before its first '/'.
    static bool ParseUserPassword(const char* url, char*& username, char*& password);

    int Socket() const { return m_nSocket; }
    const char* BaseURL() const { return m_strBaseURL.c_str(); }
    // Seconds of the "timeout=" of the last SETUP answer; 0 when none.
    unsigned SessionTimeoutParameter() const { return m_uSessionTimeoutParameter; }
    const char* UserAgentHeader() const { return m_strUserAgentHeader.c_str(); }
    bool ConnectionAttemptFailed() const { return m_fConnectionAttemptFailed; }

protected:
    RTSPClient(UsageEnvironment& env, int verbosityLevel, const char* applicationName,
               uint16_t tunnelOverHTTPPortNum);
    ~RTSPClient() override;

private:
    // One answer: status, the header text and the body (if any).
    struct Response {
        unsigned code = 0;
        std::string headers;   // from the status line to the blank line
        std::string body;
    };

    // Whether the server has closed the connection (nothing more to read).
    bool PeerHasClosed() const;
    bool SendRequest(const std::string& request, const char* tag);
    // Connects (or reuses the connection), sends the request and reads the
    // answer, which must be 200; a 401 leaves its challenge in the
    // authenticator. A kept connection that the server had closed is
    // replaced once.
    bool Exchange(const char* url, const char* tag, Authenticator* authenticator, int timeoutSeconds,
                  const std::function<std::string()>& buildRequest, Response& response);
    // Reads the answer to the request just sent; requests the server sends
    // on its own meanwhile are refused with 405.
    bool GetResponse(const char* tag, Response& response, bool checkFor200 = true);
    // One message (header and body). false with the result message set.
    bool ReadMessage(std::string& headers, std::string& body, int timeoutSeconds);
    // One byte within the time-out; false at the end or on time-out.
    bool ReadByte(unsigned char& c, int timeoutSeconds);
    bool ReadBytes(unsigned char* buffer, unsigned size, int timeoutSeconds);
    // Reads and drops one '$' frame; false when its channel is not one of
    // this connection's (the bytes were not a frame).
    bool SkipInterleavedFrame();

    std::string AuthorizationHeader(Authenticator* authenticator, const char* cmd, const char* url) const;
    // Takes the challenge of a 401 answer into the authenticator.
    static void TakeChallenge(const std::string& headers, Authenticator& authenticator);
    static std::string HeaderValue(const std::string& headers, const char* name);

    bool NeedSession(const char* tag, const char* sessionId);
    std::string SessionURL(const MediaSession& session) const;
    void SubsessionURL(const MediaSubsession& subsession, const char*& prefix, const char*& separator,
                       const char*& suffix) const;
    std::string SubsessionURL(const MediaSubsession& subsession) const;
    // "<cmd> <url> RTSP/1.0" with CSeq and Session, then the extra headers,
    // authorization and User-Agent; the answer must be 200.
    bool SessionRequest(const char* cmd, const std::string& url, const char* sessionId,
                        const std::string& extraHeaders, Response& response);
    // PLAY with range and scale; they receive what the answer says.
    bool Play(const char* sessionId, const std::string& url, double& start, double& end, float& scale);
    // Server port, interleaved channels and destination of the answer;
    // false when a number in it is out of range.
    bool ParseTransport(const std::string& transport, MediaSubsession& subsession, bool streamUsingTCP,
                        int rtpChannel, int rtcpChannel, SocketAddress& destination);
    void ParseRangeAndScale(const std::string& headers, double* start, double* end, float* scale);

    int m_nVerbosityLevel;
    uint16_t m_uTunnelOverHTTPPortNum;
    int m_nSocket;
    SocketAddress m_serverAddress;
    std::string m_strBaseURL;
    std::string m_strLastSessionId;
    Authenticator m_currentAuthenticator;
    unsigned char m_uNextChannelId;
    unsigned m_uSessionTimeoutParameter;
    char m_szResponseBuffer[RESPONSE_BUFFER_SIZE + 1];
    std::string m_strUserAgentHeader;
    bool m_fConnectionAttemptFailed;
    bool m_fPeerClosed;   // the last read met the end of the stream
    DisconnectNotifier* m_pfnOnDisconnect;

    static int sm_nCSeq;
};

#endif
