#ifndef LOCKHOLDER_H
#define LOCKHOLDER_H

#include <string>
#include <sys/types.h>

// Another process holding a lock on the database file from its
// construction (it returns once the lock is held) for holdMs, or with
// UNTIL_RELEASED until Release; the destructor releases it and waits for
// the lock to go. EXCLUSIVE keeps every other connection out; WRITES lets
// them read and holds off their writes, as a writer's open transaction does.
class CLockHolder {
public:
    enum { UNTIL_RELEASED = -1 };
    enum EHold { EXCLUSIVE, WRITES };
    CLockHolder(int holdMs, const std::string& path = "vuzedi.db", EHold hold = EXCLUSIVE);
    ~CLockHolder();
    // Whether the lock is held.
    bool Held() const { return m_pid > 0; }
    // Ends the lock and waits until it is gone.
    void Release();

private:
    pid_t m_pid = -1;
    int m_nRelease = -1;
};

#endif
