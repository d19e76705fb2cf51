#ifndef CHILDSIGNAL_H
#define CHILDSIGNAL_H

#include <sys/types.h>

// The one way tests and benchmarks signal a process: only one this process
// started. A pid of 0 or below (a failed fork or spawn: kill would reach the
// process group or, as root, every process on the machine) and the number of
// a child already waited for (the number may belong to any process by now)
// are refused. Any thread.
class CChildSignal {
public:
    // Signals pid while it is a child of this process not yet waited for
    // (running or ended); 0, or -1 without signalling.
    static int Child(pid_t pid, int sig);
    // Signals pid while it descends from this process (a child of a child
    // started here, such as a program a launcher started); 0, or -1.
    static int Descendant(pid_t pid, int sig);
};

#endif
