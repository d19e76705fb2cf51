/*
 * Reads a whole Key/Value table with one query, then matches keys here by exact, case-sensitive
 * comparison. Bulk integer reads pass each text through m_pfnConvert; string reads skip the
 * conversion. A key without a row is no error in bulk reads, but a table without rows fails them.
 * Writing looks the key up first to choose between update and insert. The derived class runs the
 * same reads on a connection it closes itself.
 */
#include "KeyValueQuery.h"
#include "Sqlite3Wrap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <strings.h>

namespace {

// "select Key, Value from <table>": 0 with at least one row, else -1.
int ReadKeyValues(sqlite3* db, const char* table, CSqlite3Wrap& q)
{
    if (!db || !table) return -1;
    char sql[256];
    snprintf(sql, sizeof(sql), "select Key, Value from %s", table);
    q.SetSQL("%s", sql);
    if (q.GetTable(db) != 0 || q.Rows() < 1 || q.Cols() < 2) return -1;
    return 0;
}

// Value text of the first row whose key matches exactly; null when none.
// A NULL Value reads as an empty text.
bool FindFirst(const CSqlite3Wrap& q, const char* key, const char** value)
{
    for (int r = 0; r < q.Rows(); ++r) {
        const char* k = q.Cell(r, 0);
        if (k && strcmp(k, key) == 0) {
            const char* v = q.Cell(r, 1);
            *value = v ? v : "";
            return true;
        }
    }
    // *value stays untouched here; GetStrValues relies on that for its empty default.
    return false;
}

} // namespace

int CKeyValueQuery::GetValues(sqlite3* db, const char* table, const char* const keys[], int out[], int n)
{
    std::map<std::string, int> index;
    // emplace keeps the first index of a repeated key, so only that slot of out is filled. If rows
    // repeat a Key, the last non-NULL one wins, whereas FindFirst takes the first.
    for (int i = 0; i < n; ++i)
        if (keys[i]) index.emplace(keys[i], i);

    CSqlite3Wrap q;
    if (ReadKeyValues(db, table, q) != 0) return -1;
    for (int r = 0; r < q.Rows(); ++r) {
        const char* k = q.Cell(r, 0);
        if (!k) continue;
        auto it = index.find(k);
        if (it == index.end()) continue;
        const char* v = q.Cell(r, 1);
        // A NULL value counts as absent: the caller's default stays.
        if (v) out[it->second] = m_pfnConvert(v);
    }
    return 0;
}

int CKeyValueQuery::GetValues(sqlite3* db, const char* const keys[], int out[], int n)
{
    return GetValues(db, "SpecialFeature", keys, out, n);
}

int CKeyValueQuery::GetStrValue(sqlite3* db, const char* key, char* dst, int size)
{
    CSqlite3Wrap q;
    if (!key || ReadKeyValues(db, "SpecialFeature", q) != 0) return -1;
    const char* value;
    if (!FindFirst(q, key, &value)) return -1;
    // A longer value is cut to size - 1 characters and still returns 0; a null dst only tests for
    // the key.
    if (dst && size > 0) snprintf(dst, size, "%s", value);
    return 0;
}

int CKeyValueQuery::GetStrValues(sqlite3* db, const char* table, const char* const keys[], int n,
                                 std::vector<std::string>& out)
{
    CSqlite3Wrap q;
    if (ReadKeyValues(db, table, q) != 0) return -1;
    // Appends one entry per key, empty for a null or absent one, so positions follow keys.
    for (int i = 0; i < n; ++i) {
        const char* value = "";
        if (keys[i]) FindFirst(q, keys[i], &value);
        out.emplace_back(value);
    }
    return 0;
}

int CKeyValueQuery::SetStrValue(sqlite3* db, const char* key, const char* value)
{
    if (!db || !key || !value) return -1;
    char current[256];
    CSqlite3Wrap q;
    // Only the result matters, so a value cut to fit current is harmless.
    if (GetStrValue(db, key, current, sizeof(current)) == 0)
        return q.ExecBound(db, "update SpecialFeature set Value = ? where Key = ?", {value, key});
    return q.ExecBound(db, "insert into SpecialFeature (Key, Value) values (?, ?)", {key, value});
}

int CKeyValueQuery::GetTrueFalse(const char* value)
{
    // Any other text gives 0, even "1".
    return value && strcasecmp(value, "true") == 0 ? 1 : 0;
}

int CKeyValueQuery::GetInt(const char* value)
{
    return value ? (int)strtol(value, nullptr, 10) : 0;
}

int CKeyValueQuery::GetHex(const char* value)
{
    if (!value) return 0;
    // "0x10" gives 16 and "10" gives 10; without the prefix, "1F" stops at the F and gives 1.
    if (strncmp(value, "0x", 2) == 0) return (int)strtol(value, nullptr, 16);
    return (int)strtol(value, nullptr, 10);
}

CSAKeyValueQuery::CSAKeyValueQuery() : m_pDB(nullptr)
{
    m_pfnConvert = GetTrueFalse;
    CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &m_pDB);
}

CSAKeyValueQuery::~CSAKeyValueQuery()
{
    if (m_pDB) sqlite3_close(m_pDB);
}

int CSAKeyValueQuery::GetValues(const char* const keys[], int out[], int n)
{
    if (!m_pDB) return -1;
    // Qualified because this class's GetValues hides the base overloads.
    return CKeyValueQuery::GetValues(m_pDB, keys, out, n);
}

int CSAKeyValueQuery::GetStrValue(const char* key, char* dst, int size)
{
    if (!m_pDB) return -1;
    return CKeyValueQuery::GetStrValue(m_pDB, key, dst, size);
}
