#include "TestLocale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <locale.h>
#include <string>

#include "SysExec.h"

namespace {

const char kSource[] =
    "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
    "LC_COLLATE\ncopy \"POSIX\"\nEND LC_COLLATE\n"
    "LC_MONETARY\ncopy \"POSIX\"\nEND LC_MONETARY\n"
    "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n"
    "LC_TIME\ncopy \"de_DE\"\nEND LC_TIME\n"
    "LC_MESSAGES\ncopy \"POSIX\"\nEND LC_MESSAGES\n";

std::string g_strDir;

void RemoveDirS()
{
    if (g_strDir.empty()) return;
    const char* argv[] = {"rm", "-rf", g_strDir.c_str(), nullptr};
    CSysExec::Run(argv);
}

} // namespace

const char* CommaLocale()
{
    static int state = 0;   // 0 untried, 1 ready, -1 unavailable
    if (state == 0) {
        state = -1;
        char dir[] = "/tmp/orvix-locale-XXXXXX";
        if (!mkdtemp(dir)) return nullptr;
        g_strDir = dir;
        atexit(RemoveDirS);
        std::string source = g_strDir + "/comma.src", target = g_strDir + "/comma";
        std::ofstream(source) << kSource;
        // localedef warns about the categories left out and says so in its
        // status; the compiled locale is what counts.
        const char* argv[] = {"localedef", "-c", "-i", source.c_str(), "-f", "ANSI_X3.4-1968", target.c_str(),
                              nullptr};
        CSysExec::Run(argv);
        setenv("LOCPATH", g_strDir.c_str(), 1);
        locale_t probe = newlocale(LC_NUMERIC_MASK, "comma", (locale_t)0);
        if (probe) {
            freelocale(probe);
            state = 1;
        }
    }
    return state == 1 ? "comma" : nullptr;
}

// With LOCPATH set, glibc keeps a parsed copy of it for every locale it
// loads and never frees it; that is not the code under test.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:__argz_add_sep\n";
}
