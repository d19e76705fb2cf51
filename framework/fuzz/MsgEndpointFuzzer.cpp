// Datagrams as a service's message endpoint receives them: too short for a
// header, of any id and length. Handlers read the catalogue's records from
// the buffer and must find every byte past the datagram zero.
//
// Input: one datagram.

#include "BasicMsgSvr.h"
#include "Messages.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct CBench {
    CBasicMsgSvr endpoint;
    int sender = -1;
    struct sockaddr_un to = {};

    CBench()
    {
        // The endpoint's socket lies in the working directory: a folder of its own.
        if (!mkdtemp(sm_szDir) || chdir(sm_szDir) != 0) abort();
        if (endpoint.InitMsgSvr("Fzz", 0) != 0) abort();
        sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to.sun_family = AF_UNIX;
        snprintf(to.sun_path, sizeof(to.sun_path), "%s/Fzz", sm_szDir);
        atexit(RemoveDirS);
    }
    static void RemoveDirS()
    {
        std::string socketPath = std::string(sm_szDir) + "/Fzz";
        unlink(socketPath.c_str());
        rmdir(sm_szDir);
    }
    static char sm_szDir[];
};

char CBench::sm_szDir[] = "/tmp/msg-endpoint-fuzz-XXXXXX";
CBench* g_pBench = nullptr;

int ReadS(void* obj, MsgHeader* msg)
{
    CBasicMsgSvr* endpoint = static_cast<CBasicMsgSvr*>(obj);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(msg);
    for (int i = endpoint->GetMsgLen(); i < CBasicMsgSvr::RECV_BUF_SIZE; ++i)
        if (bytes[i] != 0) abort();   // a handler would read an earlier message
    return (int)strlen(MsgStrText(reinterpret_cast<MsgStr*>(msg)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_pBench) g_pBench = new CBench;
    if (size > CBasicMsgSvr::RECV_BUF_SIZE) size = CBasicMsgSvr::RECV_BUF_SIZE;
    if (size >= sizeof(MsgHeader)) {
        MsgHeader header;
        memcpy(&header, data, sizeof(header));
        g_pBench->endpoint.RegMsgHandler(header.id, ReadS);
    }
    if (sendto(g_pBench->sender, data, size, 0, (struct sockaddr*)&g_pBench->to, sizeof(g_pBench->to)) < 0) return 0;
    g_pBench->endpoint.ProcessMsg();
    return 0;
}
