#ifndef TESTDATABASE_H
#define TESTDATABASE_H

#include <string>

// Creates a database file from the simulated camera's schema, optionally
// with its default settings, then runs extra SQL. Returns 0 or -1.
int MakeTestDatabase(const std::string& path, bool withDefaults = false, const std::string& extraSql = "");
// Runs SQL on an existing database file; 0 or -1.
int RunSql(const std::string& path, const std::string& sql);

#endif
