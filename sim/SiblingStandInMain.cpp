// sibling-standin <id>: one sibling process of the simulated camera ("Log",
// "Mai", "Evt", "Web" or "Arp"), run in the services' working directory.
#include "ProgramLifecycle.h"
#include "SiblingStandIn.h"
#include "SysPath.h"

#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2 || strlen(argv[1]) != 3) {
        fprintf(stderr, "usage: %s Log|Mai|Evt|Web|Arp\n", argv[0]);
        return 2;
    }
    const std::string name = std::string("sibling-standin ") + argv[1];
    CProgramLifecycle life(name.c_str(), false);
    int status = CProgramLifecycle::EXIT_OK;
    {
        CSiblingStandIn sibling(argv[1]);
        if (sibling.Open() != 0) {
            fprintf(stderr, "%s: cannot open endpoint or record file\n", argv[1]);
            status = CProgramLifecycle::EXIT_START_FAILED;
        } else {
            life.EndOnStop(&sibling);
            sibling.MsgLoop();
        }
    }
    return life.Exit(status);
}
