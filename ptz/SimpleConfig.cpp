/*
 * Reads and writes single rows of a key/value table; Store calls Read first to choose between
 * UPDATE and INSERT, so a failed look-up writes nothing.
 */
#include "SimpleConfig.h"
#include "Sqlite3Wrap.h"

int CSimpleConfig::Read(sqlite3* db, const char* key, std::string* value)
{
    CSqlite3Wrap q;
    if (q.QueryBound(db, "SELECT Value FROM SimpleConfig WHERE Key = ?", {key}) != 0) return -1;
    if (q.Rows() < 1) return 0;
    // A NULL cell becomes an empty string, and the result is still 1.
    if (value) *value = q.Cell(0, 0) ? q.Cell(0, 0) : "";
    return 1;
}

int CSimpleConfig::Store(sqlite3* db, const char* key, const char* value)
{
    int found = Read(db, key, nullptr);
    if (found < 0) return -1;
    CSqlite3Wrap q;
    if (found) return q.ExecBound(db, "UPDATE SimpleConfig SET Value = ? WHERE Key = ?", {value, key});
    return q.ExecBound(db, "INSERT INTO SimpleConfig (Key, Value) VALUES (?, ?)", {key, value});
}
