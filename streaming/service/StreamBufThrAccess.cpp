// What the RTSP server asks of the stream service in the event-loop thread:
// encoders and their aliases, the address filter, users and their
// passwords, the client log and the recording server; and the server build.

#include "StreamBufThr.h"

#include "Broadcaster.h"
#include "IPFilter.h"
#include "NetUtils.h"
#include "SDPManager.h"
#include "Sqlite3Wrap.h"
#include "UserAuth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace {

// The client log's texts by event code; each takes the client socket.
const char* const kClientEvents[] = {
    "Client connect (%d)",
    "Client disconnect (%d)",
    "Client connect time out (%d)",
    "Recording Server Network Failure",
    "Network Read Failure (%d, %s)",
    "Login Fail (Authentication Failure) (%d)",
    "Login Fail (Invalid Authentication Information) (%d)",
    "Login Fail (IP Filtering) (%d)",
    "Login Fail (Connection Limit) (%d)",
    "Login Fail (Stream is not ready) (%d)",
};
const int kClientEventCount = (int)(sizeof(kClientEvents) / sizeof(kClientEvents[0]));
enum { CLIENT_RECORDING_SERVER = 3, CLIENT_READ_FAILURE = 4, ADDRESS_TEXT_CHARS = 45, USER_LEVEL_BARRED = 3 };

// The first cell as a number; fallback for no row or NULL.
int FirstInt(const CSqlite3Wrap& q, int fallback)
{
    const char* v = q.Rows() > 0 ? q.Cell(0, 0) : nullptr;
    return v ? (int)strtol(v, nullptr, 10) : fallback;
}

} // namespace

int CStreamBufThr::IsEncoderEnabled(int encoder)
{
    if (encoder < 0 || encoder >= ENCODERS) return 0;
    CSqlite3Wrap q;
    q.SetSQL("select Enable from %s where VideoEncoderID = %d", "VideoEncoder", encoder);
    if (Query(q) != 0 || q.Rows() < 1 || !q.Cell(0, 0)) return 0;
    return q.Cell(0, 0)[0] == '1' ? 1 : 0;
}

int CStreamBufThr::AudioEnableValue()
{
    CSqlite3Wrap q;
    q.SetSQL("select Enable from Audio where audioid=0");
    if (Query(q) != 0) return 0;
    return FirstInt(q, -1);
}

int CStreamBufThr::IsAudioEnabled()
{
    return AudioEnableValue() == 1 ? 1 : 0;
}

int CStreamBufThr::DBEncoderIndexForAlias(const char* alias)
{
    if (!alias) return -1;
    CSqlite3Wrap q;
    if (QueryBound(q,
                   "select videoencoderid from VideoEncoder where alias = ? "
                   "union select videoencoderid from VideoROIEncoder where alias = ?",
                   {alias, alias}) != 0)
        return -1;
    return FirstInt(q, -1);
}

int CStreamBufThr::CheckIPFilter(const struct sockaddr* client)
{
    CSqlite3Wrap q;
    q.SetSQL("select ip.FromAddress, ip.ToAddress, n.IPFilteringBasicPolicy from IPFiltering ip, Network n");
    const bool ok = Query(q) == 0;
    std::vector<IPFilterRow> rows;
    for (int r = 0; ok && r < q.Rows(); ++r) {
        const char* policy = q.Cell(r, 2);
        rows.push_back(IPFilterRow{q.Cell(r, 0), q.Cell(r, 1), policy ? (int)strtol(policy, nullptr, 10) : 0});
    }
    StreamerConfig cfg;
    GetStreamerConfig(&cfg);
    return CIPFilter::Admits(ok, rows, cfg.IPv6Enable, client);
}

int CStreamBufThr::DBUserPasswordRead(const char* user, std::string* password)
{
    if (!user || !*user || !password) return -1;
    CSqlite3Wrap q;
    if (QueryBound(q, "select Password, Level from User where UserID = ?", {user}) != 0 || q.Rows() < 1) return -1;
    const char* stored = q.Cell(0, 0);
    const char* level = q.Cell(0, 1);
    if (!stored || (level && strtol(level, nullptr, 10) == USER_LEVEL_BARRED)) return -1;
    password->assign(stored);
    return 0;
}

int CStreamBufThr::DBUserLevelRead(const char* user)
{
    if (!user || !*user) return USER_LEVEL_BARRED;
    CSqlite3Wrap q;
    if (QueryBound(q, "select Level from User where UserID = ?", {user}) != 0) return USER_LEVEL_BARRED;
    return FirstInt(q, USER_LEVEL_BARRED);
}

int CStreamBufThr::SendClientLog(int code, const struct sockaddr* client, int a, int b)
{
    if (code < 0 || code >= kClientEventCount) return -1;
    char event[256];
    if (code == CLIENT_READ_FAILURE)
        snprintf(event, sizeof(event), kClientEvents[code], b, strerror(a));
    else if (code == CLIENT_RECORDING_SERVER)
        snprintf(event, sizeof(event), "%s", kClientEvents[code]);
    else
        snprintf(event, sizeof(event), kClientEvents[code], b);
    char address[64] = "";
    if (client) SockAddrToStr(client, address, sizeof(address));

    MsgStr msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, GetName(), 3);
    msg.hdr.id = MSG_Log;
    msg.hdr.flag = 1;
    snprintf(msg.text, sizeof(msg.text), "%s (%.*s)", event, (int)ADDRESS_TEXT_CHARS, address);
    msg.len = (int32_t)strlen(msg.text) + 1;
    // From the event loop: a full "Log" queue loses the line, it never holds the loop.
    return SendTo(EP_LOG, &msg, sizeof(msg)) == (int)sizeof(msg) ? 0 : -1;
}

int CStreamBufThr::IsRecordingServer(const struct sockaddr* client)
{
    if (!client) return 0;
    StreamerConfig cfg;
    GetStreamerConfig(&cfg);
    if (!cfg.NetworkFailureRecording || !cfg.RecordingServerAddress[0]) return 0;
    char address[64] = "";
    if (SockAddrToStr(client, address, sizeof(address)) != 0) return 0;
    return strncmp(address, cfg.RecordingServerAddress, ADDRESS_TEXT_CHARS) == 0 ? 1 : 0;
}

void CStreamBufThr::NoteRecordingServerConnection(const struct sockaddr* client, int closing)
{
    if ((closing != 0 && closing != 1) || !IsSDSupported() || !IsRecordingServer(client)) return;
    SendRecordingServerStatus(closing);
    if (closing) SendClientLog(CLIENT_RECORDING_SERVER, client, 0, 0);
}

// ---- the server build ----

UserAuthenticationDatabase* CStreamBufThr::CreateUserDatabase()
{
    CUserAuth* users = CUserAuth::createNew();
    if (users) users->SetOwner(this);
    return users;
}

RTSPServer* CStreamBufThr::CreateServer(UsageEnvironment& env, int port, UserAuthenticationDatabase* users)
{
    CBroadcaster* server = CBroadcaster::createNew(env, port, users);
    if (!server) return nullptr;
    server->SetOwner(this);
    SetSIPInterface(server);
    return server;
}

void CStreamBufThr::SetSIPInterface(CSIPVeltranoInterace* iface)
{
    if (m_pSDPManager) m_pSDPManager->m_pInterface = iface;
}
