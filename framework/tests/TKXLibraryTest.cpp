/*
 * Tests the cursor containers, the function map, the two timers and the process lookup of the
 * library. The containers share one walking protocol: First, then CurKey or CurVal until IsEnd,
 * with Next in between, and the cursor is part of the container itself. The lookup tests use real
 * child processes and pid files under a test root, because FindPID works on the names of running
 * processes and keeps its hits in a static cache.
 */
#include "TKXLibrary.h"
#include "ChildSignal.h"
#include "TestRoot.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Works through the CIterator interface, so maps, sets and lists can all be walked by it. It moves
// the container's own cursor and leaves it at the end.
template <class K>
std::vector<K> WalkKeys(CIterator<K>& c)
{
    std::vector<K> keys;
    for (c.First(); !c.IsEnd(); c.Next()) keys.push_back(*c.CurKey());
    return keys;
}

} // namespace

TEST(Containers, EmptyMapCursorStaysAtTheEnd)
{
    CTKXMap<std::string, int> m;
    m.First();
    EXPECT_TRUE(m.IsEnd());
    EXPECT_EQ(m.CurKey(), nullptr);
    EXPECT_EQ(m.CurVal(), nullptr);
    EXPECT_EQ(m.CurItem().first, nullptr);
    EXPECT_EQ(m.CurItem().second, nullptr);
    // Next reports failure with a non-zero value when the cursor is already at the end.
    EXPECT_NE(m.Next(), 0);
    EXPECT_TRUE(m.IsEnd());

    // The interfaces' own versions walk nothing.
    CIteratorKV<int, int> base;
    base.First();
    EXPECT_TRUE(base.IsEnd());
    EXPECT_NE(base.Next(), 0);
    EXPECT_EQ(base.CurKey(), nullptr);
    EXPECT_EQ(base.CurVal(), nullptr);
    EXPECT_EQ(base.CurItem().first, nullptr);
}

TEST(Containers, MapWalksInKeyOrderAndUpdatesInPlace)
{
    CTKXMap<std::string, int> m;
    EXPECT_EQ(m.Update("b", 2), 0);
    EXPECT_EQ(m.Update("a", 1), 0);
    EXPECT_EQ(m.Update("c", 3), 0);
    EXPECT_EQ(WalkKeys<std::string>(m), (std::vector<std::string>{"a", "b", "c"}));

    // Updating a key that exists replaces its value and adds no pair, so the size stays 3.
    EXPECT_EQ(m.Update("b", 20), 0);
    EXPECT_EQ(m.m_map.size(), 3u);
    std::vector<int> values;
    CIteratorKV<std::string, int>& walk = m;   // through the interface
    for (walk.First(); !walk.IsEnd(); walk.Next()) {
        auto item = walk.CurItem();
        EXPECT_EQ(*item.first, *walk.CurKey());
        values.push_back(*item.second);
    }
    EXPECT_EQ(values, (std::vector<int>{1, 20, 3}));

    // The value under the cursor can be changed through it.
    m.First();
    *m.CurVal() = 10;
    EXPECT_EQ(m.m_map["a"], 10);
    // A cursor at the last element moves to the end, then no further.
    m.First();
    m.Next();
    m.Next();
    EXPECT_EQ(*m.CurKey(), "c");
    // The step from the last element to the end still counts as a move and returns 0; only the
    // step after it fails.
    EXPECT_EQ(m.Next(), 0);
    EXPECT_TRUE(m.IsEnd());
    EXPECT_NE(m.Next(), 0);
}

TEST(Containers, CopiedMapHasItsOwnPairsAndCursor)
{
    CTKXMap<int, std::string> a;
    a.Update(2, "two");
    a.Update(1, "one");
    a.First();
    CTKXMap<int, std::string> b(a);
    EXPECT_TRUE(b.IsEnd());   // no walk under way in the copy
    b.Update(1, "uno");
    EXPECT_EQ(a.m_map[1], "one");
    // The cursor of a still stands on its own pair for key 1, untouched by the change made in b.
    EXPECT_EQ(*a.CurVal(), "one");
    CTKXMap<int, std::string> c;
    c.Update(9, "nine");
    // Starts a walk in c so that the assignment has a cursor to drop; it would otherwise refer to
    // the replaced pair with key 9.
    c.First();
    c = b;
    EXPECT_TRUE(c.IsEnd());
    EXPECT_EQ(WalkKeys<int>(c), (std::vector<int>{1, 2}));
    EXPECT_EQ(c.m_map[1], "uno");

    // Pointer values are the owner's: the map leaves them alone.
    int owned = 5;
    {
        CTKXMap<std::string, int*> p;
        p.Update("x", &owned);
    }
    EXPECT_EQ(owned, 5);
}

TEST(Containers, SetAndListCursors)
{
    CTKXSet<int> s;
    // The second 1 is dropped by the set, whereas the list further down keeps both of its 3s in
    // the order of insertion.
    for (int v : {5, 1, 3, 1}) s.m_set.insert(v);
    EXPECT_EQ(WalkKeys<int>(s), (std::vector<int>{1, 3, 5}));

    CTKXSet<std::string> names;
    names.m_set.insert("b");
    names.m_set.insert("B");
    names.m_set.insert("a");
    EXPECT_EQ(WalkKeys<std::string>(names), (std::vector<std::string>{"B", "a", "b"}));   // byte order

    CTKXList<int> l;
    for (int v : {3, 1, 3}) l.m_list.push_back(v);
    EXPECT_EQ(WalkKeys<int>(l), (std::vector<int>{3, 1, 3}));
    CTKXList<int> copy(l);
    copy.m_list.push_back(7);
    EXPECT_EQ(WalkKeys<int>(copy), (std::vector<int>{3, 1, 3, 7}));
    EXPECT_EQ(l.m_list.size(), 3u);

    CTKXList<std::string> empty;
    empty.First();
    EXPECT_TRUE(empty.IsEnd());
    EXPECT_EQ(empty.CurKey(), nullptr);
}

namespace {

// One and Two ignore their argument, so the result alone tells which of them the map kept.
int One(int) { return 1; }
int Two(int) { return 2; }

struct Handler {
    int base = 100;
    int Add(int v) { return base + v; }
    int Sub(int v) { return base - v; }
};

} // namespace

TEST(Containers, FuncMapKeepsTheFirstFunctionOfAKey)
{
    CFuncMap<std::string, int (*)(int)> fm;
    // AddFunc returns 1 when it stores the function and 0 when the key is taken, in which case the
    // first one stays.
    EXPECT_EQ(fm.AddFunc("INVITE", One), 1);
    EXPECT_EQ(fm.AddFunc("INVITE", Two), 0);
    EXPECT_EQ(fm.AddFunc("BYE", Two), 1);
    EXPECT_EQ(fm.m_map.at("INVITE")(0), 1);
    EXPECT_EQ(fm.m_map.at("BYE")(0), 2);
    EXPECT_EQ(fm.m_map.find("invite"), fm.m_map.end());   // exact keys only

    CFuncMap<int, int (Handler::*)(int)> members;
    EXPECT_EQ(members.AddFunc(1, &Handler::Add), 1);
    EXPECT_EQ(members.AddFunc(1, &Handler::Sub), 0);
    Handler h;
    // 105 is 100 + 5, the result of Add; Sub would have given 95.
    EXPECT_EQ((h.*members.m_map.at(1))(5), 105);
}

TEST(StateTimer, HoldsForItsDurationOnceStarted)
{
    CTKXStateTimer t;
    EXPECT_EQ(t.m_nDuration, 10);
    EXPECT_EQ(t.m_nFlag, 0);
    EXPECT_FALSE(t.IsStarted());
    EXPECT_FALSE(t.IsHolding());
    t.Start();
    EXPECT_TRUE(t.IsStarted());
    EXPECT_TRUE(t.IsHolding());
    // A start long enough ago has expired.
    t.m_tsStart.tv_sec -= 11;
    // The start now lies 11 seconds back, beyond the duration of 10, so the timer no longer holds.
    EXPECT_FALSE(t.IsHolding());
    t.Clear();
    EXPECT_FALSE(t.IsStarted());
}

TEST(SuicideTimer, AlarmEndsTheProcessWithStatus255)
{
    // The handler ends the process it runs in, so it is raised in a child. Should it return, the
    // child leaves with 0 and the status check fails.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGALRM, CTKXSuicideTimer::SuicideTimer);
        raise(SIGALRM);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

TEST(ProcessLookup, PidFiles)
{
    CTestRoot root;
    root.WriteFile("/tmp/Broadcaster.pid", "1234\n");
    root.WriteFile("/tmp/Empty.pid", "");
    root.WriteFile("/tmp/Spaced.pid", "  77 \n88\n");
    EXPECT_EQ(CTKXSystem::ReadPIDFile("Broadcaster"), 1234);
    EXPECT_EQ(CTKXSystem::ReadPIDFile("Empty"), -1);
    // Blanks before the number are skipped and only the first number counts, so the 88 on the next
    // line is ignored.
    EXPECT_EQ(CTKXSystem::ReadPIDFile("Spaced"), 77);
    EXPECT_EQ(CTKXSystem::ReadPIDFile("Missing"), -1);
    EXPECT_EQ(CTKXSystem::ReadPIDFile(nullptr), -1);

    // What a program writes at start is what the readers take.
    ASSERT_EQ(CTKXSystem::WritePIDFile("Broadcaster"), 0);
    EXPECT_EQ(root.ReadFile("/tmp/Broadcaster.pid"), std::to_string(getpid()));
    EXPECT_EQ(CTKXSystem::ReadPIDFile("Broadcaster"), getpid());
    // A folder in the place of the pid file cannot be opened for writing.
    root.MakeDirs("/tmp/Dir.pid");
    EXPECT_EQ(CTKXSystem::WritePIDFile("Dir"), -1);
}

namespace {

void End(pid_t pid)
{
    // Kills and then reaps the child; without the wait it would remain as a zombie that still has
    // an entry in /proc.
    CChildSignal::Child(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A child that renames itself (its command name in /proc/<pid>/stat) and
// waits until it is ended.
pid_t SpawnNamed(const std::string& name)
{
    // The pipe tells the parent that the new name is in place, so a lookup cannot run before the
    // rename.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's write end closed, the read below returns 0 if the child dies early, where
    // it would otherwise block for good.
    close(ready[1]);
    char c;
    if (pid > 0 && read(ready[0], &c, 1) != 1) {
        End(pid);
        pid = -1;
    }
    close(ready[0]);
    return pid;
}

} // namespace

TEST(ProcessLookup, FindsTheProcessOfThatNameOnly)
{
    // Names of this test run alone, shorter than the kernel's 15 characters.
    std::string name = "ox" + std::to_string(getpid() % 1000000);
    pid_t longer = SpawnNamed(name + "x");   // contains the name: must not match
    pid_t prefixed = SpawnNamed("a" + name);
    ASSERT_GT(longer, 0);
    ASSERT_GT(prefixed, 0);
    // Both children contain the name, one with a letter after it and one before, so a match on
    // part of a name would find one of them.
    EXPECT_EQ(CTKXSystem::FindPID(name.c_str()), -1);

    pid_t exact = SpawnNamed(name);
    ASSERT_GT(exact, 0);
    EXPECT_EQ(CTKXSystem::FindPID(name.c_str()), exact);
    // A hit is stored in sm_mPIDs under the name that was asked for.
    EXPECT_EQ(CTKXSystem::sm_mPIDs.m_map.at(name), exact);
    EXPECT_EQ(CTKXSystem::FindPID(name.c_str()), exact);   // from the cache
    EXPECT_EQ(CTKXSystem::FindPID((name + "x").c_str()), longer);

    // The cached process ends: the next call scans again, and the look-alike
    // is still not taken for it.
    End(exact);
    // The cache still holds the dead process, so FindPID must confirm an entry before returning
    // it.
    EXPECT_EQ(CTKXSystem::FindPID(name.c_str()), -1);
    EXPECT_EQ(CTKXSystem::sm_mPIDs.m_map.at(name), exact);   // an old entry stays

    pid_t again = SpawnNamed(name);
    ASSERT_GT(again, 0);
    // The name now belongs to a new process, and its pid is returned instead of the stale entry.
    EXPECT_EQ(CTKXSystem::FindPID(name.c_str()), again);
    End(again);
    End(longer);
    End(prefixed);

    EXPECT_EQ(CTKXSystem::FindPID(""), -1);
    EXPECT_EQ(CTKXSystem::FindPID(nullptr), -1);
}

TEST(ProcessLookup, LongNamesAreComparedAsTheKernelKeepsThem)
{
    // The kernel keeps 15 characters of a command name.
    std::string name = "orvix" + std::to_string(getpid() % 100000) + "-long-daemon-name";
    pid_t pid = SpawnNamed(name);
    ASSERT_GT(pid, 0);
    // With pid 4321 the kernel keeps "orvix4321-long-", so the full name has to be shortened to 15
    // characters before comparing.
    EXPECT_EQ(CTKXSystem::FindPID(name.c_str()), pid);
    EXPECT_EQ(CTKXSystem::FindPID(name.substr(0, 15).c_str()), pid);
    // One character fewer no longer equals the kept name, so shortening does not turn into a
    // prefix match.
    EXPECT_EQ(CTKXSystem::FindPID(name.substr(0, 14).c_str()), -1);
    End(pid);
}
