#ifndef DBMSGSVR_H
#define DBMSGSVR_H

#include "BasicMsgSvr.h"

#include <sqlite3.h>

// A message endpoint with its own connection to "vuzedi.db", opened at
// construction with the framework's busy policy (CSqlite3::OpenDB).
class CDBMsgSvr : public CBasicMsgSvr {
public:
    CDBMsgSvr();
    ~CDBMsgSvr() override;

    int InitDB(const char* file);
    int CloseDB();
    sqlite3* GetDB() const { return m_pDB; }

protected:
    sqlite3* m_pDB;
};

#endif
