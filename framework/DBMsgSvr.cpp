#include "DBMsgSvr.h"
#include "Sqlite3Wrap.h"

#include <string>

CDBMsgSvr::CDBMsgSvr() : m_pDB(nullptr)
{
    InitDB(CSqlite3::CONFIG_DB);
}

CDBMsgSvr::~CDBMsgSvr()
{
    CloseDB();
}

int CDBMsgSvr::InitDB(const char* file)
{
    if (m_pDB) return -1;
    if (CSqlite3::OpenDB(file, &m_pDB) != 0) {
        // Reaches "Log" only when the endpoint is already bound; the open
        // failure is on standard error in any case.
        SendLog(LOG_LVL_WARNING, (std::string("Cannot open database ") + (file ? file : "")).c_str());
        return -1;
    }
    return 0;
}

int CDBMsgSvr::CloseDB()
{
    if (m_pDB) sqlite3_close(m_pDB);
    m_pDB = nullptr;
    return 0;
}
