// cameramodule-sim: the camera module of the simulated camera on a
// pseudo-terminal, linked where the PTZ service opens its serial line.
#include "CameraModulePty.h"
#include "ProgramLifecycle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The text goes to stderr, which keeps stdout for the line reports, and the 2 is what main returns
// as the exit status.
int Usage()
{
    fprintf(stderr,
            "usage: cameramodule-sim --link PATH [--warmup N] [--version A.B.C.D] [--features N] [--quiet]\n"
            "  --link PATH      symbolic link to the line, e.g. $ORVIX_ROOT/dev/ttyAMA1\n"
            "  --warmup N       answer 'warming up' to the first N warm-up queries (default 0)\n"
            "  --version A.B.C.D  firmware version reported (default 14.6.10.1)\n"
            "  --features N     feature bits: 1 DNABF, 2 DNAF offset (default 1)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const char* link = nullptr;
    int warmup = 0, features = 1;
    int version[4] = {14, 6, 10, 1};
    bool verbose = true;
    for (int i = 1; i < argc; ++i) {
        // An option that takes a value but stands last matches none of the branches below and ends
        // in Usage, so argv[++i] never steps past the last argument.
        bool more = i + 1 < argc;
        if (!strcmp(argv[i], "--link") && more) link = argv[++i];
        else if (!strcmp(argv[i], "--warmup") && more) warmup = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--features") && more) features = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--version") && more) {
            if (sscanf(argv[++i], "%d.%d.%d.%d", &version[0], &version[1], &version[2], &version[3]) != 4)
                return Usage();
        } else if (!strcmp(argv[i], "--quiet")) verbose = false;
        else return Usage();
    }
    if (!link) return Usage();

    // A stand-in of the camera's hardware: no pid file of a camera program.
    CProgramLifecycle life("cameramodule-sim", false);
    int status = CProgramLifecycle::EXIT_OK;
    {
        CCameraModulePty line;
        line.With([&](CCameraModule& m) {
            m.m_nWarmUpPolls = warmup;
            m.m_bFeatures = (uint8_t)features;
            // Both versions get the same numbers, so the version reported after a complete
            // firmware update equals the one given here.
            for (int i = 0; i < 4; ++i) m.m_abVersion[i] = m.m_abFlashVersion[i] = (uint8_t)version[i];
            return 0;
        });
        // SetVerbose writes its flag without the lock, so it has to come before Start creates the
        // thread that reads it.
        line.SetVerbose(verbose);
        if (line.Start(link) != 0) {
            fprintf(stderr, "cameramodule-sim: cannot open a pseudo-terminal at %s\n", link);
            // A failed start also leaves through the end of this block, where the destructor
            // closes whatever Start had already opened.
            status = CProgramLifecycle::EXIT_START_FAILED;
        } else {
            printf("camera module on %s, linked at %s\n", line.SlaveName().c_str(), link);
            // A piped stdout is fully buffered and WaitForStop blocks, so without the flush a
            // script waiting for this line would not see it.
            fflush(stdout);
            life.WaitForStop();
        }
    }   // the line's thread stopped and joined, its link removed
    return life.Exit(status);
}
