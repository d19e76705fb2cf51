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

// Another process holding an exclusive lock on the database file from its
// construction (it returns once the lock is held) for holdMs, or with
// holdMs HOLD_UNTIL_RELEASED until Release; the destructor lets go and
// waits for the lock to go.
class CLockHolder {
public:
    enum { HOLD_UNTIL_RELEASED = -1 };
    CLockHolder(int holdMs, const std::string& path = "vuzedi.db");
    ~CLockHolder();
    // Commits and ends the holder; returns once the lock is gone.
    void Release();

private:
    pid_t m_pid = -1;
    int m_release = -1;   // closing it tells the holder to let go
};

#endif
