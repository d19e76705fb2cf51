// Archiver: the recording service.
#include "Archiver.h"
#include "ProgramLifecycle.h"

#include <memory>

int main()
{
    CProgramLifecycle life("Archiver");
    // The settings come first: while another process holds the database the
    // start waits for it, and a stop meanwhile ends the program.
    std::unique_ptr<CArchiver> owner;
    const int started = life.StartWithDatabase(
        CArchiver::DATABASE, [&] {
            owner.reset(new CArchiver);
            return owner->Initialize();
        },
        [&] {
            owner->Shutdown(false);
            owner.reset();
        },
        EP_RECORDER);
    if (started == CProgramLifecycle::START_STOPPED) return life.Exit(CProgramLifecycle::EXIT_OK);
    CArchiver& archiver = *owner;
    if (started != CProgramLifecycle::STARTED) {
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
