#ifndef ENGINE_BASICUDPSOURCE_H
#define ENGINE_BASICUDPSOURCE_H

#include "FramedSource.h"

class Groupsock;

// Delivers each datagram that arrives on a groupsock as one frame; no
// presentation time is set. Reading starts with the first frame request.
class BasicUDPSource : public FramedSource {
public:
    static BasicUDPSource* createNew(UsageEnvironment& env, Groupsock* inputGS);

    Groupsock* Gs() const { return m_pInputGS; }

protected:
    BasicUDPSource(UsageEnvironment& env, Groupsock* inputGS);
    ~BasicUDPSource() override;

private:
    void doGetNextFrame() override;
    void StopDelivery() override;

    static void IncomingPacketHandlerS(void* source, int condition);
    void IncomingPacketHandler();

    Groupsock* m_pInputGS;   // not owned
    int m_fHaveStartedReading;
};

#endif
