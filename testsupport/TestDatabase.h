#ifndef TESTDATABASE_H
#define TESTDATABASE_H

#include "LockHolder.h"

#include <string>

// Creates a database file from the simulated camera's schema, optionally
// with its default settings, then runs extra SQL. Returns 0 or -1.
int MakeTestDatabase(const std::string& path, bool withDefaults = false, const std::string& extraSql = "");
// Runs SQL on an existing database file; 0 or -1.
int RunSql(const std::string& path, const std::string& sql);
// The rows of a query: values joined by "|", rows by newlines, NULL as "NULL".
std::string QuerySql(const std::string& path, const std::string& sql);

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
