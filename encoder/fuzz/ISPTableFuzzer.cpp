// Lines of the image-setting table: the input is cut at line ends into
// pieces of at most 4094 characters, as the file reader hands them over,
// and each piece goes through the table's line parser into one command
// table and one group table; every stored register must be well-formed.
//
// Input: the bytes of a table file.

#include "ISPCVSParser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ISPCmdTable table;
    ISPGroupTable groups;
    CISPCVSParser parser;
    parser.SetGroupTable(&groups);
    std::vector<char> line(CISPCVSParser::LINE_BUFFER, 0);
    size_t pos = 0;
    while (pos < size) {
        size_t n = 0;
        while (pos < size && n < CISPCVSParser::LINE_READ - 1) {
            char c = (char)data[pos++];
            line[n++] = c;
            if (c == '\n') break;
        }
        line[n] = '\0';
        parser.ParseLine(line.data(), table);
    }
    for (auto& entry : table.m_map) {
        const QuendaISPCtrl& c = entry.second.m_stCmd;
        if (c.Length() < 8 || c.Length() > 12 || c.byte[4] != c.Length()) abort();
    }
    return 0;
}
