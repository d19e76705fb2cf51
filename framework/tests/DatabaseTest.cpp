/*
 * Exercises the SQLite layer against small databases: key/value reads and their conversions,
 * first-row integer queries, the connection kept by a message server, the waiting for locks, and
 * snapshots. A test that needs a database makes a CTestRoot first, fills vuzedi.db with
 * MakeTestDatabase, and then lets the code under test open that file by name. Outputs are preset
 * to odd values such as -5, 7 or 77, so that one left alone can be told from one written with 0.
 * The lock tests let CLockHolder hold the database while another connection writes, and check the
 * outcome against that connection's busy policy.
 */
#include "DBMsgSvr.h"
#include "KeyValueQuery.h"
#include "ProcessSpec.h"
#include "SpecQuery.h"
#include "Sqlite3Wrap.h"
#include "TestDatabase.h"
#include "TestRoot.h"
#include "VideoEncoderEnable.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In the first read test A has a row and B has none, so a single call covers a found and a missing
// key. In the empty-table test neither is found.
const char* const kKeys[] = {"A", "B"};

} // namespace

TEST(KeyValueQuery, ConversionsTable)
{
    // One text goes through three conversions, so a row shows where they differ. "1" is 0 as a
    // truth value, because just the word true counts, in upper or lower case and without a
    // trailing space. "0x1F" is 0 as an integer, since reading stops at the x, and 31 as hex.
    struct { const char* text; int trueFalse, asInt, asHex; } cases[] = {
        {"true", 1, 0, 0},   {"TRUE", 1, 0, 0},  {"True", 1, 0, 0}, {"true ", 0, 0, 0},
        {"1", 0, 1, 1},      {"yes", 0, 0, 0},   {"ON", 0, 0, 0},   {"0x1F", 0, 0, 31},
        {"0X1F", 0, 0, 0},   {"31", 0, 31, 31},  {"-7", 0, -7, -7}, {"", 0, 0, 0},
        {"12abc", 0, 12, 12}, {"0x10", 0, 0, 16},
    };
    for (auto& c : cases) {
        EXPECT_EQ(CKeyValueQuery::GetTrueFalse(c.text), c.trueFalse) << c.text;
        EXPECT_EQ(CKeyValueQuery::GetInt(c.text), c.asInt) << c.text;
        // Text without the prefix is read as decimal even here: "31" gives 31, not 49. The prefix
        // must be a lower-case 0x, so "0X1F" stops after its 0.
        EXPECT_EQ(CKeyValueQuery::GetHex(c.text), c.asHex) << c.text;
    }
}

TEST(KeyValueQuery, ReadsRequestedKeysAndKeepsDefaults)
{
    CTestRoot root;
    // The duplicate checks below depend on the table accepting two rows with the key Dup. C is in
    // the table but is not asked for, so it must not disturb the result.
    ASSERT_EQ(MakeTestDatabase("vuzedi.db", false,
                               "INSERT INTO SpecialFeature VALUES ('A','true'),('C','true'),"
                               "('Dup','first'),('Dup','second'),('Num','0x20'),('Nul',NULL);"),
              0);
    CSAKeyValueQuery q;
    // No conversion of these rows gives -5, so out[1] keeping it shows that the missing key B
    // leaves its default in place and does not fail the call.
    int out[2] = {-5, -5};
    EXPECT_EQ(q.GetValues(kKeys, out, 2), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -5);

    // The later of two rows wins for GetValues, the earlier for GetStrValue.
    const char* dupKeys[] = {"Dup", "Num", "Nul"};
    int vals[3] = {0, 0, 77};
    // Turns "first" into 1 and "second" into 2, so the number that remains tells which of the two
    // Dup rows was written last.
    q.SetConversion([](const char* v) { return v[0] == 's' ? 2 : 1; });
    EXPECT_EQ(q.GetValues(dupKeys, vals, 1), 0);
    EXPECT_EQ(vals[0], 2);
    q.SetConversion(CKeyValueQuery::GetHex);
    // Dup is converted again here, but its result has no bearing on the test. Num holds 0x20,
    // which is 32.
    EXPECT_EQ(q.GetValues(dupKeys, vals, 3), 0);
    EXPECT_EQ(vals[1], 32);
    EXPECT_EQ(vals[2], 77);   // NULL value: default kept

    char buf[16] = "untouched";
    EXPECT_EQ(q.GetStrValue("Dup", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "first");
    // A failed lookup must leave the buffer as it was, which is why "first" is expected once more.
    EXPECT_EQ(q.GetStrValue("dup", buf, sizeof(buf)), -1);   // case-sensitive
    EXPECT_STREQ(buf, "first");
}

TEST(KeyValueQuery, StringReadsCutAndFillMissingKeys)
{
    CTestRoot root;
    ASSERT_EQ(MakeTestDatabase("vuzedi.db", false,
                               "INSERT INTO SpecialFeature VALUES ('S','abcdef'),('T','x');"
                               "CREATE TABLE Other (Key TEXT, Value TEXT);"
                               "INSERT INTO Other VALUES ('k1','v1'),('k3','v3');"),
              0);
    sqlite3* db = nullptr;
    ASSERT_EQ(CSqlite3::OpenDB("vuzedi.db", &db), 0);
    CKeyValueQuery q;
    // Four bytes hold three characters and the terminating NUL, so "abcdef" is cut to "abc". The
    // cut is not an error: the call still returns 0.
    char small[4];
    EXPECT_EQ(q.GetStrValue(db, "S", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "abc");

    // The vector starts with an entry to show that results are appended. The missing k2 adds an
    // empty string, so the value of key i stays at index 1 + i; without that filler v3 would move
    // to the place of k2.
    std::vector<std::string> out{"kept"};
    const char* keys[] = {"k1", "k2", "k3"};
    EXPECT_EQ(q.GetStrValues(db, "Other", keys, 3, out), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "v1", "", "v3"}));

    // Keys and values from outside are bound, never formatted into the statement.
    const char* hostile = "x'); DROP TABLE Other; --";
    // The quote in the key would end a string literal if it were pasted into the SQL text. Reading
    // the same key back shows that it was stored character for character, as was the quote in the
    // value.
    EXPECT_EQ(q.SetStrValue(db, hostile, "v'1"), 0);
    // T already holds "x". Reading back "y" shows that the old value was replaced, not joined by a
    // later row that a first-row read would miss.
    EXPECT_EQ(q.SetStrValue(db, "T", "y"), 0);
    char buf[64];
    EXPECT_EQ(q.GetStrValue(db, hostile, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "v'1");
    EXPECT_EQ(q.GetStrValue(db, "T", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "y");
    out.clear();
    EXPECT_EQ(q.GetStrValues(db, "Other", keys, 1, out), 0);   // table still there

    EXPECT_EQ(q.GetStrValue(nullptr, "S", buf, sizeof(buf)), -1);
    // The test opened this handle and passed it to each call, so the test closes it, not q.
    sqlite3_close(db);
}

TEST(KeyValueQuery, EmptyTableAndMissingDatabaseFail)
{
    CTestRoot root;
    {
        // The inner scope ends this query object before the database is made, so the checks below
        // start with a fresh one.
        CSAKeyValueQuery noDb;   // no vuzedi.db: reported, never created empty
        int out[2] = {3, 4};
        EXPECT_EQ(noDb.GetValues(kKeys, out, 2), -1);
        EXPECT_EQ(access("vuzedi.db", F_OK), -1);
    }
    ASSERT_EQ(MakeTestDatabase("vuzedi.db"), 0);
    CSAKeyValueQuery q;
    int out[2] = {3, 4};
    // A table with no rows is a failure, unlike a filled table that lacks one key, and both
    // defaults survive it.
    EXPECT_EQ(q.GetValues(kKeys, out, 2), -1);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 4);
}

TEST(SpecQuery, FirstRowByPositionWithNullsAndShortRows)
{
    CTestRoot root;
    ASSERT_EQ(MakeTestDatabase("vuzedi.db", false,
                               "INSERT INTO Spec (Sensor, SmartAnalyticsSupport, AudioInput) VALUES (4, NULL, 'abc');"
                               "INSERT INTO Spec (Sensor, SmartAnalyticsSupport, AudioInput) VALUES (9, 9, 9);"),
              0);
    // The three columns cover the three kinds of cell: 4 is taken as it is, NULL becomes -1, and
    // the text 'abc' becomes 0. The second row is all nines, so a 9 in the output would mean that
    // the wrong row was read.
    int out[3] = {7, 7, 7};
    EXPECT_EQ(CSASpecQuery::GetValues("select Sensor, SmartAnalyticsSupport, AudioInput from Spec", out, 3), 0);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], 0);

    // Three failures share this array: two columns for three outputs, no matching row, and an
    // unknown column. The sevens at the end show that nothing is written before the failure is
    // noticed, even though Sensor and AudioInput could have filled the first two places.
    int keep[3] = {7, 7, 7};
    EXPECT_EQ(CSASpecQuery::GetValues("select Sensor, AudioInput from Spec", keep, 3), -1);
    EXPECT_EQ(CSASpecQuery::GetValues("select Sensor, AudioInput from Spec where Sensor = 0", keep, 2), -1);
    EXPECT_EQ(CSASpecQuery::GetValues("select NoSuchColumn from Spec", keep, 1), -1);
    EXPECT_EQ(keep[0], 7);
    EXPECT_EQ(keep[1], 7);
    EXPECT_EQ(keep[2], 7);
}

TEST(ProcessSpec, RecordStartsZeroAndOverrideFillsIt)
{
    struct CMain : CProcessSpec {
        void InitSpecFeatures() override { sm_spec[3] = 64; }
    } main;
    // The record is static and shared through the class, so this zero holds only if nothing in the
    // process has filled it before. The 64 written below stays after the test ends.
    EXPECT_EQ(CProcessSpec::sm_spec[3], 0);
    // Calling through the base reference proves that the override is reached by virtual dispatch,
    // as a caller that knows just CProcessSpec would reach it.
    static_cast<CProcessSpec&>(main).InitSpecFeatures();
    EXPECT_EQ(CProcessSpec::sm_spec[3], 64);
    EXPECT_EQ(CProcessSpec::sm_spec[16], 0);
}

TEST(DBMsgSvr, OpensOnceAndReportsAMissingDatabase)
{
    CTestRoot root;
    {
        CDBMsgSvr noDb;
        EXPECT_EQ(noDb.GetDB(), nullptr);
        EXPECT_EQ(access("vuzedi.db", F_OK), -1);
    }
    ASSERT_EQ(MakeTestDatabase("vuzedi.db", true), 0);
    CDBMsgSvr svr;
    // No InitDB call comes before this, so the server opens its database without being told to.
    sqlite3* first = svr.GetDB();
    ASSERT_NE(first, nullptr);
    // Opening again is refused while a connection is held. The pointer must stay the same, since
    // callers may still be using the one they got earlier.
    EXPECT_EQ(svr.InitDB("vuzedi.db"), -1);
    EXPECT_EQ(svr.GetDB(), first);
    EXPECT_EQ(svr.CloseDB(), 0);
    // After CloseDB the server does not quietly open the database again: GetDB stays null.
    EXPECT_EQ(svr.GetDB(), nullptr);
}

TEST(BusyPolicy, RetriesTenTimesThenGivesUp)
{
    // SQLite passes the number of times the handler was already called for this lock. A nonzero
    // result asks for another try and 0 gives up, so counts 0 to 9 are the ten retries and 10 is
    // the end.
    for (int retries = 0; retries <= 9; ++retries) EXPECT_EQ(CSqlite3::CallBackBusyDBS(nullptr, retries), 1);
    EXPECT_EQ(CSqlite3::CallBackBusyDBS(nullptr, 10), 0);
}

// One busy policy for every connection to the database: a lock held for about
// a second (another process committing) is waited out by the endpoint's
// connection, the query classes' and a connection opened by a service; a lock
// that stays beyond 2.75 s fails the statement with SQLITE_BUSY; an event
// loop's connection never waits.
TEST(BusyPolicy, EveryConnectionOutlastsAMomentaryLock)
{
    CTestRoot root;
    ASSERT_EQ(MakeTestDatabase("vuzedi.db", true), 0);
    const char* write = "insert into SpecialFeature values ('W', '1')";
    CDBMsgSvr svr;
    CSASqlite3Wrap own;
    sqlite3* opened = nullptr;
    ASSERT_EQ(CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &opened), 0);
    const struct {
        const char* name;
        sqlite3* db;
    } connections[] = {{"endpoint", svr.GetDB()}, {"query classes", own.GetDB()}, {"OpenDB", opened}};
    for (const auto& c : connections) {
        SCOPED_TRACE(c.name);
        // Each pass takes a new lock of its own, which the end of the loop body lets go. The write
        // can return 0 only if the connection kept trying until the lock was gone.
        CLockHolder lock(1000);
        CSqlite3Wrap q;
        EXPECT_EQ(q.Sqlite3_exec(c.db, write), 0);
    }
    {
        // Held past the policy however slowly a busy machine runs it.
        CLockHolder lock(CLockHolder::UNTIL_RELEASED);
        CSqlite3Wrap q;
        EXPECT_EQ(q.Sqlite3_exec(opened, write), -1);
        // Read straight after the failed write, because a later call on the same connection would
        // replace the error code.
        EXPECT_EQ(sqlite3_errcode(opened), SQLITE_BUSY);
    }
    sqlite3_close(opened);

    sqlite3* loop = nullptr;
    ASSERT_EQ(CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &loop, CSqlite3::BUSY_FAIL), 0);
    // An endpoint's connection handed to a thread that takes frame notices.
    CSqlite3::SetBusy(svr.GetDB(), CSqlite3::BUSY_FAIL);
    // Covers both ways to a connection that does not wait: opened with BUSY_FAIL, or switched over
    // later. The endpoint's connection waited out a lock earlier in this test, so its failure here
    // comes from SetBusy.
    for (sqlite3* db : {loop, svr.GetDB()}) {
        CLockHolder lock(CLockHolder::UNTIL_RELEASED);
        CSqlite3Wrap q;
        EXPECT_EQ(q.Sqlite3_exec(db, write), -1);
        EXPECT_EQ(sqlite3_errcode(db), SQLITE_BUSY);
    }
    sqlite3_close(loop);
}

// A snapshot meets a locked database only at its start, at once; begun, its
// reads all see one state: a writer cannot commit until it ends.
TEST(BusyPolicy, ASnapshotBeginsAtOnceOrNotAtAll)
{
    CTestRoot root;
    ASSERT_EQ(MakeTestDatabase("vuzedi.db", true, "insert into SpecialFeature values ('W', '1');"), 0);
    sqlite3* reader = nullptr;
    ASSERT_EQ(CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &reader, CSqlite3::BUSY_FAIL), 0);
    {
        CLockHolder lock(CLockHolder::UNTIL_RELEASED);
        CSqlite3Snapshot snapshot(reader);
        EXPECT_EQ(snapshot.Begin(), CSqlite3Snapshot::BUSY);
        // sqlite3_get_autocommit returns nonzero outside a transaction. A Begin that failed must
        // leave the connection in that state, or its next statements would run inside a forgotten
        // transaction.
        EXPECT_NE(sqlite3_get_autocommit(reader), 0) << "a transaction was left open";
    }

    sqlite3* writer = nullptr;
    ASSERT_EQ(CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &writer, CSqlite3::BUSY_FAIL), 0);
    // Reads through the reader's connection, so a call made while the snapshot is open belongs to
    // it. A failed query or a NULL cell gives "?", which matches no expected value and avoids
    // building a string from a null pointer.
    auto value = [&] {
        CSqlite3Wrap q;
        q.SetSQL("select Value from SpecialFeature where Key='W'");
        return q.GetTable(reader) == 0 && q.Cell(0, 0) ? std::string(q.Cell(0, 0)) : std::string("?");
    };
    CSqlite3Wrap w;
    {
        CSqlite3Snapshot snapshot(reader);
        ASSERT_EQ(snapshot.Begin(), CSqlite3Snapshot::BEGUN);
        // A snapshot can be begun once; a second Begin is refused and the first stays in force, as
        // the reads below show.
        EXPECT_EQ(snapshot.Begin(), -1);
        // The writer was opened with BUSY_FAIL, so it is turned away at once instead of waiting
        // for a snapshot that this same thread holds.
        EXPECT_EQ(w.Sqlite3_exec(writer, "update SpecialFeature set Value='2' where Key='W'"), -1);
        EXPECT_EQ(value(), "1");
    }
    // Leaving the block ended the snapshot's transaction. The same update that was refused above
    // can now commit, and the reader sees "2".
    EXPECT_NE(sqlite3_get_autocommit(reader), 0);
    EXPECT_EQ(w.Sqlite3_exec(writer, "update SpecialFeature set Value='2' where Key='W'"), 0);
    EXPECT_EQ(value(), "2");
    EXPECT_EQ(CSqlite3Snapshot(nullptr).Begin(), -1);
    sqlite3_close(writer);
    sqlite3_close(reader);
}

TEST(Sqlite3Wrap, TableAndBoundReadsShareOneCellAccessor)
{
    CTestRoot root;
    ASSERT_EQ(MakeTestDatabase("vuzedi.db", false,
                               "INSERT INTO SpecialFeature VALUES ('a','1'),('b',NULL);"),
              0);
    CSASqlite3Wrap q;
    // %Q is SQLite's own format: it adds the quotes and doubles any quote inside, so the text
    // becomes 'b'.
    q.SetSQL("select Key, Value from SpecialFeature where Key = %Q", "b");
    ASSERT_EQ(q.GetTable(q.GetDB()), 0);
    EXPECT_EQ(q.Rows(), 1);
    EXPECT_STREQ(q.Cell(0, 0), "b");
    // A null pointer has two meanings: (0, 1) is a NULL cell and (1, 0) lies past the last row. A
    // caller who must tell them apart compares with Rows(). Row 0 is the first row of data, not
    // the column names.
    EXPECT_EQ(q.Cell(0, 1), nullptr);
    EXPECT_EQ(q.Cell(1, 0), nullptr);

    // The columns are swapped compared with the first query, so "1" at (0, 0) can only come from
    // the new result. Reusing q replaces the old rows and counts.
    ASSERT_EQ(q.QueryBound(q.GetDB(), "select Value, Key from SpecialFeature where Key = ? or Key = ?", {"a", "b"}), 0);
    EXPECT_EQ(q.Rows(), 2);
    EXPECT_EQ(q.Cols(), 2);
    EXPECT_STREQ(q.Cell(0, 0), "1");
    EXPECT_EQ(q.Cell(1, 0), nullptr);
    EXPECT_STREQ(q.Cell(1, 1), "b");
    EXPECT_EQ(q.QueryBound(q.GetDB(), "select nonsense from nowhere", {}), -1);
    EXPECT_EQ(q.Sqlite3_exec(nullptr, "select 1"), -1);
}

// VideoEncoder.Enable as every service reads it: 0 and 1, any other text
// and NULL refused with the value left as it was, in the same words.
TEST(VideoEncoderEnable, TakesZeroAndOneAndRefusesTheRest)
{
    // "1.0" and "10" begin with an accepted digit and " 1" ends with one, so the whole cell has to
    // match. No accepted cell gives 7, the preset value, so a 7 afterwards means that nothing was
    // written.
    const struct {
        const char* cell;
        int rc;
        int value;
    } cases[] = {{"0", 0, 0}, {"1", 0, 1}, {nullptr, -1, 7}, {"2", -1, 7}, {"-1", -1, 7}, {"", -1, 7},
                 {"1.0", -1, 7}, {"10", -1, 7}, {" 1", -1, 7}, {"on", -1, 7}};
    for (const auto& c : cases) {
        int value = 7;
        EXPECT_EQ(CVideoEncoderEnable::Parse(c.cell, &value), c.rc) << (c.cell ? c.cell : "NULL");
        EXPECT_EQ(value, c.value) << (c.cell ? c.cell : "NULL");
    }
    EXPECT_EQ(CVideoEncoderEnable::Parse("1", nullptr), -1);
    char text[128];
    // The arguments after the cell are the encoder number and the value that stays in force. Cell
    // text is put in quotes and a NULL cell is not, so a cell holding the word NULL would still
    // read differently.
    CVideoEncoderEnable::Refusal("1x", 2, 1, text, sizeof(text));
    EXPECT_STREQ(text, "VideoEncoder Enable \"1x\" of encoder 2 is out of range: 1 kept");
    CVideoEncoderEnable::Refusal(nullptr, 0, 0, text, sizeof(text));
    EXPECT_STREQ(text, "VideoEncoder Enable NULL of encoder 0 is out of range: 0 kept");
}
