#ifndef TKXLINEPARSER_H
#define TKXLINEPARSER_H

#include "SysPath.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// Reads a text file line by line into a container of type T: each line,
// in pieces of at most 4094 characters, goes to ParseLine, which a derived
// parser overrides. Reading lines is the only I/O: ParseLine alone can be
// driven by a table test or a fuzzer.
// Thread: the caller's.
template <class T>
class CTKXLineParser {
public:
    enum { LINE_BUFFER = 4096, LINE_READ = 4095 };

    CTKXLineParser() : m_nStop(0) {}
    virtual ~CTKXLineParser() {}

    // -1 for the base: it takes no line.
    virtual int ParseLine(char* line, T& target)
    {
        (void)line;
        (void)target;
        return -1;
    }

    // -1 when path cannot be opened; otherwise 0 once every line (or those
    // before the stop flag was set) went to ParseLine.
    int ParseFile(const char* path, T& target)
    {
        FILE* f = fopen(CSysPath(path), "r");
        if (!f) return -1;
        char line[LINE_BUFFER];
        memset(line, 0, sizeof(line));
        while (!m_nStop && fgets(line, LINE_READ, f)) {
            ParseLine(line, target);
            line[0] = '\0';
            line[LINE_BUFFER - 1] = '\0';
        }
        fclose(f);
        return 0;
    }

protected:
    int32_t m_nStop;
};

#endif
