#ifndef DBMSGSVR_H
#define DBMSGSVR_H

#include "BasicMsgSvr.h"

#include <sqlite3.h>

// A message endpoint with its own connection to "vuzedi.db", opened at
// construction with the endpoint's long busy policy.
class CDBMsgSvr : public CBasicMsgSvr {
public:
    CDBMsgSvr();
    ~CDBMsgSvr() override;

    int InitDB(const char* file);
    int CloseDB();
    sqlite3* GetDB() const { return m_pDB; }

    // Sleeps (retries + 1) x 50 ms and retries while retries <= 9, then gives up.
    static int CallBackBusyDBS(void* arg, int retries);

protected:
    sqlite3* m_pDB;
};

#endif
