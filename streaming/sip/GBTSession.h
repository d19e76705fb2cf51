#ifndef GBTSESSION_H
#define GBTSESSION_H

// The session of GB/T 28181 mode: the plain SIP session plus the MANSCDP
// exchanges: the keep-alive and alarm MESSAGEs the camera sends, and the
// handlers of the platform's MESSAGE and SUBSCRIBE requests with their
// answers. A request is admitted only from the registered server (the
// device answers strangers 403), with a positive SN and the camera's own
// DeviceID or one of its channels' (or an alarm input's, where the command
// may name one); a refused request is answered 400, 404 or 501 and
// forwards nothing. Made by the
// device's session table; owned by the event-loop thread.

#include "GBTHeader.h"
#include "GBTManager.h"
#include "GBTWriter.h"
#include "SIPSession.h"

#include <string>
#include <vector>

class CGBTParser;
class CSIPVeltranoInterace;

class CGBTSession : public CSIPSession {
public:
    // Fills the bodies of the answer: one, or several for a long catalog.
    typedef int (CGBTSession::*AnswerBuilder)(CGBTHeader* answer, std::vector<CGBTWriter>* bodies);

    CGBTSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock, const SocketAddress* peer,
                CSDPManager* manager);

    int Keepalive(const char* server, int port, const char* status, int serial) override;
    int Alarm(const char* server, int port, int input) override;

    // The handlers of the GB/T 28181 table.
    static int OnMessageRequest(CSIPSession* session, CSIPParser* parser);
    static int OnMessageResponse(CSIPSession* session, CSIPParser* parser);
    static int OnSubscribeRequest(CSIPSession* session, CSIPParser* parser);
    static int OnSubscribeResponse(CSIPSession* session, CSIPParser* parser);
    static int OnNotifyRequest(CSIPSession* session, CSIPParser* parser);
    static int OnNotifyResponse(CSIPSession* session, CSIPParser* parser);

    // 0 when the request may be served; else the status to refuse it with.
    int Admit(const CSIPHeader& request, const CGBTHeader& query) const;
    // The GB/T 28181 session of an admitted request, its query and the 200
    // prepared; null when it was refused (and answered so).
    static CGBTSession* Admitted(CSIPSession* base, CSIPParser* parser, CSIPResponseHeader* response,
                                 CGBTHeader** query);

    int HandleDeviceControl(CSIPHeader* response, const CGBTHeader* query);
    // The 200, then the answer MESSAGEs the builder fills.
    int AnswerQuery(CSIPHeader* response, const CGBTHeader* query, AnswerBuilder builder);
    int SendSubscribeAnswer(CSIPHeader* response, const CGBTHeader* query, const char* result);
    int SendEmptyResponse(CSIPHeader* response);
    int SendGBTResponse(CSIPHeader* response, CGBTWriter* writer);
    int SendGBTRequest(CSIPHeader* request, CGBTWriter* writer);

    int BuildDeviceStatus(CGBTHeader* answer, std::vector<CGBTWriter>* bodies);
    // The camera's channels, in as many answers as datagrams need.
    int BuildCatalog(CGBTHeader* answer, std::vector<CGBTWriter>* bodies);
    int BuildDeviceInfo(CGBTHeader* answer, std::vector<CGBTWriter>* bodies);
    int BuildRecordInfo(CGBTHeader* answer, std::vector<CGBTWriter>* bodies);
    int BuildDeviceConfig(CGBTHeader* answer, std::vector<CGBTWriter>* bodies);

private:
    // A MESSAGE to the platform along the query's exchange (From and To
    // reversed), with the camera's own Via.
    int BuildAnswerRequest(const CSIPHeader& response, CSIPRequestHeader* request);
    // A new MESSAGE to the server carrying a Notify.
    int BuildNotifyRequest(const char* server, CSIPRequestHeader* request);
    CSIPVeltranoInterace* Server() const;
    // Logs an unanswered or refused keep-alive once per change of state.
    static void NoteKeepAliveState(int state, int code);

    CGBTManager* m_pGBTManager;   // not owned

    // The last keep-alive (event-loop thread): its Call-ID, whether an
    // answer came, and the state last logged.
    static std::string sm_strKeepAliveCall;
    static bool sm_fKeepAliveAnswered;
    static int sm_nKeepAliveState;
    static int sm_nAlarmSerial;   // SN of the last alarm sent
};

// The text a PTZCmd frame (16 hexadecimal digits) asks the PTZ service for:
// 0, or -1 for a frame that fails a check or names no command.
int DecodePTZCmd(const char* text, std::string* command);

// Whether the camera serves a GB/T 28181 INVITE: 0 with *ssrc the SSRC of
// the offer's y= line (-1 without one); 404 for a Request-URI user that is
// neither the device nor one of its channels; 488 for a playback or
// download (the camera serves its live stream only) or a y= that is not a
// decimal 32-bit number.
int CheckGBTInvite(const CGBTManager* manager, const CSIPHeader& request, const CSDPHeader& offer, int64_t* ssrc);

// Enters the GB/T 28181 handlers over the plain SIP set. 0.
int InitGBTHandlers();
CSIPSession* CreateGBTSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock,
                              const SocketAddress* peer, CSDPManager* manager);

#endif
