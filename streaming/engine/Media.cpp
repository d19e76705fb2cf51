/*
 * Keeps a per-environment registry of media objects, reached through the environment's media-state
 * pointer. Constructing a Medium creates the registry if needed and enters the object under a
 * fresh name; lookups and removals pass create as false, so they never bring an empty registry
 * into being. Removing the last name deletes the lookup table, and then the holder object if the
 * socket table is absent as well.
 */
#include "Media.h"
#include "HashTable.h"

#include <cstdio>

Medium::Medium(UsageEnvironment& env) : m_nPendingTask(0), m_env(env)
{
    MediaLookupTable* table = MediaLookupTable::ForEnvironment(env);
    table->GenerateNewName(m_szName, sizeof(m_szName));
    env.SetResultText(m_szName);
    table->AddNew(this, m_szName);
}

Medium::~Medium()
{
    m_env.Scheduler().RemoveDelayedTask(m_nPendingTask);
    MediaLookupTable* table = MediaLookupTable::ForEnvironment(m_env, false);
    // After CloseMedium the entry, and perhaps the whole table, is already gone, so this removes a
    // name only on a direct delete.
    if (table != nullptr && table->Lookup(m_szName) == this) table->Remove(m_szName);
}

bool Medium::FindByName(UsageEnvironment& env, const char* name, Medium*& result)
{
    MediaLookupTable* table = MediaLookupTable::ForEnvironment(env, false);
    result = (table != nullptr && name != nullptr) ? table->Lookup(name) : nullptr;
    if (result == nullptr) {
        env.SetResultText("Medium ", name ? name : "", " does not exist");
        return false;
    }
    return true;
}

Medium* Medium::FindOfKind(UsageEnvironment& env, const char* name, bool (*isKind)(const Medium& medium),
                           const char* notKindText)
{
    Medium* medium;
    if (!FindByName(env, name, medium)) return nullptr;
    if (!isKind(*medium)) {
        env.SetResultText(name, notKindText);
        return nullptr;
    }
    return medium;
}

void Medium::CloseMedium(Medium* medium)
{
    if (medium == nullptr) return;
    MediaLookupTable* table = MediaLookupTable::ForEnvironment(medium->Env(), false);
    // Comparing the pointer as well as the name ensures that only the object registered under that
    // name is deleted.
    if (table == nullptr || table->Lookup(medium->Name()) != medium) return;
    table->Remove(medium->Name());
    delete medium;
}

_Tables::_Tables(UsageEnvironment& env) : m_pMediaTable(nullptr), m_pSocketTable(nullptr), m_env(env)
{
}

_Tables* _Tables::ForEnvironment(UsageEnvironment& env, bool create)
{
    _Tables* tables = static_cast<_Tables*>(env.MediaState());
    if (tables == nullptr && create) {
        tables = new _Tables(env);
        env.SetMediaState(tables);
    }
    return tables;
}

void _Tables::ReleaseIfEmpty()
{
    if (m_pMediaTable == nullptr && m_pSocketTable == nullptr) {
        // The environment's pointer is cleared before the delete, so the next creating call builds
        // a new holder. Callers must not use the object afterwards.
        m_env.SetMediaState(nullptr);
        delete this;
    }
}

MediaLookupTable::MediaLookupTable(UsageEnvironment& env)
    : m_env(env), m_pNames(HashTable::create(STRING_HASH_KEYS)), m_uNameCounter(0)
{
}

MediaLookupTable::~MediaLookupTable()
{
    delete m_pNames;
}

MediaLookupTable* MediaLookupTable::ForEnvironment(UsageEnvironment& env, bool create)
{
    _Tables* tables = _Tables::ForEnvironment(env, create);
    if (tables == nullptr) return nullptr;
    if (tables->m_pMediaTable == nullptr && create) tables->m_pMediaTable = new MediaLookupTable(env);
    return tables->m_pMediaTable;
}

Medium* MediaLookupTable::Lookup(const char* name) const
{
    return static_cast<Medium*>(m_pNames->Find(name));
}

void MediaLookupTable::GenerateNewName(char* name, unsigned size)
{
    // The counter lives in the table, so numbering starts again at veltrano0 once an emptied table
    // has been replaced.
    snprintf(name, size, "veltrano%u", m_uNameCounter++);
}

void MediaLookupTable::AddNew(Medium* medium, const char* name)
{
    m_pNames->Put(name, medium);
}

void MediaLookupTable::Remove(const char* name)
{
    if (!m_pNames->Erase(name) || m_pNames->Count() != 0) return;
    // Fetched before the delete because m_env is a member; after it, only the local pointer may be
    // used.
    _Tables* tables = _Tables::ForEnvironment(m_env, false);
    delete this;
    if (tables != nullptr) {
        tables->m_pMediaTable = nullptr;
        tables->ReleaseIfEmpty();
    }
}
