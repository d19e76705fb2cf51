#ifndef LOGPACER_H
#define LOGPACER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class CBasicMsgSvr;

// Log lines that a flood of refusals or failed reads must not multiply: the
// first line of a kind goes out at once, later lines of that kind at most
// once per interval, each saying how many were held back since the last.
// Thread: any (own mutex); lines go out through the owner's endpoint.
class CLogPacer {
public:
    enum { INTERVAL_S = 10 };

    explicit CLogPacer(CBasicMsgSvr* svr) : m_pSvr(svr) {}

    // kind: what the line is about (a table and field, a refusal); lines of
    // different kinds never hold each other back. 1 when the line went out.
    int Log(int level, const char* kind, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

private:
    struct Kind {
        int64_t lastNs;
        int held;
    };
    CBasicMsgSvr* m_pSvr;
    std::mutex m_mutex;
    std::map<std::string, Kind> m_mKinds;
};

#endif
