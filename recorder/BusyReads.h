#ifndef BUSYREADS_H
#define BUSYREADS_H

// The settings a message loop reads from the configuration database, which
// another process may be writing. The loop's connection never waits: a read
// that finds the database busy keeps the copy in force and is owed, and the
// owed reads are tried again from the loop's delay queue until they pass.
// The first busy read and the pass that ends the wait are logged.
// Thread: the reading loop's.

#include "BasicMsgSvr.h"
#include "DelayQueue.h"

class CBusyReads {
public:
    enum { READ_BUSY = -2 };
    // Reads one table (one bit of the owner's): 0, -1 (failed and logged;
    // the copy stays), or READ_BUSY.
    typedef int (*ReadFn)(void* owner, int table);

    // who begins the log lines ("[Rec]").
    CBusyReads(CBasicMsgSvr* loop, CDelayQueue* queue, ReadFn read, void* owner, const char* who);

    // Reads the tables marked and those still owed, the lowest bit first.
    void Read(int tables);
    int Pending() const { return m_nPending; }

private:
    static int RetryS(void* user, TaskArg* arg, const struct timespec* due);

    CBasicMsgSvr* m_pLoop;
    CDelayQueue* m_pQueue;
    ReadFn m_pfnRead;
    void* m_pOwner;
    const char* m_pszWho;
    int m_nPending;      // table bits owed
    bool m_fQueued;      // a retry is on the delay queue
    bool m_fBusyLogged;
};

#endif
