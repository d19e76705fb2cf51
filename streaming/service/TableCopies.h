#ifndef TABLECOPIES_H
#define TABLECOPIES_H

// The small tables the event loop consults for every viewer (users, the
// address filter, encoders and their aliases, audio), with a copy of each
// as last read. The loop reads on its own connection, which never waits for
// a busy database; when that read fails it answers from the copy, which the
// message thread keeps fresh with the busy policy. So a viewer is admitted
// or refused by the settings, never because another process is writing.
//
// Threads: Read from any thread; Refresh from the message thread. The copies
// are guarded by the object's mutex.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CSqlite3Wrap;

class CTableCopies {
public:
    enum ETable { TABLE_USERS = 0, TABLE_IP_FILTER, TABLE_ENCODERS, TABLE_ROI_ENCODERS, TABLE_AUDIO, TABLES };
    typedef std::vector<std::vector<std::optional<std::string>>> Rows;

    // Runs a statement on the calling thread's connection; 0 or -1.
    typedef std::function<int(CSqlite3Wrap&)> QueryFn;
    // Told once when a table's read fails and its copy answers, until a read succeeds.
    typedef std::function<void(const char* table)> StaleFn;

    CTableCopies(QueryFn query, StaleFn stale) : m_query(std::move(query)), m_stale(std::move(stale)) {}

    // The table as read now, or as last read when the read fails; -1 when
    // it was never read.
    int Read(ETable table, Rows* rows);
    // Reads every table, keeping the old copy of one whose read fails.
    void Refresh();

    // The first cell of a row as a number; fallback for NULL.
    static int IntCell(const std::vector<std::optional<std::string>>& row, size_t col, int fallback);
    static const char* TextCell(const std::vector<std::optional<std::string>>& row, size_t col);

private:
    int ReadNow(ETable table, Rows* rows);

    QueryFn m_query;
    StaleFn m_stale;
    std::mutex m_mutex;
    Rows m_aCopy[TABLES];
    bool m_afHave[TABLES] = {};
    bool m_afStale[TABLES] = {};   // the last read failed; said once until one succeeds
};

#endif
