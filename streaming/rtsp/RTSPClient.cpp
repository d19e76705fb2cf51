/*
 * Speaks the client side of RTSP over one TCP socket. OPTIONS, DESCRIBE and ANNOUNCE go through
 * Exchange, which connects when needed and tries once more if a kept connection proves closed.
 * SETUP and the session requests need the socket already open, and the latter also need the
 * session id that SETUP stored. ReadMessage takes answers byte by byte, because interleaved media
 * may share the socket. DESCRIBE and ANNOUNCE set the base URL for later requests, and their
 * WithPassword forms keep the credentials that those requests reuse.
 */
#include "RTSPClient.h"

#include "Locale.h"
#include "MediaSession.h"
#include "RTSPCommon.h"
#include "engine/Base64.h"
#include "engine/Groupsock.h"
#include "engine/HashTable.h"
#include "engine/RTCPInstance.h"
#include "engine/RTPSource.h"
#include "engine/RtspFraming.h"
#include "engine/SocketHelpers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const char kLibraryName[] = "TALVERA Streaming Media v";
const char kLibraryVersion[] = "2008.12.19";
// Seconds an answer may take to arrive, byte by byte.
const int kResponseTimeoutSeconds = 30;

// How an answer or a request of the server begins.
const char* const kMessageStarts[] = {"RTSP/1.0 ", "OPTIONS ", "DESCRIBE ", "ANNOUNCE ", "SETUP ", "PLAY ",
                                      "PAUSE ", "RECORD ", "TEARDOWN ", "GET_PARAMETER ", "SET_PARAMETER ",
                                      "REDIRECT "};
// Length of the longest entries above, "GET_PARAMETER " and "SET_PARAMETER " with their space.
// ReadMessage keeps this many bytes while searching, so a longer entry needs a larger value here
// or it would never be found.
const size_t kMaxMessageStart = 14;

// Whether the bytes could begin a message.
bool IsMessageStartPrefix(const char* text, size_t length)
{
    for (const char* start : kMessageStarts) {
        size_t n = strlen(start);
        // Only the shorter of the two lengths is compared, so "RT" passes as a possible beginning
        // and "RTSP/1.0 200" passes because its first nine bytes match.
        if (memcmp(text, start, length < n ? length : n) == 0) return true;
    }
    return false;
}

// Where a message begins at the end of the window; npos when none does.
size_t StartOfMessage(const std::string& window)
{
    // Only the tail of the window is compared. That suffices because ReadMessage calls this after
    // each byte it appends, so a start is noticed the moment its last byte arrives.
    for (const char* start : kMessageStarts) {
        size_t n = strlen(start);
        if (window.size() >= n && window.compare(window.size() - n, n, start) == 0) return window.size() - n;
    }
    return std::string::npos;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first measures, the second writes. The measuring pass works on a copy
// because vsnprintf uses up the va_list it is given. The string is made one longer for the
// terminating zero and then cut back; a formatting error or empty output gives an empty string.
std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string result;
    if (length > 0) {
        result.resize((size_t)length + 1);
        vsnprintf(&result[0], result.size(), format, args);
        result.resize((size_t)length);
    }
    va_end(args);
    return result;
}

// The lines of a header block, without their line ends.
std::vector<std::string> HeaderLines(const std::string& headers)
{
    // Runs of CR and LF count as one separator, so blank lines never show up: "A: 1\r\n\r\nB: 2"
    // yields two lines. A last line without a line end is still taken.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t end = headers.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = headers.size();
        if (end > pos) lines.push_back(headers.substr(pos, end - pos));
        pos = end;
        while (pos < headers.size() && (headers[pos] == '\r' || headers[pos] == '\n')) ++pos;
    }
    return lines;
}

// Gives the caller a text of its own to release. The copy is made from a C string, so it ends at
// the first zero byte even if the string goes on.
char* NewText(const std::string& text)
{
    return DupText(text.c_str());
}

bool StartsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

// Shared by all clients in the process and raised before use, so the first request carries 1. A
// request that Exchange builds again gets a new number.
int RTSPClient::sm_nCSeq = 0;

RTSPClient* RTSPClient::createNew(UsageEnvironment& env, int verbosityLevel, const char* applicationName,
                                  uint16_t tunnelOverHTTPPortNum)
{
    return new RTSPClient(env, verbosityLevel, applicationName, tunnelOverHTTPPortNum);
}

bool RTSPClient::FindClientByName(UsageEnvironment& env, const char* name, RTSPClient*& result)
{
    auto isRTSPClient = [](const Medium& m) { return m.IsRTSPClient(); };
    return FindOfKind(env, name, isRTSPClient, " is not a RTSP client", result);
}

RTSPClient::RTSPClient(UsageEnvironment& env, int verbosityLevel, const char* applicationName,
                       uint16_t tunnelOverHTTPPortNum)
    : Medium(env), m_nVerbosityLevel(verbosityLevel), m_uTunnelOverHTTPPortNum(tunnelOverHTTPPortNum),
      m_nSocket(-1), m_serverAddress{}, m_uNextChannelId(0), m_uSessionTimeoutParameter(0),
      m_fConnectionAttemptFailed(false), m_fPeerClosed(false), m_pfnOnDisconnect(nullptr)
{
    // The User-Agent line is built once, with its line end, so that the request builders can
    // insert it as it stands. With an application name the library's name and version follow in
    // parentheses; without one they stand alone and the last two slots stay empty. No socket is
    // opened yet.
    memset(m_szResponseBuffer, 0, sizeof(m_szResponseBuffer));
    if (applicationName != nullptr && applicationName[0] != '\0')
        m_strUserAgentHeader = Format("User-Agent: %s%s%s%s%s\r\n", applicationName, " (", kLibraryName,
                                      kLibraryVersion, ")");
    else
        m_strUserAgentHeader = Format("User-Agent: %s%s%s%s%s\r\n", kLibraryName, kLibraryVersion, "", "", "");
}

RTSPClient::~RTSPClient()
{
    Close();
}

void RTSPClient::SetDisconnectNotifier(DisconnectNotifier* callback)
{
    m_pfnOnDisconnect = callback;
    fprintf(stderr, "[RTSPClient::SetDisconnectNotifier] fOnDisconnect: %p\n", (void*)callback);
}

void RTSPClient::SetUserAgent(const char* userAgentText)
{
    // Replaces the whole line, library name included; a null text leaves the header with an empty
    // value.
    m_strUserAgentHeader = Format("User-Agent: %s\r\n", userAgentText != nullptr ? userAgentText : "");
}

void RTSPClient::Close()
{
    if (m_nSocket >= 0) close(m_nSocket);
    // The -1 marks "not connected" for the other methods and makes a second call harmless, as when
    // the destructor runs after an explicit close. The session id and the base URL are left as
    // they are.
    m_nSocket = -1;
}

// ---- URLs ----

bool RTSPClient::ParseRTSPURL(UsageEnvironment& env, const char* url, SocketAddress& address, uint16_t& portNum,
                              const char** urlSuffix)
{
    const char prefix[] = "rtsp://";
    const size_t prefixLength = sizeof(prefix) - 1;
    if (url == nullptr || strncasecmp(url, prefix, prefixLength) != 0) {
        env.SetResultText("URL is not of the form \"", prefix, "\"");
        return false;
    }
    // From here p walks through the rest of the URL. For "u:p@cam:8554/live" it first moves to
    // "cam", the host copy ends at the ':', the port becomes 8554 and the suffix is "/live". The
    // address and port outputs are written only after all checks have passed.
    const char* p = url + prefixLength;

    // User information ends at an '@' before the first '/'.
    for (const char* q = p; *q != '\0' && *q != '/'; ++q) {
        if (*q == '@') {
            p = q + 1;
            break;
        }
    }

    char host[MAX_HOST_LENGTH + 1];
    size_t hostLength = 0;
    while (p[hostLength] != '\0' && p[hostLength] != ':' && p[hostLength] != '/') {
        // Checked before the byte is stored, so that the last place in the array stays free for
        // the terminating zero.
        if (hostLength >= MAX_HOST_LENGTH) {
            env.SetResultText("URL is too long");
            return false;
        }
        host[hostLength] = p[hostLength];
        ++hostLength;
    }
    host[hostLength] = '\0';
    p += hostLength;

    // Only an IPv4 address serves here; bracketed IPv6 is the second form.
    NetAddressList addresses(host);
    NetAddressList::Iterator iter(addresses);
    const NetAddress* found = nullptr;
    const NetAddress* candidate;
    while ((candidate = iter.NextAddress()) != nullptr) {
        // The first four-byte address is taken and the remaining ones are not tried, even if
        // connecting to it fails later.
        if (candidate->Length() == 4) {
            found = candidate;
            break;
        }
    }
    if (hostLength == 0 || found == nullptr) {
        env.SetResultText("Failed to find network address for \"", host, "\"");
        return false;
    }

    unsigned port = DEFAULT_PORT;
    if (*p == ':') {
        ++p;
        if (*p < '0' || *p > '9') {
            env.SetResultText("No port number follows ':'");
            return false;
        }
        port = 0;
        while (*p >= '0' && *p <= '9') {
            port = port * 10 + (unsigned)(*p - '0');
            // Leaving the loop at the first value above 65535 keeps a long run of digits from
            // overflowing the number. For "99999" the fifth digit ends the loop and the range
            // check below refuses it; port 0 is refused there too.
            if (port > 65535) break;
            ++p;
        }
        if (port < 1 || port > 65535) {
            env.SetResultText("Bad port number");
            return false;
        }
    }

    address = SocketAddress{};
    address.in4.sin_family = AF_INET;
    memcpy(&address.in4.sin_addr, found->Data(), 4);
    address.in4.sin_port = htons((uint16_t)port);
    portNum = (uint16_t)port;
    // Points into the caller's own URL, so it is valid only as long as that text is. It may be an
    // empty string when nothing follows the host or port.
    if (urlSuffix != nullptr) *urlSuffix = p;
    return true;
}

bool RTSPClient::parseRTSPURL6(const char* url, SocketAddress& address, uint16_t& portNum, const char** urlSuffix)
{
    // Second URL form, with the address in brackets. Its failures are told on stderr and not in
    // the environment's result text, which therefore keeps the message of ParseRTSPURL when both
    // refuse a URL.
    const char* fn = "parseRTSPURL6";
    if (url == nullptr || url[0] == '\0') {
        fprintf(stderr, "[%s] RTSP URL parsing failure, nothign to parse\n", fn);
        return false;
    }
    const char prefix[] = "rtsp://";
    if (strncasecmp(url, prefix, sizeof(prefix) - 1) != 0) {
        fprintf(stderr, "[%s] RTSP URL parsing failure, invalid protocol\n", fn);
        return false;
    }
    const char* p = url + sizeof(prefix) - 1;
    for (const char* q = p; *q != '\0' && *q != '/'; ++q) {
        if (*q == '@') {
            p = q + 1;
            break;
        }
    }
    if (*p != '[') {
        fprintf(stderr, "[%s] RTSP URL parsing failure, invalid protocol\n", fn);
        return false;
    }
    const char* close = strchr(p, ']');
    // close - p - 1 counts the characters between the brackets, 3 for "[::1]". At most
    // INET6_ADDRSTRLEN of them are accepted, which with the terminating zero just fills the array
    // below.
    if (close == nullptr || close - p - 1 > INET6_ADDRSTRLEN) {
        fprintf(stderr, "[%s] RTSP URL parsing failure, no brace end\n", fn);
        return false;
    }
    char text[INET6_ADDRSTRLEN + 1];
    size_t length = (size_t)(close - p - 1);
    memcpy(text, p + 1, length);
    text[length] = '\0';

    SocketAddress parsed{};
    parsed.in6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text, &parsed.in6.sin6_addr) != 1) {
        fprintf(stderr, "[%s] RTSP URL parsing failure, inet_pton failure\n", fn);
        return false;
    }
    // A link-local address can be reached only with an interface given. if_nametoindex returns 0
    // when there is no eth0, which leaves the scope unset.
    parsed.in6.sin6_scope_id = if_nametoindex("eth0");

    p = close + 1;
    unsigned port = DEFAULT_PORT;
    if (*p == ':') {
        ++p;
        port = 0;
        while (*p >= '0' && *p <= '9' && port <= 65535) port = port * 10 + (unsigned)(*p++ - '0');
        // The loop stops once the value has passed 65535, so it never exceeds 655359 and cannot
        // overflow. A ':' without digits leaves 0 and is refused by the same test.
        if (port < 1 || port > 65535) {
            fprintf(stderr, "[%s] RTSP URL parsing failure, no suffix\n", fn);
            return false;
        }
    }
    // After the address or port only the end of the text or a path may follow, so "[::1]x" is
    // refused.
    if (*p != '\0' && *p != '/') {
        fprintf(stderr, "[%s] RTSP URL parsing failure, no suffix\n", fn);
        return false;
    }
    parsed.in6.sin6_port = htons((uint16_t)port);
    // The outputs are written only now, so a refused URL leaves the caller's values untouched.
    address = parsed;
    portNum = (uint16_t)port;
    if (urlSuffix != nullptr) *urlSuffix = p;
    return true;
}

bool RTSPClient::ParseUserPassword(const char* url, char*& username, char*& password)
{
    // Both outputs are null whenever false is returned, so the caller has something to release
    // only after true.
    username = password = nullptr;
    const char prefix[] = "rtsp://";
    if (url == nullptr || strncasecmp(url, prefix, sizeof(prefix) - 1) != 0) return false;
    const char* start = url + sizeof(prefix) - 1;
    const char* at = nullptr;
    for (const char* q = start; *q != '\0' && *q != '/'; ++q) {
        if (*q == '@') {
            at = q;
            break;
        }
    }
    if (at == nullptr) return false;
    // The search ends at the '@'; otherwise the ':' before a port would be taken for the separator
    // when there is no password. The first ':' splits, so "u:p:q@" gives "u" and "p:q", and "u@"
    // gives "u" with an empty password.
    const char* colon = static_cast<const char*>(memchr(start, ':', (size_t)(at - start)));
    const char* userEnd = colon != nullptr ? colon : at;
    username = NewText(std::string(start, userEnd));
    password = NewText(colon != nullptr ? std::string(colon + 1, at) : std::string());
    return true;
}

// ---- connection ----

int RTSPClient::openConnectionFromURL(const char* url, Authenticator* authenticator, int timeoutSeconds)
{
    // Returns 1 with a usable socket and 0 on failure. On failure no socket is left open and
    // m_fConnectionAttemptFailed is set. The IPv6 parser gets its turn only after the first parser
    // has refused the URL, and isIPv4 then decides the socket's family and which port field is
    // filled.
    SocketAddress address{};
    uint16_t port = 0;
    bool isIPv4 = ParseRTSPURL(Env(), url, address, port);
    if (!isIPv4 && !parseRTSPURL6(url, address, port)) {
        m_fConnectionAttemptFailed = true;
        Close();
        return 0;
    }
    (void)authenticator;
    // A server may end the connection with the session (after TEARDOWN):
    // a connection the peer has closed is opened anew.
    if (m_nSocket >= 0 && PeerHasClosed()) Close();
    // An open connection is kept as it is, together with the m_serverAddress recorded when it was
    // made.
    if (m_nSocket >= 0) return 1;

    m_nSocket = OpenSocket(isIPv4 ? AF_INET : AF_INET6, SOCK_STREAM);
    if (m_nSocket < 0) {
        Env().SetErrorText("unable to create stream socket: ");
        m_fConnectionAttemptFailed = true;
        return 0;
    }
    uint16_t destPort = m_uTunnelOverHTTPPortNum != 0 ? m_uTunnelOverHTTPPortNum : port;
    if (isIPv4)
        address.in4.sin_port = htons(destPort);
    else
        address.in6.sin6_port = htons(destPort);
    socklen_t length = SocketAddressLength(address);

    // With a positive timeout the socket is made non-blocking for the connect, so that the wait is
    // bounded by WaitForSocket and not by the system. Otherwise the connect blocks.
    if (timeoutSeconds > 0) {
        int flags = fcntl(m_nSocket, F_GETFL, 0);
        fcntl(m_nSocket, F_SETFL, flags | O_NONBLOCK);
        int rc = connect(m_nSocket, &address.sa, length);
        int err = rc == 0 ? 0 : errno;
        if (rc != 0 && err == EINPROGRESS) {
            rc = WaitForSocket(m_nSocket, POLLOUT, timeoutSeconds * 1000);
            // A result of 0 means that the time ran out, for which errno says nothing, so
            // ETIMEDOUT is put in its place.
            err = rc > 0 ? 0 : (rc == 0 ? ETIMEDOUT : errno);
            // Writable also means failed: the socket's error tells.
            if (rc > 0) {
                socklen_t errLength = sizeof(err);
                if (getsockopt(m_nSocket, SOL_SOCKET, SO_ERROR, &err, &errLength) != 0) err = errno;
            }
        }
        // The old flags return on success and failure alike, before the error is looked at,
        // because the later sends and reads expect the mode the socket was opened with.
        fcntl(m_nSocket, F_SETFL, flags);
        if (err != 0) {
            // The fcntl call above may have changed errno, so the connect's own error is put back
            // before it is reported.
            errno = err;
            Env().SetErrorText("select/connect() failed: ");
            fprintf(stderr, "[%s] timed connect() failed, err: %s\n", "openConnectionFromURL", strerror(err));
            m_fConnectionAttemptFailed = true;
            Close();
            return 0;
        }
    } else if (connect(m_nSocket, &address.sa, length) != 0 && errno != EINPROGRESS) {
        // Saved first, because the reporting calls may change errno before strerror needs it.
        int err = errno;
        Env().SetErrorText("connect() failed: ");
        fprintf(stderr, "[%s] connect() failed, err: %s\n", "openConnectionFromURL", strerror(err));
        m_fConnectionAttemptFailed = true;
        Close();
        return 0;
    }

    if (m_uTunnelOverHTTPPortNum != 0) {
        Env().SetResultText("RTSP-over-HTTP tunneling is not available");
        m_fConnectionAttemptFailed = true;
        Close();
        return 0;
    }
    m_serverAddress = address;
    m_fConnectionAttemptFailed = false;
    return 1;
}

bool RTSPClient::PeerHasClosed() const
{
    // Looks without waiting or consuming anything. Nothing to report means that the connection is
    // still open; an error or hangup means closed. If data is signalled, a peek returning 0 bytes
    // is the peer's orderly end, while a real byte stays in the socket for ReadMessage.
    struct pollfd pfd = {m_nSocket, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) return false;
    if (pfd.revents & (POLLERR | POLLHUP)) return true;
    char c;
    return recv(m_nSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// ---- sending and reading ----

bool RTSPClient::SendRequest(const std::string& request, const char* tag)
{
    if (m_nVerbosityLevel > 0) fprintf(stderr, "Sending request: %s\n", request.c_str());
    // One send; MSG_NOSIGNAL keeps a closed connection from ending the process.
    ssize_t sent = send(m_nSocket, request.data(), request.size(), MSG_NOSIGNAL);
    // A partial send counts as a failure too, since the server would wait for the rest of the
    // request while the client waits for an answer.
    if (sent != (ssize_t)request.size()) {
        std::string text = std::string(tag) + " send() failed: ";
        Env().SetErrorText(text.c_str());
        return false;
    }
    return true;
}

// Waits for the socket and reads one byte, starting again when a signal interrupts either step.
// False can mean a timeout, an error or a closed connection; m_fPeerClosed is set only for an end
// of stream or a reset, and this is how Exchange tells a dropped connection from a slow server.
bool RTSPClient::ReadByte(unsigned char& c, int timeoutSeconds)
{
    if (m_nSocket < 0) return false;
    int rc;
    do {
        rc = WaitForSocket(m_nSocket, POLLIN, timeoutSeconds * 1000);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    ssize_t n;
    do {
        n = recv(m_nSocket, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) m_fPeerClosed = true;
    return n == 1;
}

// The timeout holds for each byte and not for the whole block: 10 bytes at 30 seconds may take
// close to 300 seconds. Bytes read before a failure are gone from the socket.
bool RTSPClient::ReadBytes(unsigned char* buffer, unsigned size, int timeoutSeconds)
{
    for (unsigned i = 0; i < size; ++i)
        if (!ReadByte(buffer[i], timeoutSeconds)) return false;
    return true;
}

bool RTSPClient::SkipInterleavedFrame()
{
    // The caller has already consumed the '$'. What remains of the frame's header is the channel
    // number and a length of two bytes, high byte first: 0x05 0xDC is 5 * 256 + 220 = 1500 bytes
    // to drop.
    unsigned char header[3];
    if (!ReadBytes(header, sizeof(header), kResponseTimeoutSeconds)) return false;
    // Only the channels set up on this connection carry frames.
    if (header[0] >= m_uNextChannelId) return false;
    unsigned length = (unsigned)header[1] << 8 | header[2];
    unsigned char c;
    // The payload must be read off completely, because the next byte after it is where ReadMessage
    // expects a frame or a message to begin.
    for (unsigned i = 0; i < length; ++i)
        if (!ReadByte(c, kResponseTimeoutSeconds)) return false;
    if (m_nVerbosityLevel > 0)
        Env() << "Discarding interleaved RTP or RTCP packet (" << length << " bytes, channel id " << header[0]
              << ")\n";
    return true;
}

bool RTSPClient::ReadMessage(std::string& headers, std::string& body, int timeoutSeconds)
{
    // Cleared first, so that a failed read leaves both empty. Exchange relies on empty headers as
    // the sign that no answer came before it tries again.
    headers.clear();
    body.clear();
    unsigned bytesRead = 0;
    char* buffer = m_szResponseBuffer;
    unsigned headerLength = 0, messageLength = 0;
    int framing = RTSP_MESSAGE_INCOMPLETE;
    // Between requests the media reader owns the connection and may have
    // taken the start of a frame whose rest comes first here. While in step,
    // whole frames are skipped; once not, bytes are dropped until the start
    // of a message appears.
    bool inStep = true;
    // Holds the latest bytes while searching for a message start out of step; it is unused as long
    // as the stream stays in step.
    std::string window;
    // Ends as soon as the length of the header is known, even if the body is still incomplete,
    // since the rest can then be read by count. Going byte by byte up to that point means that
    // nothing behind the message is taken from the socket.
    while (framing == RTSP_MESSAGE_INCOMPLETE && headerLength == 0) {
        unsigned char c;
        if (!ReadByte(c, timeoutSeconds)) break;
        // While bytesRead is 0 no message has been started, and only then can a '$' mean a frame
        // or a line end be a leftover to skip. Inside a header the same bytes are ordinary text.
        if (bytesRead == 0) {
            if (inStep && c == '$') {
                if (!SkipInterleavedFrame()) inStep = false;
                continue;
            }
            if (c == '\r' || c == '\n') continue;
            // All known message starts begin with a capital letter, so any other byte here lies
            // somewhere inside a frame.
            if (inStep && (c < 'A' || c > 'Z')) inStep = false;
            if (!inStep) {
                window.push_back((char)c);
                size_t start = StartOfMessage(window);
                if (start == std::string::npos) {
                    // No start is longer than this, so older bytes can no longer belong to one and
                    // the window stays small.
                    if (window.size() > kMaxMessageStart) window.erase(0, window.size() - kMaxMessageStart);
                    continue;
                }
                // Moves the start that was found to the front of the buffer, as if it had been
                // read there: with "xxRTSP/1.0 " start is 2 and nine bytes are copied. inStep
                // remains false, which turns off the prefix test below; the start has already
                // matched in full.
                bytesRead = (unsigned)(window.size() - start);
                memcpy(buffer, window.data() + start, bytesRead);
                window.clear();
                continue;
            }
        }
        buffer[bytesRead++] = (char)c;
        if (inStep && bytesRead <= kMaxMessageStart && !IsMessageStartPrefix(buffer, bytesRead)) {
            // Not a message after all: look for one further on.
            inStep = false;
            // The bytes are kept for the search because their tail may begin the real message.
            // "RTR" fails at its third byte, yet in "RTRTSP/1.0 " that very byte starts the
            // answer.
            window.assign(buffer, bytesRead);
            bytesRead = 0;
            continue;
        }
        // Only a line end (or the byte after a CR) can complete the header.
        if (c == '\r' || c == '\n' || (bytesRead >= 2 && buffer[bytesRead - 2] == '\r'))
            framing = RtspMessageLength((const uint8_t*)buffer, bytesRead, RESPONSE_BUFFER_SIZE, &headerLength,
                                        &messageLength);
        else if (bytesRead >= RESPONSE_BUFFER_SIZE)
            framing = RTSP_MESSAGE_TOO_LONG;
    }
    if (framing < 0) {
        Env().SetResultText("RTSP response was truncated");
        return false;
    }
    // Reached when the read timed out or the connection ended before the blank line that closes
    // the header.
    if (headerLength == 0) {
        buffer[bytesRead] = '\0';
        Env().SetResultText("We received a response not ending with <CR><LF><CR><LF>");
        return false;
    }
    // The body that its Content-Length announces (part of it may be read).
    if (messageLength > bytesRead &&
        !ReadBytes((unsigned char*)buffer + bytesRead, messageLength - bytesRead, timeoutSeconds)) {
        Env().SetResultText("RTSP response was truncated");
        return false;
    }
    buffer[messageLength] = '\0';
    // The header part includes its closing blank line and the body is what remains of the message:
    // with a header of 120 bytes and a message of 150, the body has 30.
    headers.assign(buffer, headerLength);
    body.assign(buffer + headerLength, messageLength - headerLength);
    if (m_nVerbosityLevel > 0) fprintf(stderr, "Received: %s%s\n", headers.c_str(), body.c_str());
    return true;
}

bool RTSPClient::GetResponse(const char* tag, Response& response, bool checkFor200)
{
    // Reads messages until one is an answer, since the server may send requests of its own on the
    // same connection. Remembering that one was answered matters only for the disconnect callback.
    bool answeredServerRequest = false;
    while (true) {
        if (!ReadMessage(response.headers, response.body, kResponseTimeoutSeconds)) {
            // The callback runs only if reading fails after a server request has been refused. A
            // failure without such a request is told by the return value alone.
            if (answeredServerRequest && m_pfnOnDisconnect != nullptr) m_pfnOnDisconnect(this);
            return false;
        }
        if (strncmp(response.headers.c_str(), "RTSP/", 5) == 0) break;

        // A request of the server's own: refused, and the answer is still to come.
        std::string cseq = HeaderValue(response.headers, "CSeq:");
        // The server's own CSeq is sent back so that it can match the refusal to its request.
        std::string refusal = Format("RTSP/1.0 405 Method Not Allowed\r\nCSeq: %s\r\n\r\n", cseq.c_str());
        // The result is not checked, because a broken connection shows up in the next read.
        send(m_nSocket, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        answeredServerRequest = true;
    }

    std::string firstLine = response.headers.substr(0, response.headers.find_first_of("\r\n"));
    unsigned code = 0;
    // Skips the first word and reads the number after it: "RTSP/1.0 401 Unauthorized" gives 401.
    if (sscanf(firstLine.c_str(), "%*s%u", &code) != 1) {
        Env().SetResultText("no response code in line: \"", firstLine.c_str(), "\"");
        return false;
    }
    response.code = code;
    // Exchange passes false here, as it needs the headers of a 401 to take the challenge from
    // them. The code is stored before this test, so the caller can see it even when false is
    // returned.
    if (checkFor200 && code != 200) {
        std::string text = std::string(tag) + ": cannot handle response: ";
        Env().SetResultText(text.c_str(), firstLine.c_str());
        return false;
    }
    return true;
}

std::string RTSPClient::HeaderValue(const std::string& headers, const char* name)
{
    // The name is passed with its colon; without it "Session" would also match a longer name
    // beginning with it. Case is ignored, the first matching line wins, and blanks around the
    // value are cut off. A missing header and one without a value both give an empty string.
    size_t nameLength = strlen(name);
    for (const std::string& line : HeaderLines(headers)) {
        if (line.size() < nameLength || strncasecmp(line.c_str(), name, nameLength) != 0) continue;
        size_t start = nameLength;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        size_t end = line.size();
        while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
        return line.substr(start, end - start);
    }
    return std::string();
}

// ---- authentication ----

std::string RTSPClient::AuthorizationHeader(Authenticator* authenticator, const char* cmd, const char* url) const
{
    // Requests inside a session pass null and so use the credentials that DescribeWithPassword or
    // AnnounceWithPassword stored.
    const Authenticator* auth = authenticator != nullptr ? authenticator : &m_currentAuthenticator;
    // Without a realm there has been no challenge to answer, so the header is left out and the
    // request goes without credentials.
    if (auth->Realm() == nullptr || auth->Username() == nullptr || auth->Password() == nullptr) return "";

    // The nonce selects the scheme: TakeChallenge stores one for Digest and null for Basic.
    if (auth->Nonce() != nullptr) {
        // The digest covers the method and the URL, so both must be the same as in the request
        // line or the server will refuse it.
        char* response = auth->DigestResponse(cmd, url);
        std::string header = Format(
            "Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"\r\n",
            auth->Username(), auth->Realm(), auth->Nonce(), url, response != nullptr ? response : "");
        Authenticator::ReleaseResponse(response);
        return header;
    }
    std::string credentials = std::string(auth->Username()) + ":" + auth->Password();
    char* encoded = Base64EncodeBytes(reinterpret_cast<const unsigned char*>(credentials.data()),
                                      (unsigned)credentials.size());
    std::string header = Format("Authorization: Basic %s\r\n", encoded != nullptr ? encoded : "");
    delete[] encoded;
    return header;
}

void RTSPClient::TakeChallenge(const std::string& headers, Authenticator& authenticator)
{
    // Digest wins over Basic when the server offers both.
    bool haveBasic = false;
    std::string basicRealm;
    for (const std::string& line : HeaderLines(headers)) {
        LineText realm(line), nonce(line);
        // Both fields must match, realm first and nonce directly after it, for the count to be 2.
        // The first such line ends the search, while a Basic line is only remembered until all
        // lines have been seen.
        if (sscanf(line.c_str(), "WWW-Authenticate: Digest realm=\"%[^\"]\", nonce=\"%[^\"]\"", realm.Data(),
                   nonce.Data()) == 2) {
            authenticator.SetRealmNonce(realm.Data(), nonce.Data());
            return;
        }
        if (!haveBasic && sscanf(line.c_str(), "WWW-Authenticate: Basic realm=\"%[^\"]\"", realm.Data()) == 1) {
            haveBasic = true;
            basicRealm = realm.Data();
        }
    }
    // The null nonce makes AuthorizationHeader choose Basic.
    if (haveBasic) authenticator.SetRealmNonce(basicRealm.c_str(), nullptr);
}

// ---- requests ----

bool RTSPClient::Exchange(const char* url, const char* tag, Authenticator* authenticator, int timeoutSeconds,
                          const std::function<std::string()>& buildRequest, Response& response)
{
    // The second round is only for a kept connection that the server had already closed. A 401 is
    // not repeated here: the challenge goes into the caller's authenticator and false is returned,
    // and the caller decides whether to ask again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Noted before connecting, since afterwards an old and a new socket look the same. A
        // failure on a fresh connection is final.
        bool reused = m_nSocket >= 0;
        if (!openConnectionFromURL(url, authenticator, timeoutSeconds)) return false;
        // Cleared so that only a close seen during this attempt can cause another one.
        m_fPeerClosed = false;
        // The request is built anew for each attempt, so that it carries its own CSeq and the
        // authenticator's present state.
        if (SendRequest(buildRequest(), tag)) {
            if (GetResponse(tag, response, false)) {
                if (response.code == 401 && authenticator != nullptr) TakeChallenge(response.headers, *authenticator);
                if (response.code == 200) return true;
                std::string firstLine = response.headers.substr(0, response.headers.find_first_of("\r\n"));
                std::string text = std::string(tag) + ": cannot handle response: ";
                Env().SetResultText(text.c_str(), firstLine.c_str());
                return false;
            }
        } else if (errno == EPIPE || errno == ECONNRESET) {
            // Because of MSG_NOSIGNAL a send on a dead connection comes back as EPIPE, which means
            // the same here as an end of stream while reading.
            m_fPeerClosed = true;
        }
        // The server had closed the kept connection (as after TEARDOWN)
        // before it saw the request: once more on a new connection.
        if (!reused || !m_fPeerClosed || !response.headers.empty()) return false;
        // Without this the next openConnectionFromURL could keep the dead socket. Closing also
        // makes reused false in the second round.
        Close();
    }
    return false;
}

char* RTSPClient::SendOptionsCmd(const char* url, const char* username, const char* password,
                                 Authenticator* authenticator, int timeoutSeconds)
{
    Authenticator withPassword;
    if (username != nullptr && password != nullptr) {
        withPassword.SetUserPassword(username, password, 0);
        // The caller's authenticator takes precedence over the name and password. The local one
        // ends with this call, and any challenge it has taken is lost with it.
        if (authenticator == nullptr) authenticator = &withPassword;
    }
    Response response;
    if (!Exchange(url, "OPTIONS", authenticator, timeoutSeconds,
                  [&] {
                      return Format("OPTIONS %s RTSP/1.0\r\nCSeq: %d\r\n%s%s\r\n", url, ++sm_nCSeq,
                                    AuthorizationHeader(authenticator, "OPTIONS", url).c_str(),
                                    m_strUserAgentHeader.c_str());
                  },
                  response))
        return nullptr;
    // An answer without a "Public:" header gives an empty text and not null, so null means that
    // the request failed. The caller owns the text.
    return NewText(HeaderValue(response.headers, "Public:"));
}

char* RTSPClient::DescribeURL(const char* url, Authenticator* authenticator, bool allowKasennaProtocol,
                              int timeoutSeconds)
{
    const char* accept = allowKasennaProtocol ? "Accept: application/x-rtsp-mh, application/sdp\r\n"
                                              : "Accept: application/sdp\r\n";
    Response response;
    if (!Exchange(url, "DESCRIBE", authenticator, timeoutSeconds,
                  [&] {
                      return Format("DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\n%s%s%s\r\n", url, ++sm_nCSeq, accept,
                                    AuthorizationHeader(authenticator, "DESCRIBE", url).c_str(),
                                    m_strUserAgentHeader.c_str());
                  },
                  response))
        return nullptr;
    // Later SETUP and session requests build their URLs on this base. The server's Content-Base is
    // preferred because relative control paths in the description refer to it; without one the
    // requested URL serves.
    std::string base = HeaderValue(response.headers, "Content-Base:");
    m_strBaseURL = base.empty() ? std::string(url) : base;
    return NewText(response.body);
}

char* RTSPClient::DescribeWithPassword(const char* url, const char* username, const char* password,
                                       bool allowKasennaProtocol, int timeoutSeconds)
{
    Authenticator authenticator;
    authenticator.SetUserPassword(username, password, 0);
    // The first try sends no credentials unless a realm is already known. If it is refused with
    // 401, Exchange stores the server's challenge in the local authenticator.
    char* description = DescribeURL(url, &authenticator, allowKasennaProtocol, timeoutSeconds);
    // A realm shows that the server has sent a challenge, so a second try can answer it. Without
    // one, for example after a failed connect, asking again would change nothing.
    if (description == nullptr && authenticator.Realm() != nullptr)
        description = DescribeURL(url, &authenticator, allowKasennaProtocol, timeoutSeconds);
    // Kept only after success, and from then on used by the requests that pass no authenticator of
    // their own, such as SETUP and PLAY.
    if (description != nullptr) m_currentAuthenticator = authenticator;
    return description;
}

bool RTSPClient::AnnounceSDPDescription(const char* url, const char* sdpDescription, Authenticator* authenticator,
                                        int timeoutSeconds)
{
    const char* sdp = sdpDescription != nullptr ? sdpDescription : "";
    Response response;
    if (!Exchange(url, "ANNOUNCE", authenticator, timeoutSeconds,
                  [&] {
                      // The blank line after Content-length ends the header and the description
                      // follows as the body, so its length must be exactly that of the text. A
                      // null description is sent as an empty body with length 0.
                      return Format("ANNOUNCE %s RTSP/1.0\r\nCSeq: %d\r\nContent-Type: application/sdp\r\n%s"
                                    "Content-length: %d\r\n\r\n%s",
                                    url, ++sm_nCSeq, AuthorizationHeader(authenticator, "ANNOUNCE", url).c_str(),
                                    (int)strlen(sdp), sdp);
                  },
                  response))
        return false;
    // No Content-Base is looked for here; the announced URL itself becomes the base for the
    // tracks.
    m_strBaseURL = url;
    return true;
}

bool RTSPClient::AnnounceWithPassword(const char* url, const char* sdpDescription, const char* username,
                                      const char* password, int timeoutSeconds)
{
    Authenticator authenticator;
    authenticator.SetUserPassword(username, password, 0);
    bool ok = AnnounceSDPDescription(url, sdpDescription, &authenticator, timeoutSeconds);
    // Works in the same two steps as DescribeWithPassword: the first refusal supplies the realm,
    // the second try answers it.
    if (!ok && authenticator.Realm() != nullptr)
        ok = AnnounceSDPDescription(url, sdpDescription, &authenticator, timeoutSeconds);
    if (ok) m_currentAuthenticator = authenticator;
    return ok;
}

void RTSPClient::SubsessionURL(const MediaSubsession& subsession, const char*& prefix, const char*& separator,
                               const char*& suffix) const
{
    // An absolute control path stands alone; a relative one follows the
    // base URL after a '/'.
    prefix = m_strBaseURL.c_str();
    separator = "";
    suffix = subsession.ControlPath();
    // A missing path or "*" stands for the base URL itself, so nothing is appended.
    if (suffix == nullptr || strcmp(suffix, "*") == 0) {
        suffix = "";
    } else if (StartsWithNoCase(suffix, "rtsp://")) {
        prefix = "";
    } else if (m_strBaseURL.empty() || m_strBaseURL.back() != '/') {
        // Inserted only if the base does not already end in a slash: ".../live" and "track1" need
        // it, ".../live/" does not.
        separator = "/";
    }
}

std::string RTSPClient::SessionURL(const MediaSession& session) const
{
    const char* control = session.ControlPath();
    // Only an absolute control path replaces the base URL; a relative one or "*" is passed over.
    if (control != nullptr && StartsWithNoCase(control, "rtsp://")) return control;
    return m_strBaseURL;
}

bool RTSPClient::NeedSession(const char* tag, const char* sessionId)
{
    // Unlike Exchange, the session requests never connect by themselves. The socket is tested
    // before the id, so a closed connection is the error reported when both are missing.
    if (m_nSocket < 0) {
        Env().SetResultText(tag, ": not connected");
        return false;
    }
    if (sessionId == nullptr || sessionId[0] == '\0') {
        Env().SetResultText(tag, ": no RTSP session is in progress");
        return false;
    }
    return true;
}

bool RTSPClient::ParseTransport(const std::string& transport, MediaSubsession& subsession, bool streamUsingTCP,
                                int rtpChannel, int rtcpChannel, SocketAddress& destination)
{
    RTSPTransport parsed;
    if (ParseTransportHeader(transport.c_str(), parsed) != 0) return false;
    // The channels we proposed stand unless the server names its own, in which case its choice
    // counts.
    if (parsed.rtpChannel >= 0) {
        rtpChannel = parsed.rtpChannel;
        rtcpChannel = parsed.rtcpChannel;
    }
    SocketAddress address{};
    if (!parsed.destination.empty() && StrToSockAddr(parsed.destination.c_str(), &address.sa) > 0) destination = address;
    // 0 stands for "no server port given", and SetupMediaSubsession then leaves the destinations
    // of the UDP sockets alone.
    subsession.SetServerPortNum(parsed.serverRtpPort >= 0 ? (uint16_t)parsed.serverRtpPort : 0);
    if (streamUsingTCP) subsession.SetChannelIds(rtpChannel, rtcpChannel);
    return true;
}

bool RTSPClient::SetupMediaSubsession(MediaSubsession& subsession, bool streamOutgoing, bool streamUsingTCP,
                                      bool forceMulticastOnUnspecified)
{
    // SETUP runs on the connection that an earlier request opened, and it is sent directly and not
    // through Exchange, so a dropped connection or a 401 simply makes it fail. On success the
    // subsession holds its session id and ports or channels.
    if (m_nSocket < 0) {
        Env().SetResultText("SETUP: not connected");
        return false;
    }
    const char* prefix;
    const char* separator;
    const char* suffix;
    SubsessionURL(subsession, prefix, separator, suffix);
    bool rawUDP = strcmp(subsession.ProtocolName(), "UDP") == 0;

    int rtpNumber, rtcpNumber;
    const char* transportTypeStr;
    const char* portTypeStr;
    if (streamUsingTCP) {
        transportTypeStr = "/TCP;unicast";
        portTypeStr = ";interleaved";
        // Each track over TCP takes two neighbouring channels, 0 and 1 for the first, 2 and 3 for
        // the next. The counter moves on before the answer arrives, so a refused SETUP uses up its
        // pair. SkipInterleavedFrame takes the counter as the upper limit for valid channels.
        rtpNumber = m_uNextChannelId;
        rtcpNumber = m_uNextChannelId + 1;
        m_uNextChannelId = (unsigned char)(m_uNextChannelId + 2);
    } else {
        SocketAddress connection{};
        const char* endpoint = subsession.ConnectionEndpointName();
        bool known = endpoint != nullptr && StrToSockAddr(endpoint, &connection.sa) > 0;
        bool multicast = known ? IsMulticastAddress(connection)
                               : forceMulticastOnUnspecified;
        // An "any" address says no more than a missing one, so here too the caller's flag decides
        // between multicast and unicast.
        if (known && IsAnySockAddr(&connection.sa)) multicast = forceMulticastOnUnspecified;
        transportTypeStr = multicast ? ";multicast" : ";unicast";
        portTypeStr = ";client_port";
        rtpNumber = subsession.ClientPortNum();
        // The subsession needs its local port before SETUP, because the server is told in this
        // request where to send.
        if (rtpNumber == 0) {
            Env() << "Client port number unknown\n";
            Env().SetResultText("Client port number unknown");
            return false;
        }
        // RTCP uses the port right after RTP, so 6970 is announced as "6970-6971".
        rtcpNumber = rtpNumber + 1;
    }
    const char* modeStr = streamOutgoing ? ";mode=record" : "";

    std::string sessionHeader;
    // Missing for the first track. Later tracks send the id they were given, which makes the
    // server add them to the same session.
    if (!m_strLastSessionId.empty()) sessionHeader = "Session: " + m_strLastSessionId + "\r\n";
    std::string url = std::string(prefix) + separator + suffix;

    std::string request;
    if (rawUDP) {
        request = Format("SETUP %s%s RTSP/1.0\r\n", prefix, (std::string(separator) + suffix).c_str());
        request += Format("Transport: RAW/RAW/UDP%s%s%s=%d-%d\r\n", transportTypeStr, modeStr, portTypeStr,
                          rtpNumber, rtcpNumber);
    } else {
        request = Format("SETUP %s%s%s RTSP/1.0\r\n", prefix, separator, suffix);
        request += Format("Transport: RTP/AVP%s%s%s=%d-%d\r\n", transportTypeStr, modeStr, portTypeStr, rtpNumber,
                          rtcpNumber);
    }
    request += Format("%sCSeq: %d\r\n%s%s%s%s\r\n", sessionHeader.c_str(), ++sm_nCSeq,
                      AuthorizationHeader(nullptr, "SETUP", url.c_str()).c_str(), m_strUserAgentHeader.c_str(),
                      "", "");

    Response response;
    if (!SendRequest(request, "SETUP") || !GetResponse("SETUP", response)) return false;

    // "Session: <id>[;timeout=<seconds>]".
    std::string session = HeaderValue(response.headers, "Session:");
    if (session.empty()) {
        Env().SetResultText("\"Session:\" header is missing in the response");
        return false;
    }
    LineText id(session);
    // Takes everything before the first ';', so "4F2A;timeout=60" gives the id "4F2A". The search
    // for the timeout then starts at the semicolon and finds 60.
    if (sscanf(session.c_str(), "%[^;]", id.Data()) != 1) {
        Env().SetResultText("\"Session:\" header is missing in the response");
        return false;
    }
    m_strLastSessionId = id.Data();
    subsession.SetSessionId(id.Data());
    size_t semicolon = session.find(';');
    int timeout = 0;
    // A blank in the pattern matches any amount of white space, including none, so ";timeout=60"
    // and "; timeout = 60" both work. If the timeout is missing or not positive, the earlier value
    // remains.
    if (semicolon != std::string::npos && sscanf(session.c_str() + semicolon, "; timeout = %d", &timeout) == 1 &&
        timeout > 0)
        m_uSessionTimeoutParameter = (unsigned)timeout;

    // The server's own address is the default; ParseTransport replaces it only if the answer names
    // a destination that can be parsed.
    SocketAddress destination = m_serverAddress;
    std::string transport = HeaderValue(response.headers, "Transport:");
    if (!ParseTransport(transport, subsession, streamUsingTCP, rtpNumber, rtcpNumber, destination)) {
        Env().SetResultText("SETUP: cannot handle response: ", transport.c_str());
        return false;
    }

    if (streamUsingTCP) {
        // Media and reports travel in this connection from now on.
        if (subsession.RtpSource() != nullptr)
            subsession.RtpSource()->SetStreamSocket(m_nSocket, (uint8_t)subsession.RtpChannelId());
        if (subsession.RtcpInstance() != nullptr) {
            if (subsession.RtcpGroupsock() != nullptr) subsession.RtcpGroupsock()->ClearDests();
            subsession.RtcpInstance()->SetTcpChannel(m_nSocket, (uint8_t)subsession.RtcpChannelId());
        }
        fprintf(stderr, "after SETUP, rtp channel id: %d, rtcp channel id: %d\n", subsession.RtpChannelId(),
                subsession.RtcpChannelId());
    } else if (subsession.ServerPortNum() != 0 && !IsMulticastAddress(destination)) {
        // Receiver reports go to the server's RTCP port.
        if (subsession.RtpGroupsock() != nullptr)
            subsession.RtpGroupsock()->ChangeDest(destination, NetPort(subsession.ServerPortNum()), -1);
        // The server's RTCP port is taken to be the one after its RTP port, so 5000 leads to 5001.
        if (subsession.RtcpGroupsock() != nullptr)
            subsession.RtcpGroupsock()->ChangeDest(destination, NetPort((uint16_t)(subsession.ServerPortNum() + 1)),
                                                   -1);
    }
    return true;
}

void RTSPClient::ParseRangeAndScale(const std::string& headers, double* start, double* end, float* scale)
{
    // The numbers use a decimal point, while sscanf follows the process's locale and in some of
    // them would stop reading "12.5" at the point.
    Locale numericLocale("C", LC_NUMERIC);
    double rangeStart = 0.0, rangeEnd = 0.0;
    if (ParseNptRange(headers.c_str(), &rangeStart, &rangeEnd)) {
        *start = rangeStart;
        *end = rangeEnd;
    }
    // Range and scale are taken independently of each other. What the answer does not mention
    // stays as the caller set it.
    std::string scaleText = HeaderValue(headers, "Scale:");
    float value;
    if (!scaleText.empty() && sscanf(scaleText.c_str(), "%f", &value) == 1) *scale = value;
}

bool RTSPClient::SessionRequest(const char* cmd, const std::string& url, const char* sessionId,
                                const std::string& extraHeaders, Response& response)
{
    // Tested before the request is built, so a refused call uses up no CSeq.
    if (!NeedSession(cmd, sessionId)) return false;
    std::string request = Format("%s %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n%s%s%s\r\n", cmd, url.c_str(),
                                 ++sm_nCSeq, sessionId, extraHeaders.c_str(),
                                 AuthorizationHeader(nullptr, cmd, url.c_str()).c_str(), m_strUserAgentHeader.c_str());
    return SendRequest(request, cmd) && GetResponse(cmd, response);
}

std::string RTSPClient::SubsessionURL(const MediaSubsession& subsession) const
{
    const char* prefix;
    const char* separator;
    const char* suffix;
    SubsessionURL(subsession, prefix, separator, suffix);
    // Joined at once into a string of its own, which stays valid when the base URL or the
    // subsession changes.
    return std::string(prefix) + separator + suffix;
}

bool RTSPClient::Play(const char* sessionId, const std::string& url, double& start, double& end, float& scale)
{
    // Must stand before the headers are formatted, or a locale with a decimal comma could produce
    // "npt=10,000-".
    Locale numericLocale("C", LC_NUMERIC);
    std::string extra = scale != 1.0f ? Format("Scale: %f\r\n", scale) : "";
    // A negative end asks for everything from start on: 10 and -1 give "npt=10.000-", 10 and 20.5
    // give "npt=10.000-20.500".
    extra += end < 0 ? Format("Range: npt=%.3f-\r\n", start) : Format("Range: npt=%.3f-%.3f\r\n", start, end);
    Response response;
    if (!SessionRequest("PLAY", url, sessionId, extra, response)) return false;
    // The -1 is only a request value. It becomes 0 before the answer is parsed, so the caller gets
    // 0 if the server names no range.
    if (end < 0) end = 0.0;
    ParseRangeAndScale(response.headers, &start, &end, &scale);
    return true;
}

bool RTSPClient::PlayMediaSession(MediaSession& session, double start, double end, float scale)
{
    if (!Play(m_strLastSessionId.c_str(), SessionURL(session), start, end, scale)) return false;
    // Play has changed these to what the server answered, which may differ from what was asked. If
    // it fails, the session keeps its old values.
    session.SetPlayStartTime(start);
    session.SetPlayEndTime(end);
    session.SetScale(scale);
    return true;
}

bool RTSPClient::PlayMediaSubsession(MediaSubsession& subsession, double start, double end, float scale)
{
    // Uses the track's own id and URL, so the request addresses this track and not the whole
    // presentation.
    if (!Play(subsession.SessionId(), SubsessionURL(subsession), start, end, scale)) return false;
    subsession.SetPlayStartTime(start);
    subsession.SetPlayEndTime(end);
    subsession.SetScale(scale);
    return true;
}

bool RTSPClient::PauseMediaSession(MediaSession& session)
{
    Response response;
    // The session id is kept, so that playing can be resumed with the same session.
    return SessionRequest("PAUSE", SessionURL(session), m_strLastSessionId.c_str(), "", response);
}

bool RTSPClient::PauseMediaSubsession(MediaSubsession& subsession)
{
    Response response;
    return SessionRequest("PAUSE", SubsessionURL(subsession), subsession.SessionId(), "", response);
}

bool RTSPClient::RecordMediaSubsession(MediaSubsession& subsession)
{
    Response response;
    // "npt=0-" has no end, so recording goes on until it is paused or torn down.
    return SessionRequest("RECORD", SubsessionURL(subsession), subsession.SessionId(), "Range: npt=0-\r\n",
                          response);
}

bool RTSPClient::TeardownMediaSession(MediaSession& session)
{
    Response response;
    // After a failure the ids stay in place, so the teardown can be tried again.
    if (!SessionRequest("TEARDOWN", SessionURL(session), m_strLastSessionId.c_str(), "", response)) return false;
    // The tracks belong to the session just ended, so their ids go as well. With
    // m_strLastSessionId empty, the next SETUP sends no Session header and asks for a new session.
    MediaSubsessionIterator iter(session);
    MediaSubsession* sub;
    while ((sub = iter.Next()) != nullptr) sub->SetSessionId(nullptr);
    m_strLastSessionId.clear();
    return true;
}

bool RTSPClient::TeardownMediaSubsession(MediaSubsession& subsession)
{
    Response response;
    if (!SessionRequest("TEARDOWN", SubsessionURL(subsession), subsession.SessionId(), "", response)) return false;
    // Only this track's id is cleared. m_strLastSessionId remains for the requests that concern
    // the whole session.
    subsession.SetSessionId(nullptr);
    return true;
}

bool RTSPClient::GetMediaSessionParameter(MediaSession& session, const char* parameterName, char*& parameterValue)
{
    // Set first, so that the caller finds null after any failure.
    parameterValue = nullptr;
    std::string url = SessionURL(session);
    Response response;
    if (parameterName == nullptr || parameterName[0] == '\0') {
        // Without a name the request has no body, a form commonly used to keep a session alive.
        if (!SessionRequest("GET_PARAMETER", url, m_strLastSessionId.c_str(), "", response)) return false;
    } else {
        // This request is not built by SessionRequest, because it has a body and needs the content
        // headers, so the check is made here.
        if (!NeedSession("GET_PARAMETER", m_strLastSessionId.c_str())) return false;
        // The length counts the name and the line end after it: "volume" gives 6 + 2 = 8.
        std::string request = Format("GET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n%s%sContent-type: "
                                     "text/parameters\r\nContent-length: %d\r\n\r\n%s\r\n",
                                     url.c_str(), ++sm_nCSeq, m_strLastSessionId.c_str(),
                                     AuthorizationHeader(nullptr, "GET_PARAMETER", url.c_str()).c_str(),
                                     m_strUserAgentHeader.c_str(), (int)strlen(parameterName) + 2, parameterName);
        if (!SendRequest(request, "GET_PARAMETER") || !GetResponse("GET_PARAMETER", response)) return false;
    }
    // The body is returned whole, not just the value, so an answer such as "volume: 7" comes with
    // its name. The caller owns the text.
    parameterValue = NewText(response.body);
    return true;
}

bool RTSPClient::SetMediaSessionParameter(MediaSession& session, const char* parameterName,
                                          const char* parameterValue)
{
    if (!NeedSession("SET_PARAMETER", m_strLastSessionId.c_str())) return false;
    if (parameterName == nullptr || parameterValue == nullptr) {
        Env().SetResultText("SET_PARAMETER: no parameter given");
        return false;
    }
    std::string url = SessionURL(session);
    // The body is "name: value" with a line end, so the length adds 2 for the colon and blank and
    // 2 for the line end: "volume" and "7" give 6 + 2 + 1 + 2 = 11. If the format of the body
    // changes, this sum must follow.
    std::string request = Format(
        "SET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n%s%sContent-length: %d\r\n\r\n%s: %s\r\n",
        url.c_str(), ++sm_nCSeq, m_strLastSessionId.c_str(),
        AuthorizationHeader(nullptr, "SET_PARAMETER", url.c_str()).c_str(), m_strUserAgentHeader.c_str(),
        (int)(strlen(parameterName) + 2 + strlen(parameterValue) + 2), parameterName, parameterValue);
    Response response;
    return SendRequest(request, "SET_PARAMETER") && GetResponse("SET_PARAMETER", response);
}
