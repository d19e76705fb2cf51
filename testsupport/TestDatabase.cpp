/*
 * Create, change and read SQLite files, with a connection opened and closed inside each call. A
 * new database is one script, joined from the schema, the optional defaults and the extra SQL, and
 * run the same way as any later change.
 */
#include "TestDatabase.h"

#include <fstream>
#include <sqlite3.h>
#include <sstream>

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

int RunSql(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // sqlite3_open usually hands back a handle even when it fails, so it is closed on this
        // path too.
        sqlite3_close(db);
        return -1;
    }
    // A service may hold the database for a moment, as it does for the web
    // front end: wait for it rather than lose the change.
    sqlite3_busy_timeout(db, 20000);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    sqlite3_free(err);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : -1;
}

std::string QuerySql(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 20000);
        sqlite3_exec(
            db, sql.c_str(),
            [](void* user, int n, char** values, char**) {
                std::string* o = static_cast<std::string*>(user);
                // Rows (1, NULL) and (2, x) come out as "1|NULL", a newline, then "2|x".
                for (int i = 0; i < n; ++i)
                    *o += std::string(i ? "|" : (o->empty() ? "" : "\n")) + (values[i] ? values[i] : "NULL");
                // Any other value would make sqlite3_exec stop after this row.
                return 0;
            },
            &out, nullptr);
    }
    sqlite3_close(db);
    return out;
}

int MakeTestDatabase(const std::string& path, bool withDefaults, const std::string& extraSql)
{
    std::string sql = ReadText(std::string(ORVIX_SIM_DIR) + "/schema.sql");
    // An unreadable file also reads as empty, so a missing schema ends here before the database
    // file is created.
    if (sql.empty()) return -1;
    if (withDefaults) sql += ReadText(std::string(ORVIX_SIM_DIR) + "/defaults.sql");
    sql += extraSql;
    return RunSql(path, sql);
}
