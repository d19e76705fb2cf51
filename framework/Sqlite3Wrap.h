#ifndef SQLITE3WRAP_H
#define SQLITE3WRAP_H

#include <sqlite3.h>
#include <string>
#include <vector>

// One statement and its table result, read by position.
// Fixed statements made from the program's own constants run through
// sqlite3_get_table (GetTable); statements keyed by a value from outside run
// as prepared statements with bound parameters (QueryBound, ExecBound). Both
// fill the same result, read with Cell().
class CSqlite3Wrap {
public:
    CSqlite3Wrap();
    virtual ~CSqlite3Wrap();

    // Builds the held statement text with sqlite3_vmprintf; frees the previous one.
    char* SetSQL(const char* fmt, ...);
    const char* GetSQL() const { return m_pszSQL; }

    // Runs sql, or the held statement when sql is null, without a row callback.
    int Sqlite3_exec(sqlite3* db, const char* sql = nullptr);
    // sqlite3_get_table of the held statement; 0 or -1.
    int GetTable(sqlite3* db);
    // Prepared statement with the values bound in order (? placeholders). A
    // null entry binds SQL NULL. Rows are kept like GetTable's; 0 or -1.
    int QueryBound(sqlite3* db, const char* sql, const std::vector<const char*>& params);
    int ExecBound(sqlite3* db, const char* sql, const std::vector<const char*>& params);

    int Rows() const { return m_nRow; }
    int Cols() const { return m_nCol; }
    // Cell of data row r (from 0) and column c; null for SQL NULL or out of range.
    const char* Cell(int r, int c) const;
    const char* ErrMsg() const { return m_pszErrMsg; }

    void FreeResult();

private:
    CSqlite3Wrap(const CSqlite3Wrap&) = delete;
    CSqlite3Wrap& operator=(const CSqlite3Wrap&) = delete;

    char** m_ppResult;      // sqlite3_get_table result, column names first
    char* m_pszSQL;
    char* m_pszErrMsg;
    int m_nRow;
    int m_nCol;
    // Rows of a prepared statement: cells in row order, with NULL marks.
    std::vector<std::string> m_vBound;
    std::vector<char> m_vBoundNull;
};

// Owner of one connection to "vuzedi.db" with the camera's busy policy.
class CSqlite3 {
public:
    // How a connection meets a database that another connection is writing:
    // a thread that may wait retries for a while; an event-loop thread or
    // one that takes frame notices never waits (its statement fails at once
    // with SQLITE_BUSY).
    enum EBusy { BUSY_WAIT, BUSY_FAIL };
    // The configuration database, relative to the services' working directory.
    static constexpr const char* CONFIG_DB = "vuzedi.db";

    CSqlite3();
    virtual ~CSqlite3();

    sqlite3* GetDB() const { return m_pDB; }

    // The one busy policy: sleeps (retries + 1) x 50 ms and retries while
    // retries <= 9, then gives up: 2.75 s in all, enough for any writer's
    // commit, bounded so that a database that stays locked fails the read.
    // Each give-up is counted for the calling thread (BusyGiveUps).
    static int CallBackBusyDBS(void* arg, int retries);
    // How often a statement on this thread gave up on a database that
    // another connection held beyond the busy policy.
    static unsigned BusyGiveUps();
    // While set on this thread, a wait for a held database ends as soon as
    // fn says so (a stop of the program during its start); null clears it.
    static void SetGiveUpEarly(bool (*fn)());
    // Whether the database file can be read now: READABLE, HELD while
    // another connection holds it, -1 when it cannot be opened or read.
    enum { READABLE = 0, HELD = 1 };
    static int Readable(const char* file);

    // The one way to open the configuration database: an existing file
    // (never created: a missing file is a fault of the camera's set-up and is
    // reported), its path through the path seam, with the busy policy.
    // 0, or -1 with *db null.
    static int OpenDB(const char* file, sqlite3** db, EBusy busy = BUSY_WAIT);
    // Gives an open connection the policy, for a thread that takes over a
    // connection opened where waiting was allowed.
    static void SetBusy(sqlite3* db, EBusy busy);
    // Whether the last statement on db failed because another connection
    // held the database: a read worth trying again later.
    static bool Busy(sqlite3* db);

protected:
    sqlite3* m_pDB;
};

// A statement holder with a connection of its own.
class CSASqlite3Wrap : public CSqlite3Wrap, public CSqlite3 {
public:
    CSASqlite3Wrap() {}
    ~CSASqlite3Wrap() override;
};

// Several reads that see one state of the database, on a connection that
// must not wait: only Begin can meet a busy database. Once begun the
// connection holds the database's shared lock, so the reads that follow
// find it readable and no writer commits in between; the snapshot ends
// with End or the destructor, so keep it as short as the reads.
class CSqlite3Snapshot {
public:
    enum { BEGUN = 0, BUSY = 1 };

    explicit CSqlite3Snapshot(sqlite3* db) : m_pDB(db), m_fBegun(false) {}
    ~CSqlite3Snapshot() { End(); }

    // BEGUN; BUSY when another connection holds the database (nothing
    // begun: try again later); -1 on any other failure.
    int Begin();
    void End();

private:
    CSqlite3Snapshot(const CSqlite3Snapshot&) = delete;
    CSqlite3Snapshot& operator=(const CSqlite3Snapshot&) = delete;

    sqlite3* m_pDB;
    bool m_fBegun;
};

#endif
