/*
 * Decides under the mutex whether a line of this kind may go out, then formats and sends it with
 * the mutex released, so a slow send does not hold up other threads.
 */
#include "LogPacer.h"
#include "BasicMsgSvr.h"
#include "MonoClock.h"

#include <cstdarg>
#include <cstdio>

int CLogPacer::Log(int level, const char* kind, const char* fmt, ...)
{
    int held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int64_t now = CMonoClock::NowNs();
        auto it = m_mKinds.find(kind);
        if (it != m_mKinds.end() && now - it->second.lastNs < INTERVAL_S * 1000000000LL) {
            ++it->second.held;
            return 0;
        }
        Kind& k = m_mKinds[kind];
        held = it != m_mKinds.end() ? k.held : 0;
        k.lastNs = now;
        k.held = 0;
    }
    char text[MSGSTR_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // A line that already fills the buffer goes out without the count, since n is the untruncated
    // length.
    if (held > 0 && n >= 0 && (size_t)n < sizeof(text))
        snprintf(text + n, sizeof(text) - (size_t)n, " (%d more like it held back)", held);
    m_pSvr->SendLog(level, text);
    return 1;
}
