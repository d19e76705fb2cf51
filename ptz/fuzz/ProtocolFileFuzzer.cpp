// RS-485 protocol files and checksum expressions: the names table and
// command records of a file with the row's command count and record size,
// then the row's checksum expression over every record.
//
// Input: the command count N, the record size R, the expression's length E,
// E bytes of expression, then the file.

#include "PTZProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    int n = data[0], r = data[1];
    size_t exprLen = data[2];
    if (3 + exprLen > size) return 0;
    const std::string expr((const char*)data + 3, exprLen);
    const uint8_t* file = data + 3 + exprLen;
    size_t fileSize = size - 3 - exprLen;

    std::vector<PTZCommandName> names;
    std::vector<PTZCommandRecord> records;
    if (CPTZProtocol::ParseProtocolFile(file, fileSize, n, r, &names, &records) != 0) return 0;
    if (names.size() > (size_t)n || records.size() > (size_t)n) abort();
    for (PTZCommandRecord& rec : records) {
        if (rec.len == -1) continue;
        if (rec.len < 1 || rec.len > r - CPTZProtocol::RECORD_HEADER) abort();
        CPTZProtocol::EvalChecksum(expr.c_str(), &rec);
    }
    return 0;
}
