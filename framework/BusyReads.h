#ifndef BUSYREADS_H
#define BUSYREADS_H

// The settings a message loop reads from the configuration database, which
// another process may be writing. The loop's connection never waits: a read
// that finds the database busy keeps the copy in force and is owed, and the
// owed reads are tried again from the loop's delay queue until they pass.
// Owed reads run in the order of their last asks, as the messages read in
// turn would have left them: a table asked for again while owed is one
// read, moved behind the tables asked for since. A busy read holds back
// those after it, as does a read whose write met a busy database. The first
// busy read and the pass that ends the wait, with how long it lasted, are
// logged.
// Thread: the reading loop's.

#include "BasicMsgSvr.h"
#include "DelayQueue.h"

#include <cstdint>
#include <vector>

class CBusyReads {
public:
    enum { READ_BUSY = -2, RETRY_US = 500000 };
    // Reads one table (one bit of the owner's): 0, -1 (failed and logged;
    // the copy stays), or READ_BUSY.
    typedef int (*ReadFn)(void* owner, int table);

    // who begins the log lines ("[Rec]").
    CBusyReads(CBasicMsgSvr* loop, CDelayQueue* queue, ReadFn read, void* owner, const char* who,
               int retryUs = RETRY_US);

    // Owes the tables marked (the lowest bit first) and reads what is owed.
    // Called from within a read, it only owes them: the pass under way reads
    // them. 0, or -1 when a read failed other than by a busy database.
    int Read(int tables);
    // Owes the tables without reading them now: for a read that has just
    // met a busy database inside the owner's own code, which may itself run
    // within Read, or for a correction held back until the reads owed before
    // it are done. They are read behind those owed: in the pass under way,
    // or once the database is free.
    void Owe(int tables);
    // Owes the tables for a write that has just met a busy database inside
    // the owner's own code, where reads may still pass: the pass under way
    // ends after the read it is in, and they are read again once the
    // database is free, never at once.
    void OweBusy(int tables);
    // The tables owed; inside a read, the table being read is not among them.
    int Pending() const { return m_nPending; }

private:
    static int RetryS(void* user, TaskArg* arg, const struct timespec* due);
    // Moves each table marked to the back of the owed reads.
    void Enqueue(int tables);
    // With tables owed: says once that the wait began, and queues a retry.
    void AwaitFree();

    CBasicMsgSvr* m_pLoop;
    CDelayQueue* m_pQueue;
    ReadFn m_pfnRead;
    void* m_pOwner;
    const char* m_pszWho;
    int m_nRetryUs;
    int m_nPending;             // table bits owed
    std::vector<int> m_vOrder;  // the owed tables, the next to read first
    bool m_fReading;            // a pass is under way
    bool m_fBusyOwed;           // a write within the read under way met a busy database
    bool m_fQueued;             // a retry is on the delay queue
    int64_t m_nBusySinceNs;     // the first busy read of the wait, 0 when none is owed
};

#endif
