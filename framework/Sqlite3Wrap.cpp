/*
 * Runs SQL on SQLite and keeps the resulting rows in memory as text. A held statement goes from
 * SetSQL through GetTable into SQLite's own array, while a bound one is prepared, stepped and
 * copied into vectors; Cell hides the difference from the reader. Connections get either a
 * retrying busy handler or none, and the handler's give-up count and stop check are kept per
 * thread. A snapshot holds one read transaction open around several reads.
 */
#include "Sqlite3Wrap.h"
#include "SysPath.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

CSqlite3Wrap::CSqlite3Wrap()
    : m_ppResult(nullptr), m_pszSQL(nullptr), m_pszErrMsg(nullptr), m_nRow(0), m_nCol(0)
{
}

CSqlite3Wrap::~CSqlite3Wrap()
{
    FreeResult();
    sqlite3_free(m_pszSQL);
}

// Leaves the statement text alone, so GetTable can clear the old result first and still run the
// held statement.
void CSqlite3Wrap::FreeResult()
{
    if (m_ppResult) sqlite3_free_table(m_ppResult);
    m_ppResult = nullptr;
    sqlite3_free(m_pszErrMsg);
    m_pszErrMsg = nullptr;
    m_vBound.clear();
    m_vBoundNull.clear();
    m_nRow = m_nCol = 0;
}

char* CSqlite3Wrap::SetSQL(const char* fmt, ...)
{
    // The old text is gone before the new one is formatted, so no argument may point into the
    // string that GetSQL returned.
    sqlite3_free(m_pszSQL);
    va_list ap;
    va_start(ap, fmt);
    m_pszSQL = sqlite3_vmprintf(fmt, ap);
    va_end(ap);
    return m_pszSQL;
}

int CSqlite3Wrap::Sqlite3_exec(sqlite3* db, const char* sql)
{
    if (!sql) sql = m_pszSQL;
    if (!db || !sql) return -1;
    // Rows held from an earlier query stay readable; just the error text is replaced.
    sqlite3_free(m_pszErrMsg);
    m_pszErrMsg = nullptr;
    return sqlite3_exec(db, sql, nullptr, nullptr, &m_pszErrMsg) == SQLITE_OK ? 0 : -1;
}

int CSqlite3Wrap::GetTable(sqlite3* db)
{
    FreeResult();
    if (!db || !m_pszSQL) return -1;
    if (sqlite3_get_table(db, m_pszSQL, &m_ppResult, &m_nRow, &m_nCol, &m_pszErrMsg) != SQLITE_OK) {
        m_nRow = m_nCol = 0;
        return -1;
    }
    return 0;
}

namespace {

int PrepareBound(sqlite3* db, const char* sql, const std::vector<const char*>& params, sqlite3_stmt** stmt)
{
    if (!db || !sql) return -1;
    if (sqlite3_prepare_v2(db, sql, -1, stmt, nullptr) != SQLITE_OK) return -1;
    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers placeholders from 1, so params[0] binds to number 1. SQLITE_TRANSIENT
        // makes SQLite take its own copy of the text. More values than placeholders fail the bind.
        int rc = params[i] ? sqlite3_bind_text(*stmt, (int)i + 1, params[i], -1, SQLITE_TRANSIENT)
                           : sqlite3_bind_null(*stmt, (int)i + 1);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
            return -1;
        }
    }
    return 0;
}

} // namespace

int CSqlite3Wrap::QueryBound(sqlite3* db, const char* sql, const std::vector<const char*>& params)
{
    FreeResult();
    sqlite3_stmt* stmt = nullptr;
    if (PrepareBound(db, sql, params, &stmt) != 0) return -1;
    int cols = sqlite3_column_count(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int c = 0; c < cols; ++c) {
            const unsigned char* text = sqlite3_column_text(stmt, c);
            // An SQL NULL is stored as an empty string, so the mark alone tells it from a real
            // empty text.
            m_vBoundNull.push_back(text ? 0 : 1);
            m_vBound.emplace_back(text ? (const char*)text : "");
        }
        ++m_nRow;
    }
    sqlite3_finalize(stmt);
    // An error in mid-walk drops the rows gathered so far, so a caller never sees a partial
    // result.
    if (rc != SQLITE_DONE) {
        FreeResult();
        return -1;
    }
    m_nCol = cols;
    return 0;
}

int CSqlite3Wrap::ExecBound(sqlite3* db, const char* sql, const std::vector<const char*>& params)
{
    sqlite3_stmt* stmt = nullptr;
    if (PrepareBound(db, sql, params, &stmt) != 0) return -1;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? 0 : -1;
}

const char* CSqlite3Wrap::Cell(int r, int c) const
{
    if (r < 0 || c < 0 || r >= m_nRow || c >= m_nCol) return nullptr;
    // The column names fill the first row of SQLite's array, hence r + 1: with 3 columns, cell (0,
    // 2) is element 5. The bound vectors have no such row, so there it is element 2.
    if (m_ppResult) return m_ppResult[(r + 1) * m_nCol + c];
    size_t i = (size_t)r * m_nCol + c;
    return m_vBoundNull[i] ? nullptr : m_vBound[i].c_str();
}

CSqlite3::CSqlite3() : m_pDB(nullptr)
{
    OpenDB(CSqlite3::CONFIG_DB, &m_pDB);
}

CSqlite3::~CSqlite3()
{
    if (m_pDB) sqlite3_close(m_pDB);
}

namespace {

thread_local unsigned tl_nBusyGiveUps = 0;
thread_local bool (*tl_pfnGiveUpEarly)() = nullptr;

} // namespace

int CSqlite3::CallBackBusyDBS(void*, int retries)
{
    // The stop check runs before each 50 ms sleep, so a stop does not have to sit out the whole
    // wait. With retries at 9 the loop sleeps ten times; at 10 it is skipped and the call gives
    // up.
    for (int i = 0; i <= retries && retries <= 9; ++i) {
        if (tl_pfnGiveUpEarly && tl_pfnGiveUpEarly()) break;
        usleep(50000);
    }
    if (retries > 9 || (tl_pfnGiveUpEarly && tl_pfnGiveUpEarly())) {
        ++tl_nBusyGiveUps;
        // Zero makes SQLite fail the statement with SQLITE_BUSY; non-zero makes it try the lock
        // again.
        return 0;
    }
    return 1;
}

unsigned CSqlite3::BusyGiveUps()
{
    return tl_nBusyGiveUps;
}

void CSqlite3::SetGiveUpEarly(bool (*fn)())
{
    tl_pfnGiveUpEarly = fn;
}

int CSqlite3::Readable(const char* file)
{
    sqlite3* db = nullptr;
    if (OpenDB(file, &db, BUSY_FAIL) != 0) return -1;
    int rc;
    {
        // The inner block ends the snapshot before the close below, because its destructor still
        // runs a commit on db.
        CSqlite3Snapshot snapshot(db);
        rc = snapshot.Begin();
    }
    sqlite3_close(db);
    return rc == CSqlite3Snapshot::BEGUN ? READABLE : rc == CSqlite3Snapshot::BUSY ? HELD : -1;
}

int CSqlite3::OpenDB(const char* file, sqlite3** db, EBusy busy)
{
    *db = nullptr;
    if (!file) return -1;
    CSysPath path(file);
    if (sqlite3_open_v2(path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        fprintf(stderr, "cannot open database %s: %s\n", file, *db ? sqlite3_errmsg(*db) : "out of memory");
        // SQLite can hand back a connection even when opening fails; it carries the error text and
        // still has to be closed.
        if (*db) sqlite3_close(*db);
        *db = nullptr;
        return -1;
    }
    SetBusy(*db, busy);
    return 0;
}

void CSqlite3::SetBusy(sqlite3* db, EBusy busy)
{
    if (db) sqlite3_busy_handler(db, busy == BUSY_WAIT ? CallBackBusyDBS : nullptr, nullptr);
}

bool CSqlite3::Busy(sqlite3* db)
{
    if (!db) return false;
    int rc = sqlite3_errcode(db);
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

int CSqlite3Snapshot::Begin()
{
    // Not inside another transaction: its end would be this one's.
    if (!m_pDB || m_fBegun || !sqlite3_get_autocommit(m_pDB)) return -1;
    if (sqlite3_exec(m_pDB, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
    // The first read takes the shared lock (a deferred begin takes none).
    if (sqlite3_exec(m_pDB, "select count(*) from sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK) {
        m_fBegun = true;
        return BEGUN;
    }
    // Taken before the rollback, which would overwrite the connection's error code.
    const bool busy = CSqlite3::Busy(m_pDB);
    sqlite3_exec(m_pDB, "rollback", nullptr, nullptr, nullptr);
    return busy ? BUSY : -1;
}

void CSqlite3Snapshot::End()
{
    if (!m_fBegun) return;
    // Cleared first, so the destructor does nothing after an explicit End.
    m_fBegun = false;
    // A read-only transaction ends either way; rollback when commit cannot.
    if (sqlite3_exec(m_pDB, "commit", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(m_pDB, "rollback", nullptr, nullptr, nullptr);
}

CSASqlite3Wrap::~CSASqlite3Wrap()
{
    // The CSqlite3 base is destroyed before CSqlite3Wrap, so the result is released here while the
    // connection is still open.
    FreeResult();
}
