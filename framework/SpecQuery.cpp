/*
 * Reads the first row of a query as integers, either on the caller's connection or on one shared
 * connection that is opened at first use and kept in sm_pSelf.
 */
#include "SpecQuery.h"
#include "Sqlite3Wrap.h"

#include <cstdlib>

CSASpecQuery* CSASpecQuery::sm_pSelf = nullptr;

int CSpecQuery::GetValues(sqlite3* db, const char* sql, int out[], int n)
{
    if (!db || !sql) return -1;
    CSqlite3Wrap q;
    // Passed through "%s" so that a percent sign in the statement is not taken as a format
    // directive.
    q.SetSQL("%s", sql);
    if (q.GetTable(db) != 0 || q.Rows() < 1 || q.Cols() != n) return -1;
    for (int i = 0; i < n; ++i) {
        const char* v = q.Cell(0, i);
        out[i] = v ? (int)strtol(v, nullptr, 10) : -1;
    }
    return 0;
}

CSASpecQuery::CSASpecQuery() : m_pDB(nullptr)
{
    CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &m_pDB);
}

CSASpecQuery::~CSASpecQuery()
{
    if (m_pDB) sqlite3_close(m_pDB);
}

CSASpecQuery* CSASpecQuery::InitInstance()
{
    if (!sm_pSelf) sm_pSelf = new CSASpecQuery();
    return sm_pSelf;
}

int CSASpecQuery::GetValues(const char* sql, int out[], int n)
{
    CSASpecQuery* self = InitInstance();
    if (!self || !self->m_pDB) return -1;
    return self->CSpecQuery::GetValues(self->m_pDB, sql, out, n);
}
