#ifndef CONSOLETEXT_H
#define CONSOLETEXT_H

#include <string>

// The last line a program wrote to its console, without its newline; empty
// when the text does not end with one (the program was cut off mid-line).
inline std::string LastLine(const std::string& text)
{
    if (text.empty() || text.back() != '\n') return "";
    const size_t end = text.size() - 1;
    const size_t start = end == 0 ? 0 : text.rfind('\n', end - 1) + 1;   // npos + 1 is 0
    return text.substr(start, end - start);
}

#endif
