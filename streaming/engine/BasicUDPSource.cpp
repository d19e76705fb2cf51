/*
 * Turns the datagrams of a groupsock into frames, driven by the scheduler's read events. The first
 * frame request registers a read handler, which stays registered between frames until
 * StopDelivery. Each event fills the buffer of the pending request and delivers it.
 */
#include "BasicUDPSource.h"

#include "Groupsock.h"
#include "SocketHelpers.h"

namespace {

const unsigned kReceiveBufferSize = 51200;

} // namespace

BasicUDPSource* BasicUDPSource::createNew(UsageEnvironment& env, Groupsock* inputGS)
{
    return new BasicUDPSource(env, inputGS);
}

BasicUDPSource::BasicUDPSource(UsageEnvironment& env, Groupsock* inputGS)
    : FramedSource(env), m_pInputGS(inputGS), m_fHaveStartedReading(0)
{
    if (m_pInputGS != nullptr && m_pInputGS->SocketNum() >= 0) {
        GrowReceiveBuffer(env, m_pInputGS->SocketNum(), kReceiveBufferSize);
        // The handler runs on the event loop, which a blocking read would stall.
        SetNonBlocking(m_pInputGS->SocketNum());
    }
}

BasicUDPSource::~BasicUDPSource()
{
    // The scheduler holds this object's address as client data, so the handler must go first.
    StopDelivery();
}

void BasicUDPSource::doGetNextFrame()
{
    if (m_fHaveStartedReading || m_pInputGS == nullptr || m_pInputGS->SocketNum() < 0) return;
    Env().Scheduler().EnableReadHandler(m_pInputGS->SocketNum(), IncomingPacketHandlerS, this);
    m_fHaveStartedReading = 1;
}

void BasicUDPSource::StopDelivery()
{
    if (!m_fHaveStartedReading) return;
    Env().Scheduler().DisableReadHandler(m_pInputGS->SocketNum());
    m_fHaveStartedReading = 0;
}

void BasicUDPSource::IncomingPacketHandlerS(void* source, int)
{
    static_cast<BasicUDPSource*>(source)->IncomingPacketHandler();
}

void BasicUDPSource::IncomingPacketHandler()
{
    // Without a pending read the datagram waits in the socket.
    if (!IsCurrentlyAwaitingData()) return;
    unsigned bytesRead = 0;
    SocketAddress from{};
    // A failed read delivers nothing, so the request stays pending for a later event.
    if (!m_pInputGS->ReadDatagram(m_pTo, m_uMaxSize, bytesRead, from)) return;
    m_uFrameSize = bytesRead;
    FramedSource::DeliverFrame(this);
}
