#ifndef ENGINE_HASHTABLE_H
#define ENGINE_HASHTABLE_H

// The engine's registries (media by name, sockets by number, address/port
// pairs, statistics by SSRC): a chained hash table with three kinds of key.
// A table owns its entries and key copies, never its values. Event-loop
// thread only.

#include <cstdint>

enum {
    STRING_HASH_KEYS = 0,     // NUL-terminated texts, copied, compared with strcmp
    ONE_WORD_HASH_KEYS = 1    // pointer-sized values, stored as given
    // n >= 2: arrays of n 32-bit words, copied
};

class HashTable {
public:
    virtual ~HashTable();

    // The previous value of the key, or null.
    virtual void* Put(const char* key, void* value) = 0;
    virtual bool Erase(const char* key) = 0;
    virtual void* Find(const char* key) const = 0;
    virtual unsigned Count() const = 0;

    static HashTable* create(int keyKind);

    // Erases one entry and returns its value; null when the table is empty.
    void* PopAnyEntry();

    class Iterator {
    public:
        virtual ~Iterator();
        // The next value and its key; null at the end (and for a null value).
        virtual void* NextEntry(const char*& key) = 0;

    protected:
        Iterator();
    };
    // A new iterator over the table; the caller deletes it.
    static Iterator* MakeIterator(const HashTable& table);

protected:
    HashTable();
};

// Walks the values of a table (keys unseen) and deletes its iterator.
class HashValueIterator {
public:
    explicit HashValueIterator(const HashTable& table);
    ~HashValueIterator();
    // The next value; null at the end (and for a null value).
    void* Next();

private:
    HashTable::Iterator* m_pIter;

    HashValueIterator(const HashValueIterator&) = delete;
    HashValueIterator& operator=(const HashValueIterator&) = delete;
};

class BasicHashTable : public HashTable {
public:
    explicit BasicHashTable(int keyKind);
    ~BasicHashTable() override;

    void* Put(const char* key, void* value) override;
    bool Erase(const char* key) override;
    void* Find(const char* key) const override;
    unsigned Count() const override { return (unsigned)m_nEntries; }

    int BucketCount() const { return m_nBuckets; }

private:
    struct TableEntry;

public:
    class Iterator : public HashTable::Iterator {
    public:
        explicit Iterator(const BasicHashTable& table);
        void* NextEntry(const char*& key) override;

    private:
        const BasicHashTable& m_table;
        int m_nNextIndex;
        TableEntry* m_pNextEntry;
    };

private:
    enum { SMALL_SIZE = 4 };

    unsigned HashIndex(const char* key) const;
    bool KeyMatches(const char* key1, const char* key2) const;
    TableEntry* Lookup(const char* key, unsigned& index) const;
    void AssignKey(TableEntry* entry, const char* key);
    void DeleteEntry(unsigned index, TableEntry* entry);
    void Rebuild();

    TableEntry** m_ppBuckets;
    TableEntry* m_pStaticBuckets[SMALL_SIZE];
    int m_nBuckets;
    int m_nEntries;
    int m_nRebuildSize;
    int m_nDownShift;
    int m_nMask;
    int m_nKeyKind;

    BasicHashTable(const BasicHashTable&) = delete;
    BasicHashTable& operator=(const BasicHashTable&) = delete;
};

// A new[] copy of the text with its terminator; null for null.
char* DupText(const char* text);
// A new[], uninitialised array of strlen(text) + 1 bytes; null for null.
char* DupTextBuffer(const char* text);

#endif
