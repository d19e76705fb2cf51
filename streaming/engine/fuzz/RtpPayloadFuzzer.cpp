// RTP packets as the receive side takes them: the RTP header, then the
// payload header of H.264 (single NAL units, STAP-A, FU-A), JPEG (RFC 2435
// with restart markers and quantisation tables) or a plain payload, with the
// frames put together from them read out by a reader.
//
// Input: a first byte choosing the payload format, then records of a 16-bit
// big-endian length and the datagram.

#include "FuzzLoop.h"

#include "engine/Groupsock.h"
#include "engine/H264VideoRTPSource.h"
#include "engine/JPEGVideoRTPSource.h"
#include "engine/SimpleRTPSource.h"
#include "engine/SocketHelpers.h"

#include <vector>

namespace {

// Reads frame after frame until the source closes or the reader goes.
class CReader {
public:
    explicit CReader(FramedSource* source) : m_pSource(source), m_buffer(100000) { Ask(); }
    ~CReader() { m_pSource->CancelRead(); }

private:
    void Ask()
    {
        if (!m_fClosed)
            m_pSource->getNextFrame(m_buffer.data(), (unsigned)m_buffer.size(), AfterGettingS, this, OnCloseS, this);
    }
    static void AfterGettingS(void* self, unsigned, unsigned, struct timeval, unsigned)
    {
        static_cast<CReader*>(self)->Ask();
    }
    static void OnCloseS(void* self) { static_cast<CReader*>(self)->m_fClosed = true; }

    FramedSource* m_pSource;
    std::vector<unsigned char> m_buffer;
    bool m_fClosed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFuzzLoop* loop = new CFuzzLoop;
    static CFuzzSender* sender = new CFuzzSender;
    if (size == 0) return 0;
    SocketAddress any{};
    any.sa.sa_family = AF_INET;
    Groupsock gs(loop->Env(), any, NetPort(0), 255);
    NetPort port;
    if (!LocalPortOf(loop->Env(), gs.SocketNum(), port)) return 0;
    gs.ClearDests();
    FramedSource* source;
    switch (data[0] % 4) {
    case 0: source = H264VideoRTPSource::createNew(loop->Env(), &gs, 96); break;
    case 1: source = JPEGVideoRTPSource::createNew(loop->Env(), &gs); break;
    case 2: source = SimpleRTPSource::createNew(loop->Env(), &gs, 0, 8000, "audio/PCMU"); break;
    default: source = SimpleRTPSource::createNew(loop->Env(), &gs, 97, 90000, "video/MP2P", 4, false); break;
    }
    {
        CReader reader(source);
        for (const std::string& datagram : FuzzRecords(data + 1, size - 1, 1500)) {
            sender->SendTo(port.HostOrder(), datagram);
            loop->Steps(2);
        }
    }
    Medium::CloseMedium(source);
    return 0;
}
