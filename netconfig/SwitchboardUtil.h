#ifndef SWITCHBOARDUTIL_H
#define SWITCHBOARDUTIL_H

// Small helpers of the Switchboard sources: the supervision clock and outside
// programs started from argument lists.

#include "MonoClock.h"
#include "Sqlite3Wrap.h"
#include "SysExec.h"

#include <ctime>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

// Seconds and milliseconds on the monotonic clock: setting the time of day
// never stretches or skips a supervision period.
inline long NowSec()
{
    return (long)(CMonoClock::NowNs() / 1000000000LL);
}

inline long long NowMs()
{
    return (long long)(CMonoClock::NowNs() / 1000000);
}

// A period has elapsed when it never ran (last < 0), when at least period
// seconds have passed, or when the clock went backwards.
inline bool Elapsed(long last, long period, long now)
{
    return last < 0 || now < last || now - last >= period;
}

// Runs a program and waits for it; its exit status or -1.
inline int RunProgram(std::initializer_list<const char*> args)
{
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    return CSysExec::Run(argv.data());
}

// Starts a program without waiting (a trailing "&" on the camera's command
// line); its pid or -1. The loop collects it when it ends.
inline pid_t SpawnProgram(std::initializer_list<const char*> args)
{
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    return CSysExec::Spawn(argv.data());
}

// As RunProgram, with the program's standard output appended to *out.
inline int RunProgramOutput(std::initializer_list<const char*> args, std::string* out)
{
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    return CSysExec::RunOutput(argv.data(), out);
}

// The first row of a result as the cell array that the record fills take.
inline std::vector<const char*> FirstRow(const CSqlite3Wrap& q)
{
    std::vector<const char*> cells;
    for (int c = 0; c < q.Cols(); ++c) cells.push_back(q.Cell(0, c));
    return cells;
}

#endif
