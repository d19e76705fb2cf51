/*
 * Carries the GB/T 28181 side of a SIP session: keep-alives and alarms the camera sends, and the
 * commands and queries it receives. A received request goes from its static handler through
 * Admitted, which refuses it or prepares a 200, and then to the operation for its kind. Queries
 * get an empty 200 first and their data in new MESSAGE requests, while a subscription gets its
 * answer inside the 200. The keep-alive state and the alarm serial are static, so they carry over
 * from one session to the next. CheckGBTInvite and DecodePTZCmd stand apart and check the text of
 * calls and of PTZ commands.
 */
#include "GBTSession.h"

#include "GBTParser.h"
#include "GBTWriter.h"
#include "Messages.h"
#include "SIPDevice.h"
#include "SIPLog.h"
#include "SIPVeltranoInterace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char kManscdp[] = "application/manscdp+xml";

enum { KEEPALIVE_ANSWERED = 0, KEEPALIVE_UNANSWERED = 1, KEEPALIVE_REFUSED = 2 };

// The body of one catalog answer, so that the MESSAGE carrying it fits a
// datagram with its header lines.
const size_t kCatalogBodyBudget = 2800;

// The kinds admitted in a MESSAGE. OnMessageRequest has a case for each of them except
// Response_Alarm, which takes its default branch; a kind added here without a case there would get
// a bare 200 and no data.
bool IsHandledMessage(int kind)
{
    switch (kind) {
    case GBT_Control_DeviceControl:
    case GBT_Query_DeviceStatus:
    case GBT_Query_Catalog:
    case GBT_Query_DeviceInfo:
    case GBT_Query_RecordInfo:
    case GBT_Query_DeviceConfig:
    case GBT_Response_Alarm:
        return true;
    default:
        return false;
    }
}

bool IsHandledSubscription(int kind)
{
    return kind == GBT_Query_Catalog || kind == GBT_Query_Alarm;
}

// Commands that may name one of the camera's alarm inputs instead of the
// camera: alarm subscriptions, answers to its alarms, and a DeviceControl
// that only resets an alarm or sets a guard.
bool MayNameAlarmInput(const CGBTHeader& query)
{
    // One forwarded camera command is enough to say no: a DeviceControl with both GuardCmd and
    // PTZCmd must name the camera or a channel, while GuardCmd alone may name an alarm input.
    switch (query.m_nCmdType) {
    case GBT_Query_Alarm:
    case GBT_Response_Alarm:
        return true;
    case GBT_Control_DeviceControl:
        return !query.GetField("PTZCmd") && !query.GetField("RecordCmd") && !query.GetField("TeleBoot") &&
               !query.GetField("IFameCmd") && (query.GetField("AlarmCmd") || query.GetField("GuardCmd"));
    default:
        return false;
    }
}

// Compares a fixed array from the settings with a received ID. An empty array matches nothing, and
// one without a terminator is rejected before strcmp could run past its end.
template <size_t N>
bool SameID(const char (&own)[N], const char* id)
{
    const size_t length = strnlen(own, N);
    return length > 0 && length < N && strcmp(own, id) == 0;
}

} // namespace

// The name of the session that sent the last keep-alive. OnMessageResponse uses it to tell the
// answer to that keep-alive from answers to other messages.
std::string CGBTSession::sm_strKeepAliveCall;
bool CGBTSession::sm_fKeepAliveAnswered = true;
int CGBTSession::sm_nKeepAliveState = KEEPALIVE_ANSWERED;
int CGBTSession::sm_nAlarmSerial = 0;

CSIPSession* CreateGBTSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock,
                              const SocketAddress* peer, CSDPManager* manager)
{
    return new CGBTSession(env, name, tcpSock, udpSock, peer, manager);
}

int InitGBTHandlers()
{
    // The base handlers go in first, because the assignments below replace an entry that has the
    // same key; in the other order the base ones could win.
    InitSIPHandlers();
    CFuncMap<std::string, SIPHandler>& handlers = SIPHandlers();
    handlers.m_map["NOTIFY_Request"] = &CGBTSession::OnNotifyRequest;
    handlers.m_map["NOTIFY_Response"] = &CGBTSession::OnNotifyResponse;
    handlers.m_map["MESSAGE_Request"] = &CGBTSession::OnMessageRequest;
    handlers.m_map["MESSAGE_Response"] = &CGBTSession::OnMessageResponse;
    handlers.m_map["SUBSCRIBE_Request"] = &CGBTSession::OnSubscribeRequest;
    handlers.m_map["SUBSCRIBE_Response"] = &CGBTSession::OnSubscribeResponse;
    return 0;
}

CGBTSession::CGBTSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock,
                         const SocketAddress* peer, CSDPManager* manager)
    : CSIPSession(env, name, tcpSock, udpSock, peer, manager), m_pGBTManager(CGBTManager::GetInstance())
{
}

CSIPVeltranoInterace* CGBTSession::Server() const
{
    // Looked up at each use and not kept, since the interface can be absent; HandleDeviceControl
    // takes null to mean that the stream service is not running.
    return m_pManager ? m_pManager->m_pInterface : nullptr;
}

// ---- what the camera sends on its own ----

int CGBTSession::BuildNotifyRequest(const char* server, CSIPRequestHeader* request)
{
    CSIPDevice* device = CSIPDevice::Current();
    if (!server || !*server || !device || device->UserName().empty()) return -1;
    const bool tcp = OverTCP();
    if (request->BuildRequest(SIP_MESSAGE, m_strName.c_str(), device->UserName().c_str(), server,
                              device->GetLocalAddress(), CSIPDevice::GetLocalPort(tcp), tcp) != 0)
        return -1;
    request->m_nExpires = -1;
    request->m_strContentType = kManscdp;
    return 0;
}

void CGBTSession::NoteKeepAliveState(int state, int code)
{
    // Logs changes only: a platform that refuses ten keep-alives in a row leaves one warning, and
    // the next accepted one leaves one info line.
    if (state == sm_nKeepAliveState) return;
    sm_nKeepAliveState = state;
    if (state == KEEPALIVE_UNANSWERED)
        SIPLog(LOG_LVL_WARNING, "GB/T 28181 keep-alive unanswered by the platform");
    else if (state == KEEPALIVE_REFUSED)
        SIPLog(LOG_LVL_WARNING, "GB/T 28181 keep-alive refused by the platform: %d", code);
    else
        SIPLog(LOG_LVL_INFO, "GB/T 28181 keep-alives answered again");
}

int CGBTSession::Keepalive(const char* server, int, const char* status, int serial)
{
    CSIPRequestHeader request;
    if (BuildNotifyRequest(server, &request) != 0) return -1;
    // Judges the previous keep-alive, so it has to run before the two statics are overwritten
    // below. The very first keep-alive has no predecessor, which the empty name shows.
    if (!sm_strKeepAliveCall.empty() && !sm_fKeepAliveAnswered) NoteKeepAliveState(KEEPALIVE_UNANSWERED, 0);
    CGBTHeader body;
    body.SetCmdType("Notify", "KeepAlive");
    body.SetIntField("SN", serial);
    body.SetField("DeviceID", m_pGBTManager ? m_pGBTManager->m_szDeviceID : "");
    body.SetField("Status", status);
    CGBTWriter writer;
    if (writer.BuildBody(&body) != 0) return -1;
    // Recorded before the send, so a keep-alive that could not be sent also counts as unanswered
    // when the next one is due. A body that cannot be built returns earlier and leaves the
    // previous record in place.
    sm_strKeepAliveCall = m_strName;
    sm_fKeepAliveAnswered = false;
    return SendGBTRequest(&request, &writer);
}

int CGBTSession::Alarm(const char* server, int, int input)
{
    // The index is checked against the size of the input array, not against the number of inputs
    // the status block reports.
    if (!m_pGBTManager || input < 0 || input >= GBT_ALARM_INPUTS) return -1;
    CSIPRequestHeader request;
    if (BuildNotifyRequest(server, &request) != 0) return -1;
    CGBTHeader body;
    body.SetCmdType("Notify", "Alarm");
    // Counted up before use, so the first alarm of the process has SN 1. The number is used up
    // even if building or sending fails after this point.
    body.SetIntField("SN", ++sm_nAlarmSerial);
    const GBTAlarmInput& in = m_pGBTManager->m_status.input[input];
    // The copy is bounded by the array, so an ID that fills all 32 bytes without a terminator is
    // still read correctly.
    body.SetField("DeviceID", std::string(in.deviceID, strnlen(in.deviceID, sizeof(in.deviceID))).c_str());
    body.SetField("AlarmPriority", "4");
    char now[64];
    FormatGBTTime(now, sizeof(now));
    body.SetField("AlarmTime", now);
    body.SetField("AlarmMethod", "2");
    CGBTWriter writer;
    if (writer.BuildBody(&body) != 0) return -1;
    return SendGBTRequest(&request, &writer);
}

// ---- admission ----

int CGBTSession::Admit(const CSIPHeader& request, const CGBTHeader& query) const
{
    const char* id = query.GetField("DeviceID");
    if (query.GetSerialNumber(nullptr) != 0 || !id || !*id) return 400;
    const bool subscribe = request.m_nMethodOrStatus == SIP_SUBSCRIBE;
    // The two methods have separate lists: an alarm query is accepted in a SUBSCRIBE but gets 501
    // in a MESSAGE, and a catalog query is accepted in both.
    if (!(subscribe ? IsHandledSubscription(query.m_nCmdType) : IsHandledMessage(query.m_nCmdType))) return 501;
    if (!m_pGBTManager) return 500;
    if (m_pGBTManager->NamesCamera(id)) return 0;
    if (MayNameAlarmInput(query)) {
        const GBTDeviceStatus& status = m_pGBTManager->m_status;
        // The reported count is bounded by the array size, so a count of 9 in the status block
        // still reads only the 4 entries there are.
        for (int i = 0; i < status.alarmInputs && i < GBT_ALARM_INPUTS; ++i)
            if (SameID(status.input[i].deviceID, id)) return 0;
    }
    return 404;
}

// ---- handlers ----

CGBTSession* CGBTSession::Admitted(CSIPSession* base, CSIPParser* parser, CSIPResponseHeader* response,
                                   CGBTHeader** query)
{
    // Common entry of the request handlers. On null the caller only returns -1, because a refusal
    // has been answered here already; on success the response is a filled-in 200 that the caller
    // still has to send.
    CGBTSession* session = dynamic_cast<CGBTSession*>(base);
    CSIPHeader* request = parser ? parser->Header() : nullptr;
    CGBTParser* gbt = dynamic_cast<CGBTParser*>(parser);
    if (!session || !request) return nullptr;
    *query = gbt ? &gbt->GBTHeader() : nullptr;
    // A request whose parser is not a GB/T one gets 400, as does one whose body failed to parse:
    // its header is empty and so has no SN.
    const int refusal = *query ? session->Admit(*request, **query) : 400;
    if (refusal) {
        session->Answer(request, refusal);
        return nullptr;
    }
    if (response->CopyForResponse(request, true) != 0) return nullptr;
    SetStatus(200, response);
    return session;
}

int CGBTSession::OnMessageRequest(CSIPSession* base, CSIPParser* parser)
{
    CSIPResponseHeader response;
    CGBTHeader* query = nullptr;
    CGBTSession* session = Admitted(base, parser, &response, &query);
    if (!session) return -1;
    // Only kinds that Admit let through arrive here, so the default branch needs no refusal of its
    // own.
    switch (query->m_nCmdType) {
    case GBT_Control_DeviceControl:
        return session->HandleDeviceControl(&response, query);
    case GBT_Query_DeviceStatus:
        return session->AnswerQuery(&response, query, &CGBTSession::BuildDeviceStatus);
    case GBT_Query_Catalog:
        return session->AnswerQuery(&response, query, &CGBTSession::BuildCatalog);
    case GBT_Query_DeviceInfo:
        return session->AnswerQuery(&response, query, &CGBTSession::BuildDeviceInfo);
    case GBT_Query_RecordInfo:
        return session->AnswerQuery(&response, query, &CGBTSession::BuildRecordInfo);
    case GBT_Query_DeviceConfig:
        return session->AnswerQuery(&response, query, &CGBTSession::BuildDeviceConfig);
    default:   // Response_Alarm
        return session->SendEmptyResponse(&response);
    }
}

int CGBTSession::OnMessageResponse(CSIPSession* session, CSIPParser* parser)
{
    CSIPHeader* response = parser ? parser->Header() : nullptr;
    if (!session || !response) return -1;
    const int code = response->m_nMethodOrStatus;
    // Provisional codes below 200 do not settle a keep-alive. A refusal such as 403 does count as
    // an answer, so the next Keepalive does not report silence on top of the refusal. A late
    // answer to a keep-alive sent under another session name is ignored.
    if (session->Name() == sm_strKeepAliveCall && code >= 200) {
        sm_fKeepAliveAnswered = true;
        NoteKeepAliveState(code < 300 ? KEEPALIVE_ANSWERED : KEEPALIVE_REFUSED, code);
    }
    return 0;
}

int CGBTSession::OnSubscribeRequest(CSIPSession* base, CSIPParser* parser)
{
    CSIPResponseHeader response;
    CGBTHeader* query = nullptr;
    CGBTSession* session = Admitted(base, parser, &response, &query);
    if (!session) return -1;
    // Gives the subscriber back the lifetime it asked for. It is set after Admitted, which fills
    // the response from the request.
    response.m_nExpires = parser->Header()->m_nExpires;
    return session->SendSubscribeAnswer(&response, query, "OK");
}

int CGBTSession::OnNotifyResponse(CSIPSession*, CSIPParser*)
{
    // The camera sends no NOTIFY: an answer to one belongs to nothing.
    return -1;
}

int CGBTSession::OnNotifyRequest(CSIPSession* session, CSIPParser* parser)
{
    // The camera subscribes to nothing: a NOTIFY is a kind it does not
    // handle, answered so that the platform stops sending it again.
    CSIPHeader* request = parser ? parser->Header() : nullptr;
    if (session && request) session->Answer(request, 501);
    return -1;
}

int CGBTSession::OnSubscribeResponse(CSIPSession*, CSIPParser*)
{
    return -1;
}

// ---- session operations ----

int CGBTSession::SendGBTResponse(CSIPHeader* response, CGBTWriter* writer)
{
    if (!response || !writer) return -1;
    return Send(response, nullptr, writer);
}

int CGBTSession::SendGBTRequest(CSIPHeader* request, CGBTWriter* writer)
{
    if (!request || !writer) return -1;
    return Send(request, nullptr, writer);
}

int CGBTSession::SendEmptyResponse(CSIPHeader* response)
{
    // A writer on which nothing was built stands for an empty body, so that empty and filled
    // answers take the same way out through Send.
    CGBTWriter writer;
    return SendGBTResponse(response, &writer);
}

// Makes a new request in the opposite direction out of the prepared response, with the two ends
// swapped by CopyReversed. The target URI comes from the peer's address, and the result is -1 if
// no local Via could be added, since the platform's answer could not find its way back.
int CGBTSession::BuildAnswerRequest(const CSIPHeader& response, CSIPRequestHeader* request)
{
    CSIPDevice* device = CSIPDevice::Current();
    std::string uri;
    if (!device || GetRequestURI("", m_peer, &uri) != 0 || request->CopyReversed(&response) != 0) return -1;
    request->m_strURIOrReason = uri;
    request->m_nExpires = -1;
    request->m_strContentType = kManscdp;
    // The camera's own Via, so that the platform's answer comes back to it.
    request->m_lVia.m_list.clear();
    const bool tcp = OverTCP();
    request->AddLocalVia(device->GetLocalAddress(), CSIPDevice::GetLocalPort(tcp), tcp);
    return request->m_lVia.m_list.empty() ? -1 : 0;
}

int CGBTSession::AnswerQuery(CSIPHeader* response, const CGBTHeader* query, AnswerBuilder builder)
{
    // The empty 200 goes out before any data is built, so the platform's transaction is closed
    // even if the builder then produces nothing. If it cannot be sent, no data follows.
    if (!response || !query || !builder || SendEmptyResponse(response) != 0) return -1;
    CGBTHeader answer;
    CGBTHeader::CopyHeader(&answer, query, "Response");
    std::vector<CGBTWriter> bodies;
    (this->*builder)(&answer, &bodies);
    // The bodies decide the result: a builder that adds none, for instance because there is no
    // manager, makes the query fail here.
    int result = bodies.empty() ? -1 : 0;
    // Each answer its own transaction: numbers counted on from the query's,
    // from 1 when the query's is 0, so that no two share one.
    const int first = response->m_nCSeq > 0 ? response->m_nCSeq : 1;
    for (size_t i = 0; i < bodies.size(); ++i) {
        CSIPRequestHeader request;
        if (BuildAnswerRequest(*response, &request) != 0) return -1;
        request.m_nCSeq = CSIPHeader::CSeqAfter(first, (int)i);
        // A body that fails to send does not hold back the ones after it, but the query as a whole
        // then reports -1.
        if (SendGBTRequest(&request, &bodies[i]) != 0) result = -1;
    }
    return result;
}

// Runs in three stages: check every command, forward them all, then answer. The 200 prepared by
// Admitted becomes a 500 if a forward fails, and only a RecordCmd is followed by a separate
// message with its result.
int CGBTSession::HandleDeviceControl(CSIPHeader* response, const CGBTHeader* query)
{
    CSIPVeltranoInterace* server = Server();
    if (!response || !query) return -1;
    if (!server) {
        SIPLog(LOG_LVL_WARNING, "GB/T 28181 control refused: the stream service is not running");
        SetStatus(500, response);
        return SendEmptyResponse(response);
    }
    // Sends the refusal and gives -1 whether or not the sending worked, so each check can return
    // it directly.
    auto refuse = [&](int code) {
        SetStatus(code, response);
        SendEmptyResponse(response);
        return -1;
    };
    // Every check before anything is forwarded: a command the camera does
    // not carry out, no command, or one it cannot read refuses the whole.
    if (!query->m_vUnknown.empty()) {
        SIPLog(LOG_LVL_WARNING, "GB/T 28181 control refused: the camera does not carry out %.64s",
               query->m_vUnknown.front().c_str());
        return refuse(501);
    }
    const char* ptzText = query->GetField("PTZCmd");
    const char* record = query->GetField("RecordCmd");
    const char* guard = query->GetField("GuardCmd");
    const char* alarm = query->GetField("AlarmCmd");
    const char* boot = query->GetField("TeleBoot");
    const char* keyFrame = query->GetField("IFameCmd");
    if (!ptzText && !record && !guard && !alarm && !boot && !keyFrame) return refuse(400);
    std::string ptz;
    // Decoded before anything is forwarded, so a bad frame next to a valid GuardCmd refuses both.
    if (ptzText && DecodePTZCmd(ptzText, &ptz) != 0) return refuse(400);
    if (keyFrame && strcmp(keyFrame, "Send") != 0) return refuse(400);

    bool unsent = false;
    if (ptzText) unsent |= server->ForwardPTZCmd(ptz.c_str()) < 0;
    // A failed recording command does not set unsent: the platform learns of it from the Result
    // text in the message that follows, not from the status code. Without a RecordCmd the OK set
    // here goes unused.
    const char* result = record && server->ForwardRecordCmd(record) < 0 ? "ERROR" : "OK";
    if (guard) unsent |= server->ForwardGuardCmd(guard) < 0;
    if (alarm) unsent |= server->ForwardAlarmCmd(alarm) < 0;
    if (boot) unsent |= server->ForwardTeleBoot(boot) < 0;
    if (keyFrame) {
        // The stream a call gets is the one to key.
        int stream = 0;
        // m_pManager cannot be null here, since Server() found the interface through it. Unless
        // the lookup returns 1, the request falls back to stream 0.
        if (m_pManager->FindCodec("PS", 90000, &stream, nullptr) != 1) stream = 0;
        unsent |= server->ForwardIFrameRequest(stream) < 0;
    }
    if (unsent) {
        SIPLog(LOG_LVL_WARNING, "GB/T 28181 control not delivered to the service that carries it out");
        SetStatus(500, response);
    }
    // The status line goes out before the recording result, so the platform sees its request
    // answered before the new message arrives.
    if (SendEmptyResponse(response) != 0) return -1;
    if (!record) return unsent ? -1 : 0;

    CSIPRequestHeader request;
    if (BuildAnswerRequest(*response, &request) != 0) return -1;
    CGBTHeader answer;
    CGBTHeader::CopyHeader(&answer, query, "Response");
    answer.SetField("Result", result);
    CGBTWriter writer;
    if (writer.BuildBody(&answer) != 0) return -1;
    return SendGBTRequest(&request, &writer);
}

// Unlike AnswerQuery, this puts the answer in the body of the response itself, so no further
// request follows. The content type has to be set on the response for that.
int CGBTSession::SendSubscribeAnswer(CSIPHeader* response, const CGBTHeader* query, const char* result)
{
    if (!response || !query) return -1;
    CGBTHeader answer;
    CGBTHeader::CopyHeader(&answer, query, "Response");
    answer.SetField("Result", result);
    CGBTWriter writer;
    if (writer.BuildBody(&answer) != 0) return -1;
    response->m_strContentType = kManscdp;
    return SendGBTResponse(response, &writer);
}

// ---- answer builders ----

int CGBTSession::BuildDeviceStatus(CGBTHeader* answer, std::vector<CGBTWriter>* bodies)
{
    if (!m_pGBTManager) return -1;
    // Called before the status block is read, so that what the service changes there is already in
    // this answer.
    if (CSIPVeltranoInterace* server = Server()) server->UpdateAlarmStatus();
    answer->SetField("Result", "OK");
    bodies->emplace_back();
    return bodies->back().WriteDeviceStatus(answer, m_pGBTManager->m_status);
}

// Builds one item for each channel first and then spreads the items over as many bodies as needed.
// The items must all exist before the first body is written, because each body carries the total.
int CGBTSession::BuildCatalog(CGBTHeader* answer, std::vector<CGBTWriter>* bodies)
{
    if (!m_pGBTManager) return -1;
    const GBTDeviceInfo& info = m_pGBTManager->m_info;
    GBTCatalogItem item;
    item.manufacturer = std::string(info.manufacturer, strnlen(info.manufacturer, sizeof(info.manufacturer)));
    item.model = std::string(info.model, strnlen(info.model, sizeof(info.model)));
    item.parentID = std::string(m_pGBTManager->m_szDeviceID,
                                strnlen(m_pGBTManager->m_szDeviceID, sizeof(m_pGBTManager->m_szDeviceID)));
    std::vector<std::string> items;
    for (int i = 0; i < m_pGBTManager->ChannelCount(); ++i) {
        item.id = m_pGBTManager->ChannelID(i);
        // A channel for which the settings make no ID is left out, and SumNum counts the items
        // that remain, not the channels configured.
        if (item.id.empty()) continue;
        item.name = "Camera " + std::to_string(i + 1);
        item.civilCode = item.id.substr(0, 6);   // province, city and district
        items.push_back(CGBTWriter::CatalogItem(item));
    }
    answer->SetIntField("SumNum", (int)items.size());
    // As many answers as it takes, each with the SumNum of all.
    size_t next = 0;
    do {
        std::vector<std::string> part;
        size_t bytes = 0;
        // With items of 900 bytes, three make 2700 and a fourth would make 3600, over the 2800
        // allowed, so it opens the next body. An item larger than the budget goes alone: without
        // the empty test it would never be taken and the outer loop would not end. Only item text
        // is counted, not the document around it.
        while (next < items.size() && (part.empty() || bytes + items[next].size() <= kCatalogBodyBudget)) {
            bytes += items[next].size();
            part.push_back(items[next++]);
        }
        bodies->emplace_back();
        bodies->back().WriteCatalog(answer, part);
    } while (next < items.size());
    return 0;
}

int CGBTSession::BuildDeviceInfo(CGBTHeader* answer, std::vector<CGBTWriter>* bodies)
{
    if (!m_pGBTManager) return -1;
    answer->SetField("Result", "OK");
    bodies->emplace_back();
    return bodies->back().WriteDeviceInfo(answer, m_pGBTManager->m_info);
}

int CGBTSession::BuildRecordInfo(CGBTHeader* answer, std::vector<CGBTWriter>* bodies)
{
    if (!m_pGBTManager) return -1;
    const int records = m_pGBTManager->m_records.records;
    // Bounded to the size of the record array: a count of 70 is reported as 64, a negative one as
    // 0.
    answer->SetIntField("SumNum", records < 0 ? 0 : records > GBT_MAX_RECORDS ? GBT_MAX_RECORDS : records);
    bodies->emplace_back();
    return bodies->back().WriteRecordInfo(answer, m_pGBTManager->m_records);
}

int CGBTSession::BuildDeviceConfig(CGBTHeader* answer, std::vector<CGBTWriter>* bodies)
{
    if (!m_pGBTManager) return -1;
    // Refreshes the values just before they are written, so the answer follows the current stream
    // and not an earlier query.
    m_pGBTManager->UpdateDeviceConfig();
    answer->SetField("Result", "OK");
    bodies->emplace_back();
    return bodies->back().WriteDeviceConfig(answer, m_pGBTManager->m_deviceConfig);
}

// ---- calls ----

int CheckGBTInvite(const CGBTManager* manager, const CSIPHeader& request, const CSDPHeader& offer, int64_t* ssrc)
{
    *ssrc = -1;
    // The user part of the Request-URI, when it has one, names what is called.
    const std::string& uri = request.m_strURIOrReason;
    // In sip:X@host the text between the first colon and the @ is X, which must name the camera or
    // a channel. A URI without an @ has no user part and skips this check.
    const size_t colon = uri.find(':'), at = uri.find('@');
    if (colon != std::string::npos && at != std::string::npos && at > colon) {
        const std::string user = uri.substr(colon + 1, at - colon - 1);
        if (!manager || !manager->NamesCamera(user.c_str())) {
            SIPLog(LOG_LVL_WARNING, "SIP call refused: %.32s is neither this device nor one of its channels",
                   user.c_str());
            return 404;
        }
    }
    const std::string& name = offer.m_strSessionName;
    if (strcasecmp(name.c_str(), "Playback") == 0 || strcasecmp(name.c_str(), "Download") == 0) {
        SIPLog(LOG_LVL_WARNING, "SIP call refused: the camera has no recordings to play back (s=%.16s)", name.c_str());
        return 488;
    }
    const std::string& y = offer.m_strSSRC;
    // An offer without an SSRC is accepted and leaves *ssrc at -1. The 64-bit type keeps that
    // apart from every real value, up to 4294967295.
    if (y.empty()) return 0;
    uint32_t value = 0;
    if (ParseDecimalU32(y.c_str(), &value) != 0) {
        SIPLog(LOG_LVL_WARNING, "SIP call refused: its SSRC is not a decimal 32-bit number (y=%.16s)", y.c_str());
        return 488;
    }
    *ssrc = value;
    return 0;
}

// ---- the PTZ frame ----

namespace {

// Gives the digit's value from 0 to 15, or -1, which lets the caller tell a bad character from the
// digit 0.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Turns the hexadecimal text of a PTZ frame into the command text that is forwarded.
// A50F0108007D003A has fourth byte 08, so T is 2, sixth byte 7D, so t is 125, and the sum 13A,
// whose low byte 3A matches the last; the result is PTZ_P:0,T:2,Z:0,p:0,t:125,z:0. *command is
// written only on success.
int DecodePTZCmd(const char* text, std::string* command)
{
    if (!text || !command) return -1;
    const size_t length = strlen(text);
    // Sixteen digits fill the 8-byte frame exactly; a longer text would write past it, and an odd
    // one would pair its last digit with the terminator.
    if (length == 0 || length % 2 != 0 || length > 16) return -1;
    // Strict pairs of hexadecimal digits: no sign, prefix or blank.
    unsigned char frame[8] = {0};
    for (size_t i = 0; i < length; i += 2) {
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return -1;
        frame[i / 2] = (unsigned char)(high << 4 | low);
    }
    unsigned sum = 0;
    for (int i = 0; i < 7; ++i) sum += frame[i];
    // The last byte must equal the low 8 bits of the sum of the seven before it, so a frame
    // damaged on the way is unlikely to move the camera.
    if (frame[0] != 0xA5 || frame[1] != 0x0F || frame[7] != (sum & 0xFF)) return -1;

    // Only the high half of the seventh byte is a value: 0x10 there gives d3 = 1.
    const int cmd = frame[3], d1 = frame[4], d2 = frame[5], d3 = frame[6] >> 4;
    char out[1024];
    if (cmd <= 0x3F) {
        const int p = cmd & 3, t = (cmd >> 2) & 3, z = (cmd >> 4) & 3;
        // Each two-bit field has the values 0, 1 and 2; with both bits set it would ask for two
        // opposite things at once, and the whole frame is refused.
        if (p == 3 || t == 3 || z == 3) return -1;
        snprintf(out, sizeof(out), "PTZ_P:%d,T:%d,Z:%d,p:%d,t:%d,z:%d", p, t, z, d1, d2, d3);
    } else if (cmd <= 0x4F) {
        // Reached for 0x40 to 0x4F only, and just the low four bits are used: 0x44 gives I:1 and
        // F:0.
        const int f = cmd & 3, i = (cmd >> 2) & 3;
        if (f == 3 || i == 3) return -1;
        snprintf(out, sizeof(out), "FI_I:%d,F:%d,i:%d,f:%d", i, f, d1, d2);
    } else {
        switch (cmd) {
        case 0x81: snprintf(out, sizeof(out), "PRESETADD_P:%d", d2); break;
        case 0x82: snprintf(out, sizeof(out), "PRESETTRN_P:%d", d2); break;
        case 0x83: snprintf(out, sizeof(out), "PRESETDEL_P:%d", d2); break;
        case 0x84: snprintf(out, sizeof(out), "CRUISEADD_G:%d,P:%d", d1, d2); break;
        case 0x85:
            // A point number of 0 selects the deletion of the whole group instead of one point.
            if (d2)
                snprintf(out, sizeof(out), "CRUISEDEL_G:%d,P:%d", d1, d2);
            else
                snprintf(out, sizeof(out), "CRUISEDELALL_G:%d", d1);
            break;
        // The value has 12 bits, with d3 on top: d2 = 44 and d3 = 1 make 300, and the largest is
        // 4095. Dwell time and scan speed are put together in the same way.
        case 0x86: snprintf(out, sizeof(out), "CRUISESPD_G:%d,S:%d", d1, d2 + 256 * d3); break;
        case 0x87: snprintf(out, sizeof(out), "CRUISEDWELL_G:%d,D:%d", d1, d2 + 256 * d3); break;
        case 0x88: snprintf(out, sizeof(out), "CRUISESTART_G:%d", d1); break;
        case 0x89: {
            static const char* const scans[] = {"SCANSTART", "SCANLEFT", "SCANRIGHT"};
            // Keeps d2 inside the three names of the table; without it a received byte could index
            // past the end.
            if (d2 > 2) return -1;
            snprintf(out, sizeof(out), "%s_G:%d", scans[d2], d1);
            break;
        }
        case 0x8A: snprintf(out, sizeof(out), "SCANSPD_G:%d,S:%d", d1, d2 + 256 * d3); break;
        default: return -1;
        }
    }
    *command = out;
    return 0;
}
