// Archiver: the recording service.
#include "Archiver.h"
#include "TKXLibrary.h"

#include <csignal>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_nStopSignal = 0;

// Only records the request: the end runs on the main thread, since it
// takes mutexes, joins threads and finishes files.
void StopSignalHandler(int sig)
{
    g_nStopSignal = sig;
}

// The main object with the stop request checked on every loop pass.
class CArchiverProcess : public CArchiver {
public:
    int DoOwnTasks() override
    {
        if (g_nStopSignal) {
            ExitLoop();
            return 0;
        }
        return CArchiver::DoOwnTasks();
    }
};

} // namespace

int main()
{
    CTKXSystem::WritePIDFile("Archiver");

    struct sigaction sa = {};
    sa.sa_handler = StopSignalHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    CArchiverProcess archiver;
    if (archiver.Initialize() != 0 || archiver.OpenEndpoint() != 0) {
        archiver.Shutdown(false);
        return 1;
    }
    archiver.MsgLoop();

    // SIGTERM and SIGINT finish the recordings; message 7 leaves them in
    // their work folders for the repair at the next mount.
    archiver.Shutdown(g_nStopSignal != 0);
    return 0;
}
