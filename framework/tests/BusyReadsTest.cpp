// The owed reads of a message loop: the order in which they are read once
// the database is free, over an owner whose reads the test makes busy.
#include "BusyReads.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct Owner {
    bool busy = false;
    int busyTable = 0;          // a table busy on its own (0: none)
    std::vector<int> reads;     // tables read, in order, busy ones included
    CBusyReads* reader = nullptr;
    int askWithin = 0;          // asked for from within the next read (0: none)
    int heldOffWithin = 0;      // owed from within the next read by a write a busy database held off (0: none)

    static int ReadS(void* owner, int table)
    {
        Owner* self = static_cast<Owner*>(owner);
        self->reads.push_back(table);
        if (self->askWithin) {
            const int ask = self->askWithin;
            self->askWithin = 0;
            self->reader->Read(ask);
        }
        if (self->heldOffWithin) {
            const int owed = self->heldOffWithin;
            self->heldOffWithin = 0;
            self->reader->OweBusy(owed);
        }
        return self->busy || table == self->busyTable ? CBusyReads::READ_BUSY : 0;
    }
};

struct Reads {
    CBasicMsgSvr loop;
    CDelayQueue queue;
    Owner owner;
    CBusyReads reads{&loop, &queue, Owner::ReadS, &owner, "[Test]", 0};

    Reads() { owner.reader = &reads; }
    // The tables read when the database is free again.
    std::vector<int> Free()
    {
        owner.busy = false;
        owner.reads.clear();
        reads.Read(0);
        return owner.reads;
    }
};

// Read in the order of the last asks: a table asked for again moves behind
// those asked for since, so that it is read after what its message followed.
TEST(BusyReads, OwedTablesAreReadInTheOrderOfTheirLastAsk)
{
    const struct {
        std::vector<int> asks;
        std::vector<int> order;
    } cases[] = {
        {{32, 1}, {32, 1}},
        {{1, 32}, {1, 32}},
        {{4, 1, 2}, {4, 1, 2}},
        {{1, 32, 1}, {32, 1}},
        {{2, 1, 2, 4, 1}, {2, 4, 1}},
        {{1 | 8}, {1, 8}},
    };
    for (const auto& c : cases) {
        Reads r;
        r.owner.busy = true;
        for (int t : c.asks) r.reads.Read(t);
        EXPECT_EQ(r.Free(), c.order);
        EXPECT_EQ(r.reads.Pending(), 0);
    }
}

// A busy read holds back the reads behind it: none overtakes it.
TEST(BusyReads, ABusyReadHoldsBackThoseBehindIt)
{
    Reads r;
    r.owner.busy = true;
    r.reads.Read(1);
    r.reads.Read(2);
    r.reads.Read(4);
    r.owner.busyTable = 2;
    EXPECT_EQ(r.Free(), (std::vector<int>{1, 2}));
    EXPECT_EQ(r.reads.Pending(), 2 | 4);
    r.owner.busyTable = 0;
    EXPECT_EQ(r.Free(), (std::vector<int>{2, 4}));
    EXPECT_EQ(r.reads.Pending(), 0);
}

// A table asked for from within a read joins the pass under way; the table
// being read is not owed meanwhile.
TEST(BusyReads, AnAskFromWithinAReadJoinsThePass)
{
    Reads r;
    r.owner.askWithin = 4;
    EXPECT_EQ(r.reads.Read(1), 0);
    EXPECT_EQ(r.owner.reads, (std::vector<int>{1, 4}));
    EXPECT_EQ(r.reads.Pending(), 0);
}

// A write held off within a read, where reads still pass: the pass ends
// after that read, and what it owes is read once the database is free,
// behind those owed before it, never at once.
TEST(BusyReads, AWriteHeldOffEndsThePass)
{
    Reads r;
    r.owner.busy = true;
    r.reads.Read(1);
    r.reads.Read(2);
    r.owner.heldOffWithin = 1;
    EXPECT_EQ(r.Free(), (std::vector<int>{1}));
    EXPECT_EQ(r.reads.Pending(), 1 | 2);
    EXPECT_EQ(r.Free(), (std::vector<int>{2, 1}));
    EXPECT_EQ(r.reads.Pending(), 0);

    // Outside a pass too, it waits for the retry.
    r.owner.reads.clear();
    r.reads.OweBusy(4);
    EXPECT_EQ(r.reads.Pending(), 4);
    EXPECT_TRUE(r.owner.reads.empty());
    EXPECT_EQ(r.Free(), (std::vector<int>{4}));
}

} // namespace
