// The camera/video thread's own time per JPEG snapshot, the codec library's
// call (the stand-in's encoding) excluded: the "jpeg" lock, the description,
// the notice and its queuing, and the release (target under 2 ms), beside
// the library call itself. The thread runs in this process on the codec
// stand-in, in a camera root made from the simulated camera's schema and
// defaults, inside an IPC namespace of its own (the segments have fixed
// keys). Build without sanitizers for real figures.
//
// Usage: snapshot_bench [-n snapshots]   (default -n 100)

#include "CVThr.h"
#include "Compressor.h"
#include "DatagramPeer.h"
#include "EncAssistThr.h"
#include "MonoClock.h"
#include "TestDatabase.h"
#include "TestRoot.h"
#include "VidEncode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

void Report(const char* what, std::vector<double>& us)
{
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    printf("%s: p50 %.0f us, p99 %.0f us, max %.0f us over %zu\n", what, us[us.size() / 2], us[us.size() * 99 / 100],
           us.back(), us.size());
}

int Run(int snapshots)
{
    CTestRoot root;
    root.MakeDirs("/usr/local/orvix/conf");
    root.MakeDirs("/root");
    root.MakeDirs("/tmp");
    if (MakeTestDatabase("vuzedi.db", true) != 0 ||
        MakeTestDatabase(root.RootPath("/usr/local/orvix/conf/default.db"), true) != 0)
        return 1;
    CDatagramPeer str(EP_STREAMER), log(EP_LOG);
    CVidEncode::Initialize();
    CCompressor* compressor = new CCompressor();
    CCVThr* cv = CCVThr::InitInstance();
    if (cv->Initialize(EP_CAMVIDEO) != 0) {
        fprintf(stderr, "the camera/video thread did not start\n");
        return 1;
    }
    CEncAssistThr* forwarder = CEncAssistThr::sm_pSelf;
    std::vector<double> own, total;
    for (int i = 0; i < snapshots; ++i) {
        int64_t start = CMonoClock::NowNs();
        if (cv->EncodeJPEGSnapshot() != 0) {
            fprintf(stderr, "snapshot %d failed\n", i);
            continue;
        }
        total.push_back((CMonoClock::NowNs() - start) / 1e3);
        own.push_back(cv->LastSnapshotOwnNs() / 1e3);
        if (forwarder) forwarder->ForwardOne(0);
    }
    Report("snapshot, the thread's own part (target p99 < 2000 us)", own);
    Report("snapshot, with the codec library's call", total);
    CEncAssistThr::DestoryInstance();
    CCVThr::DestoryInstance();
    delete compressor;
    return own.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    int snapshots = 100, opt;
    bool inside = false;
    while ((opt = getopt(argc, argv, "n:I")) != -1) {
        if (opt == 'n') snapshots = atoi(optarg);
        if (opt == 'I') inside = true;
    }
    if (inside) return Run(snapshots);
    // Again in an IPC namespace of its own.
    std::string n = std::to_string(snapshots);
    execlp("unshare", "unshare", "-i", argv[0], "-I", "-n", n.c_str(), (char*)nullptr);
    perror("unshare");
    return 1;
}
