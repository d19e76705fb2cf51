#ifndef LOCALE_H
#define LOCALE_H

#include <clocale>
#include <locale.h>

// Switches one locale category of the calling thread (for example LC_NUMERIC
// to "C", so that numbers are read and written with a '.') for the lifetime
// of the object. Other threads keep theirs.
class Locale {
public:
    Locale(const char* name, int category = LC_ALL);
    virtual ~Locale();

private:
    locale_t m_switched;
    locale_t m_previous;

    Locale(const Locale&) = delete;
    Locale& operator=(const Locale&) = delete;
};

#endif
