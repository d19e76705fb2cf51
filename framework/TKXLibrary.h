#ifndef TKXLIBRARY_H
#define TKXLIBRARY_H

// The containers of the services (ordered map, set and list with one
// built-in cursor each, and a dispatch table of functions), the timed state
// record, the suicide timer and the process lookup. The containers do not
// lock; their owners guard shared ones. The wrapped container is public:
// find, insert, erase and size are used on it directly.

#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

// The cursor interface. The base walks nothing.
template <class K>
class CIterator {
public:
    virtual ~CIterator() {}
    virtual void First() {}
    // Non-zero when the cursor was already at the end (nothing moves then).
    virtual int Next() { return 1; }
    virtual bool IsEnd() { return true; }
    // The current key (set and list: the element); null at the end.
    virtual const K* CurKey() { return nullptr; }
};

template <class K, class V>
class CIteratorKV : public CIterator<K> {
public:
    typedef std::pair<const K*, V*> Item;
    virtual V* CurVal() { return nullptr; }
    virtual Item CurItem() { return Item(nullptr, nullptr); }
};

// The one cursor of a wrapped container. A copy of a container starts with
// no walk under way, so a cursor never points into another container.
template <class C>
class CTKXCursor {
public:
    CTKXCursor() : m_fWalking(false) {}
    CTKXCursor(const CTKXCursor&) : m_fWalking(false) {}
    CTKXCursor& operator=(const CTKXCursor&)
    {
        m_fWalking = false;
        return *this;
    }

    void First(C& c)
    {
        m_it = c.begin();
        m_fWalking = true;
    }
    int Next(C& c)
    {
        if (IsEnd(c)) return 1;
        ++m_it;
        return 0;
    }
    bool IsEnd(C& c) const { return !m_fWalking || m_it == c.end(); }
    typename C::iterator Pos() const { return m_it; }

private:
    typename C::iterator m_it;
    bool m_fWalking;
};

template <class K, class V, class Compare = std::less<K>>
class CTKXMap : public CIteratorKV<K, V> {
public:
    typedef std::map<K, V, Compare> Map;
    typedef typename CIteratorKV<K, V>::Item Item;

    void First() override { m_cursor.First(m_map); }
    int Next() override { return m_cursor.Next(m_map); }
    bool IsEnd() override { return m_cursor.IsEnd(m_map); }
    const K* CurKey() override { return IsEnd() ? nullptr : &m_cursor.Pos()->first; }
    V* CurVal() override { return IsEnd() ? nullptr : &m_cursor.Pos()->second; }
    Item CurItem() override { return IsEnd() ? Item(nullptr, nullptr) : Item(CurKey(), CurVal()); }

    // Replaces the value of a present key, else inserts the pair.
    int Update(const K& key, const V& value)
    {
        m_map[key] = value;
        return 0;
    }

    Map m_map;

private:
    CTKXCursor<Map> m_cursor;
};

template <class K, class Compare = std::less<K>>
class CTKXSet : public CIterator<K> {
public:
    typedef std::set<K, Compare> Set;

    void First() override { m_cursor.First(m_set); }
    int Next() override { return m_cursor.Next(m_set); }
    bool IsEnd() override { return m_cursor.IsEnd(m_set); }
    const K* CurKey() override { return IsEnd() ? nullptr : &*m_cursor.Pos(); }

    Set m_set;

private:
    CTKXCursor<Set> m_cursor;
};

template <class T>
class CTKXList : public CIterator<T> {
public:
    typedef std::list<T> List;

    void First() override { m_cursor.First(m_list); }
    int Next() override { return m_cursor.Next(m_list); }
    bool IsEnd() override { return m_cursor.IsEnd(m_list); }
    const T* CurKey() override { return IsEnd() ? nullptr : &*m_cursor.Pos(); }

    List m_list;

private:
    CTKXCursor<List> m_cursor;
};

// Dispatch table from a key to a function or member-function pointer.
template <class K, class F>
class CFuncMap {
public:
    virtual ~CFuncMap() {}
    // 1 when inserted; 0 when the key is present (its first function stays).
    int AddFunc(const K& key, F func) { return m_map.emplace(key, func).second ? 1 : 0; }

    std::map<K, F> m_map;
};

// A state that holds for a number of seconds after it was entered. Its user
// sets the state and the flag and decides when to start and clear it.
class CTKXStateTimer {
public:
    CTKXStateTimer() : m_nInitState(0), m_nFlag(0), m_nDuration(10), m_tsStart{0, 0} {}
    virtual ~CTKXStateTimer() {}

    // Start time = now (CLOCK_MONOTONIC).
    void Start();
    void Clear() { m_tsStart = {0, 0}; }
    bool IsStarted() const { return m_tsStart.tv_sec != 0 || m_tsStart.tv_nsec != 0; }
    // Started and now < start + duration.
    bool IsHolding() const;

    int m_nInitState;
    int m_nFlag;
    int m_nDuration;            // seconds
    struct timespec m_tsStart;  // zero when not running
};

// Ends a process whose shutdown hangs: the owner installs SuicideTimer for
// SIGALRM and arms an alarm when it starts to shut down.
class CTKXSuicideTimer {
public:
    static void SuicideTimer(int sig);
};

// Finds other processes by their pid file or by their command name.
class CTKXSystem {
public:
    // The pid in the first line of "/tmp/<name>.pid", -1 when missing or empty.
    static long ReadPIDFile(const char* name);
    // Writes this process's pid as decimal text to "/tmp/<name>.pid"; 0 or -1.
    static int WritePIDFile(const char* name);
    // The pid of a running process whose command name is name (as the kernel
    // keeps it: at most 15 characters), -1 when none runs. Found pids are
    // cached; a stale entry makes the next call scan "/proc" again.
    static long FindPID(const char* name);

    static CTKXMap<std::string, long> sm_mPIDs;
};

#endif
