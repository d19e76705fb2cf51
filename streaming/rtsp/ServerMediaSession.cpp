/*
 * Builds the SDP that describes one named stream and keeps the singly linked list of its tracks,
 * along with default behaviour that a concrete track can override. Tracks enter through
 * AppendSubsession, which sets the parent and number that track ids and range lines depend on.
 * BuildSdp writes the session header, then joins the texts of the tracks that are enabled and of
 * the requested kind. The sign of StreamDuration decides whether a range stands once in the header
 * or is left to the tracks' own sections. Closing a session closes its list from the head.
 */
#include "ServerMediaSession.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/HashTable.h"
#include "Locale.h"
#include "RTSPServer.h"
#include "engine/SocketHelpers.h"

namespace {

const char kLibraryText[] = "TALVERA Streaming Media v";
const char kLibraryVersion[] = "2008.12.19";

// A track is left out when the viewer asked for the other kind of tracks.
bool IsTrackFiltered(ServerMediaSubsession* subsession, int requestKind)
{
    int kind = subsession->subsessionKind();
    if (kind < 0) return false;
    // Any nonzero request counts as 1, so a request of 5 keeps kind 1 and drops kind 0. A negative
    // kind has already passed above.
    return kind != (requestKind ? 1 : 0);
}

// The "C" numeric locale must be in force while snprintf runs: under a locale with a decimal
// comma, 12.5 would print as "12,500", which is not valid in an SDP range.
std::string Format(const char* fmt, double value)
{
    Locale numeric("C", LC_NUMERIC);
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

} // namespace

ServerMediaSession* ServerMediaSession::createNew(UsageEnvironment& env, const char* streamName,
                                                  const char* info, const char* description, int isSSM,
                                                  const char* miscSdpLines)
{
    return new ServerMediaSession(env, streamName, info, description, isSSM, miscSdpLines);
}

bool ServerMediaSession::FindByName(UsageEnvironment& env, const char* name, ServerMediaSession*& result)
{
    auto isServerMediaSession = [](const Medium& m) { return m.IsServerMediaSession(); };
    return FindOfKind(env, name, isServerMediaSession, " is not a 'ServerMediaSession' object", result);
}

// The texts are copied, so the caller keeps its own. None of the four is left null, which BuildSdp
// relies on when it appends them to a std::string.
ServerMediaSession::ServerMediaSession(UsageEnvironment& env, const char* streamName, const char* info,
                                       const char* description, int isSSM, const char* miscSdpLines)
    : Medium(env), m_fIsSSM(isSSM), m_pSubsessionsHead(nullptr), m_pSubsessionsTail(nullptr),
      m_uSubsessionCount(0), m_pszStreamName(DupText(streamName ? streamName : "")),
      m_pszInfo(DupText(info ? info : kLibraryText)),
      m_pszDescription(DupText(description ? description : kLibraryText)),
      m_pszMiscSdpLines(DupText(miscSdpLines ? miscSdpLines : "")), m_uReferenceCount(0),
      m_fDeleteWhenUnreferenced(0), m_nOwnerTag(-1)
{
    gettimeofday(&m_tvCreationTime, nullptr);
}

ServerMediaSession::~ServerMediaSession()
{
    // No client session may keep streams of tracks that are about to go.
    RTSPServer::DetachSessionsFromStream(this);
    // Each track closes the one after it.
    Medium::CloseMedium(m_pSubsessionsHead);
    delete[] m_pszStreamName;
    delete[] m_pszInfo;
    delete[] m_pszDescription;
    delete[] m_pszMiscSdpLines;
}

// Takes over the track, which from here on is closed along with the list. A non-null parent marks
// a track as taken, so it can't be linked twice. Numbers start at 1 in order of appending, leaving
// 0 to mean "not appended yet" for TrackIdText.
int ServerMediaSession::AppendSubsession(ServerMediaSubsession* subsession)
{
    if (!subsession || subsession->m_pParentSession) return 0;
    if (!m_pSubsessionsTail)
        m_pSubsessionsHead = subsession;
    else
        m_pSubsessionsTail->m_pNext = subsession;
    m_pSubsessionsTail = subsession;
    subsession->m_pParentSession = this;
    subsession->m_uTrackNumber = ++m_uSubsessionCount;
    return 1;
}

void ServerMediaSession::resetSubsessionFlag()
{
    for (ServerMediaSubsession* s = m_pSubsessionsHead; s; s = s->m_pNext) s->m_fSpare = 0;
}

char* ServerMediaSession::BuildSdp(int family, int metadataRequested)
{
    // Any family other than AF_INET is handled as IPv6, here and in the "o=" line.
    SocketAddress own = family == AF_INET ? LocalIPv4Address(Env()) : LocalIPv6Address(Env());
    std::string address = AddrToText(own);

    std::string sourceFilter;
    if (m_fIsSSM)
        sourceFilter = "a=source-filter: incl IN IP4 * " + address + "\r\na=rtcp-unicast: reflection\r\n";

    // A track that can't describe itself fails the whole call before any of the SDP is put
    // together.
    for (ServerMediaSubsession* s = m_pSubsessionsHead; s; s = s->m_pNext) {
        if (!s->IsEnable() || IsTrackFiltered(s, metadataRequested)) continue;
        if (!s->SdpText(family)) return nullptr;
    }

    // This covers all tracks, including those left out of this SDP. A negative value matches
    // neither branch, so the header carries no range and RangeSdpLine supplies one for each track
    // instead.
    float duration = StreamDuration();
    std::string rangeLine;
    if (duration == 0)
        rangeLine = "a=range:npt=0-\r\n";
    else if (duration > 0)
        rangeLine = Format("a=range:npt=0-%.3f\r\n", duration);

    char origin[64];
    // The microseconds are padded to six digits so that the joined number keeps its place values:
    // 1700 s and 42 us give "1700000042". Since it comes from the creation time, the id stays the
    // same for every SDP of this session.
    snprintf(origin, sizeof(origin), "%ld%06ld", (long)m_tvCreationTime.tv_sec, (long)m_tvCreationTime.tv_usec);
    char version[16];
    snprintf(version, sizeof(version), "%d", ORVIX_SDP_VERSION);

    std::string sdp;
    sdp += "v=0\r\no=- ";
    sdp += origin;
    sdp += " 1 IN ";
    sdp += family == AF_INET ? "IP4" : "IP6";
    sdp += " " + address + "\r\ns=" + m_pszDescription + "\r\ni=" + m_pszInfo + "\r\nt=0 0\r\na=tool:";
    sdp += std::string(kLibraryText) + kLibraryVersion + "\r\na=type:broadcast\r\na=control:*\r\na=ORVIXVer:";
    sdp += version;
    sdp += "\r\n" + sourceFilter + rangeLine + "a=x-qt-text-nam:" + m_pszDescription + "\r\na=x-qt-text-inf:" +
           m_pszInfo + "\r\n" + m_pszMiscSdpLines;

    // The same two tests as in the first pass choose the tracks. The text is asked for again, so
    // null has to be handled again.
    for (ServerMediaSubsession* s = m_pSubsessionsHead; s; s = s->m_pNext) {
        if (!s->IsEnable() || IsTrackFiltered(s, metadataRequested)) continue;
        const char* text = s->SdpText(family);
        if (!text) return nullptr;
        sdp += text;
    }

    char* result = new char[sdp.size() + 1];
    memcpy(result, sdp.c_str(), sdp.size() + 1);
    return result;
}

// Works by trial: each track changes the value passed to it into one it accepts. If the answers
// differ, the one nearest to 1 is offered to all tracks. Asked for 8 with answers 4 and 2, the
// candidate is 2; if every track then keeps 2, that is the result, otherwise it is 1.
void ServerMediaSession::AdjustScale(float& scale)
{
    if (!m_pSubsessionsHead) {
        scale = 1;
        return;
    }
    float minScale = 0, maxScale = 0, closest = 0;
    bool first = true;
    for (ServerMediaSubsession* s = m_pSubsessionsHead; s; s = s->m_pNext) {
        float answer = scale;
        s->AdjustScale(answer);
        if (first) {
            minScale = maxScale = closest = answer;
            first = false;
            continue;
        }
        if (answer < minScale) minScale = answer;
        if (answer > maxScale) maxScale = answer;
        // The strict comparison keeps the earlier track's answer on a tie, such as 0.5 against
        // 1.5.
        if (std::fabs(answer - 1) < std::fabs(closest - 1)) closest = answer;
    }
    if (minScale == maxScale) {
        scale = minScale;
        return;
    }
    for (ServerMediaSubsession* s = m_pSubsessionsHead; s; s = s->m_pNext) {
        float answer = closest;
        s->AdjustScale(answer);
        if (answer != closest) {
            // The tracks were last asked about the candidate, so each is asked again with 1 before
            // 1 is reported. Their answers are not looked at.
            for (ServerMediaSubsession* t = m_pSubsessionsHead; t; t = t->m_pNext) {
                float one = 1;
                t->AdjustScale(one);
            }
            scale = 1;
            return;
        }
    }
    scale = closest;
}

// Durations of 10 and 12.5 give -12.5, while two of 10 give 10. Callers test the sign first: below
// zero means that the tracks differ, and the magnitude is the longest. No tracks gives 0, which
// BuildSdp writes as an open-ended range.
float ServerMediaSession::StreamDuration()
{
    if (!m_pSubsessionsHead) return 0;
    float minDuration = m_pSubsessionsHead->Duration();
    float maxDuration = minDuration;
    for (ServerMediaSubsession* s = m_pSubsessionsHead->m_pNext; s; s = s->m_pNext) {
        float d = s->Duration();
        if (d < minDuration)
            minDuration = d;
        else if (d > maxDuration)
            maxDuration = d;
    }
    return minDuration == maxDuration ? maxDuration : -maxDuration;
}

ServerMediaSubsessionIterator::ServerMediaSubsessionIterator(ServerMediaSession& session)
    : m_session(session), m_pNext(session.m_pSubsessionsHead)
{
}

ServerMediaSubsessionIterator::~ServerMediaSubsessionIterator() {}

ServerMediaSubsession* ServerMediaSubsessionIterator::NextSubsession()
{
    ServerMediaSubsession* result = m_pNext;
    // Stepping on before returning means the iterator no longer needs the returned track. At the
    // end it stays null until Rewind.
    if (result) m_pNext = result->m_pNext;
    return result;
}

void ServerMediaSubsessionIterator::Rewind()
{
    m_pNext = m_session.m_pSubsessionsHead;
}

ServerMediaSubsession::ServerMediaSubsession(UsageEnvironment& env)
    : Medium(env), m_sdpAddress(), m_uSdpPort(0), m_pParentSession(nullptr), m_fSpare(1), m_pNext(nullptr),
      m_uTrackNumber(0), m_pszTrackId(nullptr)
{
    m_sdpAddress.sa.sa_family = AF_INET;
}

// Closing the next track from here makes the teardown recurse down the list, one level for each
// track.
ServerMediaSubsession::~ServerMediaSubsession()
{
    delete[] m_pszTrackId;
    Medium::CloseMedium(m_pNext);
}

void ServerMediaSubsession::PauseStream(unsigned, void*) {}
void ServerMediaSubsession::StartReports(unsigned, void*, RTCPHandlerProc*, void*) {}
void ServerMediaSubsession::SeekStream(unsigned, void*, double) {}
void ServerMediaSubsession::ScaleStream(unsigned, void*, float) {}
void ServerMediaSubsession::EndStream(unsigned, void*&) {}
void ServerMediaSubsession::CloseStreams() {}

// A track that doesn't override this accepts normal speed only, which pulls the whole session to
// 1, as no other answer can be nearer.
void ServerMediaSubsession::AdjustScale(float& scale)
{
    scale = 1;
}

float ServerMediaSubsession::Duration()
{
    return 0;
}

int ServerMediaSubsession::rtpSocketForStream(void*)
{
    return -1;
}

int ServerMediaSubsession::IsEnable()
{
    fprintf(stderr, "ServerMediaSubsession:IsEnable()\n");
    return 1;
}

int ServerMediaSubsession::subsessionKind()
{
    return -1;
}

// Built on first use and kept, as the number doesn't change once it is set. The third track gives
// "trackID=3". The text belongs to the track and must not be freed by the caller.
const char* ServerMediaSubsession::TrackIdText()
{
    if (m_uTrackNumber == 0) return nullptr;
    if (!m_pszTrackId) {
        char buf[32];
        snprintf(buf, sizeof(buf), "trackID=%u", m_uTrackNumber);
        m_pszTrackId = DupText(buf);
    }
    return m_pszTrackId;
}

// A line is needed only when StreamDuration is negative; otherwise BuildSdp has put the range in
// the header. With tracks of 10 and 12.5, the first gets "a=range:npt=0-10.000". Even the empty
// result is a fresh copy, so the caller can free any result the same way.
char* ServerMediaSubsession::RangeSdpLine()
{
    if (!m_pParentSession) return nullptr;
    if (m_pParentSession->StreamDuration() >= 0) return DupText("");
    float duration = Duration();
    if (duration == 0) return DupText("a=range:npt=0-\r\n");
    return DupText(Format("a=range:npt=0-%.3f\r\n", duration).c_str());
}

void ServerMediaSubsession::SetSdpAddressAndPort(const SocketAddress& address, uint16_t port)
{
    m_sdpAddress = address;
    m_uSdpPort = port;
}
