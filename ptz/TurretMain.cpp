// Turret: the PTZ and lens service.
#include "ProgramLifecycle.h"
#include "Sqlite3Wrap.h"
#include "TKXLibrary.h"
#include "Turret.h"

#include <memory>
#include <strings.h>

int main(int argc, char** argv)
{
    CProgramLifecycle life("Turret");

    // The settings come first: while another process holds the database the
    // start waits for it, and a stop meanwhile ends the program.
    std::unique_ptr<CTurret> owner;
    const int started = life.StartWithDatabase(
        CSqlite3::CONFIG_DB,
        [&] {
            owner.reset(new CTurret);
            return owner->InitPTZ() == CTurret::INIT_NO_PORT ? -1 : 0;
        },
        [&] { owner.reset(); }, EP_PTZ);
    if (started == CProgramLifecycle::START_STOPPED) return life.Exit(CProgramLifecycle::EXIT_OK);
    if (started != CProgramLifecycle::STARTED) return life.Exit(CProgramLifecycle::EXIT_START_FAILED);
    CTurret& turret = *owner;
    CTurret::RegisterCmdFuncs();

    // Without arguments, or with FW_UPDATE (which also reports the result
    // to the web front end), a newer camera-module firmware is flashed first
    // and the camera rebooted.
    bool fwUpdate = argc == 2 && strcasecmp(argv[1], "FW_UPDATE") == 0;
    if ((argc == 1 || fwUpdate) && turret.CheckMCUUpdate(fwUpdate ? 1 : 0) == 0)
        return life.Exit(CProgramLifecycle::EXIT_OK);

    // Message 7, SIGTERM and SIGINT clear the one running flag that both
    // loops test: the message thread's and the camera-module loop below.
    life.EndOnStop(&turret);
    if (turret.StartThread(1) != 0) {
        turret.SendLogF(LOG_LVL_ERROR, "Fail to start the message thread");
        return life.Exit(CProgramLifecycle::EXIT_START_FAILED);
    }
    turret.RunMCULoop();

    // The message thread still uses the protocol objects until it has ended.
    turret.ExitLoop();
    turret.JoinThread();
    return life.Exit(CProgramLifecycle::EXIT_OK);
}
