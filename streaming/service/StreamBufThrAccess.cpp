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

#include <climits>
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

typedef std::vector<std::optional<std::string>> Row;

const Row* RowWithInt(const CTableCopies::Rows& rows, size_t col, int value)
{
    for (const Row& row : rows)
        if (CTableCopies::IntCell(row, col, INT_MIN) == value) return &row;
    return nullptr;
}

const Row* RowWithText(const CTableCopies::Rows& rows, size_t col, const char* value)
{
    for (const Row& row : rows) {
        const char* cell = CTableCopies::TextCell(row, col);
        if (cell && strcmp(cell, value) == 0) return &row;
    }
    return nullptr;
}

} // namespace

int CStreamBufThr::IsEncoderEnabled(int encoder)
{
    if (encoder < 0 || encoder >= ENCODERS) return 0;
    CTableCopies::Rows rows;
    if (m_tables.Read(CTableCopies::TABLE_ENCODERS, &rows) != 0) return 0;
    const Row* row = RowWithInt(rows, 0, encoder);
    const char* enable = row ? CTableCopies::TextCell(*row, 1) : nullptr;
    return enable && enable[0] == '1' ? 1 : 0;
}

int CStreamBufThr::AudioEnableValue()
{
    CTableCopies::Rows rows;
    if (m_tables.Read(CTableCopies::TABLE_AUDIO, &rows) != 0) return 0;
    return rows.empty() ? -1 : CTableCopies::IntCell(rows[0], 0, -1);
}

int CStreamBufThr::IsAudioEnabled()
{
    return AudioEnableValue() == 1 ? 1 : 0;
}

int CStreamBufThr::DBEncoderIndexForAlias(const char* alias)
{
    if (!alias) return -1;
    CTableCopies::Rows video, roi;
    if (m_tables.Read(CTableCopies::TABLE_ENCODERS, &video) != 0) return -1;
    if (m_tables.Read(CTableCopies::TABLE_ROI_ENCODERS, &roi) != 0) roi.clear();
    // The lowest encoder of either table that bears the alias.
    int found = -1;
    for (const auto* table : {&video, &roi}) {
        const size_t aliasCol = table == &video ? 2 : 1;
        for (const Row& row : *table) {
            const char* cell = CTableCopies::TextCell(row, aliasCol);
            const int id = CTableCopies::IntCell(row, 0, -1);
            if (cell && strcmp(cell, alias) == 0 && (found < 0 || id < found)) found = id;
        }
    }
    return found;
}

int CStreamBufThr::DBEncoderAliasRead(int encoder, char* buf, int size)
{
    CTableCopies::Rows rows;
    if (!buf || size <= 0 || m_tables.Read(CTableCopies::TABLE_ENCODERS, &rows) != 0) return -1;
    const Row* row = RowWithInt(rows, 0, encoder);
    const char* alias = row ? CTableCopies::TextCell(*row, 2) : nullptr;
    if (!alias) return -1;
    snprintf(buf, size, "%s", alias);
    return 0;
}

int CStreamBufThr::CheckIPFilter(const struct sockaddr* client)
{
    CTableCopies::Rows rows;
    const bool ok = m_tables.Read(CTableCopies::TABLE_IP_FILTER, &rows) == 0;
    std::vector<IPFilterRow> filter;
    for (const Row& row : rows)
        filter.push_back(IPFilterRow{CTableCopies::TextCell(row, 0), CTableCopies::TextCell(row, 1),
                                     CTableCopies::IntCell(row, 2, 0)});
    StreamerConfig cfg;
    GetStreamerConfig(&cfg);
    return CIPFilter::Admits(ok, filter, cfg.IPv6Enable, client);
}

int CStreamBufThr::DBUserPasswordRead(const char* user, std::string* password)
{
    if (!user || !*user || !password) return -1;
    CTableCopies::Rows rows;
    if (m_tables.Read(CTableCopies::TABLE_USERS, &rows) != 0) return -1;
    const Row* row = RowWithText(rows, 0, user);
    const char* stored = row ? CTableCopies::TextCell(*row, 1) : nullptr;
    if (!stored || CTableCopies::IntCell(*row, 2, 0) == USER_LEVEL_BARRED) return -1;
    password->assign(stored);
    return 0;
}

int CStreamBufThr::DBUserLevelRead(const char* user)
{
    if (!user || !*user) return USER_LEVEL_BARRED;
    CTableCopies::Rows rows;
    if (m_tables.Read(CTableCopies::TABLE_USERS, &rows) != 0) return USER_LEVEL_BARRED;
    const Row* row = RowWithText(rows, 0, user);
    return row ? CTableCopies::IntCell(*row, 2, USER_LEVEL_BARRED) : USER_LEVEL_BARRED;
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
