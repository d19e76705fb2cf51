#ifndef SYSEXEC_H
#define SYSEXEC_H

#include <string>
#include <sys/types.h>

// Starts outside programs (ifconfig, route, dhclient, mkdosfs, reboot, ...)
// from an argument vector, never from a shell line, so that a value read from
// a message or a device stays one argument whatever it holds.
// With ORVIX_ROOT set only "$ORVIX_ROOT/bin/<name>" may run: the stand-ins of
// the simulated camera and the tests. A missing program fails the call.
class CSysExec {
public:
    // argv is null-terminated; argv[0] names the program (a bare name or a path).
    // Runs it, waits, and returns its exit status (0..255); -1 when it could not
    // be started or was ended by a signal.
    static int Run(const char* const argv[]);
    // As Run, with the program's standard output appended to *out.
    static int RunOutput(const char* const argv[], std::string* out);
    // As Run, with the file at inputPath (a system path) as standard input.
    static int RunInput(const char* const argv[], const char* inputPath);
    // Starts it and returns its pid without waiting (daemons); -1 on failure.
    static pid_t Spawn(const char* const argv[]);

private:
    static pid_t Start(const char* const argv[], int stdoutFd, int stdinFd = -1);
    static int Wait(pid_t pid);
};

#endif
