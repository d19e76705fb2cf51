#ifndef ISPCVSPARSER_H
#define ISPCVSPARSER_H

#include "QuendaISPCtrlCmd.h"
#include "TKXLibrary.h"
#include "TKXLineParser.h"

#include <string>

// Register id to register, and setting (group) name to choice label to
// choice index: what the image-setting table holds.
typedef CTKXMap<int, CQuendaISPCtrlCmd> ISPCmdTable;
typedef CTKXMap<std::string, int> ISPChoiceMap;
typedef CTKXMap<std::string, ISPChoiceMap> ISPGroupTable;

// The parser of the image-setting table: group lines ('G', the choice
// labels of a setting) into the group table, register lines ('D', one
// register and its value for every choice) into the command table. A
// rejected line changes neither table; rejected lines are counted.
// Thread: the caller's (the ISP command manager's construction).
class CISPCVSParser : public CTKXLineParser<ISPCmdTable> {
public:
    enum { REGISTERS = 128, MAX_FIELD_BITS = 32 };

    CISPCVSParser();
    ~CISPCVSParser() override;

    void SetGroupTable(ISPGroupTable* groups) { m_pGroups = groups; }
    // 0 when the line was taken, -1 when rejected or not a table line. The
    // line is cut in place.
    int ParseLine(char* line, ISPCmdTable& table) override;
    int ParseGLine(char* line, ISPCmdTable& table);
    int ParseDLine(char* line, ISPCmdTable& table);
    // Group and register lines rejected so far.
    int GetRejectedLines() const { return m_nRejected; }

    // The register-name table's name of id, null outside 0..127.
    static const char* RegisterName(int id);

private:
    CTKXMap<std::string, int> m_mRegisterIds;
    ISPGroupTable* m_pGroups;
    int m_nRejected;
};

#endif
