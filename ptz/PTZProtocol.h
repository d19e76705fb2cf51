#ifndef PTZPROTOCOL_H
#define PTZPROTOCOL_H

#include "Messages.h"
#include "Sqlite3Wrap.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

class CProtocolMgr;

// One requested (verb, argument) pair; longer texts are cut at 31 characters.
struct PTZCommandNode {
    char verb[32];
    char arg[32];
};

// One entry of a protocol file's names table.
struct PTZCommandName {
    char name[40];
    int index;      // record index
};

// One command record: L command bytes and the positions (from 1; 0 names
// no byte) of the address, the preset number and two values.
struct PTZCommandRecord {
    int len;                // L; -1 marks a record the file got wrong
    int pos[5];
    unsigned char bytes[132];
};

// The protocol command chosen for a request and its record index (-1 when
// the loaded names table has no such name).
struct PTZVerbMapping {
    char name[40];
    int index;
};

// The table-driven RS-485 pan/tilt protocol: the configured protocol row,
// the names and records of its protocol file, a queue of requests, and the
// bytes of each command built from its record and the configuration. The
// bytes reach the head through the camera module's relay. Used by the
// message thread; the queue lock guards the requests and command building.
class CPTZProtocol : public CSqlite3 {
public:
    enum {
        NAME_SIZE = 32,
        MAX_RECORD = 128,       // record size R
        MAX_COMMANDS = 110,     // commands N
        NAMES_OFFSET = 256,
        NAME_ENTRY = 34,
        NAMES_SIZE = 3744,
        RECORDS_OFFSET = 4000,
        RECORD_HEADER = 6,      // length and five positions
        MAX_TOKENS = 128,
        BYPASS_PAUSE_MS = 20,   // after the bytes of SetupCameraByPass
        // ReadConfig
        ERR_NO_CONFIG = -3,
        ERR_NO_PROTOCOL = -4,
        // ExecuteCmd
        ERR_NO_MAPPING = -2,
        ERR_NO_NAME = -3,
        ERR_NO_RECORD = -4,
        ERR_NO_PRESET = -5,
    };
    // Columns of the PTZPROTOCOL row.
    enum { PROTO_ADDRESS_FROM_0 = 18, PROTO_PRESET_VALUE2 = 20, PROTO_ZOOM_FIXED = 21, PROTO_RECORD_SIZE = 23,
           PROTO_COMMANDS = 24 };
    // Columns of the PTZConfig row.
    enum { CFG_ENABLE = 1, CFG_ADDRESS = 2, CFG_PAN = 3, CFG_TILT = 4, CFG_ZOOM = 5, CFG_FOCUS = 6, CFG_BAUD = 8 };

    CPTZProtocol();
    ~CPTZProtocol() override;

    // The camera module whose relay carries the bytes to the bus.
    void SetModule(CProtocolMgr* module) { m_pModule = module; }

    int LoadProtocolFile();
    int ReadConfig();
    int PushCommand(const char* verb, const char* arg);
    int PopCommand(PTZCommandNode* out);
    int GetRecord(int index, PTZCommandRecord* out);
    int HandleCmdMsg(MsgHeader* msg);
    int MapVerb(const PTZCommandNode& req, PTZVerbMapping* out);
    int ExecuteCmd(const PTZCommandNode& req, unsigned char* out, int* len);
    int WriteHex(const char* hex, int checkEnable);
    int SetupCameraByPass(const char* hex);

    // The pause the head needs after each command written to the bus, by the
    // baud rate of the configuration: 20 ms from 9600 baud up, 30 ms for
    // 2400 and 4800, 60 ms for any other rate.
    static int PauseMs(int baud);
    int CommandPauseMs() const { return PauseMs(m_anConfig[CFG_BAUD]); }
    // Takes changed bus line settings: baud rate, data bits, parity and
    // stop bits, as columns 8 to 11 of PTZConfig read.
    void SetLineSettings(const int line[4]);

    // Applies the checksum expression to the command bytes of a record and
    // stores the result in its last byte.
    static int EvalChecksum(const char* expr, PTZCommandRecord* rec);
    // The names table and records of a protocol file of n commands with
    // records of r bytes; -1 when n or r are beyond the format.
    static int ParseProtocolFile(const unsigned char* data, size_t size, int n, int r,
                                 std::vector<PTZCommandName>* names, std::vector<PTZCommandRecord>* records);
    // A file name of the protocol folder: no path, no "." or "..".
    static bool IsPlainFileName(const char* name);

    const char* LoadedName() const { return m_szLoaded; }

private:
    void FreeTables();
    // Relays raw bytes given as hexadecimal text to the head, with the pause
    // after them.
    int RelayHex(const char* hex, const char* logPrefix, int pauseMs);
    // The stored values of a preset: 0, or -1 when it has no row.
    int ReadPreset(int number, int* value1, int* value2);
    // Deletes the stored presets when the protocol differs from the one
    // they were stored for, and remembers the protocol.
    void ForgetPresetsOfOtherHead();

    CProtocolMgr* m_pModule = nullptr;
    std::deque<PTZCommandNode> m_dqRequests;
    std::vector<PTZCommandName> m_vNames;
    std::mutex m_queueMutex;
    char m_szProtocol[NAME_SIZE] = {};      // PTZPROTOCOL row: name,
    char m_szChecksum[64] = {};             // checksum expression,
    int m_anProtocol[25] = {};              // columns 2 to 24,
    char m_szFile[128] = {};                // protocol file name
    std::vector<PTZCommandRecord> m_vRecords;
    char m_szConfigName[NAME_SIZE] = {};    // PTZConfig row: protocol name,
    int m_anConfig[16] = {};                // columns 1 to 15
    char m_szLoaded[NAME_SIZE] = {};
};

// Appends a line to "/tmp/Turret" while debug prints are on.
void PTZDebugLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
