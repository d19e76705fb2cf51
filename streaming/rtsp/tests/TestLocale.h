#ifndef TESTLOCALE_H
#define TESTLOCALE_H

// A locale with a decimal comma and German day and month names, for tests
// that the server writes and reads numbers and dates the same in any
// locale. Compiled once per test process with localedef into a private
// folder that LOCPATH names; null when that cannot be done here.
const char* CommaLocale();

#endif
