/*
 * Works out from the settings and the wall time which registration to send and when a keep-alive
 * falls due.
 */
#include "SIPRegistration.h"

#include <algorithm>

int CSIPRegistration::Choose(const SIPConfig& sip, const GBTConfig& gbt, int* expiry)
{
    // Plain SIP has no expiry of its own: an expiry of 0 would unregister.
    *expiry = gbt.expiry > 0 ? gbt.expiry : DEFAULT_EXPIRY;
    if (sip.enable && !sip.userID[0] && !gbt.enable) return SIP_UNREGISTER;
    if (sip.enable && sip.password[0]) return SIP_REGISTER;
    return gbt.enable ? SIP_NOTHING : SIP_UNREGISTER;
}

int CSIPRegistration::KeepAliveStep(int interval)
{
    for (int d = 2; d <= interval; ++d)
        if (interval % d == 0) return interval / d;
    return 0;
}

bool CSIPRegistration::KeepAliveDue(long now, int period)
{
    // With a period of 60 the mark of 125 is 120. The first check, a skipped period or a clock set
    // back past the mark just records the mark; otherwise a check at most 2 s after a new mark is
    // due.
    if (period <= 0) return false;
    const long mark = period * (now / period);
    if (m_nLastMark == 0 || mark > m_nLastMark + period || mark < m_nLastMark) {
        m_nLastMark = mark;
        return false;
    }
    if (now - mark <= 2 && mark != m_nLastMark) {
        m_nLastMark = mark;
        return true;
    }
    return false;
}

long CSIPRegistration::NextCheckUs(long now, long usec, int step)
{
    // The cap of 2146 s keeps the microseconds within a 32-bit int.
    const long delay = std::min((long)step * (now / step + 1) - now, 2146L);
    return delay * 1000000L - usec;
}
