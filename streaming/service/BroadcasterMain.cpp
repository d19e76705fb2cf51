// Broadcaster: the camera's stream service.

#include "ProgramLifecycle.h"
#include "Sqlite3Wrap.h"
#include "StreamBufThr.h"

#include <cstdio>
#include <memory>
#include <sched.h>
#include <unistd.h>

namespace {

// Real-time scheduling needs a privilege that a development machine may not
// grant; the service then runs with default scheduling and says so.
template <class TStart>
int StartWithFallback(CStreamBufThr& svc, const char* which, int realTime, TStart start)
{
    if (realTime && start(true) == 0) return 0;
    if (realTime) {
        char text[128];
        snprintf(text, sizeof(text), "No real-time scheduling for the %s thread: running with default scheduling",
                 which);
        svc.SendLog(LOG_LVL_WARNING, text);
    }
    if (start(false) == 0) return 0;
    char text[128];
    snprintf(text, sizeof(text), "Fail to start the %s thread", which);
    svc.SendLog(LOG_LVL_ERROR, text);
    return -1;
}

} // namespace

int main()
{
    // Whole lines reach the log file as they are written, so a stop loses none.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CProgramLifecycle life("Broadcaster");

    // The settings come first: while another process holds the database the
    // start waits for it, and a stop meanwhile ends the program.
    std::unique_ptr<CStreamBufThr> svc;
    const int started = life.StartWithDatabase(
        CSqlite3::CONFIG_DB,
        [&] {
            svc.reset(new CStreamBufThr);
            svc->SetSchedPolicy(SCHED_RR);
            return svc->Initialize("Str");
        },
        [&] { svc.reset(); }, "Str", {{MSG_Command, CMD_StopService}});
    if (started == CProgramLifecycle::START_STOPPED) return life.Exit(CProgramLifecycle::EXIT_OK);
    if (started != CProgramLifecycle::STARTED) return life.Exit(CProgramLifecycle::EXIT_START_FAILED);

    if (StartWithFallback(*svc, "message", 1,
                          [&](bool rt) { return svc->CBasicMsgThr::StartThread(rt ? -2 : 1); }) != 0)
        return life.Exit(CProgramLifecycle::EXIT_START_FAILED);
    // Message 7 ends the message loop; the process then ends too instead of
    // serving on without handlers or liveness.
    life.Watch(svc.get());
    while (!svc->IsInitDone()) usleep(10000);

    const bool realTime = svc->IsHighFrameRate() != 0;
    if (StartWithFallback(*svc, "event-loop", realTime,
                          [&](bool rt) { return svc->CVeltranoThr::StartThread(rt ? -40 : 1); }) != 0) {
        svc->ExitLoop();
        svc->CBasicMsgThr::JoinThread();
        return life.Exit(CProgramLifecycle::EXIT_START_FAILED);
    }

    // Command 3002 of message 2, a failed event loop, SIGTERM, SIGINT and
    // message 7 all stop the same way: the event loop tears the server down
    // and its thread goes first, since everything it uses lives in svc.
    life.WaitForStop([&] { return svc->IsStopRequested() != 0; });
    svc->RequestStop();
    svc->CVeltranoThr::JoinThread();
    svc->ExitLoop();
    svc->CBasicMsgThr::JoinThread();
    const int status = svc->ExitStatus();
    svc.reset();
    return life.Exit(status);
}
