// The call handlers of CSIPSession: INVITE, ACK, BYE and CANCEL, the media
// answer, and the BYE the camera sends. Event-loop thread.

#include "GBTSession.h"
#include "SIPContact.h"
#include "SIPDevice.h"
#include "SIPLog.h"
#include "SIPSession.h"
#include "SIPVeltranoInterace.h"

#include "Messages.h"
#include "NetUtils.h"

#include <cstring>

namespace {

const uint8_t kNoPayload = 255;
const int kT1 = CSIPTransactions::T1_MS, kT2 = CSIPTransactions::T2_MS, kAckWait = CSIPTransactions::TIMEOUT_MS;

bool IsGBTMode()
{
    return g_pfnCreateSession != CreateSIPSession;
}

// The video the mode sends: plain SIP H.264 or Motion JPEG over RTP, the
// GB/T 28181 profile an MPEG program stream. An answer names only those.
bool ModeSendsVideo(const char* name)
{
    if (IsGBTMode()) return strcmp(name, "PS") == 0;
    return strcmp(name, "H264") == 0 || strcmp(name, "JPEG") == 0;
}

// The name the answer's origin gives the camera: in GB/T 28181 mode its
// device ID, else the SIP user name.
std::string OriginUser(const CSIPDevice& device, CSDPManager* manager)
{
    const CGBTManager* gbt = IsGBTMode() ? dynamic_cast<const CGBTManager*>(manager) : nullptr;
    if (gbt) {
        const size_t length = strnlen(gbt->m_szDeviceID, sizeof(gbt->m_szDeviceID));
        if (length > 0) return std::string(gbt->m_szDeviceID, length);
    }
    return device.UserName();
}

// What an offer asks of the call, its origin aside: two offers that ask the
// same give the same answer.
std::string OfferContent(const CSDPHeader& offer)
{
    std::string text = offer.m_strSessionName + "\n" + offer.m_strConnection + "\n" + offer.m_strTime + "\n" +
                       offer.m_strSSRC + "\n";
    offer.m_video.GetText(text);
    offer.m_audio.GetText(text);
    return text;
}

// How the answer takes an offered stream (RFC 3264 sections 6.1 and 8): one
// the caller removes (port 0) is answered with port 0 and gets nothing; one
// the caller only sends or holds is answered inactive and held, its RTP
// stopped; any other is sent, answered sendonly. The caller's port, 0 when
// nothing goes to it.
int TakeStream(const CSDPMedia& offered, CSDPMedia& answered, unsigned bit, unsigned* held)
{
    if (offered.m_nPort == 0) {
        answered.m_nPort = 0;
        answered.m_nDirection = CSDPMedia::DIR_INACTIVE;
        return 0;
    }
    if (offered.m_nDirection == CSDPMedia::DIR_SENDONLY || offered.m_nDirection == CSDPMedia::DIR_INACTIVE) {
        answered.m_nDirection = CSDPMedia::DIR_INACTIVE;
        *held |= bit;
    }
    return offered.m_nPort;
}

} // namespace

int CSIPSession::AnswerMedia(int kind, int* port, int* payloadType, int* stream, CSDPHeader& offer,
                             CSDPHeader& answer)
{
    const CSDPMedia* offered = offer.GetMedia(kind);
    if (!offered || !m_pManager || offered->m_lPayloads.m_list.empty()) return -1;
    for (int payload : offered->m_lPayloads.m_list) {
        const char* name = nullptr;
        int clockRate = 0;
        std::string dynamicName;
        if (payload < 96) {
            if (CSDPManager::GetStaticPayloadType(payload, &name, &clockRate) != 0) continue;
        } else {
            auto codec = offered->m_mCodecs.m_map.find(payload);
            if (codec == offered->m_mCodecs.m_map.end()) continue;
            dynamicName = codec->second.name;
            name = dynamicName.c_str();
            clockRate = codec->second.clockRate;
        }
        int chosenStream = 0, chosenPort = 0;
        if (!name || !*name || (kind == CSDPMedia::KIND_VIDEO && !ModeSendsVideo(name)) ||
            m_pManager->FindCodec(name, clockRate, &chosenStream, &chosenPort) != 1)
            continue;
        answer.SetMedia(kind, chosenPort, "RTP/AVP");
        answer.GetMedia(kind)->m_nDirection = CSDPMedia::DIR_SENDONLY;
        answer.AddCodec(payload, name, clockRate, nullptr);
        answer.GetMedia(kind)->m_lPayloads.m_list.push_back(payload);
        *port = chosenPort;
        *payloadType = payload;
        if (stream) *stream = chosenStream;
        return 0;
    }
    return 0;
}

int CSIPSession::OnInviteRequest(CSIPSession* session, CSIPParser* parser)
{
    CSIPHeader* request = parser ? parser->Header() : nullptr;
    if (!session || !request) return -1;
    // A retransmission gets the same final response, never a second stream.
    if (session->RepeatsInvite(*request))
        return session->SendResponse(&session->m_finalResponse, session->m_pAnswer.get());
    // A request that is not the call's is refused before it touches the call.
    if (const int refusal = session->ForeignInviteStatus(*request)) return session->Answer(request, refusal);
    // Out of order (RFC 3261 section 12.2.2).
    if (request->m_nCSeq < session->m_nInviteCSeq) return session->Answer(request, 500);
    CSIPDevice* device = CSIPDevice::Current();
    CSIPVeltranoInterace* server = session->m_pManager ? session->m_pManager->m_pInterface : nullptr;
    // Not ready yet (a device just made, before its credentials): the caller
    // is asked to come back, never told that the call cannot be.
    if (!device || device->UserName().empty() || !*device->GetLocalAddress() || !server) {
        SIPLog(LOG_LVL_WARNING, "SIP call refused: the device cannot serve calls now");
        return session->Answer(request, 503, CSIPDevice::UNREADY_RETRY_SECONDS);
    }
    // The stream service is about to rebuild its server, and this device
    // with it: the call is asked to come back once the new one runs.
    if (device->ClosingRetryAfter() > 0 && !session->m_pClientSession)
        return session->Answer(request, 503, device->ClosingRetryAfter());
    session->Answer(request, 100);
    return session->AnswerInvite(*request, parser->SDP());
}

int CSIPSession::AnswerInvite(CSIPHeader& request, CSDPHeader& offer)
{
    CSIPDevice* device = CSIPDevice::Current();
    CSIPVeltranoInterace* server = m_pManager->m_pInterface;
    const bool tcp = OverTCP();
    const bool reinvite = m_pClientSession && m_pAnswer;
    CSIPResponseHeader response;
    if (response.CopyForResponse(&request, false) != 0) return -1;
    // A re-INVITE keeps the dialog's tag; a new call gets one.
    if (reinvite) response.m_strTo = m_dialog.m_strTo;
    else if (response.AddToTag() != 0) return -1;
    response.MakeContact(device->UserName().c_str(), device->GetLocalAddress(), CSIPDevice::GetLocalPort(tcp));
    m_nInviteCSeq = request.m_nCSeq;
    m_strInviteBranch = CSIPTransactions::TopBranch(request);
    m_finalResponse = response;

    // The BYE that ends the call goes to the caller's Contact: one that does
    // not read as a SIP URI would make a request line no peer takes.
    std::string contactURI;
    if (GetRequestURI(request.m_strContact, m_peer, &contactURI) != 0) {
        SIPLog(LOG_LVL_WARNING, "SIP call refused: its Contact is not one SIP URI");
        return DeclineInvite(400);
    }
    if (reinvite) return AnswerReinvite(request, offer);
    std::unique_ptr<CSDPHeader> answer(new CSDPHeader());
    SIPCallMedia media;
    SIPCallFlow flow;
    const int version = m_pManager->GetSessionVersion();
    int refusal = MakeAnswer(request, offer, version, version, answer.get(), &media, &flow);
    // A call whose video the offer removes has nothing to send.
    if (!refusal && flow.videoPort == 0) refusal = 488;
    if (refusal) return DeclineInvite(refusal);
    const int started = StartCallStream(media, flow, offer, &m_pStream, &m_pClientSession);
    if (started != 0) {
        // Below 0 no stream was built; above 0 the stream was built but
        // cannot be sent to the caller. Either way the call would carry
        // nothing: it is declined, and a stream handed back is closed now.
        if (m_pStream) server->CloseSIPStream(m_pStream);
        m_pStream = nullptr;
        SIPLog(LOG_LVL_WARNING, "SIP call declined: its stream cannot start");
        return DeclineInvite(603);
    }
    m_media = media;
    m_uHeld = flow.held;
    m_nOriginID = m_nOriginVersion = version;
    m_strOffer = OfferContent(offer);
    m_pAnswer = std::move(answer);
    if (AcceptInvite() != 0) return -1;
    // The dialog as the camera sees it: From the caller, To the camera.
    m_dialog = CSIPRequestHeader();
    m_dialog.CopyReversed(&request);
    m_dialog.m_strFrom = m_finalResponse.m_strFrom;
    m_dialog.m_strTo = m_finalResponse.m_strTo;
    m_dialog.m_strContact = request.m_strContact;
    device->SetCurrentCall(m_strName);
    return 0;
}

int CSIPSession::MakeAnswer(const CSIPHeader& request, CSDPHeader& offer, int originID, int originVersion,
                            CSDPHeader* answer, SIPCallMedia* media, SIPCallFlow* flow)
{
    CSIPDevice* device = CSIPDevice::Current();
    if (IsGBTMode()) {
        const int refusal = CheckGBTInvite(dynamic_cast<CGBTManager*>(m_pManager), request, offer, &media->ssrc);
        if (refusal) return refusal;
    }
    answer->m_nVersion = m_pManager->GetSDPVersion();
    char line[512];
    snprintf(line, sizeof(line), "%s %d %d IN IP4 %s", OriginUser(*device, m_pManager).c_str(), originID,
             originVersion, device->GetLocalAddress());
    answer->m_strOrigin = line;
    answer->m_strSessionName = offer.m_strSessionName.empty() ? " " : offer.m_strSessionName;
    answer->m_strConnection = std::string("IN IP4 ") + device->GetLocalAddress();
    answer->m_strTime = offer.m_strTime;
    answer->m_strSSRC = offer.m_strSSRC;
    AnswerMedia(CSDPMedia::KIND_VIDEO, &media->localVideoPort, &media->videoPayload, &media->videoStream, offer,
                *answer);
    AnswerMedia(CSDPMedia::KIND_AUDIO, &media->localAudioPort, &media->audioPayload, nullptr, offer, *answer);
    // Without a video the device can send, there is no call.
    if (media->videoPayload == kNoPayload) return 488;
    flow->videoPort = TakeStream(offer.m_video, answer->m_video, SIPCallFlow::HELD_VIDEO, &flow->held);
    if (media->audioPayload != kNoPayload)
        flow->audioPort = TakeStream(offer.m_audio, answer->m_audio, SIPCallFlow::HELD_AUDIO, &flow->held);
    return 0;
}

int CSIPSession::StartCallStream(const SIPCallMedia& media, const SIPCallFlow& flow, const CSDPHeader& offer,
                                 ServerMediaSession** stream, RTSPServer::RTSPClientSession** pushed)
{
    return m_pManager->m_pInterface->StartSIPStream(
        m_finalResponse.m_strCallID.c_str(), media.videoStream, media.localVideoPort, media.localAudioPort,
        (uint8_t)media.videoPayload, (uint8_t)media.audioPayload, &m_peer, flow.videoPort, flow.audioPort, stream,
        pushed, offer.m_strConnection.c_str(), media.ssrc);
}

void CSIPSession::Play()
{
    m_pClientSession->HoldStreams(m_uHeld);
    m_pManager->m_pInterface->PlaySIPStream(m_pClientSession);
}

int CSIPSession::AnswerReinvite(CSIPHeader& request, CSDPHeader& offer)
{
    CSIPVeltranoInterace* server = m_pManager->m_pInterface;
    // No offer (the caller asks for one), or the same offer again: the call
    // as it is, and its answer.
    const bool sameOffer = request.m_nContentLength <= 0 || OfferContent(offer) == m_strOffer;
    std::unique_ptr<CSDPHeader> answer;
    if (!sameOffer) {
        answer.reset(new CSDPHeader());
        SIPCallMedia media;
        SIPCallFlow flow;
        const int refusal = MakeAnswer(request, offer, m_nOriginID, CSIPHeader::CSeqAfter(m_nOriginVersion, 1),
                                       answer.get(), &media, &flow);
        // The stream was built for the call's format: only where it goes can change.
        if (refusal == 488 || (!refusal && !(media == m_media)))
            return RefuseReinvite(305, "The call's stream cannot change its media format");
        if (refusal) return DeclineInvite(refusal);
        // A second pushed session on the call's stream, to where the answer
        // sends and holds; the first one goes once the second is there.
        ServerMediaSession* stream = nullptr;
        RTSPServer::RTSPClientSession* pushed = nullptr;
        const int started = StartCallStream(media, flow, offer, &stream, &pushed);
        if (started != 0 || stream != m_pStream) {
            if (pushed) pushed->CloseSilently();
            if (stream && stream != m_pStream) server->CloseSIPStream(stream);
            SIPLog(LOG_LVL_WARNING, "SIP call kept where it was: its stream cannot be sent to the new address");
            return RefuseReinvite(399, "The stream cannot be sent to the offered address");
        }
        RTSPServer::RTSPClientSession* previous = m_pClientSession;
        m_pClientSession = pushed;
        CSIPDevice* device = CSIPDevice::Current();
        if (device) device->RemoveClientSession(previous);
        previous->CloseSilently();
        // Closing the first one let go of the sockets the two share.
        if (device) device->WatchClientSession(pushed);
        m_uHeld = flow.held;
        if (m_fPlaying) {
            Play();
            // The new address begins at a key frame: one now, not at the next interval.
            server->ForwardIFrameRequest(m_media.videoStream);
        }
        m_nOriginVersion = CSIPHeader::CSeqAfter(m_nOriginVersion, 1);
        m_strOffer = OfferContent(offer);
        m_pAnswer = std::move(answer);
    }
    // The re-INVITE's Contact is the dialog's target from now on (RFC 3261
    // section 12.2.2).
    if (!request.m_strContact.empty()) m_dialog.m_strContact = request.m_strContact;
    return AcceptInvite();
}

int CSIPSession::RefuseReinvite(int warning, const char* text)
{
    char value[256];
    snprintf(value, sizeof(value), "%d %s \"%s\"", warning, CSIPDevice::Current()->GetLocalAddress(), text);
    m_finalResponse.SetHeader("Warning", value);
    return DeclineInvite(488);
}

int CSIPSession::AcceptInvite()
{
    SetStatus(200, &m_finalResponse);
    m_finalResponse.m_strContentType = "application/sdp";
    if (SendResponse(&m_finalResponse, m_pAnswer.get()) != 0) return -1;
    RepeatUntilAck();
    return 0;
}

int CSIPSession::DeclineInvite(int code)
{
    SetStatus(code, &m_finalResponse);
    const int rc = SendResponse(&m_finalResponse, nullptr);
    RepeatUntilAck();
    return rc;
}

void CSIPSession::RepeatUntilAck()
{
    // A connection carries the answer or fails; only a datagram gets lost.
    if (OverTCP()) return;
    m_nAckInterval = kT1;
    m_nAckWaited = 0;
    m_env.Scheduler().MoveDelayedTask(m_ackTask, kT1 * 1000LL, RepeatAnswerS, this);
}

int CSIPSession::OnAckRequest(CSIPSession* session, CSIPParser* parser)
{
    CSIPHeader* request = parser ? parser->Header() : nullptr;
    if (!session || !request) return -1;
    // Only the ACK of this dialog's final answer stops its repeats and
    // starts the stream (RFC 3261 section 17.2.1).
    if (!session->AcksFinalAnswer(*request)) return -1;
    CSIPVeltranoInterace* server = session->m_pManager ? session->m_pManager->m_pInterface : nullptr;
    session->m_env.Scheduler().RemoveDelayedTask(session->m_ackTask);
    if (!server || !session->m_pStream || !session->m_pClientSession || session->m_fPlaying) return -1;
    session->m_fPlaying = 1;
    session->Play();
    return 0;
}

bool CSIPSession::AcksFinalAnswer(const CSIPHeader& ack) const
{
    return m_nInviteCSeq >= 0 && ack.m_nCSeq == m_nInviteCSeq &&
           CSIPHeader::TagOf(ack.m_strTo) == CSIPHeader::TagOf(m_finalResponse.m_strTo) &&
           CSIPHeader::TagOf(ack.m_strFrom) == CSIPHeader::TagOf(m_finalResponse.m_strFrom);
}

bool CSIPSession::RepeatsInvite(const CSIPHeader& request) const
{
    return m_nInviteCSeq >= 0 && request.m_nCSeq == m_nInviteCSeq &&
           CSIPTransactions::TopBranch(request) == m_strInviteBranch;
}

bool CSIPSession::CancelsInvite(const CSIPHeader& cancel) const
{
    return !m_strInviteBranch.empty() && RepeatsInvite(cancel);
}

int CSIPSession::ForeignInviteStatus(const CSIPHeader& invite) const
{
    // A To-tag names a dialog: the call's, or one the device does not have.
    if (invite.HasToTag()) return InDialog(invite) ? 0 : 481;
    // The From-tag and CSeq of the INVITE last answered on another branch:
    // the same request come by another path, merged (RFC 3261 section 8.2.2.2).
    if (m_nInviteCSeq >= 0 && invite.m_nCSeq == m_nInviteCSeq &&
        CSIPHeader::TagOf(invite.m_strFrom) == CSIPHeader::TagOf(m_finalResponse.m_strFrom))
        return 482;
    // A new call on the Call-ID of a call that lasts: the session holds one
    // call, and its stream bears the Call-ID.
    return HasCall() ? 486 : 0;
}

void CSIPSession::RepeatAnswerS(void* data)
{
    CSIPSession* session = static_cast<CSIPSession*>(data);
    session->m_ackTask = 0;
    session->m_nAckWaited += session->m_nAckInterval;
    const bool accepted = session->m_finalResponse.m_nMethodOrStatus / 100 == 2;
    // Timer H runs out 64*T1 after the final answer, between two repeats.
    if (session->m_nAckWaited >= kAckWait) {
        // A refusal's transaction just ends (Timer H): there is no call to end.
        if (!accepted) {
            SIPLog(LOG_LVL_WARNING, "SIP call refusal was never acknowledged");
            return;
        }
        SIPLog(LOG_LVL_WARNING, "SIP call ended: its 200 was never acknowledged");
        if (CSIPDevice* device = CSIPDevice::Current()) device->RemoveSession(session->m_strName.c_str());
        return;
    }
    session->SendResponse(&session->m_finalResponse, accepted ? session->m_pAnswer.get() : nullptr);
    session->m_nAckInterval = session->m_nAckInterval * 2 < kT2 ? session->m_nAckInterval * 2 : kT2;
    if (session->m_nAckWaited + session->m_nAckInterval > kAckWait)
        session->m_nAckInterval = kAckWait - session->m_nAckWaited;
    session->m_env.Scheduler().MoveDelayedTask(session->m_ackTask, session->m_nAckInterval * 1000LL, RepeatAnswerS,
                                               session);
}

int CSIPSession::OnByeRequest(CSIPSession* session, CSIPParser* parser)
{
    CSIPHeader* request = parser ? parser->Header() : nullptr;
    if (!session || !request) return -1;
    // Only the call's own dialog is ended by it; the call goes on otherwise.
    if (!session->InDialog(*request)) return session->Answer(request, 481);
    if (request->m_nCSeq < session->m_nInviteCSeq) return session->Answer(request, 500);
    session->m_fEnded = 1;
    return EndByPeer(session, *request);
}

int CSIPSession::OnCancelRequest(CSIPSession* session, CSIPParser* parser)
{
    CSIPHeader* request = parser ? parser->Header() : nullptr;
    if (!session || !request) return -1;
    // A CANCEL names an INVITE transaction (RFC 3261 section 9.2). Every
    // INVITE has its final answer at once, so there is never one left to
    // cancel: the call, if any, goes on.
    return session->Answer(request, session->CancelsInvite(*request) ? 200 : 481);
}

int CSIPSession::EndByPeer(CSIPSession* session, const CSIPHeader& request)
{
    const int result = session->Answer(&request, 200);
    session->m_fClosedByPeer = 1;
    if (CSIPDevice* device = CSIPDevice::Current()) device->RemoveSession(session->m_strName.c_str());
    return result;
}

int CSIPSession::GetRequestURI(const std::string& contact, const SocketAddress& peer, std::string* uri)
{
    if (!uri) return -1;
    if (contact.empty()) {
        char text[128] = "";
        SockAddrToStr(&peer.sa, text, sizeof(text));
        *uri = std::string("sip:") + text;
        return 0;
    }
    SIPContact target;
    if (ParseContact(contact, &target) != 0) return -1;
    *uri = target.uri;
    return 0;
}

void CSIPSession::SendBye()
{
    CSIPDevice* device = CSIPDevice::Current();
    if (!device) return;
    std::string uri;
    if (GetRequestURI(m_dialog.m_strContact, m_peer, &uri) != 0) return;
    CSIPRequestHeader bye;
    bye.m_nMethodOrStatus = SIP_BYE;
    bye.m_eCSeqMethod = SIP_BYE;
    bye.m_fHasCSeq = true;
    bye.m_strURIOrReason = uri;
    // From the camera to the caller; the Via is the camera's own, so that
    // the answer comes back.
    bye.m_strFrom = m_dialog.m_strTo;
    bye.m_strTo = m_dialog.m_strFrom;
    bye.m_strCallID = m_dialog.m_strCallID;
    // The camera's first request of the dialog; its number stays in range.
    bye.m_nCSeq = CSIPHeader::CSeqAfter(m_nInviteCSeq, 1);
    bye.m_nExpires = -1;
    const bool tcp = OverTCP();
    bye.AddLocalVia(device->GetLocalAddress(), CSIPDevice::GetLocalPort(tcp), tcp);
    SendRequest(&bye, nullptr);
}
