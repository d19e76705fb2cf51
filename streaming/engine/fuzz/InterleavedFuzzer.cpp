// The interleaved reader of an RTSP connection: '$' frames and requests in
// any order and cut anywhere, with request handlers that do to the
// connection what sessions do (streams stopped and started again, channels
// added and removed, answers and frames sent, the connection let go).
//
// Input: a first byte choosing whether an owner reads the connection and how
// many channels it starts with, then the bytes the client writes, in writes
// cut at every 0xFF byte.

#include "FuzzLoop.h"

#include "engine/Media.h"
#include "engine/RTPInterface.h"

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class COwner : public Medium {
public:
    explicit COwner(UsageEnvironment& env) : Medium(env) {}
};

struct CChannel {
    COwner* owner;
    RTPInterface* iface;
    uint8_t id;
};

struct CConnection {
    CFuzzLoop& loop;
    int fds[2] = {-1, -1};
    SocketDescriptor* descriptor = nullptr;   // while an owner holds it
    std::vector<CChannel> channels;

    explicit CConnection(CFuzzLoop& l) : loop(l) {}

    void AddChannel(uint8_t id)
    {
        COwner* owner = new COwner(loop.Env());
        RTPInterface* iface = new RTPInterface(owner, nullptr);
        channels.push_back({owner, iface, id});
        iface->AddTcpChannel(fds[0], id);
        iface->StartNetworkReading(ReadS);
    }
    void DeleteChannel(size_t index)
    {
        delete channels[index].iface;
        Medium::CloseMedium(channels[index].owner);
        channels.erase(channels.begin() + (long)index);
    }
    RTPInterface* Find(Medium* owner)
    {
        for (CChannel& c : channels)
            if (c.owner == owner) return c.iface;
        return nullptr;
    }

    static CConnection* sm_pCurrent;

    // Reads the frame and sends one back on every channel.
    static void ReadS(void* owner, int)
    {
        RTPInterface* iface = sm_pCurrent->Find(static_cast<Medium*>(owner));
        if (!iface) return;
        uint8_t packet[8192];
        unsigned size = 0;
        SocketAddress from{};
        int sock = -1;
        uint8_t channel = 0;
        bool incomplete = false;
        if (!iface->HandleRead(packet, sizeof(packet), size, from, sock, channel, incomplete)) return;
        for (CChannel& c : sm_pCurrent->channels) c.iface->SendPacket(packet, size);
    }

    static void RequestS(void*, char* request, unsigned length)
    {
        CConnection* c = sm_pCurrent;
        auto is = [&](const char* method) { return strncmp(request, method, strlen(method)) == 0; };
        if (is("PAUSE")) {
            // What PLAY after PAUSE does to the report reader: every channel
            // goes and comes back within one request.
            std::vector<uint8_t> ids;
            for (CChannel& ch : c->channels) {
                ids.push_back(ch.id);
                ch.iface->RemoveTcpChannel(c->fds[0], ch.id);
            }
            for (size_t i = 0; i < ids.size(); ++i) {
                c->channels[i].iface->AddTcpChannel(c->fds[0], ids[i]);
                c->channels[i].iface->StartNetworkReading(ReadS);
            }
        } else if (is("PLAY")) {
            for (CChannel& ch : c->channels) {
                ch.iface->StopNetworkReading();
                ch.iface->StartNetworkReading(ReadS);
            }
        } else if (is("SETUP")) {
            if (c->channels.size() < 4) c->AddChannel((uint8_t)(2 * c->channels.size()));
        } else if (is("DESCRIBE")) {
            if (!c->channels.empty()) c->DeleteChannel(0);
        } else if (is("TEARDOWN")) {
            while (!c->channels.empty()) c->DeleteChannel(0);
            c->Let(true);
            return;
        }
        if (c->descriptor && c->descriptor->SendText(request, length) != 0) c->Let(false);
    }

    static void EndedS(void*, int) { sm_pCurrent->Let(true); }

    void Let(bool flush)
    {
        if (!descriptor) return;
        SocketDescriptor* d = descriptor;
        descriptor = nullptr;
        d->Close(flush);
        fds[0] = -1;   // the descriptor closes it
    }
};

CConnection* CConnection::sm_pCurrent = nullptr;

const ConnectionHooks kHooks = {nullptr, CConnection::RequestS, CConnection::EndedS};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFuzzLoop* loop = new CFuzzLoop;
    if (size == 0) return 0;
    CConnection c(*loop);
    CConnection::sm_pCurrent = &c;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, c.fds) != 0) return 0;
    const bool owned = data[0] & 1;
    int socketFd = c.fds[0];
    if (owned) c.descriptor = SocketDescriptor::Attach(loop->Env(), c.fds[0], kHooks, &c);
    for (int i = 0; i < 1 + ((data[0] >> 1) & 1); ++i) c.AddChannel((uint8_t)(2 * i));

    for (const std::string& piece : FuzzPieces(data + 1, size - 1, 0xFF)) {
        if (!piece.empty() && send(c.fds[1], piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
        loop->Steps(3);
        FuzzDrain(c.fds[1]);
    }
    close(c.fds[1]);
    loop->Steps(3);

    while (!c.channels.empty()) c.DeleteChannel(0);
    c.Let(false);
    SocketDescriptor::CloseLingering(loop->Env());
    if (!owned) close(socketFd);
    CConnection::sm_pCurrent = nullptr;
    return 0;
}
