// sibling-standin <id>: one sibling process of the simulated camera ("Log",
// "Mai", "Evt", "Web" or "Arp"), run in the services' working directory.
#include "LoopSignals.h"
#include "SiblingStandIn.h"

#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2 || strlen(argv[1]) != 3) {
        fprintf(stderr, "usage: %s Log|Mai|Evt|Web|Arp\n", argv[0]);
        return 2;
    }
    CSiblingStandIn sibling(argv[1]);
    CLoopSignals::Install(&sibling);
    if (sibling.Open() != 0) {
        fprintf(stderr, "%s: cannot open endpoint or record file\n", argv[1]);
        return 1;
    }
    sibling.MsgLoop();
    CLoopSignals::Remove();
    unlink(argv[1]);
    return 0;
}
