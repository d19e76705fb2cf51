#ifndef SIPSTATUSCODE_H
#define SIPSTATUSCODE_H

// The reason phrases of the status codes the device answers with. Built on
// first use and never destroyed; read-only afterwards, so any thread reads it.

#include "TKXLibrary.h"

class CSIPStatusCode {
public:
    static CSIPStatusCode* InitInstance();
    // "Server Internal Error" for a code not in the table.
    static const char* GetReason(int code);

private:
    CSIPStatusCode();
    CTKXMap<int, const char*> m_mReasons;
};

#endif
