#ifndef ENGINE_MEDIA_H
#define ENGINE_MEDIA_H

// Every source, sink, RTCP instance, server and session of the engine is a
// Medium: it gets a generated name ("veltrano%d"), is registered in its
// environment's media table, can be found by name and is closed through
// the table. Event-loop thread only.

#include "UsageEnvironment.h"

class HashTable;
class MediaLookupTable;

class Medium {
public:
    enum { NAME_SIZE = 30 };

    // true and the medium, or false with "Medium <name> does not exist" as
    // the result message.
    static bool FindByName(UsageEnvironment& env, const char* name, Medium*& result);
    // Removes a registered medium from its table and deletes it; a null or
    // unregistered one is left alone.
    static void CloseMedium(Medium* medium);
    // FindByName, then the kind test; a medium of another kind leaves
    // "<name><notKindText>" as the result message. The medium, or null.
    static Medium* FindOfKind(UsageEnvironment& env, const char* name, bool (*isKind)(const Medium& medium),
                              const char* notKindText);
    // The same with the medium as its own class: true and the medium, or
    // false and a null result.
    template <class TKind>
    static bool FindOfKind(UsageEnvironment& env, const char* name, bool (*isKind)(const Medium& medium),
                           const char* notKindText, TKind*& result)
    {
        result = static_cast<TKind*>(FindOfKind(env, name, isKind, notKindText));
        return result != nullptr;
    }

    UsageEnvironment& Env() const { return m_env; }
    const char* Name() const { return m_szName; }

    virtual bool IsSource() const { return false; }
    virtual bool IsSink() const { return false; }
    virtual bool IsRTCPInstance() const { return false; }
    virtual bool IsRTSPClient() const { return false; }
    virtual bool IsRTSPServer() const { return false; }
    virtual bool IsMediaSession() const { return false; }
    virtual bool IsServerMediaSession() const { return false; }
    virtual bool IsSpareMedium() const { return false; }

    // Cancels the pending task. A medium deleted directly (not through
    // CloseMedium) also takes its name out of the table, so a later lookup
    // never finds a freed object.
    virtual ~Medium();

protected:
    explicit Medium(UsageEnvironment& env);

    // The task a medium schedules for itself (a sink's next send); 0 = none.
    DelayedTaskId m_nPendingTask;

private:
    UsageEnvironment& m_env;
    char m_szName[NAME_SIZE];

    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;
};

// The media framework's state of one environment, kept in its media-state
// pointer: the media table and the socket-descriptor table of interleaved
// RTP/RTCP.
class _Tables {
public:
    // The environment's tables; created on first use unless create is false.
    static _Tables* ForEnvironment(UsageEnvironment& env, bool create = true);
    // Deletes the tables object once both tables are gone.
    void ReleaseIfEmpty();

    MediaLookupTable* m_pMediaTable;
    HashTable* m_pSocketTable;

private:
    explicit _Tables(UsageEnvironment& env);
    UsageEnvironment& m_env;
};

class MediaLookupTable {
public:
    // The environment's table; created on first use unless create is false.
    static MediaLookupTable* ForEnvironment(UsageEnvironment& env, bool create = true);

    Medium* Lookup(const char* name) const;
    // Erases the name; the last one out deletes the table (and releases the
    // environment's tables when nothing else is left in them).
    void Remove(const char* name);

private:
    friend class Medium;
    explicit MediaLookupTable(UsageEnvironment& env);
    ~MediaLookupTable();

    void GenerateNewName(char* name, unsigned size);
    void AddNew(Medium* medium, const char* name);

    UsageEnvironment& m_env;
    HashTable* m_pNames;
    unsigned m_uNameCounter;
};

#endif
