// Archiver: the recording service.
#include "Archiver.h"
#include "ProgramLifecycle.h"

int main()
{
    CProgramLifecycle life("Archiver");
    CArchiver archiver;
    if (archiver.Initialize() != 0) {
        archiver.Shutdown(false);
        return life.Exit(CProgramLifecycle::EXIT_START_FAILED);
    }
    life.EndOnStop(&archiver);
    archiver.MsgLoop();

    // SIGTERM and SIGINT finish the recordings; message 7 leaves them in
    // their work folders for the repair at the next mount.
    archiver.Shutdown(CProgramLifecycle::Signal() != 0);
    return life.Exit(CProgramLifecycle::EXIT_OK);
}
