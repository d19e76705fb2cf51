#ifndef TESTDATABASE_H
#define TESTDATABASE_H

#include <string>
#include <sys/types.h>

// Creates a database file from the simulated camera's schema, optionally
// with its default settings, then runs extra SQL. Returns 0 or -1.
int MakeTestDatabase(const std::string& path, bool withDefaults = false, const std::string& extraSql = "");
// Runs SQL on an existing database file; 0 or -1.
int RunSql(const std::string& path, const std::string& sql);
// The rows of a query: values joined by "|", rows by newlines, NULL as "NULL".
std::string QuerySql(const std::string& path, const std::string& sql);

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

// How a test meets a program that waits at start while a CLockHolder holds
// the database: stopped meanwhile (by SIGTERM or by message 7 to its
// endpoint), or left to start once the lock ends.
struct HeldStartCase {
    const char* name;
    bool stop;
    bool signal;   // false: message 7
};
inline constexpr HeldStartCase kHeldStartCases[] = {
    {"SIGTERM", true, true}, {"message 7", true, false}, {"starts once the lock ends", false, false}};

#endif
