// The server side of one RTSP connection (RTSPServer::RTSPClientSession).

#include "RTSPServer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "Locale.h"
#include "NetUtils.h"
#include "OnDemandServerMediaSubsession.h"
#include "RTSPCommon.h"
#include "engine/RTPInterface.h"
#include "engine/SocketHelpers.h"
#include "UserAuthenticationDatabase.h"

namespace {

// Goes out as the "Public:" list of OPTIONS and as the "Allow:" list of the 405 and 400 answers,
// so it has to name the same commands that HandleRequest dispatches.
const char kAllowedCommands[] = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";
// Size of each text that ParseRequestLine fills, terminator included. HandleRequest writes index
// kFieldSize - 1 itself, so the arrays there must keep this size.
const unsigned kFieldSize = 200;
// The result is a static buffer that the next call overwrites. It ends in its own CRLF, which is
// why the answer formats put "%s" straight before the next header or the closing blank line.
const char* DateLine()
{
    static char buf[200];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    // strftime takes the day and month names from LC_TIME; the Date header needs the English ones
    // of the "C" locale whatever the process uses.
    Locale english("C", LC_TIME);
    strftime(buf, sizeof(buf), "Date: %a, %b %d %Y %H:%M:%S GMT\r\n", &tm);
    return buf;
}

// Finds the pattern anywhere in the text, not just at a line start, and returns null when it is
// absent. Callers include the colon and blank in the pattern, then add its length to reach the
// value.
const char* FindNoCase(const char* text, const char* pattern)
{
    size_t n = strlen(pattern);
    for (const char* p = text; *p; ++p)
        if (strncasecmp(p, pattern, n) == 0) return p;
    return nullptr;
}

// The address text of a record; an IPv4-mapped IPv6 address as a.b.c.d.
std::string AddressText(const SocketAddress& address)
{
    // Starts out empty, so an address that cannot be converted gives an empty text rather than
    // stack contents.
    char buf[64] = "";
    SockAddrToStr(&address.sa, buf, sizeof(buf));
    return buf;
}

// The digest parameters of an Authorization header that matter here.
struct DigestParams {
    // The order must match kNames in ParseDigestParams, which uses the same index; COUNT sizes the
    // arrays.
    enum { USERNAME, REALM, NONCE, URI, RESPONSE, COUNT };
    std::string value[COUNT];
    // Kept apart from the values because a parameter may be there with an empty text;
    // CheckAuthorization asks for presence, not for content.
    bool present[COUNT] = {};
};

// name="value" pairs separated by ',' and ' ', up to the end of the line or
// the first pair of another form.
void ParseDigestParams(const char* p, DigestParams& out)
{
    static const char* const kNames[DigestParams::COUNT] = {"username", "realm", "nonce", "uri", "response"};
    while (*p && *p != '\r' && *p != '\n') {
        const char* eq = p;
        while (*eq && *eq != '=' && *eq != '\r' && *eq != '\n') ++eq;
        // An unquoted pair such as algorithm=MD5 ends the parsing: what was read before it stays,
        // and what follows counts as absent. Example of a good pair: in uri="a", nonce="b" the '='
        // is at 3, the value at 5, the closing quote at 6, and p goes on at 9.
        if (*eq != '=' || eq == p || eq[1] != '"') return;
        const char* value = eq + 2;
        const char* close = value;
        while (*close && *close != '"' && *close != '\r' && *close != '\n') ++close;
        // A quote left open ends the parsing at the line's end, so a value cannot run on into the
        // next header.
        if (*close != '"') return;
        std::string name(p, eq - p);
        for (int i = 0; i < DigestParams::COUNT; ++i) {
            // Unknown names are passed over without ending the parsing. A repeated name replaces
            // the earlier value.
            if (name != kNames[i]) continue;
            out.value[i].assign(value, close - value);
            out.present[i] = true;
        }
        p = close + 1;
        while (*p == ',' || *p == ' ') ++p;
    }
}

} // namespace

// How the connection's reader reaches its session.
const ConnectionHooks RTSPServer::RTSPClientSession::sm_connectionHooks = {TouchLiveness, HandleInlineRequest,
                                                                           ConnectionEndedS};

// With a socket the session belongs to an accepted connection. With a negative one it has no
// connection at all: it is not counted, no requests arrive through the hooks, and SendResponse
// does nothing. Streams are not touched here; they come with SETUP or SetupPushedStreams.
RTSPServer::RTSPClientSession::RTSPClientSession(RTSPServer& server, unsigned sessionId, int clientSocket,
                                                 const SocketAddress& clientAddress)
    : m_server(server), m_uSessionId(sessionId), m_pStream(nullptr), m_nClientSocket(clientSocket),
      m_pConnection(nullptr), m_clientAddress(clientAddress), m_nLivenessTask(0), m_fMulticastStream(0),
      m_fStayOpen(1), m_fPlayAfterSetup(0), m_uTcpChannelCounter(0), m_uStreamCount(0), m_pStreams(nullptr),
      m_uSdpFamily(AF_INET), m_fMetadataRequested(0), m_fNotifyOnClose(0), m_fIsPushed(0), m_fHoldsStreamRef(0),
      m_fAdmitted(0), m_fFlushOnClose(true), m_fInRequest(false)
{
    m_responseBuffer[0] = '\0';
    m_szDescribedStreamName[0] = '\0';
    if (m_nClientSocket >= 0) {
        m_pConnection = SocketDescriptor::Attach(m_server.Env(), m_nClientSocket, sm_connectionHooks, this);
        ++m_server.m_uConnections;
    }
    // Registration has to come before the first TouchLiveness, which ignores a session that the
    // registry does not know and would leave it without a timer.
    RegisterSession(this);
    TouchLiveness(this);
}

// Undoes the constructor and whatever the requests set up. The timer goes first, so that it cannot
// fire for a session that is being taken apart.
RTSPServer::RTSPClientSession::~RTSPClientSession()
{
    m_server.Env().Scheduler().RemoveDelayedTask(m_nLivenessTask);
    // The track streams end first, while the connection is still there.
    ReleaseStreams();
    // Must follow ReleaseStreams: giving back the reference may remove the media session, and the
    // track table still points at its subsessions until then.
    DropStream();
    if (m_pConnection) {
        m_pConnection->Close(m_fFlushOnClose);
        --m_server.m_uConnections;
    }
    m_pConnection = nullptr;
    m_nClientSocket = -1;
    UnregisterSession(this);
    // Told last, when the streams, the connection and the registration are gone. END_SILENTLY
    // clears the flag beforehand to suppress this call.
    if (m_fNotifyOnClose) m_server.noteClientSessionClosed(this);
}

// Reports the end according to its reason, then deletes the session. A caller must return without
// touching any member, as HandleRequest does by making this its last step.
void RTSPServer::RTSPClientSession::End(EEnd why, int error)
{
    switch (why) {
    case END_CONNECTION_LOST:
    case END_OUTPUT_OVERFLOW:
        // Only a session registered by a DESCRIBE or SETUP that succeeded counts as a viewer. A
        // connection that merely asked for OPTIONS and went away raises no event.
        if (IsViewer(this)) {
            m_server.notifySessionEvent(EVENT_READ_FAILURE, &m_clientAddress, error, m_nClientSocket);
            m_server.noteClientConnection(&m_clientAddress, 1);
        }
        break;
    case END_TIMED_OUT:
        m_server.noteClientConnection(&m_clientAddress, 1);
        m_server.notifySessionEvent(EVENT_LIVENESS_TIMEOUT, &m_clientAddress, 0, m_nClientSocket);
        break;
    case END_SILENTLY:
        m_fNotifyOnClose = 0;
        break;
    case END_AFTER_ANSWER:
    case END_BY_SERVER:
    case END_STREAM_ENDED:
        break;
    }
    // A client that does not read gets nothing more; nor does anyone once
    // the server is gone.
    m_fFlushOnClose = why != END_OUTPUT_OVERFLOW && why != END_BY_SERVER;
    delete this;
}

void RTSPServer::RTSPClientSession::ConnectionEndedS(void* session, int error)
{
    ((RTSPClientSession*)session)->End(END_CONNECTION_LOST, error);
}

void RTSPServer::RTSPClientSession::HandleInlineRequest(void* session, char* request, unsigned length)
{
    RTSPClientSession* self = (RTSPClientSession*)session;
    // The hook holds a bare pointer, so the registry is asked first; a request for a session that
    // has already ended is dropped.
    if (!self || !IsRegisteredSession(self)) return;
    self->HandleRequest(request, length);
}

// ---- processing ----

void RTSPServer::RTSPClientSession::HandleRequest(const char* request, unsigned length)
{
    char cmdName[kFieldSize], urlPreSuffix[kFieldSize], urlSuffix[kFieldSize], cseq[kFieldSize];
    // The handlers only write their answer into this buffer, and it is sent once, after the
    // dispatch. Clearing it keeps the previous request's answer from going out again.
    m_responseBuffer[0] = '\0';
    bool isSetup = false;
    m_fInRequest = true;
    // Streams that this request starts send nothing before its answer.
    if (m_pConnection) m_pConnection->BeginAnswer();
    if (!ParseRequestLine(request, length, cmdName, kFieldSize, urlPreSuffix, kFieldSize, urlSuffix, kFieldSize,
                          cseq, kFieldSize)) {
        AnswerBadRequest();
    } else {
        // Looked for before rewriteRequestURL, which may change both texts. The flag stays set for
        // the later requests of this session and is passed to BuildSdp by DESCRIBE.
        if (strstr(urlSuffix, "&om") || strstr(urlPreSuffix, "&om")) m_fMetadataRequested = 1;
        m_server.rewriteRequestURL(urlPreSuffix, kFieldSize, urlSuffix, kFieldSize);
        // The rewrite edits the texts in place; both are terminated again here because the
        // handlers use them as C strings.
        urlPreSuffix[kFieldSize - 1] = '\0';
        urlSuffix[kFieldSize - 1] = '\0';
        if (strcmp(cmdName, "OPTIONS") == 0) {
            HandleOptions(cseq);
        } else if (strcmp(cmdName, "DESCRIBE") == 0) {
            HandleDescribe(cseq, urlSuffix, request);
        } else if (strcmp(cmdName, "SETUP") == 0) {
            isSetup = true;
            HandleSetup(cseq, urlPreSuffix, urlSuffix, request);
        } else if (strcmp(cmdName, "TEARDOWN") == 0 || strcmp(cmdName, "PLAY") == 0 ||
                   strcmp(cmdName, "PAUSE") == 0 || strcmp(cmdName, "GET_PARAMETER") == 0 ||
                   strcmp(cmdName, "SET_PARAMETER") == 0) {
            HandleWithinSession(cmdName, urlPreSuffix, urlSuffix, cseq, request);
        } else {
            printf("\nRTSP) not supported command");
            AnswerNotSupported(cseq);
        }
    }
    // 0 when the answer was taken or there is no connection, otherwise an errno value. The session
    // is not ended yet, since EndAnswer and a PLAY after SETUP still need it.
    const int failed = SendResponse(m_responseBuffer, strlen(m_responseBuffer));
    // Pairs with BeginAnswer and has to come after SendResponse; in the other order, media could
    // reach the client ahead of the answer.
    if (m_pConnection) m_pConnection->EndAnswer();

    // A SETUP that asked to play at once: the client sees only the SETUP answer.
    if (!failed && isSetup && m_fPlayAfterSetup) HandleWithinSession("PLAY", urlPreSuffix, urlSuffix, cseq, request);
    // Cleared before End, because the object no longer exists afterwards.
    m_fInRequest = false;

    // A session that was ending with this answer (a TEARDOWN) ends as it
    // would have: a viewer that hangs up right after its TEARDOWN has not
    // failed. Otherwise a lost connection or a viewer that reads nothing
    // ends the session on that reason.
    if (!m_fStayOpen)
        End(END_AFTER_ANSWER);
    else if (failed)
        End(failed == ENOBUFS ? END_OUTPUT_OVERFLOW : END_CONNECTION_LOST, failed);
}

// Returns 0 on success and also for a session without a connection, which has nobody to answer.
// Any other result is the errno value from which HandleRequest picks the end reason: ENOBUFS means
// that the client is not reading, the rest a lost connection.
int RTSPServer::RTSPClientSession::SendResponse(const char* text, size_t length)
{
    if (!m_pConnection) return 0;
    if (m_pConnection->SendText(text, (unsigned)length) == 0) return 0;
    // Said once: the session ends on it.
    const int error = m_pConnection->SendTextError();
    printf("RTSP answer to viewer %s (session %u) not sent: %s\n", AddrPortText(m_clientAddress).c_str(),
           m_uSessionId, error == ENOBUFS ? "the viewer reads none of its answers" : strerror(error));
    return error;
}

// ---- answers ----

void RTSPServer::RTSPClientSession::Challenge(const char* cseq, int event)
{
    UserAuthenticationDatabase* db = m_server.AuthDatabase();
    // Each challenge makes a new nonce and keeps it in m_authenticator, where CheckAuthorization
    // compares against it. Credentials computed for an earlier nonce therefore stop counting as
    // soon as a new challenge is sent.
    m_authenticator.SetRealmFreshNonce(db ? db->Realm() : "");
    snprintf(m_responseBuffer, sizeof(m_responseBuffer),
             "RTSP/1.0 401 Unauthorized\r\nCSeq: %s\r\n%sWWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\"\r\n\r\n",
             cseq, DateLine(), m_authenticator.Realm() ? m_authenticator.Realm() : "",
             m_authenticator.Nonce() ? m_authenticator.Nonce() : "");
    // A negative event marks the ordinary request for credentials, which is not reported; refusals
    // by address or viewer limit pass an event.
    if (event >= 0) m_server.notifySessionEvent(event, &m_clientAddress, 0, 0);
}

void RTSPServer::RTSPClientSession::AnswerNotFound(const char* cseq)
{
    snprintf(m_responseBuffer, sizeof(m_responseBuffer), "RTSP/1.0 404 Stream Not Found\r\nCSeq: %s\r\n%s\r\n", cseq,
             DateLine());
    // The answer still goes out: HandleRequest looks at this flag only after sending, then ends
    // the session. This holds for an unknown track as well as for an unknown stream.
    m_fStayOpen = 0;
}

// Leaves the connection open. It answers unknown commands, and also PLAY, PAUSE and the like when
// no stream has been set up.
void RTSPServer::RTSPClientSession::AnswerNotSupported(const char* cseq)
{
    snprintf(m_responseBuffer, sizeof(m_responseBuffer),
             "RTSP/1.0 405 Method Not Allowed\r\nCSeq: %s\r\n%sAllow: %s\r\n\r\n", cseq, DateLine(),
             kAllowedCommands);
}

// Has no CSeq because the request line may not have been readable. SETUP also uses it when no
// track is named and the stream does not have exactly one. The connection stays open for another
// try.
void RTSPServer::RTSPClientSession::AnswerBadRequest()
{
    snprintf(m_responseBuffer, sizeof(m_responseBuffer), "RTSP/1.0 400 Bad Request\r\n%sAllow: %s\r\n\r\n",
             DateLine(), kAllowedCommands);
}

void RTSPServer::RTSPClientSession::AnswerBadTransport(const char* cseq)
{
    snprintf(m_responseBuffer, sizeof(m_responseBuffer), "RTSP/1.0 461 Unsupported Transport\r\nCSeq: %s\r\n%s\r\n",
             cseq, DateLine());
    // The session ends after this answer, so a client that wants to try another transport has to
    // connect again.
    m_fStayOpen = 0;
}

void RTSPServer::RTSPClientSession::HandleOptions(const char* cseq)
{
    snprintf(m_responseBuffer, sizeof(m_responseBuffer), "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sPublic: %s\r\n\r\n",
             cseq, DateLine(), kAllowedCommands);
}

// ---- access ----

int RTSPServer::RTSPClientSession::CheckAuthorization(const char* cmdName, const char* cseq, const char* urlSuffix,
                                                      const char* fullRequest)
{
    // Returns 1 when the request may go on, or 0 with a 401 already in the response buffer. The
    // server's own check of client and stream comes first and applies even without a user
    // database; with no database nothing further is asked.
    UserAuthenticationDatabase* db = m_server.AuthDatabase();
    if (!m_server.isClientAllowed(m_nClientSocket, &m_clientAddress, urlSuffix)) {
        Challenge(cseq, EVENT_CLIENT_REFUSED);
        return 0;
    }
    if (!db) return 1;

    // Credentials count only against a nonce this connection was given.
    const char* header = m_authenticator.Nonce() ? FindNoCase(fullRequest, "Authorization: Digest ") : nullptr;
    if (header) {
        // 22 is the length of "Authorization: Digest ", so p lands on the first parameter.
        const char* p = header + 22;
        while (*p == ' ') ++p;
        DigestParams d;
        ParseDigestParams(p, d);
        // All five parameters must be present. With one missing, the header is treated like no
        // credentials at all, and no user is looked up.
        bool complete = true;
        for (bool present : d.present) complete = complete && present;
        // The response counts only for the resource this request names.
        if (complete && m_authenticator.Realm() && d.value[DigestParams::REALM] == m_authenticator.Realm() &&
            d.value[DigestParams::NONCE] == m_authenticator.Nonce() &&
            DigestUriNamesRequest(d.value[DigestParams::URI].c_str(), fullRequest)) {
            const std::string& username = d.value[DigestParams::USERNAME];
            char password[UserAuthenticationDatabase::PASSWORD_BUFFER_SIZE];
            memset(password, 0, sizeof(password));
            // A negative result means that the user is unknown. That is reported, and then the
            // code falls through to the same decision as for a wrong password.
            if (db->CopyPassword(username.c_str(), password) < 0) {
                m_server.notifySessionEvent(EVENT_UNKNOWN_USER, &m_clientAddress, 0, 0);
            } else {
                password[sizeof(password) - 1] = '\0';
                // The database says whether its passwords are stored hashed, and the authenticator
                // needs to know that to compute the response it compares with.
                m_authenticator.SetUserPassword(username.c_str(), password, db->PasswordsHashed());
                memset(password, 0, sizeof(password));
                if (m_authenticator.ResponseMatches(cmdName, d.value[DigestParams::URI].c_str(),
                                                    d.value[DigestParams::RESPONSE].c_str()))
                    return 1;
            }
        }
    }
    // Reached alike for missing, incomplete and wrong credentials. Unless the database admits
    // clients without a password, the client gets a new nonce and has to repeat the request; the
    // connection stays open for that.
    if (db->allowWithoutPassword()) return 1;
    Challenge(cseq);
    return 0;
}

// Checks credentials first and the viewer limit second, so the limit is only looked at for clients
// that may watch. Success is remembered in m_fAdmitted, which spares a SETUP after DESCRIBE the
// same checks.
int RTSPServer::RTSPClientSession::AdmitClient(const char* cmdName, const char* cseq, const char* urlSuffix,
                                               const char* fullRequest)
{
    if (!CheckAuthorization(cmdName, cseq, urlSuffix, fullRequest)) return 0;
    // A viewer already counted is not refused for the limit it is part of.
    if (!IsViewer(this) && m_server.isViewerLimitReached()) {
        Challenge(cseq, EVENT_VIEWER_LIMIT);
        // Unlike a refusal for credentials, new ones would not help here, so the connection ends
        // after the answer.
        m_fStayOpen = 0;
        return 0;
    }
    m_fAdmitted = 1;
    return 1;
}

// ---- DESCRIBE ----

void RTSPServer::RTSPClientSession::HandleDescribe(const char* cseq, const char* urlSuffix, const char* fullRequest)
{
    if (!AdmitClient("DESCRIBE", cseq, urlSuffix, fullRequest)) return;

    ServerMediaSession* stream = m_server.FindSessionByName(urlSuffix);
    if (!stream) {
        AnswerNotFound(cseq);
        m_server.notifySessionEvent(EVENT_STREAM_NOT_READY, &m_clientAddress, 0, 0);
        return;
    }
    // StreamURL also stores the address family for this client's socket in m_uSdpFamily. BuildSdp
    // uses it next, and a later SETUP uses it to decide whether multicast can be answered. The
    // text is new[] and is freed below on both outcomes.
    char* url = m_server.StreamURL(stream, m_nClientSocket, &m_uSdpFamily);
    char* sdp = stream->BuildSdp(m_uSdpFamily, m_fMetadataRequested);
    // Stays -1 when there is no SDP, so that this case shares the failure answer below with an SDP
    // that does not fit.
    int length = -1;
    if (sdp) {
        // The whole answer or none: a cut SDP would not match its Content-Length.
        length = snprintf(m_responseBuffer, RESPONSE_BUFFER_SIZE - 1,
                          "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sContent-Base: %s/\r\nContent-Type: application/sdp\r\n"
                          "Content-Length: %d\r\n\r\n%s",
                          cseq, DateLine(), url, (int)strlen(sdp), sdp);
    }
    delete[] url;
    delete[] sdp;
    // snprintf returns the length it wanted to write. With a limit of N it can store N - 1
    // characters, so a result of N or more means that the answer was cut; it is then replaced by a
    // 404 and the connection ends.
    if (length < 0 || length >= RESPONSE_BUFFER_SIZE - 1) {
        snprintf(m_responseBuffer, sizeof(m_responseBuffer),
                 "RTSP/1.0 404 File Not Found, Or In Incorrect Format\r\nCSeq: %s\r\n%s\r\n", cseq, DateLine());
        m_server.notifySessionEvent(EVENT_STREAM_NOT_READY, &m_clientAddress, 0, 0);
        m_fStayOpen = 0;
        return;
    }
    // Kept for LivenessExpired, which checks under this name whether a multicast stream is still
    // the one being served.
    snprintf(m_szDescribedStreamName, sizeof(m_szDescribedStreamName), "%s", urlSuffix);
    RegisterViewer(this);
    m_server.noteClientConnection(&m_clientAddress, 0);
}

// ---- SETUP ----

void RTSPServer::RTSPClientSession::SetStream(ServerMediaSession* stream)
{
    // Takes a reference and builds one entry per track, none of them prepared yet. Any earlier
    // stream must already have been given back with DropStream, as its pointer is overwritten here
    // and its reference would be lost.
    stream->IncrementReferenceCount();
    m_pStream = stream;
    m_fHoldsStreamRef = 1;
    ReleaseStreams();
    m_uStreamCount = stream->SubsessionCount();
    m_pStreams = new StreamEntry[m_uStreamCount ? m_uStreamCount : 1];
    ServerMediaSubsessionIterator iter(*stream);
    unsigned i = 0;
    for (ServerMediaSubsession* sub = iter.NextSubsession(); sub && i < m_uStreamCount;
         sub = iter.NextSubsession(), ++i)
        m_pStreams[i] = StreamEntry{sub, nullptr, 0, 0};
    // Counts the entries really filled, in case the iterator yields fewer tracks than
    // SubsessionCount announced; the loops elsewhere rely on each counted entry having been set.
    m_uStreamCount = i;
}

void RTSPServer::RTSPClientSession::HandleSetup(const char* cseq, const char* urlPreSuffix, const char* urlSuffix,
                                                const char* fullRequest)
{
    // Every SETUP decides this anew. Otherwise the wish of an earlier SETUP would start the stream
    // after this one too.
    m_fPlayAfterSetup = 0;
    // Normally the first URL part names the stream and the last one the track: for "live/track1"
    // these are "live" and "track1".
    const char* streamName = urlPreSuffix;
    const char* trackId = urlSuffix;
    // A SETUP for a different stream replaces the current one. The tracks end before the reference
    // is dropped, for the same reason as in the destructor.
    if (m_pStream && strcmp(m_pStream->StreamName(), urlPreSuffix) != 0) {
        ReleaseStreams();
        DropStream();
    }
    // A URL with a last part only, such as "/live", names a stream and no track. This reading
    // applies only while no stream is set up and none is served under an empty name.
    if (!m_pStream && urlPreSuffix[0] == '\0' && !m_server.FindSessionByName("")) {
        streamName = urlSuffix;
        trackId = "";
    }
    // A client that goes straight to SETUP passes the checks of DESCRIBE.
    if (!m_fAdmitted && !AdmitClient("SETUP", cseq, streamName, fullRequest)) return;
    if (!m_pStream) {
        ServerMediaSession* stream = m_server.FindSessionByName(streamName);
        if (!stream) {
            AnswerNotFound(cseq);
            return;
        }
        SetStream(stream);
    }

    StreamEntry* entry = nullptr;
    if (trackId[0] != '\0') {
        for (unsigned i = 0; i < m_uStreamCount && !entry; ++i) {
            const char* id = m_pStreams[i].subsession->TrackIdText();
            if (id && strcmp(id, trackId) == 0) entry = &m_pStreams[i];
        }
        if (!entry) {
            AnswerNotFound(cseq);
            return;
        }
    } else if (m_uStreamCount == 1) {
        // Without a track id the choice is clear only when the stream has a single track;
        // otherwise the request is refused as a bad one.
        entry = &m_pStreams[0];
    } else {
        AnswerBadRequest();
        return;
    }

    RTSPTransport transport;
    if (const char* t = FindNoCase(fullRequest, "Transport: ")) {
        // 11 is the length of "Transport: ". A SETUP without this header goes on with the defaults
        // of RTSPTransport.
        if (ParseTransportHeader(t + 11, transport) != 0) {
            AnswerBadTransport(cseq);
            return;
        }
    }
    const RTSPTransport::EMode mode = transport.mode;
    const std::string& transportName = transport.rawName;
    // A negative number means that the client did not give one. For channels, 0xFF takes over that
    // meaning and is tested just below.
    uint16_t clientRtpPort = transport.clientRtpPort >= 0 ? (uint16_t)transport.clientRtpPort : 0;
    uint16_t clientRtcpPort = transport.clientRtcpPort >= 0 ? (uint16_t)transport.clientRtcpPort : 1;
    uint8_t rtpChannelId = transport.rtpChannel >= 0 ? (uint8_t)transport.rtpChannel : 0xFF;
    uint8_t rtcpChannelId = transport.rtcpChannel >= 0 ? (uint8_t)transport.rtcpChannel : 0xFF;
    // Interleaved without channels: the server picks the pair from the counter, 0-1 for a first
    // SETUP and 2-3 for a second. The counter moves on with every SETUP that gets this far, so
    // after one UDP track an interleaved one gets 2-3.
    if (mode == RTSPTransport::MODE_RTP_TCP && rtpChannelId == 0xFF) {
        rtpChannelId = m_uTcpChannelCounter;
        rtcpChannelId = (uint8_t)(m_uTcpChannelCounter + 1);
    }
    m_uTcpChannelCounter = (uint8_t)(m_uTcpChannelCounter + 2);

    double rangeStart, rangeEnd;
    // A range in the SETUP itself, or x-playNow, asks for media without a separate PLAY. The range
    // values are not used here: HandlePlay reads them again from the same request.
    if (ParseNptRange(fullRequest, &rangeStart, &rangeEnd) || FindNoCase(fullRequest, "x-playNow:"))
        m_fPlayAfterSetup = 1;

    // A second SETUP of the same track replaces the first one's stream.
    if (entry->streamToken || entry->prepared) {
        entry->subsession->EndStream(m_uSessionId, entry->streamToken);
        // Reset before the new PrepareStream, so that a failure leaves the track unprepared and
        // PLAY and PAUSE pass over it.
        entry->prepared = 0;
    }
    NetPort clientRtp(clientRtpPort), clientRtcp(clientRtcpPort);
    SocketAddress destination{};
    uint8_t ttl = 255;
    NetPort serverRtp, serverRtcp;
    // The client's socket is handed over only for interleaved transport; -1 stands for UDP. The
    // answers below are built from the destination, ttl and server ports as they are after this
    // call.
    int rc = entry->subsession->PrepareStream(m_uSessionId, m_clientAddress, clientRtp, clientRtcp,
                                              mode == RTSPTransport::MODE_RTP_TCP ? m_nClientSocket : -1, rtpChannelId,
                                              rtcpChannelId, destination, ttl, m_fMulticastStream, serverRtp,
                                              serverRtcp, entry->streamToken);
    if (rc != 0) {
        // Running out of ports is answered as a transport problem, any other failure as a missing
        // stream. Both end the session after the answer.
        if (rc == OnDemandServerMediaSubsession::PREPARE_NO_PORTS)
            AnswerBadTransport(cseq);
        else
            AnswerNotFound(cseq);
        return;
    }
    entry->prepared = 1;
    // A connection that carries a stream takes a run of a frame's packets
    // in one call; one that only asks keeps the smaller buffer.
    if (mode == RTSPTransport::MODE_RTP_TCP)
        GrowSendBuffer(m_server.Env(), m_nClientSocket, SocketDescriptor::MAX_RUN_SIZE);

    std::string destinationText = AddressText(destination);
    SocketAddress local{};
    socklen_t localLength = sizeof(local);
    if (getsockname(m_nClientSocket, &local.sa, &localLength) < 0) printf("getsockname failure\n");
    std::string sourceText = AddressText(local);
    // Announced to the client in the Session header, so that it knows how soon it has to show
    // activity.
    int timeout = m_server.useShortLivenessTimeout(&m_clientAddress) ? SHORT_LIVENESS_SECONDS
                                                                      : (int)m_server.LivenessSeconds();
    const char* date = DateLine();
    const char* dst = destinationText.c_str();
    const char* src = sourceText.c_str();
    char* out = m_responseBuffer;
    const size_t size = sizeof(m_responseBuffer);
    if (m_fMulticastStream) {
        // Multicast is answered only for IPv4 and not inside the connection. The family is the one
        // DESCRIBE found, or AF_INET when the client skipped DESCRIBE.
        if (m_uSdpFamily != AF_INET || mode == RTSPTransport::MODE_RTP_TCP) {
            AnswerBadTransport(cseq);
            return;
        }
        // Raw UDP has no RTCP, so a single port is given instead of a pair, and the transport name
        // is the one the client sent.
        if (mode == RTSPTransport::MODE_RAW_UDP)
            snprintf(out, size,
                     "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: %s;multicast;destination=%s;source=%s;port=%d;"
                     "ttl=%d\r\nSession: %d;timeout=%d\r\n\r\n",
                     cseq, date, transportName.c_str(), dst, src, serverRtp.HostOrder(), ttl, (int)m_uSessionId,
                     timeout);
        else
            snprintf(out, size,
                     "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP;multicast;destination=%s;source=%s;"
                     "port=%d-%d;ttl=%d\r\nSession: %d;timeout=%d\r\n\r\n",
                     cseq, date, dst, src, serverRtp.HostOrder(), serverRtcp.HostOrder(), ttl, (int)m_uSessionId,
                     timeout);
    } else if (mode == RTSPTransport::MODE_RTP_TCP) {
        snprintf(out, size,
                 "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP/TCP;unicast;destination=%s;source=%s;"
                 "interleaved=%d-%d\r\nSession: %d;timeout=%d\r\n\r\n",
                 cseq, date, dst, src, rtpChannelId, rtcpChannelId, (int)m_uSessionId, timeout);
    } else if (mode == RTSPTransport::MODE_RAW_UDP) {
        snprintf(out, size,
                 "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: %s;unicast;destination=%s;source=%s;client_port=%d;"
                 "server_port=%d\r\nSession: %d;timeout=%d\r\n\r\n",
                 cseq, date, transportName.c_str(), dst, src, clientRtp.HostOrder(), serverRtp.HostOrder(),
                 (int)m_uSessionId, timeout);
    } else {
        snprintf(out, size,
                 "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: RTP/AVP;unicast;destination=%s;source=%s;"
                 "client_port=%d-%d;server_port=%d-%d\r\nSession: %d;timeout=%d\r\n\r\n",
                 cseq, date, dst, src, clientRtp.HostOrder(), clientRtcp.HostOrder(), serverRtp.HostOrder(),
                 serverRtcp.HostOrder(), (int)m_uSessionId, timeout);
    }
    // A client that set up without DESCRIBE counts against the viewer limit too.
    RegisterViewer(this);
}

// ---- requests on a set-up stream ----

void RTSPServer::RTSPClientSession::HandleWithinSession(const char* cmdName, const char* urlPreSuffix,
                                                        const char* urlSuffix, const char* cseq,
                                                        const char* fullRequest)
{
    // These commands act on tracks, which exist only after a SETUP.
    if (!m_pStream) {
        AnswerNotSupported(cseq);
        return;
    }
    char mapped[256];
    const char* matchText = urlSuffix;
    // Clients may address tracks as "channels/1?..." or "channels/2?...". For matching,
    // "1?trackID=1" becomes "Master-0?trackID=1" and a leading 2 becomes "Slave-0?"; the length
    // test demands something after the '?'.
    if (strcmp(urlPreSuffix, "channels") == 0 && strlen(urlSuffix) >= 3 &&
        (strncmp(urlSuffix, "1?", 2) == 0 || strncmp(urlSuffix, "2?", 2) == 0)) {
        snprintf(mapped, sizeof(mapped), "%s%s", urlSuffix[0] == '1' ? "Master-0?" : "Slave-0?", urlSuffix + 2);
        matchText = mapped;
    }
    const char* name = m_pStream->StreamName();
    size_t nameLength = strlen(name);
    StreamEntry* target = nullptr;
    // A first part that begins with the stream name, followed by a last part, addresses one track.
    // Otherwise either part must begin with the stream name, and target stays null, which means
    // all tracks. For the stream "live", "live/track1" is one track and "/live" the whole stream.
    if (urlSuffix[0] != '\0' && strncmp(urlPreSuffix, name, nameLength) == 0) {
        for (unsigned i = 0; i < m_uStreamCount && !target; ++i) {
            const char* id = m_pStreams[i].subsession->TrackIdText();
            if (id && strcmp(id, matchText) == 0) target = &m_pStreams[i];
        }
        if (!target) {
            AnswerNotFound(cseq);
            return;
        }
    } else if (strncmp(matchText, name, nameLength) != 0 && strncmp(urlPreSuffix, name, nameLength) != 0) {
        AnswerNotFound(cseq);
        return;
    }

    if (strcmp(cmdName, "TEARDOWN") == 0) {
        snprintf(m_responseBuffer, sizeof(m_responseBuffer), "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n", cseq,
                 DateLine());
        // Nothing is released here. The session ends once the answer is out, and its destructor
        // ends the tracks.
        m_server.notifySessionEvent(EVENT_TEARDOWN, &m_clientAddress, 0, m_nClientSocket);
        m_fStayOpen = 0;
    } else if (strcmp(cmdName, "PLAY") == 0) {
        HandlePlay(target ? target->subsession : nullptr, cseq, fullRequest);
    } else {
        // GET_PARAMETER and SET_PARAMETER change nothing and get the same plain 200 as PAUSE,
        // which lets clients use them to keep the session alive.
        if (strcmp(cmdName, "PAUSE") == 0) {
            for (unsigned i = 0; i < m_uStreamCount; ++i) {
                StreamEntry& e = m_pStreams[i];
                // Tracks that were never set up are skipped, so pausing the whole stream touches
                // only what this client uses.
                if ((target && &e != target) || !e.prepared) continue;
                e.subsession->PauseStream(m_uSessionId, e.streamToken);
            }
        }
        snprintf(m_responseBuffer, sizeof(m_responseBuffer), "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sSession: %d\r\n\r\n",
                 cseq, DateLine(), (int)m_uSessionId);
    }
}

void RTSPServer::RTSPClientSession::HandlePlay(ServerMediaSubsession* subsession, const char* cseq,
                                               const char* fullRequest)
{
    // A null subsession means every prepared track. The URL is new[]; it is needed for RTP-Info
    // and freed after the last track has started.
    char* url = m_server.StreamURL(m_pStream, m_nClientSocket);

    float scale = 1;
    bool sawScale = false;
    if (const char* s = FindNoCase(fullRequest, "Scale: ")) {
        s += 7;
        while (*s == ' ') ++s;
        // sscanf reads the decimal point by LC_NUMERIC; under a locale with a decimal comma, "0.5"
        // would be read as 0. The same holds for printing the values further down.
        Locale numeric("C", LC_NUMERIC);
        sawScale = sscanf(s, "%f", &scale) == 1;
        if (!sawScale) scale = 1;
    }
    char scaleLine[64] = "";
    // Done before the header line is formatted, so that the answer and ScaleStream carry the
    // adjusted scale instead of the requested one.
    if (sawScale) {
        if (subsession)
            subsession->AdjustScale(scale);
        else
            m_pStream->AdjustScale(scale);
        Locale numeric("C", LC_NUMERIC);
        snprintf(scaleLine, sizeof(scaleLine), "Scale: %f\r\n", scale);
    }

    double start = 0, end = 0;
    bool sawRange = ParseNptRange(fullRequest, &start, &end) != 0;
    double duration = std::fabs(subsession ? subsession->Duration() : m_pStream->StreamDuration());
    // Limits the range to the duration. With a duration of 10, a request for 12-15 becomes 10-10.
    // With a duration of 0 every end becomes 0, which stands for open-ended, and the start is then
    // left as it is. For a negative scale the start may lie behind the end.
    if (end < 0 || end > duration) end = duration;
    if (start < 0)
        start = 0;
    else if (end > 0 && scale > 0 && start > end)
        start = end;
    char rangeLine[128] = "";
    if (sawRange) {
        Locale numeric("C", LC_NUMERIC);
        // An end of 0 is written as an open range, for example "npt=0.000-", except when playing
        // backwards, where 0 is a real end point.
        if (end == 0 && scale >= 0)
            snprintf(rangeLine, sizeof(rangeLine), "Range: npt=%.3f-\r\n", start);
        else
            snprintf(rangeLine, sizeof(rangeLine), "Range: npt=%.3f-%.3f\r\n", start, end);
    }

    std::string rtpInfo;
    // Scale and position are set on all tracks before the first one starts in the next loop, so no
    // track sends from its old position while another is still being moved.
    for (unsigned i = 0; i < m_uStreamCount; ++i) {
        StreamEntry& e = m_pStreams[i];
        if ((subsession && e.subsession != subsession) || !e.prepared) continue;
        if (sawScale) e.subsession->ScaleStream(m_uSessionId, e.streamToken, scale);
        if (sawRange) e.subsession->SeekStream(m_uSessionId, e.streamToken, start);
    }
    for (unsigned i = 0; i < m_uStreamCount; ++i) {
        StreamEntry& e = m_pStreams[i];
        if ((subsession && e.subsession != subsession) || !e.prepared) continue;
        uint16_t seq = 0;
        uint32_t rtptime = 0;
        // The stream gets TouchLiveness with this session, so that it can restart the session's
        // timer. The sequence number and timestamp it reports go into RTP-Info, from which the
        // client can line up the tracks.
        e.subsession->StartStream(m_uSessionId, e.streamToken, TouchLiveness, this, seq, rtptime);
        const char* id = e.subsession->TrackIdText();
        char item[64];
        snprintf(item, sizeof(item), ";seq=%d;rtptime=%u", seq, rtptime);
        // Entries are joined by commas, in the form
        // url=U/track1;seq=5;rtptime=900,url=U/track2;seq=7;rtptime=400.
        rtpInfo += std::string(rtpInfo.empty() ? "" : ",") + "url=" + url + "/" + (id ? id : "") + item;
    }
    if (!rtpInfo.empty()) rtpInfo = "RTP-Info: " + rtpInfo + "\r\n";
    delete[] url;

    snprintf(m_responseBuffer, sizeof(m_responseBuffer), "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s%s%sSession: %d\r\n%s\r\n",
             cseq, DateLine(), scaleLine, rangeLine, (int)m_uSessionId, rtpInfo.c_str());
    m_server.notifySessionEvent(EVENT_PLAY, &m_clientAddress, 0, m_nClientSocket);
}

// ---- streams ----

void RTSPServer::RTSPClientSession::ReleaseStreams()
{
    // Ends this session's stream on every track and frees the table. The count is 0 when there is
    // no table, so SetStream can call this for a new session and repeated calls do nothing.
    for (unsigned i = 0; i < m_uStreamCount; ++i) {
        StreamEntry& e = m_pStreams[i];
        if (!e.subsession) continue;
        if (m_fIsPushed) {
            // The socket has to be asked for before EndStream, while the token still stands for a
            // running stream, and is reported only after the stream has let go of it.
            int sock = e.subsession->rtpSocketForStream(e.streamToken);
            e.subsession->EndStream(m_uSessionId, e.streamToken);
            if (sock > 0) m_server.noteStreamSocketReleased(sock, m_fIsPushed);
        } else {
            e.subsession->EndStream(m_uSessionId, e.streamToken);
        }
    }
    delete[] m_pStreams;
    m_pStreams = nullptr;
    m_uStreamCount = 0;
}

void RTSPServer::RTSPClientSession::DropStream()
{
    // The pointer is cleared first and the flag says whether a reference is held, so a second call
    // cannot give the same reference back twice.
    ServerMediaSession* stream = m_pStream;
    m_pStream = nullptr;
    if (!stream || !m_fHoldsStreamRef) return;
    m_fHoldsStreamRef = 0;
    stream->DecrementReferenceCount();
    // A stream taken out of the table while in use goes with its last user.
    if (stream->ReferenceCount() == 0 && stream->DeleteWhenUnreferenced()) m_server.RemoveSession(stream);
}

// ---- liveness ----

int RTSPServer::RTSPClientSession::LivenessSecondsFor()
{
    // The short time depends on the client's address; the server-wide long time is applied
    // afterwards and wins when both are set.
    int seconds = m_server.useShortLivenessTimeout(&m_clientAddress) ? SHORT_LIVENESS_SECONDS
                                                                      : (int)m_server.LivenessSeconds();
    if (m_server.useLongLivenessTimeout()) seconds = LONG_LIVENESS_SECONDS;
    return seconds;
}

void RTSPServer::RTSPClientSession::TouchLiveness(void* session)
{
    RTSPClientSession* self = (RTSPClientSession*)session;
    // The session may end on the loop meanwhile: its server is read while
    // the registry vouches for it, and the session checked again on the loop.
    RTSPServer* server = nullptr;
    {
        // The lock covers only the lookup and is released before OnLoop; a caller that held it
        // while waiting for the loop would block loop code that needs the registry.
        std::lock_guard<std::mutex> lock(sm_registryMutex);
        if (self && sm_sessionRegistry.count(self)) server = &self->m_server;
    }
    if (!server) return;
    // The lambda refers to this call's locals, so it relies on OnLoop having run it before
    // returning.
    server->OnLoop([&] {
        if (IsRegisteredSession(self)) self->RestartLivenessTimer();
    });
}

void RTSPServer::RTSPClientSession::RestartLivenessTimer()
{
    m_tvLastActivity = MonotonicNow();
    // A setting of 0 wins over both the short and the long time; after that only the idle limit
    // below can still set a timer.
    int seconds = m_server.LivenessSeconds() == 0 ? 0 : LivenessSecondsFor();
    // A connection without a stream gets at most the idle limit. With 60 seconds of liveness and
    // 10 of idle it gets 10, and also 10 when liveness is 0.
    if (IsIdleConnection()) {
        int idle = (int)m_server.IdleConnectionSeconds();
        if (seconds == 0 || seconds > idle) seconds = idle;
    }
    if (seconds == 0) return;
    // The delay is in microseconds. The cast comes before the multiplication because a 32-bit int
    // would overflow from 2148 seconds on.
    m_server.Env().Scheduler().MoveDelayedTask(m_nLivenessTask, (int64_t)seconds * 1000000, LivenessExpiredS, this);
}

bool RTSPServer::RTSPClientSession::IsIdleConnection() const
{
    // A session without a socket, such as a pushed one, is not idle in this sense even before it
    // has a stream.
    return m_nClientSocket >= 0 && !m_pStream;
}

void RTSPServer::RTSPClientSession::LivenessExpiredS(void* session)
{
    RTSPClientSession* self = (RTSPClientSession*)session;
    if (!IsRegisteredSession(self)) return;
    // The task has just run, so its id is spent; left in place, the destructor or the next restart
    // would work with a stale one.
    self->m_nLivenessTask = 0;
    self->LivenessExpired();
}

void RTSPServer::RTSPClientSession::LivenessExpired()
{
    // Loopback clients with a stream (the camera's own consumers) stay.
    if (!IsIdleConnection() && IsLoopbackSockAddr(&m_clientAddress.sa)) return;
    // A multicast session outlives its client's silence as long as the stream it described is
    // still served under that name. Once the name is gone or leads to another stream, the session
    // times out like others.
    if (m_fMulticastStream && m_pStream && m_szDescribedStreamName[0] &&
        m_server.FindSession(m_szDescribedStreamName) == m_pStream) {
        TouchLiveness(this);
        return;
    }
    End(END_TIMED_OUT);
}

// ---- pushed sessions ----

int RTSPServer::RTSPClientSession::SetupPushedStreams(ServerMediaSession* stream, uint16_t rtpPortA,
                                                      uint16_t rtpPortB)
{
    if (!stream) return -1;
    // Makes ReleaseStreams report each socket it gives up; the flag below makes the destructor
    // tell the server about the end.
    m_fIsPushed = 1;
    m_fNotifyOnClose = 1;
    // A stream already in use (another call, a viewer) is shared: this
    // session sets up tracks of its own towards its peer, as a second viewer
    // would.
    SetStream(stream);
    // Ports go by track order: the first track is sent to rtpPortA and the second to rtpPortB.
    // Further tracks are not prepared.
    const uint16_t rtpPorts[2] = {rtpPortA, rtpPortB};
    // wanted counts the tracks with a port, prepared those that worked. Ports 5000 and 0 give
    // wanted 1, so a failure of that one track returns -1; two zero ports give wanted 0 and count
    // as success with nothing sent.
    int prepared = 0, wanted = 0;
    for (unsigned i = 0; i < m_uStreamCount && i < 2; ++i) {
        // Port 0: the peer takes no media of that track (RFC 3264 section
        // 8.2), neither RTP nor RTCP.
        if (rtpPorts[i] == 0) continue;
        ++wanted;
        // RTCP goes to the port after RTP, for example 5001 for 5000.
        NetPort clientRtp(rtpPorts[i]), clientRtcp((uint16_t)(rtpPorts[i] + 1));
        SocketAddress destination{};
        uint8_t ttl = 255;
        NetPort serverRtp, serverRtcp;
        StreamEntry& e = m_pStreams[i];
        e.prepared = e.subsession->PrepareStream(m_uSessionId, m_clientAddress, clientRtp, clientRtcp, -1, 0, 0,
                                                 destination, ttl, m_fMulticastStream, serverRtp, serverRtcp,
                                                 e.streamToken) == 0;
        prepared += e.prepared;
    }
    // A push that would send nothing of what the peer takes fails, so that
    // the call fails with it.
    return prepared > 0 || wanted == 0 ? 0 : -1;
}

int RTSPServer::RTSPClientSession::StartStreams()
{
    // Runs on the event loop, where the track table is used. A held track only starts its reports,
    // without media. The sequence number and timestamp are dropped, as there is no PLAY answer to
    // carry them.
    return m_server.OnLoop([&] {
        for (unsigned i = 0; i < m_uStreamCount; ++i) {
            StreamEntry& e = m_pStreams[i];
            if (!e.prepared) continue;
            uint16_t seq = 0;
            uint32_t rtptime = 0;
            if (e.held)
                e.subsession->StartReports(m_uSessionId, e.streamToken, TouchLiveness, this);
            else
                e.subsession->StartStream(m_uSessionId, e.streamToken, TouchLiveness, this, seq, rtptime);
        }
        return 0;
    });
}

void RTSPServer::RTSPClientSession::HoldStreams(unsigned mask)
{
    m_server.OnLoop([&] {
        // Bit i stands for track i: a mask of 2 holds the second track and frees the others.
        // Tracks from 32 on have no bit, and shifting by that much would be undefined. This only
        // sets the marks; StartStreams acts on them.
        for (unsigned i = 0; i < m_uStreamCount; ++i) m_pStreams[i].held = i < 32 && (mask >> i & 1u) ? 1 : 0;
    });
}

int RTSPServer::RTSPClientSession::GetStreamSocks(int* sockets, int maxCount)
{
    // Returns how many sockets were written, in track order and at most maxCount; 0 when there is
    // no room for one.
    if (maxCount < 1 || !sockets) return 0;
    return m_server.OnLoop([&] {
        int n = 0;
        for (unsigned i = 0; i < m_uStreamCount && n < maxCount; ++i)
            if (m_pStreams[i].subsession)
                sockets[n++] = m_pStreams[i].subsession->rtpSocketForStream(m_pStreams[i].streamToken);
        return n;
    });
}

void RTSPServer::RTSPClientSession::CloseSilently()
{
    // The session is deleted when this returns, so the caller must drop its pointer. The end runs
    // on the loop, like the timers and requests that might otherwise be using the session.
    m_server.OnLoop([&] { End(END_SILENTLY); });
}
