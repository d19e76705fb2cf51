// Turret: the PTZ and lens service.
#include "SysPath.h"
#include "Turret.h"

#include <cstdio>
#include <unistd.h>

namespace {

void WritePidFile(const char* program)
{
    char path[64];
    snprintf(path, sizeof(path), "/tmp/%s.pid", program);
    FILE* f = fopen(CSysPath(path), "w");
    if (!f) return;
    fprintf(f, "%ld", (long)getpid());
    fclose(f);
}

} // namespace

int main(int, char**)
{
    WritePidFile("Turret");

    CTurret turret;
    if (turret.InitPTZ() == CTurret::INIT_NO_PORT) return 1;
    CTurret::RegisterCmdFuncs();

    turret.StartThread(1);
    turret.RunMCULoop();

    // The message thread still uses the protocol objects until it has ended.
    turret.ExitLoop();
    turret.JoinThread();
    return 0;
}
