/*
 * Checks a hash table that maps string, one-word or fixed-length word-array keys to untyped
 * pointers, and two helpers that duplicate C strings. The key kind is chosen at construction, and
 * all kinds pass through the same const char* parameter, so non-string keys are cast to it. Values
 * go in as addresses of local variables and are compared by address, so the table is expected to
 * hand back the same pointer. Tables from create(), iterators and duplicated strings are released
 * by the caller.
 */
#include "engine/HashTable.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

// Returns a temporary, so a c_str() taken from it dies at the end of the calling statement;
// string-key tables must copy the text for later lookups to work.
std::string Key(int i) { return "medium" + std::to_string(i); }

} // namespace

TEST(HashTable, StringKeysGrowByFourAndStayFindable)
{
    BasicHashTable table(STRING_HASH_KEYS);
    // Left uninitialized because only the addresses are used.
    int values[200];
    for (int i = 0; i < 11; ++i) EXPECT_EQ(table.Put(Key(i).c_str(), &values[i]), nullptr);
    // The bucket count quadruples when entries reach three per bucket: 4 * 3 = 12, then 16 * 3 =
    // 48, then 64 * 3 = 192. Eleven entries therefore still fit in 4 buckets.
    EXPECT_EQ(table.BucketCount(), 4);
    EXPECT_EQ(table.Count(), 11u);
    table.Put(Key(11).c_str(), &values[11]);
    EXPECT_EQ(table.BucketCount(), 16);
    for (int i = 12; i < 48; ++i) table.Put(Key(i).c_str(), &values[i]);
    EXPECT_EQ(table.BucketCount(), 64);
    for (int i = 48; i < 192; ++i) table.Put(Key(i).c_str(), &values[i]);
    EXPECT_EQ(table.BucketCount(), 256);
    for (int i = 0; i < 192; ++i) EXPECT_EQ(table.Find(Key(i).c_str()), &values[i]) << i;
    EXPECT_EQ(table.Find("absent"), nullptr);
}

TEST(HashTable, StringKeysAreCopiedAndReplacedValuesReturned)
{
    BasicHashTable table(STRING_HASH_KEYS);
    int v1 = 1, v2 = 2;
    char key[] = "veltrano0";
    table.Put(key, &v1);
    key[8] = '9';   // the table keeps its own copy
    EXPECT_EQ(table.Find("veltrano0"), &v1);
    EXPECT_EQ(table.Find("veltrano9"), nullptr);
    // Put returns the value it displaces, or null for a new key; replacing leaves the count at 1.
    EXPECT_EQ(table.Put("veltrano0", &v2), &v1);
    EXPECT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.Find("veltrano0"), &v2);
    EXPECT_TRUE(table.Erase("veltrano0"));
    EXPECT_FALSE(table.Erase("veltrano0"));
    EXPECT_EQ(table.Count(), 0u);
}

TEST(HashTable, OneWordKeysCompareByValue)
{
    HashTable* table = HashTable::create(ONE_WORD_HASH_KEYS);
    int values[40];
    // The integer itself is the key, from 7 up to 39007, and points at nothing, so the table must
    // not dereference it.
    for (uintptr_t s = 0; s < 40; ++s) table->Put((const char*)(s * 1000 + 7), &values[s]);
    EXPECT_EQ(table->Count(), 40u);
    for (uintptr_t s = 0; s < 40; ++s) EXPECT_EQ(table->Find((const char*)(s * 1000 + 7)), &values[s]);
    EXPECT_EQ(table->Find((const char*)(uintptr_t)8), nullptr);
    EXPECT_TRUE(table->Erase((const char*)(uintptr_t)7));
    EXPECT_FALSE(table->Erase((const char*)(uintptr_t)7));
    delete table;
}

TEST(HashTable, ArrayKeysAreCopiedAndComparedWordByWord)
{
    // The argument is the key length in 32-bit words, so each key here is 12 bytes.
    HashTable* table = HashTable::create(3);
    uint32_t k1[3] = {1, 2, 3};
    uint32_t k2[3] = {3, 2, 1};   // same sum, different key
    int a = 0, b = 0;
    table->Put((const char*)k1, &a);
    table->Put((const char*)k2, &b);
    k1[0] = 99;   // copied at Put
    uint32_t probe[3] = {1, 2, 3};
    EXPECT_EQ(table->Find((const char*)probe), &a);
    EXPECT_EQ(table->Find((const char*)k2), &b);
    // k1 now holds {99, 2, 3}, which matches neither stored key.
    EXPECT_EQ(table->Find((const char*)k1), nullptr);
    EXPECT_EQ(table->Count(), 2u);
    EXPECT_TRUE(table->Erase((const char*)probe));
    EXPECT_EQ(table->Count(), 1u);
    delete table;
}

TEST(HashTable, IterationVisitsEveryEntryAndStopsAtANullValue)
{
    BasicHashTable table(STRING_HASH_KEYS);
    int values[20];
    for (int i = 0; i < 20; ++i) table.Put(Key(i).c_str(), &values[i]);
    std::map<std::string, void*> seen;
    HashTable::Iterator* iter = HashTable::MakeIterator(table);
    const char* key;
    while (void* v = iter->NextEntry(key)) seen[key] = v;
    delete iter;
    // Checked before the lookups below, because operator[] on the map would insert any missing
    // key.
    ASSERT_EQ(seen.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[Key(i)], &values[i]);

    BasicHashTable withNull(STRING_HASH_KEYS);
    withNull.Put("only", nullptr);
    iter = HashTable::MakeIterator(withNull);
    EXPECT_EQ(iter->NextEntry(key), nullptr);   // a null value ends the walk early
    delete iter;
}

TEST(HashTable, PopAnyEntryEmptiesTheTable)
{
    BasicHashTable table(ONE_WORD_HASH_KEYS);
    int values[5];
    for (uintptr_t i = 0; i < 5; ++i) table.Put((const char*)(i + 1), &values[i]);
    int popped = 0;
    // A null return means empty, so this loop relies on every stored value being non-null. The pop
    // order is not assumed: each pointer only has to lie within the array.
    while (void* v = table.PopAnyEntry()) {
        EXPECT_GE((int*)v, values);
        EXPECT_LT((int*)v, values + 5);
        ++popped;
    }
    EXPECT_EQ(popped, 5);
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.PopAnyEntry(), nullptr);
}

TEST(DupText, CopiesWithTheTerminator)
{
    EXPECT_EQ(DupText(nullptr), nullptr);
    EXPECT_EQ(DupTextBuffer(nullptr), nullptr);
    char* empty = DupText("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    delete[] empty;
    char* copy = DupText("rtsp");
    EXPECT_STREQ(copy, "rtsp");
    delete[] copy;
    // Only the capacity is checked: five characters plus the terminator give six bytes, which the
    // strcpy fills exactly.
    char* buf = DupTextBuffer("12345");
    strcpy(buf, "abcde");   // room for the text and its terminator
    EXPECT_STREQ(buf, "abcde");
    delete[] buf;
}
