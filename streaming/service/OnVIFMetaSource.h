#ifndef ONVIFMETASOURCE_H
#define ONVIFMETASOURCE_H

// The ONVIF metadata track ("vnd.onvif.metadata"): every 500 ms one
// tt:MetaDataStream document with the motion alarm, the digital inputs and,
// with smart analytics, face detection, audio detection and scene change,
// from the words the message thread keeps. A document never exceeds the
// reader's buffer: messages that would not fit are left out whole, so what
// goes out is always well-formed. Event-loop thread.

#include "DeviceServerMediaSubsession.h"
#include "engine/FramedSource.h"

#include <ctime>
#include <functional>

struct MetadataInputs {
    uint32_t srm;            // sensor, relay and motion word (message 2012)
    uint32_t vcaStatus;      // analytics status word
    int sensorCount;         // digital inputs
    int smartAnalytics;      // 2: face, audio and scene messages
};

// Fills the inputs as they are now; true the first time after the
// metadata was initialised (message 2013). Called on the event-loop thread.
typedef std::function<bool(MetadataInputs* in)> MetadataInputsFn;

class COnVIFMetaSource : public FramedSource {
public:
    enum { PERIOD_US = 500000, EMPTY_RETRY_US = 33000 };

    static COnVIFMetaSource* createNew(UsageEnvironment& env, CSubStream* subStream, MetadataInputsFn inputs);
    void SetSessionNumber(int number) { m_nSessionNumber = number; }

    // The document for the inputs at the UTC time into out (at most max
    // bytes, no terminator); its length, 0 when not even an empty one fits.
    static unsigned BuildDocument(char* out, unsigned max, const MetadataInputs& in, const struct tm& utc,
                                  bool initialized);

protected:
    COnVIFMetaSource(UsageEnvironment& env, CSubStream* subStream, MetadataInputsFn inputs);

    void doGetNextFrame() override;
    void StopDelivery() override;

private:
    static void BuildS(void* source);
    void Build();

    int m_nSessionNumber;
    CSubStream* m_pSubStream;
    MetadataInputsFn m_inputs;
};

class COnVIFMetaServerMediaSubsession : public DeviceServerMediaSubsession {
public:
    static COnVIFMetaServerMediaSubsession* createNew(UsageEnvironment& env, CSubStream* videoSubStream,
                                                      int reuseFirstSource, MetadataInputsFn inputs);
    int subsessionKind() override { return 1; }

protected:
    COnVIFMetaServerMediaSubsession(UsageEnvironment& env, CSubStream* videoSubStream, int reuseFirstSource,
                                    MetadataInputsFn inputs);
    const char* GetExtraSdpLine(RTPSink*, FramedSource*) override { return nullptr; }
    FramedSource* MakeSource(unsigned sessionId, unsigned& estimatedKbps) override;
    RTPSink* MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource* source) override;

private:
    MetadataInputsFn m_inputs;
};

#endif
