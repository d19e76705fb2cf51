#ifndef SIBLINGSTANDIN_H
#define SIBLINGSTANDIN_H

#include "BasicMsgSvr.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <sys/time.h>

// A sibling process of the firmware ("Log", "Mai", "Evt", "Web", "Arp") as
// far as the services need one: it takes every datagram sent to its
// endpoint and writes a line for it to its record file
// "/var/log/orvix/<id>.log". "Log" also prints each log line on the
// console; "Mai" keeps the liveness of every sender and reports, on the
// console and in its record, a sender whose liveness stops coming within
// its time-out. A stand-in records message 7 like any other and ends on
// SIGTERM or SIGINT.
// Thread: the one that runs its message loop.
class CSiblingStandIn : public CBasicMsgSvr {
public:
    explicit CSiblingStandIn(const char* id);
    ~CSiblingStandIn() override;

    // Binds the endpoint and opens the record file; 0 or -1.
    int Open();
    int IncomingMsgHandler(int revents, int fd) override;
    int DoOwnTasks() override;

    // The record line of one datagram (no I/O): local time to the
    // millisecond, sender, message id, flag, length, then the log level and
    // text of a log message, the time-out of a liveness message, or the
    // payload in hexadecimal (at most 256 bytes).
    static std::string FormatRecord(const unsigned char* data, size_t len, const struct timeval& when);
    // Liveness reports of "Mai" at monoNs; exposed for the tests.
    void CheckLiveness(int64_t monoNs);
    void Take(const unsigned char* data, size_t len, const struct timeval& when, int64_t monoNs);

private:
    struct Liveness {
        int64_t lastNs;
        int timeoutMs;
        bool silent;
    };

    void Record(const std::string& line, bool console);

    std::string m_strId;
    FILE* m_pRecord;
    std::map<std::string, Liveness> m_mLiveness;
};

#endif
