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
        sqlite3_close(db);
        return -1;
    }
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    sqlite3_free(err);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : -1;
}

int MakeTestDatabase(const std::string& path, bool withDefaults, const std::string& extraSql)
{
    std::string sql = ReadText(std::string(ORVIX_SIM_DIR) + "/schema.sql");
    if (sql.empty()) return -1;
    if (withDefaults) sql += ReadText(std::string(ORVIX_SIM_DIR) + "/defaults.sql");
    sql += extraSql;
    return RunSql(path, sql);
}
