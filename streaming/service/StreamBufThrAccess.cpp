// What the RTSP server asks of the stream service in the event-loop thread
// beyond the tables it consults (CTableCopies): the address filter under the
// IPv6 setting, the client log and the recording server; and the server
// build.

#include "StreamBufThr.h"

#include "Broadcaster.h"
#include "NetUtils.h"
#include "SDPManager.h"
#include "UserAuth.h"

#include <cstdio>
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
enum { CLIENT_RECORDING_SERVER = 3, CLIENT_READ_FAILURE = 4 };

} // namespace

int CStreamBufThr::CheckIPFilter(const struct sockaddr* client)
{
    StreamerConfig cfg;
    GetStreamerConfig(&cfg);
    return m_tables.CheckIPFilter(cfg.IPv6Enable, client);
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
    snprintf(msg.text, sizeof(msg.text), "%s (%.*s)", event, (int)ADDR_TEXT_SIZE - 1, address);
    msg.len = (int32_t)strlen(msg.text) + 1;
    // From the event loop: a full "Log" queue loses the line, it never holds the loop.
    return SendTo(EP_LOG, &msg, sizeof(msg)) == (int)sizeof(msg) ? 0 : -1;
}

void CStreamBufThr::NoteRecordingServerConnection(const struct sockaddr* client, int closing)
{
    if ((closing != 0 && closing != 1) || !IsSDSupported() || !m_settings.IsRecordingServer(client)) return;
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
