/*
 * Reads from the database which PTZ protocol is configured, loads that protocol's command names
 * and byte records from its file, and computes the checksum of a command. LoadProtocolFile leads:
 * it runs ReadConfig, replaces the tables when the protocol name has changed, and drops presets
 * stored for another protocol. GetRecord then hands out a copy of a record, which EvalChecksum can
 * complete. Requests pass through a separate queue whose mutex does not cover the tables.
 */
#include "PTZProtocol.h"
#include "BasicMsgSvr.h"
#include "HexBytes.h"
#include "ProtocolMgr.h"
#include "SimpleConfig.h"
#include "SysPath.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char PROTOCOL_DIR[] = "/usr/local/orvix/ptz";
// Where the name of the protocol that the stored presets belong to is kept.
const char PRESET_PROTOCOL_KEY[] = "LoadedPTZProtocol";

void CopyText(char* dst, size_t size, const char* src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

struct Token {
    bool op;
    long long value;    // the operator character, or the value
};

// The tokens of a checksum expression; byte b(n) is bytes[n - 1].
class CChecksumScanner {
public:
    CChecksumScanner(const PTZCommandRecord& rec) : m_rec(rec) {}

    // Brackets pick command bytes by decimal number, and # stretches a pick into a range; numbers
    // outside brackets are hexadecimal. With 7 bytes, "[B2+#-1]%100" pushes byte 2 and +, then
    // bytes 3 to 7 - 1 = 6 joined by the last operator seen, then % and 256.
    std::vector<Token> Scan(const char* expr)
    {
        enum { PLAIN, BRACKET, INDEX, RANGE, RANGE_END } state = PLAIN;
        char op = 0;
        long long start = 0;
        for (const char* p = expr; *p;) {
            char c = *p;
            if (c == ' ') {
                ++p;
            } else if (c == '[') {
                state = BRACKET;
                ++p;
            } else if (c == 'B') {
                if (state == BRACKET) state = INDEX;
                ++p;
            } else if (c == '#') {
                if (state == INDEX) state = RANGE;
                ++p;
            } else if (c == '-' && state == RANGE) {
                state = RANGE_END;
                ++p;
            } else if (strchr("%&+^-", c)) {
                op = c;
                Push(true, c);
                ++p;
            } else if (c == ']') {
                if (state == RANGE) PushRange(start + 1, m_rec.len, op);
                state = PLAIN;
                ++p;
            } else {
                bool decimal = state == INDEX || state == RANGE_END;
                char* end = nullptr;
                long long v = strtoll(p, &end, decimal ? 10 : 16);
                // Whatever is no number is passed over, so the scan always advances.
                if (end == p) {
                    ++p;
                    continue;
                }
                p = end;
                v = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v;
                // A zero yields no token; EvalChecksum counts an operator without a value as
                // having 0.
                if (v == 0) continue;
                if (state == INDEX) {
                    PushByte(v);
                    start = v;
                } else if (state == RANGE_END) {
                    PushRange(start + 1, m_rec.len - v, op);
                } else {
                    Push(false, v);
                }
            }
        }
        return m_tokens;
    }

private:
    void Push(bool op, long long value)
    {
        if (m_tokens.size() < CPTZProtocol::MAX_TOKENS) m_tokens.push_back(Token{op, value});
    }
    // A byte outside the command reads as 0.
    void PushByte(long long n) { Push(false, n >= 1 && n <= m_rec.len ? m_rec.bytes[n - 1] : 0); }
    void PushRange(long long from, long long to, char op)
    {
        for (long long n = from; n <= to && m_tokens.size() < CPTZProtocol::MAX_TOKENS; ++n) {
            // The first byte gets no operator, as the expression puts one before the #.
            if (n > from && op) Push(true, op);
            PushByte(n);
        }
    }

    // Held by reference, so the record must outlive the scanner.
    const PTZCommandRecord& m_rec;
    std::vector<Token> m_tokens;
};

} // namespace

void PTZDebugLog(const char* fmt, ...)
{
    if (!g_fDebug) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    FILE* f = fopen(CSysPath("/tmp/Turret"), "a");
    fprintf(f ? f : stderr, "%s\n", line);
    if (f) fclose(f);
}

CPTZProtocol::CPTZProtocol()
{
}

CPTZProtocol::~CPTZProtocol()
{
}

int CPTZProtocol::ReadConfig()
{
    auto number = [](const CSqlite3Wrap& q, int c) {
        // A null cell reads as -1, text that is no number as 0.
        const char* v = q.Cell(0, c);
        return v ? (int)strtol(v, nullptr, 10) : -1;
    };
    CSqlite3Wrap cfg;
    // Both tables are read by column position, so their columns must keep their order.
    // LoadProtocolFile takes just negative results as errors.
    cfg.SetSQL("SELECT * FROM PTZConfig");
    if (cfg.GetTable(m_pDB) != 0 || cfg.Rows() < 1) return ERR_NO_CONFIG;
    CopyText(m_szConfigName, sizeof(m_szConfigName), cfg.Cell(0, 0));
    for (int c = 1; c <= 15; ++c) m_anConfig[c] = number(cfg, c);
    // An empty name is a valid setup; the protocol fields then keep what they held before.
    if (!m_szConfigName[0]) return 0;

    CSqlite3Wrap row;
    const char* sql = "SELECT * FROM PTZPROTOCOL WHERE ProtocolName = ? COLLATE NOCASE";
    if (row.QueryBound(m_pDB, sql, {m_szConfigName}) != 0 || row.Rows() < 1)
        return ERR_NO_PROTOCOL;
    CopyText(m_szProtocol, sizeof(m_szProtocol), row.Cell(0, 0));
    CopyText(m_szChecksum, sizeof(m_szChecksum), row.Cell(0, 1));
    for (int c = 2; c <= 24; ++c) m_anProtocol[c] = number(row, c);
    CopyText(m_szFile, sizeof(m_szFile), row.Cell(0, 25));
    return 0;
}

void CPTZProtocol::SetLineSettings(const int line[4])
{
    // Changes the copy in memory only; line must follow the order of the settings from CFG_BAUD
    // on.
    for (int i = 0; i < 4; ++i) m_anConfig[CFG_BAUD + i] = line[i];
}

void CPTZProtocol::FreeTables()
{
    m_vNames.clear();
    m_vRecords.clear();
}

bool CPTZProtocol::IsPlainFileName(const char* name)
{
    // The name gets joined to PROTOCOL_DIR, where a slash or a dot name could lead to something
    // other than a file right in that directory.
    return name && name[0] && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int CPTZProtocol::ParseProtocolFile(const unsigned char* data, size_t size, int n, int r,
                                    std::vector<PTZCommandName>* names, std::vector<PTZCommandRecord>* records)
{
    if (n < 1 || n > MAX_COMMANDS || r < RECORD_HEADER + 1 || r > MAX_RECORD) return -1;
    names->clear();
    records->clear();
    for (int i = 0; i < n; ++i) {
        size_t at = NAMES_OFFSET + (size_t)i * NAME_ENTRY;
        // A short file gives fewer entries, not an error; the caller sees it from the table sizes.
        if (at + NAME_ENTRY > size) break;
        PTZCommandName entry;
        memset(&entry, 0, sizeof(entry));
        memcpy(entry.name, data + at, NAME_SIZE);
        entry.name[NAME_SIZE - 1] = '\0';
        // Low byte first: 0x2C 0x01 gives 300.
        entry.index = data[at + NAME_SIZE] | data[at + NAME_SIZE + 1] << 8;
        names->push_back(entry);
    }
    for (int i = 0; i < n; ++i) {
        size_t at = RECORDS_OFFSET + (size_t)i * r;
        if (at + r > size) break;
        PTZCommandRecord rec;
        memset(&rec, 0, sizeof(rec));
        rec.len = data[at];
        for (int p = 0; p < 5; ++p) rec.pos[p] = data[at + 1 + p];
        // A record whose length does not fit keeps its slot but cannot be used.
        if (rec.len < 1 || rec.len > r - RECORD_HEADER) rec.len = -1;
        else memcpy(rec.bytes, data + at + RECORD_HEADER, rec.len);
        // GetRecord finds records by position, so a slot left out would shift the ones after it.
        records->push_back(rec);
    }
    return 0;
}

int CPTZProtocol::LoadProtocolFile()
{
    if (ReadConfig() < 0) {
        FreeTables();
        m_szLoaded[0] = '\0';
        return -1;
    }
    // Without a protocol name the camera has no RS-485 head.
    if (!m_szConfigName[0]) {
        FreeTables();
        m_szLoaded[0] = '\0';
        return 0;
    }
    // Compared by name only, so an edited file under the same name is not read again; the
    // configuration values have been refreshed by then.
    if (strcasecmp(m_szConfigName, m_szLoaded) == 0) return 0;

    FreeTables();
    // Cleared before the checks, so that after a failure below the next call tries again.
    m_szLoaded[0] = '\0';
    const int n = m_anProtocol[PROTO_COMMANDS], r = m_anProtocol[PROTO_RECORD_SIZE];
    if (!IsPlainFileName(m_szFile) || n < 1 || n > MAX_COMMANDS || r < RECORD_HEADER + 1 || r > MAX_RECORD)
        return -1;

    char path[sizeof(PROTOCOL_DIR) + sizeof(m_szFile) + 1];
    snprintf(path, sizeof(path), "%s/%s", PROTOCOL_DIR, m_szFile);
    int fd = open(CSysPath(path), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    std::vector<unsigned char> data((size_t)RECORDS_OFFSET + (size_t)n * r);
    size_t got = 0;
    // read may return less than asked, so it is repeated until the buffer is full, the file ends
    // or an error occurs; got then tells the parser how much is real data.
    for (ssize_t k; got < data.size() && (k = read(fd, data.data() + got, data.size() - got)) > 0;) got += (size_t)k;
    close(fd);
    ParseProtocolFile(data.data(), got, n, r, &m_vNames, &m_vRecords);

    CopyText(m_szLoaded, sizeof(m_szLoaded), m_szConfigName);
    ForgetPresetsOfOtherHead();
    return 0;
}

void CPTZProtocol::ForgetPresetsOfOtherHead()
{
    std::string stored;
    int found = CSimpleConfig::Read(m_pDB, PRESET_PROTOCOL_KEY, &stored);
    // A negative result keeps the presets. Without a stored name equal to the loaded one, ignoring
    // case, they are deleted and the new name is stored, so the next load of this protocol keeps
    // them.
    if (found < 0 || (found == 1 && strcasecmp(stored.c_str(), m_szLoaded) == 0)) return;
    CSqlite3Wrap q;
    q.Sqlite3_exec(m_pDB, "delete from Preset");
    CSimpleConfig::Store(m_pDB, PRESET_PROTOCOL_KEY, m_szLoaded);
}

int CPTZProtocol::PushCommand(const char* verb, const char* arg)
{
    // Built before the lock is taken, so the mutex is held just for the push; too long a verb or
    // argument is cut.
    PTZCommandNode node;
    memset(&node, 0, sizeof(node));
    CopyText(node.verb, sizeof(node.verb), verb);
    CopyText(node.arg, sizeof(node.arg), arg);
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_dqRequests.push_back(node);
    return 0;
}

int CPTZProtocol::PopCommand(PTZCommandNode* out)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_dqRequests.empty()) return -1;
    *out = m_dqRequests.front();
    m_dqRequests.pop_front();
    return 0;
}

int CPTZProtocol::GetRecord(int index, PTZCommandRecord* out)
{
    // A length below 1 marks a record that cannot be used. The caller gets a copy, so a checksum
    // written into it does not alter the table.
    if (index < 0 || index >= (int)m_vRecords.size() || m_vRecords[index].len < 1) return -1;
    *out = m_vRecords[index];
    return 0;
}

// The low byte of the result goes into the command's last byte. For FF 01 00 08 20 00 and a
// seventh byte, "[B2+#-1]%100" gives 01 + 00 + 08 + 20 + 00 = 0x29, which % 0x100 leaves as it is.
// Without tokens the last byte becomes 0.
int CPTZProtocol::EvalChecksum(const char* expr, PTZCommandRecord* rec)
{
    if (!rec || rec->len < 1) return -1;
    std::vector<Token> tokens = CChecksumScanner(*rec).Scan(expr ? expr : "");
    long long acc = 0;
    size_t i = 0;
    if (!tokens.empty() && !tokens[0].op) acc = tokens[i++].value;
    // Strictly left to right, an (operator, value) pair at a time.
    for (; i < tokens.size(); i += 2) {
        if (!tokens[i].op) continue;
        long long v = i + 1 < tokens.size() && !tokens[i + 1].op ? tokens[i + 1].value : 0;
        switch (tokens[i].value) {
        case '+': acc += v; break;
        case '-': acc -= v; break;
        case '&': acc &= v; break;
        case '^': acc ^= v; break;
        case '%':
            // A remainder by zero is left out and the result so far stays as it is.
            if (v != 0) acc %= v;
            break;
        }
    }
    rec->bytes[rec->len - 1] = (unsigned char)acc;
    return 0;
}
