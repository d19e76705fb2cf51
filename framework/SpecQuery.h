#ifndef SPECQUERY_H
#define SPECQUERY_H

#include <sqlite3.h>

// One-row capability query: the first row's columns by position.
class CSpecQuery {
public:
    virtual ~CSpecQuery() {}
    // 0 when the statement yields a row of exactly n columns: out[i] is the
    // decimal value of column i, -1 for NULL. Otherwise -1 and out untouched.
    int GetValues(sqlite3* db, const char* sql, int out[], int n);
};

// The process-wide capability reader with a connection of its own.
class CSASpecQuery : public CSpecQuery {
public:
    static CSASpecQuery* InitInstance();
    static int GetValues(const char* sql, int out[], int n);

    static CSASpecQuery* sm_pSelf;

private:
    CSASpecQuery();
    ~CSASpecQuery() override;
    sqlite3* m_pDB;
};

#endif
