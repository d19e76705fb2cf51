#include "TestDatabase.h"

#include <fcntl.h>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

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
                for (int i = 0; i < n; ++i)
                    *o += std::string(i ? "|" : (o->empty() ? "" : "\n")) + (values[i] ? values[i] : "NULL");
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
    if (sql.empty()) return -1;
    if (withDefaults) sql += ReadText(std::string(ORVIX_SIM_DIR) + "/defaults.sql");
    sql += extraSql;
    return RunSql(path, sql);
}

CLockHolder::CLockHolder(int holdMs, const std::string& path)
{
    // Close-on-exec: a program the test starts later must not keep the
    // holder from seeing its release.
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        close(release[1]);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (holdMs == HOLD_UNTIL_RELEASED) {
            while (read(release[0], &c, 1) > 0) {
            }
        } else {
            usleep(holdMs * 1000);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        _exit(0);
    }
    close(release[0]);
    m_release = release[1];
    char c;
    if (read(ready[0], &c, 1) != 1) m_pid = -1;
    close(ready[0]);
    close(ready[1]);
}

void CLockHolder::Release()
{
    if (m_release >= 0) close(m_release);
    m_release = -1;
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

CLockHolder::~CLockHolder()
{
    Release();
}
