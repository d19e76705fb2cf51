/*
 * Implements a chained hash table from keys to untyped pointers, with iterators over it. The key
 * kind fixed at construction decides how keys are hashed, compared and stored: as text, as the
 * pointer value itself, or as a number of 32-bit words. Put(), Erase() and Find() all search
 * through Lookup(), and Put() enlarges the table when it fills up. The table owns its key copies
 * but does not free the values. Iterators walk the live buckets, so adding keys during a walk can
 * upset it.
 */
#include "HashTable.h"

#include <cstring>

struct BasicHashTable::TableEntry {
    TableEntry* next;
    // Owned by the entry, except for one-word keys, where the pointer itself is the key and is not
    // followed.
    const char* key;
    void* value;
};

HashTable::HashTable()
{
}

HashTable::~HashTable()
{
}

HashTable::Iterator::Iterator()
{
}

HashTable::Iterator::~Iterator()
{
}

HashTable* HashTable::create(int keyKind)
{
    return new BasicHashTable(keyKind);
}

HashTable::Iterator* HashTable::MakeIterator(const HashTable& table)
{
    return new BasicHashTable::Iterator(static_cast<const BasicHashTable&>(table));
}

void* HashTable::PopAnyEntry()
{
    const char* key = nullptr;
    Iterator* iter = MakeIterator(*this);
    void* value = iter->NextEntry(key);
    // The key belongs to the entry being erased. Erase() reads it only during the lookup, before
    // the entry is freed.
    if (value != nullptr) Erase(key);
    delete iter;
    return value;
}

HashValueIterator::HashValueIterator(const HashTable& table) : m_pIter(HashTable::MakeIterator(table))
{
}

HashValueIterator::~HashValueIterator()
{
    delete m_pIter;
}

void* HashValueIterator::Next()
{
    const char* key;
    return m_pIter->NextEntry(key);
}

// Bucket count, rebuild threshold, shift and mask describe one table size and must change
// together, as they do in Rebuild().
BasicHashTable::BasicHashTable(int keyKind)
    : m_ppBuckets(m_pStaticBuckets), m_nBuckets(SMALL_SIZE), m_nEntries(0),
      m_nRebuildSize(SMALL_SIZE * 3), m_nDownShift(28), m_nMask(3), m_nKeyKind(keyKind)
{
    for (auto& b : m_pStaticBuckets) b = nullptr;
}

BasicHashTable::~BasicHashTable()
{
    for (int i = 0; i < m_nBuckets; ++i) {
        while (m_ppBuckets[i] != nullptr) DeleteEntry((unsigned)i, m_ppBuckets[i]);
    }
    if (m_ppBuckets != m_pStaticBuckets) delete[] m_ppBuckets;
}

unsigned BasicHashTable::HashIndex(const char* key) const
{
    uint32_t mixed = 0;
    if (m_nKeyKind == STRING_HASH_KEYS) {
        uint32_t h = 0;
        // "ab" gives 97 * 9 + 98 = 971; with mask 3 that is bucket 3, with mask 15 bucket 11.
        for (const unsigned char* p = (const unsigned char*)key; *p; ++p) h = h * 9 + *p;
        return h & (uint32_t)m_nMask;
    }
    if (m_nKeyKind == ONE_WORD_HASH_KEYS) {
        mixed = (uint32_t)(uintptr_t)key * 1103515245u;
    } else if (m_nKeyKind > 0) {
        uint32_t sum = 0;
        for (int i = 0; i < m_nKeyKind; ++i) {
            uint32_t word;
            // Copying avoids an unaligned read. The sum ignores word order, so (1, 2) and (2, 1)
            // share a bucket and KeyMatches() tells them apart.
            memcpy(&word, key + 4 * i, 4);
            sum += word;
        }
        mixed = sum * 1103515245u;
    } else {
        return 0;
    }
    // The index comes from high bits of the product, because its low bits depend only on the key's
    // low bits, which are alike in aligned pointers. Shift 28 and mask 3 take bits 28 and 29.
    return (mixed >> m_nDownShift) & (uint32_t)m_nMask;
}

bool BasicHashTable::KeyMatches(const char* key1, const char* key2) const
{
    if (m_nKeyKind == STRING_HASH_KEYS) return strcmp(key1, key2) == 0;
    if (m_nKeyKind == ONE_WORD_HASH_KEYS) return key1 == key2;
    return memcmp(key1, key2, 4 * (size_t)m_nKeyKind) == 0;
}

BasicHashTable::TableEntry* BasicHashTable::Lookup(const char* key, unsigned& index) const
{
    index = HashIndex(key);
    for (TableEntry* e = m_ppBuckets[index]; e != nullptr; e = e->next)
        if (KeyMatches(key, e->key)) return e;
    return nullptr;
}

void BasicHashTable::AssignKey(TableEntry* entry, const char* key)
{
    if (m_nKeyKind == STRING_HASH_KEYS) {
        entry->key = DupText(key);
    } else if (m_nKeyKind == ONE_WORD_HASH_KEYS) {
        entry->key = key;
    } else {
        size_t bytes = 4 * (size_t)m_nKeyKind;
        char* copy = new char[bytes];
        memcpy(copy, key, bytes);
        entry->key = copy;
    }
}

void BasicHashTable::DeleteEntry(unsigned index, TableEntry* entry)
{
    // The link is the pointer that leads to the entry, so removing the first of a chain needs no
    // special case.
    TableEntry** link = &m_ppBuckets[index];
    while (*link != nullptr && *link != entry) link = &(*link)->next;
    if (*link == nullptr) return;
    *link = entry->next;
    --m_nEntries;
    if (m_nKeyKind != ONE_WORD_HASH_KEYS) delete[] entry->key;
    delete entry;
}

void* BasicHashTable::Put(const char* key, void* value)
{
    unsigned index;
    void* old = nullptr;
    TableEntry* entry = Lookup(key, index);
    if (entry != nullptr) {
        // The stored key stays as it is; the old value goes back to the caller, who must release
        // it if needed. A new key returns null.
        old = entry->value;
    } else {
        entry = new TableEntry;
        entry->next = m_ppBuckets[index];
        m_ppBuckets[index] = entry;
        AssignKey(entry, key);
        ++m_nEntries;
    }
    entry->value = value;

    // The threshold is three entries per bucket at every table size.
    if (m_nEntries >= m_nRebuildSize) Rebuild();
    return old;
}

bool BasicHashTable::Erase(const char* key)
{
    unsigned index;
    TableEntry* entry = Lookup(key, index);
    if (entry == nullptr) return false;
    DeleteEntry(index, entry);
    return true;
}

void* BasicHashTable::Find(const char* key) const
{
    unsigned index;
    TableEntry* entry = Lookup(key, index);
    return entry ? entry->value : nullptr;
}

void BasicHashTable::Rebuild()
{
    int oldSize = m_nBuckets;
    TableEntry** oldBuckets = m_ppBuckets;

    m_nBuckets *= 4;
    m_ppBuckets = new TableEntry*[m_nBuckets];
    for (int i = 0; i < m_nBuckets; ++i) m_ppBuckets[i] = nullptr;
    m_nRebuildSize *= 4;
    // Four times the buckets need two more index bits: shift 28 becomes 26 and mask 3 becomes 15.
    // Both must be set before the loop below, since HashIndex() uses them.
    m_nDownShift -= 2;
    m_nMask = (m_nMask << 2) | 0x3;

    for (int i = 0; i < oldSize; ++i) {
        while (TableEntry* e = oldBuckets[i]) {
            // Entries are relinked, not copied, so their stored keys stay valid. The next pointer
            // is saved before it is overwritten.
            oldBuckets[i] = e->next;
            unsigned index = HashIndex(e->key);
            e->next = m_ppBuckets[index];
            m_ppBuckets[index] = e;
        }
    }
    // The first bucket array is part of the table object and must not be deleted.
    if (oldBuckets != m_pStaticBuckets) delete[] oldBuckets;
}

BasicHashTable::Iterator::Iterator(const BasicHashTable& table)
    : m_table(table), m_nNextIndex(0), m_pNextEntry(nullptr)
{
}

void* BasicHashTable::Iterator::NextEntry(const char*& key)
{
    while (m_pNextEntry == nullptr) {
        if (m_nNextIndex >= m_table.m_nBuckets) return nullptr;
        m_pNextEntry = m_table.m_ppBuckets[m_nNextIndex++];
    }
    TableEntry* entry = m_pNextEntry;
    // Moving on before returning lets the caller erase the entry just handed out, as PopAnyEntry()
    // does. Erasing the following entry of the same chain would leave this pointer dangling.
    m_pNextEntry = entry->next;
    key = entry->key;
    return entry->value;
}

char* DupText(const char* text)
{
    if (text == nullptr) return nullptr;
    size_t len = strlen(text) + 1;
    char* copy = new char[len];
    memcpy(copy, text, len);
    return copy;
}

char* DupTextBuffer(const char* text)
{
    if (text == nullptr) return nullptr;
    // Room for the text and its terminator, but the contents are not set: the caller fills the
    // buffer and releases it with delete[].
    return new char[strlen(text) + 1];
}
