#ifndef SIPREGISTRATION_H
#define SIPREGISTRATION_H

// When the camera registers with its SIP or GB/T 28181 server and keeps the
// server's keep-alive going: which registration the settings ask for (the
// device refreshes it itself), and the keep-alive schedule. Pure
// rules and the schedule's one mark, no I/O; owned by the message thread.

#include "StreamerConfig.h"

class CSIPRegistration {
public:
    enum EAction { SIP_NOTHING = 0, SIP_REGISTER = 1, SIP_UNREGISTER = 2 };
    enum {
        DEFAULT_EXPIRY = 3600,
        FIRST_REGISTER_SECONDS = 5,
        KEEPALIVE_RETRY_SECONDS = 60, // without an interval, look again this late
    };

    CSIPRegistration() : m_nLastMark(0) {}

    // The registration the settings ask for, and its expiry in seconds.
    static int Choose(const SIPConfig& sip, const GBTConfig& gbt, int* expiry);
    // The step of the keep-alive checks: the largest proper divisor of the
    // interval; 0 when it has none.
    static int KeepAliveStep(int interval);

    // At a check at wall time now (seconds): whether a keep-alive of the
    // period is due. Remembers the period's mark it was sent for.
    bool KeepAliveDue(long now, int period);
    // Microseconds from now (seconds, microseconds) to the next check.
    static long NextCheckUs(long now, long usec, int step);

private:
    long m_nLastMark;
};

#endif
