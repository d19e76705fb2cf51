// Frame notices (message 2022) through the stream service's handler into the
// per-encoder queues, as the platform's frame sender would send them, with a
// reader taking frames out between notices and copying their bytes from the
// codec window, as the media sources do. The window holds an H.264 key
// frame, a P frame and audio at fixed offsets, so that notices naming them
// reach the parameter sets, the byte budget and the lag trimming.
//
// Input: records, each a big-endian 16-bit length and a notice of that many
// bytes (at most 120); the message id is always 2022.

#include "StreamBufThr.h"

#include "QuendaPhyMemMgmt.h"
#include "TestDatabase.h"
#include "TestRoot.h"
#include "engine/fuzz/FuzzLoop.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const uint8_t kKeyFrame[] = {0, 0, 0, 1, 0x67, 0x64, 0, 0x29, 0xAC, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                             0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
const uint8_t kPFrame[] = {0, 0, 0, 1, 0x41, 0x9A, 0x9A, 0x9A, 0x9A};

class CBench {
public:
    CBench()
    {
        m_pRoot = new CTestRoot();
        if (MakeTestDatabase("vuzedi.db", true) != 0 || CQuendaPhyMemMgmt::CreateStandInWindow() != 0) abort();
        m_pService = new CStreamBufThr();
        if (m_pService->Initialize("Str") != 0) abort();
        uint8_t* base = (uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetBase();
        memcpy(base + 4096, kKeyFrame, sizeof(kKeyFrame));
        memcpy(base + 8192, kPFrame, sizeof(kPFrame));
        memset(base + 16384, 0xD5, 8 * 160);
        m_nSender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_stTo.sun_family = AF_UNIX;
        snprintf(m_stTo.sun_path, sizeof(m_stTo.sun_path), "%s/Str", m_pRoot->Dir().c_str());
    }

    void Deliver(const std::string& record)
    {
        uint8_t msg[sizeof(MsgQuendaBuf)] = {};
        memcpy(msg, record.data(), record.size());
        const uint16_t id = MSG_QuendaFrame;
        if (record.size() >= 6) memcpy(msg + 4, &id, sizeof(id));
        if (sendto(m_nSender, msg, record.size(), 0, (struct sockaddr*)&m_stTo, sizeof(m_stTo)) < 0) return;
        m_pService->ProcessMsg();
    }

    // Takes one frame from each queue and reads its bytes, as a source would.
    void ReadQueues()
    {
        for (int encoder = 0; encoder < 4; ++encoder)
            for (int kind = CSubStream::KIND_VIDEO; kind <= CSubStream::KIND_DATA; ++kind) {
                CSubStream* sub = m_pService->FindSubStream(encoder, kind);
                FrameDescriptor desc;
                int left = 0;
                if (!sub || sub->ReadFrame(&desc, &left, 1) != 0) continue;
                if (desc.data) m_uSum += Sum(desc.data, desc.length);
                for (int i = 0; i < desc.partCount; ++i)
                    if (desc.partData[i]) m_uSum += Sum(desc.partData[i], desc.partLength[i]);
            }
    }

private:
    static unsigned Sum(const uint8_t* p, uint32_t n)
    {
        unsigned s = 0;
        for (uint32_t i = 0; i < n && i < 4096; ++i) s += p[i];
        return s + (n ? p[n - 1] : 0);
    }

    CTestRoot* m_pRoot;
    CStreamBufThr* m_pService;
    int m_nSender;
    struct sockaddr_un m_stTo = {};
    unsigned m_uSum = 0;
};

CBench* g_pBench = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_pBench) g_pBench = new CBench;
    for (const std::string& record : FuzzRecords(data, size, sizeof(MsgQuendaBuf))) {
        g_pBench->Deliver(record);
        g_pBench->ReadQueues();
    }
    return 0;
}
