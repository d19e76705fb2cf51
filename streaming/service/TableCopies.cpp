/*
 * Answers questions about users, address filters, encoders and audio from database tables, and
 * goes on answering from the last good copy when a table cannot be read. Each lookup calls Read,
 * which queries the table first and replaces the shared copy on success, then hands out a copy of
 * its own. Encoder enables keep a second memory, the last acceptable value of each encoder,
 * updated as rows arrive. The mutex covers this shared state but not the queries, and Read gives
 * its warnings after releasing it.
 */
#include "TableCopies.h"

#include "IPFilter.h"
#include "Sqlite3Wrap.h"
#include "VideoEncoderEnable.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct TableSpec {
    const char* name;
    const char* sql;
};

// Indexed by ETable, so the entries must stand in that order. The lookups address columns by
// position, so a changed select list means changed indexes below. The filter query's join repeats
// the policy on each address row and gives no rows when there are no addresses.
const TableSpec kTables[CTableCopies::TABLES] = {
    {"User", "select UserID, Password, Level from User"},
    {"IPFiltering",
     "select ip.FromAddress, ip.ToAddress, n.IPFilteringBasicPolicy from IPFiltering ip, Network n"},
    {"VideoEncoder", "select VideoEncoderID, Enable, alias from VideoEncoder"},
    {"VideoROIEncoder", "select videoencoderid, alias from VideoROIEncoder"},
    {"Audio", "select Enable from Audio where audioid=0"},
};

typedef std::vector<std::optional<std::string>> Row;

// The first match wins, and the pointer is valid only while rows is unchanged. NULL cells read as
// INT_MIN, so they do not match an encoder number.
const Row* RowWithInt(const CTableCopies::Rows& rows, size_t col, int value)
{
    for (const Row& row : rows)
        if (CTableCopies::IntCell(row, col, INT_MIN) == value) return &row;
    return nullptr;
}

// The comparison is exact and case-sensitive; a NULL cell matches nothing, not even an empty text.
const Row* RowWithText(const CTableCopies::Rows& rows, size_t col, const char* value)
{
    for (const Row& row : rows) {
        const char* cell = CTableCopies::TextCell(row, col);
        if (cell && strcmp(cell, value) == 0) return &row;
    }
    return nullptr;
}

} // namespace

int CTableCopies::ReadNow(ETable table, Rows* rows)
{
    CSqlite3Wrap q;
    q.SetSQL("%s", kTables[table].sql);
    if (m_query(q) != 0) return -1;
    // Cleared only after the query succeeded, so a failure leaves the caller's rows alone.
    rows->clear();
    for (int r = 0; r < q.Rows(); ++r) {
        std::vector<std::optional<std::string>> row;
        for (int c = 0; c < q.Cols(); ++c) {
            const char* v = q.Cell(r, c);
            // NULL is kept apart from an empty text, as the lookups treat them differently.
            row.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        rows->push_back(std::move(row));
    }
    return 0;
}

// Returns 0 for fresh and for stale rows alike; -1 means a bad table number or no copy yet, with
// the output untouched.
int CTableCopies::Read(ETable table, Rows* rows)
{
    if (table < 0 || table >= TABLES) return -1;
    Rows fresh;
    // Queried before the mutex is taken, so a slow database does not block those using the copies.
    const bool ok = ReadNow(table, &fresh) == 0;
    bool sayStale = false;
    std::vector<std::string> refusals;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ok) {
            if (table == TABLE_ENCODERS) refusals = TakeEnables(fresh);
            m_aCopy[table] = fresh;
            m_afHave[table] = true;
            m_afStale[table] = false;
        } else {
            // Only the change from fresh to stale is reported; a successful read arms the warning
            // again.
            sayStale = !m_afStale[table];
            m_afStale[table] = true;
        }
        if (!m_afHave[table]) return -1;
        *rows = m_aCopy[table];
    }
    // Reported after the mutex is released, so a slow callback does not hold up other readers.
    for (const std::string& text : refusals) m_warn(text.c_str());
    if (sayStale) {
        char text[128];
        snprintf(text, sizeof(text), "Table %s unreadable: answering from its last copy", kTables[table].name);
        m_warn(text);
    }
    return 0;
}

// Returns 0 once the tables were tried, even if one of them failed and kept its old copy.
int CTableCopies::Refresh(bool readable)
{
    if (!readable) {
        // Another process's commit often meets one refresh; a lock that
        // outlasts the next is worth a line.
        if (++m_nBusy == BUSY_SAID) m_warn("Database busy: viewers are served from the tables' last copies");
        return -1;
    }
    m_nBusy = 0;
    Rows rows;
    for (int t = 0; t < TABLES; ++t) Read((ETable)t, &rows);
    return 0;
}

int CTableCopies::IsEncoderEnabled(int encoder)
{
    if (encoder < 0 || encoder >= ENCODERS) return 0;
    Rows rows;
    if (Read(TABLE_ENCODERS, &rows) != 0 || !RowWithInt(rows, 0, encoder)) return 0;
    // Read takes this same mutex, so it is locked only after Read has returned. The answer is the
    // last acceptable value, which can differ from the cell in the row.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aEnabled[encoder];
}

// The caller holds the mutex. An unacceptable cell keeps the previous value and is reported once
// until a good one follows: the cells good, bad, bad, good, bad give two refusals. An encoder
// without a row keeps its value and its flag.
std::vector<std::string> CTableCopies::TakeEnables(const Rows& rows)
{
    std::vector<std::string> refusals;
    for (int e = 0; e < ENCODERS; ++e) {
        const Row* row = RowWithInt(rows, 0, e);
        if (!row) continue;
        const char* cell = TextCell(*row, 1);
        int value = 0;
        const bool good = CVideoEncoderEnable::Parse(cell, &value) == 0;
        if (good) m_aEnabled[e] = value;
        if (!good && !m_afEnableRefused[e]) {
            char text[128];
            CVideoEncoderEnable::Refusal(cell, e, m_aEnabled[e], text, sizeof(text));
            refusals.push_back(text);
        }
        m_afEnableRefused[e] = !good;
    }
    return refusals;
}

// Gives 0 when the table was never read, and -1 when it has no row or the cell is NULL.
int CTableCopies::AudioEnableValue()
{
    Rows rows;
    if (Read(TABLE_AUDIO, &rows) != 0) return 0;
    return rows.empty() ? -1 : IntCell(rows[0], 0, -1);
}

int CTableCopies::IsAudioEnabled()
{
    // Only the value 1 enables audio.
    return AudioEnableValue() == 1 ? 1 : 0;
}

int CTableCopies::EncoderForAlias(const char* alias)
{
    if (!alias) return -1;
    Rows video, roi;
    if (Read(TABLE_ENCODERS, &video) != 0) return -1;
    // The ROI table is optional here: if it cannot be read, the search goes on with the encoder
    // table alone.
    if (Read(TABLE_ROI_ENCODERS, &roi) != 0) roi.clear();
    // The lowest encoder of either table that bears the alias.
    int found = -1;
    for (const auto* table : {&video, &roi}) {
        const size_t aliasCol = table == &video ? 2 : 1;
        for (const Row& row : *table) {
            const char* cell = TextCell(row, aliasCol);
            const int id = IntCell(row, 0, -1);
            // With the alias on encoder 2 in one table and encoder 1 in the other, the result is
            // 1.
            if (cell && strcmp(cell, alias) == 0 && (found < 0 || id < found)) found = id;
        }
    }
    return found;
}

// Looks in the encoder table only, not the ROI one. A long alias is cut to fit, and an empty one
// still counts as found.
int CTableCopies::EncoderAlias(int encoder, char* buf, int size)
{
    Rows rows;
    if (!buf || size <= 0 || Read(TABLE_ENCODERS, &rows) != 0) return -1;
    const Row* row = RowWithInt(rows, 0, encoder);
    const char* alias = row ? TextCell(*row, 2) : nullptr;
    if (!alias) return -1;
    snprintf(buf, size, "%s", alias);
    return 0;
}

int CTableCopies::CheckIPFilter(int ipv6Enable, const struct sockaddr* client)
{
    Rows rows;
    const bool ok = Read(TABLE_IP_FILTER, &rows) == 0;
    std::vector<IPFilterRow> filter;
    // The texts point into rows, which must stay unchanged until the check is done.
    for (const Row& row : rows) filter.push_back(IPFilterRow{TextCell(row, 0), TextCell(row, 1), IntCell(row, 2, 0)});
    // The read result goes along, so that an unreadable table can be told from an empty one.
    return CIPFilter::Admits(ok, filter, ipv6Enable, client);
}

int CTableCopies::UserPassword(const char* user, std::string* password)
{
    if (!user || !*user || !password) return -1;
    Rows rows;
    if (Read(TABLE_USERS, &rows) != 0) return -1;
    const Row* row = RowWithText(rows, 0, user);
    const char* stored = row ? TextCell(*row, 1) : nullptr;
    // stored is non-null only when a row was found, so the row is safe to dereference. A NULL
    // password and a barred level both refuse, leaving the output untouched.
    if (!stored || IntCell(*row, 2, 0) == USER_LEVEL_BARRED) return -1;
    password->assign(stored);
    return 0;
}

// An absent name, unknown user, NULL level or table never read all give the barred level.
int CTableCopies::UserLevel(const char* user)
{
    if (!user || !*user) return USER_LEVEL_BARRED;
    Rows rows;
    if (Read(TABLE_USERS, &rows) != 0) return USER_LEVEL_BARRED;
    const Row* row = RowWithText(rows, 0, user);
    return row ? IntCell(*row, 2, USER_LEVEL_BARRED) : USER_LEVEL_BARRED;
}

int CTableCopies::IntCell(const std::vector<std::optional<std::string>>& row, size_t col, int fallback)
{
    // The fallback covers a missing column or NULL only; text without leading digits reads as 0,
    // and "12abc" as 12.
    return col < row.size() && row[col] ? (int)strtol(row[col]->c_str(), nullptr, 10) : fallback;
}

// The pointer belongs to the row and must not outlive it.
const char* CTableCopies::TextCell(const std::vector<std::optional<std::string>>& row, size_t col)
{
    return col < row.size() && row[col] ? row[col]->c_str() : nullptr;
}
