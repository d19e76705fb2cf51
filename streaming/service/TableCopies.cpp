#include "TableCopies.h"

#include "Sqlite3Wrap.h"

#include <cstdlib>

namespace {

struct TableSpec {
    const char* name;
    const char* sql;
};

const TableSpec kTables[CTableCopies::TABLES] = {
    {"User", "select UserID, Password, Level from User"},
    {"IPFiltering",
     "select ip.FromAddress, ip.ToAddress, n.IPFilteringBasicPolicy from IPFiltering ip, Network n"},
    {"VideoEncoder", "select VideoEncoderID, Enable, alias from VideoEncoder"},
    {"VideoROIEncoder", "select videoencoderid, alias from VideoROIEncoder"},
    {"Audio", "select Enable from Audio where audioid=0"},
};

} // namespace

int CTableCopies::ReadNow(ETable table, Rows* rows)
{
    CSqlite3Wrap q;
    q.SetSQL("%s", kTables[table].sql);
    if (m_query(q) != 0) return -1;
    rows->clear();
    for (int r = 0; r < q.Rows(); ++r) {
        std::vector<std::optional<std::string>> row;
        for (int c = 0; c < q.Cols(); ++c) {
            const char* v = q.Cell(r, c);
            row.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        rows->push_back(std::move(row));
    }
    return 0;
}

int CTableCopies::Read(ETable table, Rows* rows)
{
    if (table < 0 || table >= TABLES) return -1;
    Rows fresh;
    const bool ok = ReadNow(table, &fresh) == 0;
    bool sayStale = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ok) {
            m_aCopy[table] = fresh;
            m_afHave[table] = true;
            m_afStale[table] = false;
        } else {
            sayStale = !m_afStale[table];
            m_afStale[table] = true;
        }
        if (!m_afHave[table]) return -1;
        *rows = m_aCopy[table];
    }
    if (sayStale) m_stale(kTables[table].name);
    return 0;
}

void CTableCopies::Refresh()
{
    Rows rows;
    for (int t = 0; t < TABLES; ++t) Read((ETable)t, &rows);
}

int CTableCopies::IntCell(const std::vector<std::optional<std::string>>& row, size_t col, int fallback)
{
    return col < row.size() && row[col] ? (int)strtol(row[col]->c_str(), nullptr, 10) : fallback;
}

const char* CTableCopies::TextCell(const std::vector<std::optional<std::string>>& row, size_t col)
{
    return col < row.size() && row[col] ? row[col]->c_str() : nullptr;
}
