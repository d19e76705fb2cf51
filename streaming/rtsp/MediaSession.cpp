/*
 * Turns an SDP description into a session with a linked list of tracks, and opens a track for
 * receiving over RTP or plain UDP. Parsing runs first: lines before the first "m=" set
 * session-wide values, and each "m=" section becomes one subsession, which falls back to the
 * session's connection address and source filter when it has none of its own. Opening a track then
 * binds its sockets, builds the source that suits its codec on top of them, and adds RTCP for RTP
 * tracks. The session owns its subsessions, and each subsession owns its sockets, sources and RTCP
 * instance. Failures leave their reason in the environment's result text.
 */
#include "MediaSession.h"

#include "engine/BasicUDPSource.h"
#include "engine/Groupsock.h"
#include "engine/H264VideoRTPSource.h"
#include "engine/HashTable.h"
#include "engine/JPEGVideoRTPSource.h"
#include "Locale.h"
#include "RTSPCommon.h"
#include "engine/RTCPInstance.h"
#include "engine/SimpleRTPSource.h"
#include "engine/SocketHelpers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// Bandwidth of the receiver's RTCP session, kbit/s.
const unsigned kReceiverSessionBandwidth = 500;
// Ephemeral ports tried for an even RTP port before giving up.
const int kMaxPortAttempts = 100;

typedef std::vector<std::string> LineList;

// A line ends at CR or LF; empty lines are dropped.
void SplitLines(const char* text, LineList& lines)
{
    const char* p = text;
    while (*p != '\0') {
        const char* end = p;
        while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
        if (end > p) lines.emplace_back(p, end - p);
        // The whole run of CR and LF is skipped at once, so "\r\n" counts as one line end:
        // "v=0\r\n\r\ns=x" gives two lines.
        p = end;
        while (*p == '\r' || *p == '\n') ++p;
    }
}

// Replaces an owned new[] text.
void ReplaceText(char*& field, const char* text)
{
    // The old text goes before the new one is copied, so text must not point into the field
    // itself.
    delete[] field;
    field = DupText(text);
}

// The "a=range:" attribute: npt start and end (end 0 when open).
bool ParseRangeLine(const char* line, double& start, double& end)
{
    double a = 0.0, b = 0.0;
    // The closed form is tried first, because the open pattern also matches "npt=0-30" and would
    // lose the end. Here "npt=0-30" gives 0 and 30, while "npt=12.5-" fails this test and gives
    // 12.5 and 0 below. Blanks in the pattern match any amount of white space, including none.
    if (sscanf(line, "a=range: npt = %lg - %lg", &a, &b) == 2) {
        start = a;
        end = b;
        return true;
    }
    if (sscanf(line, "a=range: npt = %lg -", &a) == 1) {
        start = a;
        end = 0.0;
        return true;
    }
    return false;
}

// The "c=" line: the connection address (a TTL or count after '/' is not kept).
bool ParseConnectionLine(const std::string& line, char*& endpointName)
{
    LineText name(line);
    if (sscanf(line.c_str(), "c=IN IP4 %[^/ ]", name.Data()) == 1 ||
        sscanf(line.c_str(), "c=IN IP6 %[^/ ]", name.Data()) == 1) {
        ReplaceText(endpointName, name.Data());
        return true;
    }
    return false;
}

// The "a=source-filter:" line in its IPv4 or IPv6 form.
bool ParseSourceFilterLine(const std::string& line, SocketAddress& addr)
{
    // The destination address is read with %*s, which stores nothing and is not counted, so a
    // result of 1 means that the source address was found.
    LineText source(line);
    if (sscanf(line.c_str(), "a=source-filter: incl IN IP4 %*s %s", source.Data()) != 1 &&
        sscanf(line.c_str(), "a=source-filter: incl IN IP6 %*s %s", source.Data()) != 1)
        return false;
    // Parsing into a local keeps the caller's filter unchanged when the address is refused.
    SocketAddress parsed{};
    if (StrToSockAddr(source.Data(), &parsed.sa) < 0) return false;
    addr = parsed;
    return true;
}

// Codec, clock rate and channel count that a payload type implies by its number alone; consulted
// when no rtpmap has named the codec.
struct StaticPayloadType {
    unsigned payloadType;
    const char* codecName;
    unsigned frequency;
    unsigned channels;
};

// RFC 3551, with type 2 named as G.726 at 32 kbit/s.
const StaticPayloadType kStaticPayloadTypes[] = {
    {0, "PCMU", 8000, 1},    {2, "G726-32", 8000, 1}, {3, "GSM", 8000, 1},     {4, "G723", 8000, 1},
    {5, "DVI4", 8000, 1},    {6, "DVI4", 16000, 1},   {7, "LPC", 8000, 1},     {8, "PCMA", 8000, 1},
    {9, "G722", 8000, 1},    {10, "L16", 44100, 2},   {11, "L16", 44100, 1},   {12, "QCELP", 8000, 1},
    {13, "CN", 8000, 1},     {14, "MPA", 90000, 1},   {15, "G728", 8000, 1},   {16, "DVI4", 11025, 1},
    {17, "DVI4", 22050, 1},  {18, "G729", 8000, 1},   {25, "CELB", 90000, 1},  {26, "JPEG", 90000, 1},
    {28, "NV", 90000, 1},    {31, "H261", 90000, 1},  {32, "MPV", 90000, 1},   {33, "MP2T", 90000, 1},
    {34, "H263", 90000, 1},
};

// Clock rate of a codec named without one.
unsigned GuessTimestampFrequency(const char* mediumName, const char* codecName)
{
    // The exceptions must come before the general audio rule, or "audio" with L16 would get 8000
    // instead of 44100. Names are compared in upper case, the form in which ParseSection stores
    // them.
    if (strcmp(codecName, "L16") == 0) return 44100;
    if (strcmp(codecName, "MPA") == 0 || strcmp(codecName, "MPA-ROBUST") == 0) return 90000;
    if (mediumName != nullptr && strcmp(mediumName, "audio") == 0) return 8000;
    return 90000;
}

} // namespace

// ---- MediaSession ----

MediaSession* MediaSession::createNew(UsageEnvironment& env, const char* sdpDescription)
{
    MediaSession* session = new MediaSession(env);
    // On failure the half-built session is closed together with the subsessions already appended,
    // and the caller gets null.
    if (!session->InitializeWithSDP(sdpDescription)) {
        Medium::CloseMedium(session);
        return nullptr;
    }
    return session;
}

bool MediaSession::FindByName(UsageEnvironment& env, const char* name, MediaSession*& result)
{
    auto isMediaSession = [](const Medium& m) { return m.IsMediaSession(); };
    return FindOfKind(env, name, isMediaSession, " is not a 'MediaSession' object", result);
}

MediaSession::MediaSession(UsageEnvironment& env)
    : Medium(env), m_pSubsessionsHead(nullptr), m_pSubsessionsTail(nullptr),
      m_pszConnectionEndpointName(nullptr), m_dPlayStartTime(0.0), m_dPlayEndTime(0.0), m_fScale(1.0f),
      m_pszMediaSessionType(nullptr), m_pszSessionName(nullptr), m_pszSessionDescription(nullptr),
      m_pszControlPath(nullptr), m_sourceFilterAddr{}
{
    // gethostname need not terminate a name it had to cut, so the last byte is set to NUL
    // explicitly. Clearing the array first leaves an empty name if the call fails.
    memset(m_szCName, 0, sizeof(m_szCName));
    gethostname(m_szCName, CNAME_SIZE);
    m_szCName[CNAME_SIZE] = '\0';
}

MediaSession::~MediaSession()
{
    MediaSubsession* sub = m_pSubsessionsHead;
    while (sub != nullptr) {
        // The link is read before the delete, since it lives inside the object being destroyed.
        MediaSubsession* next = sub->m_pNext;
        delete sub;
        sub = next;
    }
    delete[] m_pszConnectionEndpointName;
    delete[] m_pszMediaSessionType;
    delete[] m_pszSessionName;
    delete[] m_pszSessionDescription;
    delete[] m_pszControlPath;
}

void MediaSession::AppendSubsession(MediaSubsession* subsession)
{
    // Appending at the tail keeps the tracks in the order of the SDP. A new subsession has a null
    // link, so the list stays terminated.
    if (m_pSubsessionsTail == nullptr)
        m_pSubsessionsHead = subsession;
    else
        m_pSubsessionsTail->m_pNext = subsession;
    m_pSubsessionsTail = subsession;
}

bool MediaSession::InitializeWithSDP(const char* sdpDescription)
{
    if (sdpDescription == nullptr) {
        Env().SetResultText("Invalid SDP line: ", "");
        return false;
    }
    // Numbers in SDP always use '.'.
    Locale numericLocale("C", LC_NUMERIC);

    LineList lines;
    SplitLines(sdpDescription, lines);
    // All lines are checked before any is interpreted, so a malformed line anywhere rejects the
    // text before a field is set. "v=0" passes; "V=0" and "v" do not.
    for (const std::string& line : lines) {
        if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') {
            Env().SetResultText("Invalid SDP line: ", line.c_str());
            return false;
        }
    }

    size_t i = 0;
    // Session-level lines end at the first "m=" line. In this chain the parse helpers store their
    // result while being tested, which is why some branches are empty; a line that matches nothing
    // is ignored.
    for (; i < lines.size() && lines[i][0] != 'm'; ++i) {
        const std::string& line = lines[i];
        const char* text = line.c_str();
        LineText value(line);
        if (sscanf(text, "s=%[^\r\n]", value.Data()) == 1) {
            ReplaceText(m_pszSessionName, value.Data());
        } else if (sscanf(text, "i=%[^\r\n]", value.Data()) == 1) {
            ReplaceText(m_pszSessionDescription, value.Data());
        } else if (ParseConnectionLine(line, m_pszConnectionEndpointName)) {
        } else if (sscanf(text, "a=type: %[^ ]", value.Data()) == 1) {
            ReplaceText(m_pszMediaSessionType, value.Data());
        } else if (sscanf(text, "a=control: %s", value.Data()) == 1) {
            ReplaceText(m_pszControlPath, value.Data());
        } else if (ParseRangeLine(text, m_dPlayStartTime, m_dPlayEndTime)) {
        } else {
            ParseSourceFilterLine(line, m_sourceFilterAddr);
        }
    }

    while (i < lines.size()) {
        // Starting one past the "m=" line puts that line in its own section and guarantees
        // progress. With "m=" lines at indexes 2 and 5 of 8, the sections are 2 to 4 and 5 to 7.
        size_t end = i + 1;
        while (end < lines.size() && lines[end][0] != 'm') ++end;

        MediaSubsession* sub = new MediaSubsession(*this);
        // The pointers borrow from the strings in lines, which must stay unchanged until
        // ParseSection returns.
        std::vector<const char*> section;
        for (size_t k = i; k < end; ++k) section.push_back(lines[k].c_str());
        if (!sub->ParseSection(section.data(), (unsigned)section.size())) {
            // A null medium name tells a refused "m=" line from a later failure, and must be read
            // before the delete. The first kind skips just that section with a message; the
            // second, an unknown codec, fails the whole description.
            bool badMLine = sub->m_pszMediumName == nullptr;
            delete sub;
            if (!badMLine) return false;
            Env() << "Bad SDP \"m=\" line: " << lines[i].c_str() << "\n";
        } else {
            AppendSubsession(sub);
        }
        i = end;
    }
    // A description without a usable section still succeeds and leaves the list empty.
    return true;
}

// Opens the tracks in list order until one produces the wanted type, and leaves that one open for
// the caller. The type must match exactly, including case. A track that was already open is
// reopened, because OpenTrack starts by closing it.
bool MediaSession::OpenTrackByMimeType(const char* mimeType, MediaSubsession*& result, int specialOffset)
{
    result = nullptr;
    MediaSubsessionIterator iter(*this);
    MediaSubsession* sub;
    while ((sub = iter.Next()) != nullptr) {
        if (!sub->OpenTrack(specialOffset)) continue;
        if (sub->ReadSource() != nullptr && strcmp(sub->ReadSource()->MimeType(), mimeType) == 0) {
            result = sub;
            return true;
        }
        // A track of another type must not keep its sockets and ports.
        sub->CloseTrack();
    }
    // This replaces whatever more specific reason a failed OpenTrack left.
    Env().SetResultText("Session has no usable media subsession");
    return false;
}

// ---- MediaSubsessionIterator ----

MediaSubsessionIterator::MediaSubsessionIterator(const MediaSession& session)
    : m_session(session), m_pNext(session.m_pSubsessionsHead)
{
}

MediaSubsessionIterator::~MediaSubsessionIterator()
{
}

MediaSubsession* MediaSubsessionIterator::Next()
{
    MediaSubsession* result = m_pNext;
    // The iterator moves on before handing out the result, so it no longer depends on that object.
    // At the end it stays null, and further calls keep returning null until Reset.
    if (result != nullptr) m_pNext = result->m_pNext;
    return result;
}

void MediaSubsessionIterator::Reset()
{
    m_pNext = m_session.m_pSubsessionsHead;
}

// ---- MediaSubsession ----

MediaSubsession::MediaSubsession(MediaSession& parent)
    : m_parent(parent), m_pNext(nullptr), m_uClientPortNum(0), m_uRTPPayloadFormat(0xFF),
      m_pszSavedMLine(nullptr), m_pszMediumName(nullptr), m_pszCodecName(nullptr), m_pszProtocolName(nullptr),
      m_uRTPTimestampFrequency(0), m_pszControlPath(nullptr), m_sourceFilterAddr{},
      m_pszConnectionEndpointName(nullptr), m_uBandwidth(0), m_uNumChannels(1), m_uVideoWidth(0),
      m_uVideoHeight(0), m_fVideoFPS(0.0f), m_dPlayStartTime(0.0), m_dPlayEndTime(0.0), m_fScale(1.0f),
      m_uAuxiliaryDataSizeLength(0), m_uConstantDuration(0), m_uConstantSize(0), m_uCRC(0),
      m_uCtsDeltaLength(0), m_uDeInterleaveBufferSize(0), m_uDtsDeltaLength(0), m_uIndexDeltaLength(0),
      m_uIndexLength(0), m_uInterleaving(0), m_uMaxDisplacement(0), m_uObjectType(0), m_uOctetAlign(0),
      m_uProfileLevelId(0), m_uRobustSorting(0), m_uSizeLength(0), m_uStreamStateIndication(0),
      m_uStreamType(0), m_uCpresent(0), m_uRandomAccessIndication(0), m_pszConfig(nullptr), m_pszMode(nullptr),
      m_pszSpropParameterSets(nullptr), m_pszSessionId(nullptr), m_uServerPortNum(0), m_nRtpChannelId(0),
      m_nRtcpChannelId(0), m_pRtpSocket(nullptr), m_pRtcpSocket(nullptr), m_pRtpSource(nullptr),
      m_pReadSource(nullptr), m_pRtcpInstance(nullptr)
{
}

MediaSubsession::~MediaSubsession()
{
    // The network objects go first, through the same ordered teardown that a normal close uses.
    CloseTrack();
    delete[] m_pszSavedMLine;
    delete[] m_pszMediumName;
    delete[] m_pszCodecName;
    delete[] m_pszProtocolName;
    delete[] m_pszControlPath;
    delete[] m_pszConnectionEndpointName;
    delete[] m_pszConfig;
    delete[] m_pszMode;
    delete[] m_pszSpropParameterSets;
    delete[] m_pszSessionId;
}

const char* MediaSubsession::ConnectionEndpointName() const
{
    return m_pszConnectionEndpointName != nullptr ? m_pszConnectionEndpointName
                                                   : m_parent.ConnectionEndpointName();
}

const SocketAddress& MediaSubsession::SourceFilterAddress() const
{
    // A zero address family means that the section had no source filter, since the field starts
    // zeroed and is written only by a successful parse.
    return m_sourceFilterAddr.sa.sa_family != 0 ? m_sourceFilterAddr : m_parent.SourceFilterAddress();
}

void MediaSubsession::SetSessionId(const char* sessionId)
{
    ReplaceText(m_pszSessionId, sessionId);
}

// Reads one section, whose first line must be the "m=" line; count is at least 1. A false result
// with the medium name still null means that line was refused, and with the name set it means that
// no codec could be determined.
bool MediaSubsession::ParseSection(const char* const* lines, unsigned count)
{
    // The "m=" line; the medium name stays null when it is refused.
    const std::string mLine = lines[0];
    LineText medium(mLine);
    unsigned short port = 0;
    unsigned payloadFormat = 0;
    const char* protocol = nullptr;
    const char* m = mLine.c_str();
    // Three conversions must succeed. The second pattern accepts a port count, as in "m=video
    // 5004/2 RTP/AVP 96", and drops it, since %*u is not counted. Only the first payload format on
    // the line is read.
    if (sscanf(m, "m=%s %hu RTP/AVP %u", medium.Data(), &port, &payloadFormat) == 3 ||
        sscanf(m, "m=%s %hu/%*u RTP/AVP %u", medium.Data(), &port, &payloadFormat) == 3) {
        protocol = "RTP";
    } else if (sscanf(m, "m=%s %hu UDP %u", medium.Data(), &port, &payloadFormat) == 3 ||
               sscanf(m, "m=%s %hu udp %u", medium.Data(), &port, &payloadFormat) == 3 ||
               sscanf(m, "m=%s %hu RAW/RAW/UDP %u", medium.Data(), &port, &payloadFormat) == 3) {
        protocol = "UDP";
    }
    // RTP carries the payload type in 7 bits, so 127 is the highest. Nothing is stored before this
    // check, which keeps the medium name null for the caller.
    if (protocol == nullptr || payloadFormat > 127) return false;

    ReplaceText(m_pszSavedMLine, mLine.c_str());
    ReplaceText(m_pszMediumName, medium.Data());
    ReplaceText(m_pszProtocolName, protocol);
    m_uClientPortNum = port;
    m_uRTPPayloadFormat = payloadFormat;

    for (unsigned k = 1; k < count; ++k) {
        const std::string line = lines[k];
        const char* text = line.c_str();
        LineText value(line);
        // Fresh values for every line, so a partial match on one line cannot leak into the next.
        unsigned pt = 0, frequency = 0, channels = 0, bandwidth = 0;
        int width = 0, height = 0, rate = 0;
        float fps = 0.0f;
        int n;
        if (ParseConnectionLine(line, m_pszConnectionEndpointName)) {
        } else if (sscanf(text, "b=AS:%u", &bandwidth) == 1) {
            m_uBandwidth = bandwidth;
        } else if ((n = sscanf(text, "a=rtpmap: %u %[^/]/%u/%u", &pt, value.Data(), &frequency, &channels)) >=
                       3 ||
                   (n = sscanf(text, "a=rtpmap: %u %s", &pt, value.Data())) == 2) {
            // Only the map of the track's own payload type counts.
            if (pt != m_uRTPPayloadFormat) continue;
            // Upper case lets the later codec comparisons use strcmp, whatever case the SDP used.
            for (char* c = value.Data(); *c != '\0'; ++c) *c = (char)toupper((unsigned char)*c);
            ReplaceText(m_pszCodecName, value.Data());
            // n tells which form matched: "97 L16/44100/2" gives 4 and sets two channels, "96
            // H264/90000" gives 3 and keeps the channel count, and "96 H264" gives 2. The last
            // leaves the rate at 0, which FillCodecDefaults takes as a request to guess.
            m_uRTPTimestampFrequency = n >= 3 ? frequency : 0;
            if (n == 4 && channels > 0) m_uNumChannels = channels;
        } else if (sscanf(text, "a=control: %s", value.Data()) == 1) {
            ReplaceText(m_pszControlPath, value.Data());
        } else if (ParseRangeLine(text, m_dPlayStartTime, m_dPlayEndTime)) {
        } else if (strncmp(text, "a=fmtp:", 7) == 0) {
            ParseFmtp(text + 7);
        } else if (ParseSourceFilterLine(line, m_sourceFilterAddr)) {
        } else if (sscanf(text, "a=x-dimensions:%d,%d", &width, &height) == 2) {
            // Signed scanning lets a negative size be recognised here instead of wrapping to a
            // huge unsigned value. Both dimensions are taken or neither.
            if (width > 0 && height > 0) {
                m_uVideoWidth = (unsigned)width;
                m_uVideoHeight = (unsigned)height;
            }
        } else if (sscanf(text, "a=framerate: %f", &fps) == 1) {
            m_fVideoFPS = fps;
        } else if (sscanf(text, "a=x-framerate: %d", &rate) == 1) {
            m_fVideoFPS = (float)rate;
        }
    }
    // Defaults come last because an rtpmap may stand anywhere in the section.
    return FillCodecDefaults();
}

void MediaSubsession::ParseFmtp(const char* params)
{
    // "<format> name=value;name=value..."; names are case-insensitive and a
    // bare name counts as 1.
    const char* p = params;
    while (isdigit((unsigned char)*p)) ++p;
    // Each round consumes one parameter. For "96 profile-level-id=42E01F;octet-align" the first
    // round stores 0x42E01F and the second, having no value, stores 1.
    while (*p != '\0') {
        while (*p == ';' || isspace((unsigned char)*p)) ++p;
        const char* nameStart = p;
        while (*p != '\0' && *p != '=' && *p != ';' && !isspace((unsigned char)*p)) ++p;
        std::string name(nameStart, p - nameStart);
        std::string value;
        // A value runs to the next ';', so '=' signs inside it, such as base64 padding, are kept.
        // Trailing blanks are trimmed.
        if (*p == '=') {
            const char* valueStart = ++p;
            while (*p != '\0' && *p != ';') ++p;
            const char* valueEnd = p;
            while (valueEnd > valueStart && isspace((unsigned char)valueEnd[-1])) --valueEnd;
            value.assign(valueStart, valueEnd - valueStart);
        } else {
            while (*p != '\0' && *p != ';') ++p;
        }
        // The name is empty after a trailing ';' or before a stray '='. The pointer has already
        // moved past the latter, so the loop still advances.
        if (name.empty()) continue;

        struct NumericParam {
            const char* name;
            unsigned* field;
        };
        // The table holds addresses of this object's fields, so it is built here and cannot be a
        // shared static one. These values are decimal; text that is not a number becomes 0.
        const NumericParam numeric[] = {
            {"auxiliarydatasizelength", &m_uAuxiliaryDataSizeLength},
            {"constantduration", &m_uConstantDuration},
            {"constantsize", &m_uConstantSize},
            {"crc", &m_uCRC},
            {"ctsdeltalength", &m_uCtsDeltaLength},
            {"de-interleavebuffersize", &m_uDeInterleaveBufferSize},
            {"dtsdeltalength", &m_uDtsDeltaLength},
            {"indexdeltalength", &m_uIndexDeltaLength},
            {"indexlength", &m_uIndexLength},
            {"interleaving", &m_uInterleaving},
            {"maxdisplacement", &m_uMaxDisplacement},
            {"objecttype", &m_uObjectType},
            {"octet-align", &m_uOctetAlign},
            {"robust-sorting", &m_uRobustSorting},
            {"sizelength", &m_uSizeLength},
            {"streamstateindication", &m_uStreamStateIndication},
            {"streamtype", &m_uStreamType},
            {"cpresent", &m_uCpresent},
            {"randomaccessindication", &m_uRandomAccessIndication},
        };
        bool done = false;
        for (const NumericParam& param : numeric) {
            if (strcasecmp(name.c_str(), param.name) == 0) {
                *param.field = value.empty() ? 1u : (unsigned)strtoul(value.c_str(), nullptr, 10);
                done = true;
                break;
            }
        }
        if (done) continue;
        // This value is hexadecimal, unlike those in the table. Names that are recognised nowhere
        // are dropped silently.
        if (strcasecmp(name.c_str(), "profile-level-id") == 0)
            m_uProfileLevelId = (unsigned)strtoul(value.c_str(), nullptr, 16);
        else if (strcasecmp(name.c_str(), "config") == 0)
            ReplaceText(m_pszConfig, value.c_str());
        else if (strcasecmp(name.c_str(), "mode") == 0)
            ReplaceText(m_pszMode, value.c_str());
        else if (strcasecmp(name.c_str(), "sprop-parameter-sets") == 0)
            ReplaceText(m_pszSpropParameterSets, value.c_str());
    }
}

bool MediaSubsession::FillCodecDefaults()
{
    if (m_pszCodecName == nullptr) {
        // Type 8 without an rtpmap becomes PCMA at 8000 Hz with one channel. A number missing from
        // the table, such as 96, has no fixed meaning, so without an rtpmap the section fails.
        for (const StaticPayloadType& entry : kStaticPayloadTypes) {
            if (entry.payloadType == m_uRTPPayloadFormat) {
                m_pszCodecName = DupText(entry.codecName);
                m_uRTPTimestampFrequency = entry.frequency;
                m_uNumChannels = entry.channels;
                break;
            }
        }
        if (m_pszCodecName == nullptr) {
            char number[16];
            snprintf(number, sizeof(number), "%u", m_uRTPPayloadFormat);
            m_parent.Env().SetResultText("Unknown codec name for RTP payload type ", number);
            return false;
        }
    }
    // Covers an rtpmap that gave no rate or a rate of 0; table entries always have one.
    if (m_uRTPTimestampFrequency == 0)
        m_uRTPTimestampFrequency = GuessTimestampFrequency(m_pszMediumName, m_pszCodecName);
    return true;
}

// ---- opening a track ----

bool MediaSubsession::OpenSockets()
{
    UsageEnvironment& env = m_parent.Env();

    SocketAddress groupAddr{};
    const char* endpoint = ConnectionEndpointName();
    SocketAddress parsed{};
    // Only a multicast endpoint becomes the group address. Otherwise the address stays unspecified
    // with just its family set, and the sockets receive on their local port.
    if (endpoint != nullptr && StrToSockAddr(endpoint, &parsed.sa) > 0 && IsMulticastAddress(parsed)) {
        groupAddr = parsed;
    } else {
        groupAddr.sa.sa_family = IPv4Only ? AF_INET : AF_INET6;
    }
    const SocketAddress& source = SourceFilterAddress();
    bool ssm = source.sa.sa_family != 0;

    auto makeGroupsock = [&](uint16_t port) -> Groupsock* {
        Groupsock* gs = ssm ? new Groupsock(env, groupAddr, source, NetPort(port))
                            : new Groupsock(env, groupAddr, NetPort(port), 255);
        // A group socket without a descriptor is useless, so it is deleted here and callers need
        // only test for null.
        if (gs->SocketNum() < 0) {
            delete gs;
            return nullptr;
        }
        return gs;
    };

    // Port 0: take ephemeral ports until an even one comes whose successor
    // is free for RTCP; the refused ones stay open meanwhile so that the
    // system does not offer them again.
    bool chooseFreely = m_uClientPortNum == 0;
    // RTP takes the even port and RTCP the next odd one, so a requested 5005 becomes 5004. Zero
    // stays zero and lets the system choose.
    uint16_t wanted = (uint16_t)(m_uClientPortNum & ~1u);
    std::vector<Groupsock*> refused;
    // A fixed port gets a single attempt, since a retry would ask for the same number.
    for (int attempt = 0; attempt < (chooseFreely ? kMaxPortAttempts : 1); ++attempt) {
        Groupsock* rtp = makeGroupsock(wanted);
        if (rtp == nullptr) break;
        // The bound port is read back from the socket, because a request for port 0 does not tell
        // which one was given.
        NetPort bound;
        if (!LocalPortOf(env, rtp->SocketNum(), bound)) {
            delete rtp;
            break;
        }
        uint16_t port = bound.HostOrder();
        // For example, 40001 is set aside as odd; if 40002 comes next and 40003 can be opened,
        // that pair is used.
        if ((port & 1) != 0) {
            refused.push_back(rtp);
            continue;
        }
        // The addition cannot overflow: an even port is at most 65534.
        Groupsock* rtcp = makeGroupsock((uint16_t)(port + 1));
        if (rtcp == nullptr) {
            // A taken neighbour only spoils this candidate when the choice is free; with a fixed
            // port there is no alternative and opening fails.
            if (chooseFreely) {
                refused.push_back(rtp);
                continue;
            }
            char text[64];
            snprintf(text, sizeof(text), "Failed to create RTCP socket (port %d)", port + 1);
            env.SetResultText(text);
            delete rtp;
            for (Groupsock* gs : refused) delete gs;
            return false;
        }
        m_pRtpSocket = rtp;
        m_pRtcpSocket = rtcp;
        // The port in use is stored, so reopening the track later asks for the same pair.
        // OpenTrack sets it back to 0 on failure, and the next attempt then chooses freely.
        m_uClientPortNum = port;
        break;
    }
    // The refused sockets are released only after the search is over, whether it succeeded or not.
    for (Groupsock* gs : refused) delete gs;
    if (m_pRtpSocket == nullptr) {
        env.SetResultText("Failed to create RTP socket");
        return false;
    }
    return true;
}

bool MediaSubsession::CreateReceiveSource(int specialOffset)
{
    UsageEnvironment& env = m_parent.Env();
    // Plain UDP sets no RTP source, and OpenTrack takes that as the sign to create no RTCP
    // instance.
    if (strcmp(m_pszProtocolName, "UDP") == 0) {
        m_pReadSource = BasicUDPSource::createNew(env, m_pRtpSocket);
        return m_pReadSource != nullptr;
    }

    const char* codec = m_pszCodecName;
    const unsigned char pt = (unsigned char)m_uRTPPayloadFormat;
    if (strcmp(codec, "H264") == 0) {
        m_pRtpSource = H264VideoRTPSource::createNew(env, m_pRtpSocket, pt, m_uRTPTimestampFrequency);
    } else if (strcmp(codec, "JPEG") == 0) {
        m_pRtpSource = JPEGVideoRTPSource::createNew(env, m_pRtpSocket, pt, m_uRTPTimestampFrequency,
                                                     m_uVideoWidth, m_uVideoHeight);
    } else {
        static const char* const kSimpleCodecs[] = {"PCMU", "PCMA", "G726-16", "G726-24", "G726-32", "G726-40"};
        bool known = false;
        for (const char* name : kSimpleCodecs) known = known || strcmp(codec, name) == 0;
        // A codec outside the list is accepted only if the caller passes an offset of 0 or more,
        // which is then handed to the source. Listed codecs use offset 0 whatever the caller
        // passed.
        if (!known && specialOffset < 0) {
            env.SetResultText("RTP payload format unknown or not supported");
            return false;
        }
        // OpenTrackByMimeType compares against the source's type; the text passed here has the
        // form "audio/PCMU".
        std::string mimeType = std::string(m_pszMediumName) + "/" + codec;
        m_pRtpSource = SimpleRTPSource::createNew(env, m_pRtpSocket, pt, m_uRTPTimestampFrequency,
                                                  mimeType.c_str(), known ? 0u : (unsigned)specialOffset,
                                                  !known);
    }
    // Both pointers name one object for RTP tracks, so CloseTrack must close it through just one
    // of them.
    m_pReadSource = m_pRtpSource;
    return m_pRtpSource != nullptr;
}

bool MediaSubsession::OpenTrack(int specialOffset)
{
    UsageEnvironment& env = m_parent.Env();
    // Releases what an earlier opening left, so the members can be overwritten without losing
    // objects.
    CloseTrack();
    if (m_pszCodecName == nullptr) {
        env.SetResultText("Codec is unspecified");
        m_uClientPortNum = 0;
        return false;
    }
    // The sockets must exist first, because every source is created on the RTP socket; the &&
    // skips the source when they fail.
    bool ok = OpenSockets() && CreateReceiveSource(specialOffset);
    if (ok && m_pRtpSource != nullptr) {
        // RTCP is attached last, as it needs both the finished RTP source and the second socket.
        m_pRtcpInstance = RTCPInstance::createNew(env, m_pRtcpSocket, kReceiverSessionBandwidth,
                                                  (const unsigned char*)m_parent.CName(), nullptr,
                                                  m_pRtpSource, false);
        if (m_pRtcpInstance == nullptr) {
            env.SetResultText("Failed to create RTCP instance");
            ok = false;
        }
    }
    // Any failure undoes the partial opening, so a track is either fully open or holds nothing.
    if (!ok) {
        CloseTrack();
        m_uClientPortNum = 0;
    }
    return ok;
}

// Tears down in reverse order of creation: the RTCP instance refers to the RTP source and its own
// socket, and the source reads from the RTP socket, so users go before what they use. Clearing
// each pointer makes repeated calls harmless, which OpenTrack and the destructor rely on.
void MediaSubsession::CloseTrack()
{
    Medium::CloseMedium(m_pRtcpInstance);
    m_pRtcpInstance = nullptr;
    Medium::CloseMedium(m_pReadSource);
    m_pReadSource = nullptr;
    m_pRtpSource = nullptr;
    delete m_pRtpSocket;
    m_pRtpSocket = nullptr;
    delete m_pRtcpSocket;
    m_pRtcpSocket = nullptr;
}
