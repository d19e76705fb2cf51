// Turret: the PTZ and lens service.
#include "TKXLibrary.h"
#include "Turret.h"

#include <strings.h>

int main(int argc, char** argv)
{
    CTKXSystem::WritePIDFile("Turret");

    CTurret turret;
    if (turret.InitPTZ() == CTurret::INIT_NO_PORT) return 1;
    CTurret::RegisterCmdFuncs();

    // Without arguments, or with FW_UPDATE (which also reports the result
    // to the web front end), a newer camera-module firmware is flashed first
    // and the camera rebooted.
    bool fwUpdate = argc == 2 && strcasecmp(argv[1], "FW_UPDATE") == 0;
    if ((argc == 1 || fwUpdate) && turret.CheckMCUUpdate(fwUpdate ? 1 : 0) == 0) return 0;

    turret.StartThread(1);
    turret.RunMCULoop();

    // The message thread still uses the protocol objects until it has ended.
    turret.ExitLoop();
    turret.JoinThread();
    return 0;
}
