#ifndef TABLECOPIES_H
#define TABLECOPIES_H

// The small tables the event loop consults for every viewer (users, the
// address filter, encoders and their aliases, audio), with a copy of each
// as last read, and the answers the server asks of them. The loop reads on
// its own connection, which never waits for a busy database; when that read
// fails it answers from the copy, which the message thread keeps fresh with
// the busy policy. So a viewer is admitted or refused by the settings, never
// because another process is writing.
//
// Threads: the answers from any thread; Refresh from the message thread,
// whose alone the busy count is. The copies are guarded by the object's
// mutex.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CSqlite3Wrap;
struct sockaddr;

class CTableCopies {
public:
    enum ETable { TABLE_USERS = 0, TABLE_IP_FILTER, TABLE_ENCODERS, TABLE_ROI_ENCODERS, TABLE_AUDIO, TABLES };
    enum {
        ENCODERS = 4,               // the video encoders a viewer may ask for
        USER_LEVEL_BARRED = 3,      // a level that may not log in to the streams
        BUSY_SAID = 2,              // refreshes in a row that met a busy database before it is told
    };
    typedef std::vector<std::vector<std::optional<std::string>>> Rows;

    // Runs a statement on the calling thread's connection; 0 or -1.
    typedef std::function<int(CSqlite3Wrap&)> QueryFn;
    // Told, as a warning, when a table answers from its copy (once until a
    // read succeeds) and when refreshes keep meeting a busy database.
    typedef std::function<void(const char* text)> WarnFn;

    CTableCopies(QueryFn query, WarnFn warn) : m_query(std::move(query)), m_warn(std::move(warn)) {}

    // The table as read now, or as last read when the read fails; -1 when
    // it was never read.
    int Read(ETable table, Rows* rows);
    // Reads every table, keeping the old copy of one whose read fails; with
    // readable false (the database is busy) reads nothing. 0, or -1 when busy.
    int Refresh(bool readable = true);

    // ---- what the server asks ----
    // 1 when the encoder (0 to 3) is enabled, else 0 (also without a row).
    // An Enable the rule refuses keeps the value last read well (0 before
    // any); each read of the table tells a refusal once until a good one comes.
    int IsEncoderEnabled(int encoder);
    // 1 when Audio.Enable of audio 0 is 1, else 0 (also when unreadable).
    int IsAudioEnabled();
    // The value of Audio.Enable of audio 0: -1 without a row or for NULL,
    // 0 when it cannot be read.
    int AudioEnableValue();
    // The lowest encoder whose alias (video or ROI encoder) is the text; -1.
    int EncoderForAlias(const char* alias);
    // 0 with the encoder's alias in buf; -1 when it has none.
    int EncoderAlias(int encoder, char* buf, int size);
    // 1 admits the client, 0 refuses it (see CIPFilter); ipv6Enable as set.
    int CheckIPFilter(int ipv6Enable, const struct sockaddr* client);
    // 0 with the stored password of a user who may log in to the streams;
    // -1 for an unknown user, one of level 3, or a read that failed.
    int UserPassword(const char* user, std::string* password);
    // The user's level; 3 when unknown or unreadable.
    int UserLevel(const char* user);

    // The first cell of a row as a number; fallback for NULL.
    static int IntCell(const std::vector<std::optional<std::string>>& row, size_t col, int fallback);
    static const char* TextCell(const std::vector<std::optional<std::string>>& row, size_t col);

private:
    int ReadNow(ETable table, Rows* rows);
    // Takes each encoder's Enable from rows read well (the caller holds the
    // mutex); the refusals to tell.
    std::vector<std::string> TakeEnables(const Rows& rows);

    QueryFn m_query;
    WarnFn m_warn;
    std::mutex m_mutex;
    Rows m_aCopy[TABLES];
    bool m_afHave[TABLES] = {};
    bool m_afStale[TABLES] = {};   // the last read failed; said once until one succeeds
    int m_nBusy = 0;               // refreshes in a row that met a busy database (message thread)
    int m_aEnabled[ENCODERS] = {};          // each encoder's Enable as last read well
    bool m_afEnableRefused[ENCODERS] = {};  // its last read was refused; said once
};

#endif
