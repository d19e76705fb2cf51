// Holds a lock on a database file for a test (CLockHolder): begins the
// transaction, says so with one byte on its standard output, and commits
// once its standard input ends or, given a time, once that has passed.
// Arguments: the file, EXCLUSIVE or IMMEDIATE, milliseconds (-1: until the
// input ends). Exits 0, or 1 when the lock could not be taken.
#include <cerrno>
#include <cstdlib>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4) return 1;
    sqlite3* db = nullptr;
    const std::string begin = std::string("BEGIN ") + argv[2];
    if (sqlite3_open(argv[1], &db) != SQLITE_OK || sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return 1;
    }
    char c = 1;
    if (write(STDOUT_FILENO, &c, 1) != 1) return 1;
    const long holdMs = strtol(argv[3], nullptr, 10);
    if (holdMs < 0) {
        while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
        }
    } else {
        usleep((useconds_t)holdMs * 1000);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}
