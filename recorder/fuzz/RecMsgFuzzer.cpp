// Datagrams as the recording service's endpoints "Rth" and "Rec" receive
// them: frame and snapshot notices, record, clip and still requests, the
// time-zone text of message 1 and the file name of a delete command. Each
// goes through the checks its handler makes before anything is used; a
// notice's frame or parts are read whole when the checks let them through.
//
// Input: one datagram.

#include "QuendaPhyMemMgmt.h"
#include "RecParse.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

char g_szRoot[] = "/tmp/rec-msg-fuzz-XXXXXX";

void RemoveRootS()
{
    std::string dev = std::string(g_szRoot) + "/dev";
    unlink((dev + "/arm9_map_public").c_str());
    rmdir(dev.c_str());
    rmdir(g_szRoot);
}

// A stand-in codec window under a root folder of the fuzzer's own.
CQuendaPhyMemMgmt* Window()
{
    static CQuendaPhyMemMgmt* s_pWindow = [] {
        if (!mkdtemp(g_szRoot)) abort();
        setenv("ORVIX_ROOT", g_szRoot, 1);
        atexit(RemoveRootS);
        if (CQuendaPhyMemMgmt::CreateStandInWindow() != 0) abort();
        return CQuendaPhyMemMgmt::InitInstance();
    }();
    return s_pWindow;
}

volatile uint8_t g_uSink;

void Touch(const uint8_t* p, uint32_t len)
{
    if (!p || !len) return;
    g_uSink = p[0];
    g_uSink = p[len - 1];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65499) return 0;
    // The endpoint's receive buffer: bytes past the datagram read as zero.
    std::vector<uint8_t> buf(65499, 0);
    memcpy(buf.data(), data, size);
    const int len = (int)size;

    RecFrameEntry e;
    int fault = 0;
    if (CRecParse::ParseNotice(buf.data(), len, Window(), &e, &fault) == 0) {
        if (e.IsVideo()) Touch(e.data, (uint32_t)e.length);
        for (int i = 0; i < e.partCount; ++i) Touch(e.partData[i], e.partLength[i]);
    }

    MsgRecordRequest req;
    if (CRecParse::ParseRecordRequest(buf.data(), len, &req) == 0) {
        int64_t t = CRecParse::EventMonoSecond(1000, 2000000000, req.eventTime);
        g_uSink = (uint8_t)(t - req.preSeconds + req.postSeconds);
    }

    char zone[REC_ZONE_NAME_MAX + 1];
    CRecParse::ParseZoneText(buf.data(), len, zone);

    // A delete command's name: the text at +12 within its 1428 bytes.
    std::string name((const char*)buf.data() + 12, strnlen((const char*)buf.data() + 12, 1427));
    char path[REC_PATH_SIZE];
    CRecParse::MakeDeletePath(name.c_str(), path, sizeof(path));
    CRecParse::IsPlainName(name.c_str(), 127);
    return 0;
}
