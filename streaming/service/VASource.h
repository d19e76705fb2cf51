#ifndef VASOURCE_H
#define VASOURCE_H

// The analytics data track ("VAdata"): one VAdataHeader record per video
// frame of an encoder's data sub-stream, with the analytics part when the
// frame carried an analytics status. Event-loop thread (see CFrameSpacer).

#include "DeviceServerMediaSubsession.h"
#include "FrameSpacer.h"
#include "VAdataHeader.h"

#include <cstdint>

class VASource : public CSpacedSource<FramedSource> {
public:
    static VASource* createNew(UsageEnvironment& env, CSubStream* subStream);

    // The record of a descriptor; its length (36 or 918). record holds at
    // least VADATA_FULL_LENGTH bytes.
    static unsigned BuildRecord(const FrameDescriptor& desc, uint8_t* record);

protected:
    VASource(UsageEnvironment& env, CSubStream* subStream);

    void doGetNextFrame() override;

private:
    enum { FIRST_RETRY_OFFSET_US = -3000 };

    // A reader begins on the records of frames captured once it has begun:
    // the queue keeps data of the last moments, which RTP-Info's rtptime
    // (taken as the stream starts) would place in the past.
    int64_t m_nStartUs;   // wall clock of the first read; 0 before it
};

class VAServerMediaSubsession : public DeviceServerMediaSubsession {
public:
    static VAServerMediaSubsession* createNew(UsageEnvironment& env, CSubStream* dataSubStream,
                                              int reuseFirstSource);
    int subsessionKind() override { return 0; }

protected:
    VAServerMediaSubsession(UsageEnvironment& env, CSubStream* dataSubStream, int reuseFirstSource);
    const char* GetExtraSdpLine(RTPSink*, FramedSource*) override { return nullptr; }
    FramedSource* MakeSource(unsigned sessionId, unsigned& estimatedKbps) override;
    RTPSink* MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource* source) override;
};

#endif
