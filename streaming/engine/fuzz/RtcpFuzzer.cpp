// RTCP packets as a sender's RTCP instance receives them from a client:
// compound packets of receiver and sender reports, SDES, BYE, APP and
// unknown types, with lengths that add up or do not.
//
// Input: records of a 16-bit big-endian length and the datagram.

#include "FuzzLoop.h"

#include "engine/Groupsock.h"
#include "engine/RTCPInstance.h"
#include "engine/SimpleRTPSink.h"
#include "engine/SocketHelpers.h"

#include <arpa/inet.h>
#include <memory>

namespace {

void NoteS(void* count)
{
    ++*static_cast<int*>(count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFuzzLoop* loop = new CFuzzLoop;
    static CFuzzSender* client = new CFuzzSender;
    SocketAddress any{};
    any.sa.sa_family = AF_INET;
    Groupsock rtpGs(loop->Env(), any, NetPort(0), 255);
    Groupsock rtcpGs(loop->Env(), any, NetPort(0), 255);
    NetPort rtcpPort;
    if (!LocalPortOf(loop->Env(), rtcpGs.SocketNum(), rtcpPort)) return 0;
    rtpGs.ClearDests();
    rtcpGs.ClearDests();
    SimpleRTPSink* sink = SimpleRTPSink::createNew(loop->Env(), &rtpGs, 96, 90000, "video", "X", 1, false, true);
    RTCPInstance* rtcp = RTCPInstance::createNew(loop->Env(), &rtcpGs, 500, (const unsigned char*)"camera", sink, nullptr);
    int notes = 0;
    SocketAddress from{};
    from.in4.sin_family = AF_INET;
    from.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rtcp->SetReceiverReportHandler(from, NetPort(client->Port()), NoteS, &notes);
    rtcp->SetByeHandler(NoteS, &notes, false);
    rtcp->SetSRHandler(NoteS, &notes);
    rtcp->SetRRHandler(NoteS, &notes);

    for (const std::string& datagram : FuzzRecords(data, size, 1500)) {
        client->SendTo(rtcpPort.HostOrder(), datagram);
        loop->Steps(2);
    }
    Medium::CloseMedium(rtcp);
    Medium::CloseMedium(sink);
    return 0;
}
