#include "TestDatabase.h"

#include <cerrno>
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

CLockHolder::CLockHolder(int holdMs, const std::string& path, EHold hold)
{
    // A program of its own rather than a forked copy of the test, whose
    // other threads may hold the allocator's lock at the fork for ever.
    // Close-on-exec: a program the test starts must not keep the lock alive.
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    const std::string ms = std::to_string(holdMs);
    const char* const argv[] = {LOCK_HOLDER_PATH, path.c_str(), hold == WRITES ? "IMMEDIATE" : "EXCLUSIVE",
                                ms.c_str(), nullptr};
    m_pid = fork();
    if (m_pid == 0) {
        if (dup2(release[0], STDIN_FILENO) == STDIN_FILENO && dup2(ready[1], STDOUT_FILENO) == STDOUT_FILENO)
            execv(argv[0], const_cast<char* const*>(argv));
        _exit(1);
    }
    close(ready[1]);
    close(release[0]);
    m_nRelease = release[1];
    char c;
    if (m_pid < 0 || read(ready[0], &c, 1) != 1) Release();
    close(ready[0]);
}

void CLockHolder::Release()
{
    if (m_nRelease >= 0) close(m_nRelease);
    m_nRelease = -1;
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

CLockHolder::~CLockHolder()
{
    Release();
}
