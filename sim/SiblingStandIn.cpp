/*
 * Receives datagrams, turns each into one text line and appends it to a record file.
 * IncomingMsgHandler stamps a datagram with wall-clock time for the record and monotonic time for
 * measuring silence, then passes it to Take, which records it and, for the supervisor's id,
 * updates the liveness map. DoOwnTasks checks that same map for senders that went quiet. Open has
 * to succeed before the loop runs, since it provides both the file and the endpoint.
 */
#include "SiblingStandIn.h"
#include "MonoClock.h"
#include "SysPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

const char kRecordDir[] = "/var/log/orvix";

std::string TimeText(const struct timeval& when)
{
    struct tm tmWhen;
    time_t secs = when.tv_sec;
    localtime_r(&secs, &tmWhen);
    char text[40];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tmWhen.tm_year + 1900, tmWhen.tm_mon + 1,
             tmWhen.tm_mday, tmWhen.tm_hour, tmWhen.tm_min, tmWhen.tm_sec, (int)(when.tv_usec / 1000));
    return text;
}

// Text from a datagram as one printable line.
std::string Printable(const char* text, size_t max)
{
    // The text may arrive without a NUL, so the search for one stops at max.
    std::string shown(text, strnlen(text, max));
    std::replace_if(shown.begin(), shown.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; }, ' ');
    return shown;
}

std::string SenderOf(const MsgHeader* hdr)
{
    return Printable(hdr->sender, 3);
}

} // namespace

CSiblingStandIn::CSiblingStandIn(const char* id) : m_strId(id ? id : ""), m_pRecord(nullptr)
{
}

CSiblingStandIn::~CSiblingStandIn()
{
    if (m_pRecord) fclose(m_pRecord);
}

int CSiblingStandIn::Open()
{
    std::string dir;
    // Creates each parent in turn: "/var", "/var/log", "/var/log/orvix". Errors are ignored
    // because the directories may exist already; a real failure shows when the file is opened.
    for (const char* p = kRecordDir; *p; ++p) {
        dir += *p;
        if (p[1] == '/' || p[1] == '\0') mkdir(CSysPath(dir.c_str()), 0755);
    }
    std::string path = std::string(kRecordDir) + "/" + m_strId + ".log";
    // Appends, so records of earlier runs are kept. The file is opened before the endpoint so that
    // the first datagram can be recorded.
    m_pRecord = fopen(CSysPath(path.c_str()), "ae");
    if (!m_pRecord) return -1;
    if (InitMsgSvr(m_strId.c_str(), 1) != 0) return -1;
    AddListener();
    return 0;
}

std::string CSiblingStandIn::FormatRecord(const unsigned char* data, size_t len, const struct timeval& when)
{
    std::string line = TimeText(when);
    if (len < sizeof(MsgHeader)) return line + " short datagram len=" + std::to_string(len);
    const MsgHeader* hdr = (const MsgHeader*)data;
    char head[96];
    snprintf(head, sizeof(head), " %s id=%u flag=%u len=%zu", SenderOf(hdr).c_str(), hdr->id, hdr->flag, len);
    line += head;
    // The text length comes from the bytes received, not from the message's own length field, and
    // is limited to the text array's size.
    if (hdr->id == MSG_Log && len > offsetof(MsgStr, text)) {
        const char* text = (const char*)data + offsetof(MsgStr, text);
        size_t max = std::min(len - offsetof(MsgStr, text), (size_t)MSGSTR_TEXT_SIZE);
        // One line per message, and nothing that a terminal would act on.
        return line + " level=" + std::to_string(hdr->flag) + " text=" + Printable(text, max);
    }
    if (hdr->id == MSG_Liveness && len >= sizeof(MsgInt)) {
        return line + " timeout=" + std::to_string(((const MsgInt*)data)->value);
    }
    line += " data=";
    static const char kHex[] = "0123456789abcdef";
    // A payload of 300 bytes is shown as 512 digits followed by "...".
    size_t shown = len - sizeof(MsgHeader) < 256 ? len - sizeof(MsgHeader) : 256;
    for (size_t i = 0; i < shown; ++i) {
        unsigned char b = data[sizeof(MsgHeader) + i];
        line += kHex[b >> 4];
        line += kHex[b & 15];
    }
    if (shown < len - sizeof(MsgHeader)) line += "...";
    return line;
}

void CSiblingStandIn::Record(const std::string& line, bool console)
{
    if (console) {
        printf("[%s] %s\n", m_strId.c_str(), line.c_str());
        fflush(stdout);
    }
    if (m_pRecord) {
        fprintf(m_pRecord, "%s\n", line.c_str());
        fflush(m_pRecord);
    }
}

void CSiblingStandIn::Take(const unsigned char* data, size_t len, const struct timeval& when, int64_t monoNs)
{
    // Null for a datagram shorter than a header, which is recorded but not interpreted further.
    const MsgHeader* hdr = len >= sizeof(MsgHeader) ? (const MsgHeader*)data : nullptr;
    Record(FormatRecord(data, len, when), hdr && m_strId == EP_LOG && hdr->id == MSG_Log);
    if (!hdr) return;
    if (m_strId == EP_MAIN && hdr->id == MSG_Liveness && len >= sizeof(MsgInt)) {
        std::string sender = SenderOf(hdr);
        int timeout = ((const MsgInt*)data)->value;
        // The supervisor's default time-out for a sender that names none.
        if (timeout <= 0) timeout = 60000;
        auto it = m_mLiveness.find(sender);
        // Must be worked out before the entry is replaced, as that clears silent. Only a first or
        // returning sender is announced, not each liveness message.
        bool news = it == m_mLiveness.end() || it->second.silent;
        m_mLiveness[sender] = Liveness{monoNs, timeout, false};
        if (news) Record(TimeText(when) + " " + sender + " is alive (time-out " + std::to_string(timeout) + " ms)", true);
    }
}

void CSiblingStandIn::CheckLiveness(int64_t monoNs)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    for (auto& entry : m_mLiveness) {
        Liveness& l = entry.second;
        // The recording service's buffer thread announces itself once and is not watched.
        if (entry.first == EP_RECBUFFER) continue;
        // Silence equal to the time-out is still accepted: with 60000 ms, the report comes from
        // 60001 on. The silent flag then limits it to one report until the sender is heard again.
        int64_t silentMs = (monoNs - l.lastNs) / 1000000;
        if (l.silent || silentMs <= l.timeoutMs) continue;
        l.silent = true;
        Record(TimeText(now) + " " + entry.first + " stopped sending liveness: none for " + std::to_string(silentMs) +
                   " ms (time-out " + std::to_string(l.timeoutMs) + " ms)",
               true);
    }
}

int CSiblingStandIn::IncomingMsgHandler(int revents, int fd)
{
    if (!(revents & POLLIN)) return 0;
    unsigned char buf[RECV_BUF_SIZE];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    // Having nothing to read is not an error. An empty datagram gives 0 and is recorded as a short
    // one.
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    Take(buf, (size_t)n, now, CMonoClock::NowNs());
    return 0;
}

int CSiblingStandIn::DoOwnTasks()
{
    // Silence brings no datagram, so it has to be looked for here and not in Take.
    if (m_strId == EP_MAIN) CheckLiveness(CMonoClock::NowNs());
    return 0;
}
