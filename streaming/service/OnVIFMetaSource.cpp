/*
 * Produces the metadata track by building an XML document from the current inputs on a timer. Each
 * read schedules a build, which fetches the inputs, writes the document into the reader's buffer
 * and schedules its delivery. Build and delivery share one pending task handle, so stopping
 * cancels whichever is waiting. The subsession at the end creates the source and its sink.
 */
#include "OnVIFMetaSource.h"

#include "FrameSpacer.h"
#include "SubStream.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/time.h>

namespace {

const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<tt:MetaDataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
    "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
    "xmlns:tns1=\"http://www.onvif.org/ver10/topics\"><tt:Event>";
const char kTail[] = "</tt:Event></tt:MetaDataStream>";
const char kDialect[] = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
// The camera's own event topics, for the topics that ONVIF does not define.
const char kMakerTopics[] = "urn:zqe:ver10:topics";
const char kAnalyticsSource[] = "<tt:SimpleItem Name=\"Source\" Value=\"0\"/>";

// Appends whole pieces while they leave room for the tail.
class CDocument {
public:
    CDocument(char* out, unsigned max) : m_pOut(out), m_uMax(max), m_uLength(0) {}

    // Adds the piece whole or not at all. The tail takes 31 bytes, so with max 1000 and 900 bytes
    // written, a piece of 69 still fits and one of 70 is refused.
    bool Append(const std::string& piece)
    {
        if (m_uLength + piece.size() + (sizeof(kTail) - 1) > m_uMax) return false;
        memcpy(m_pOut + m_uLength, piece.data(), piece.size());
        m_uLength += (unsigned)piece.size();
        return true;
    }
    // Needs no check of its own, because Append has kept the room for the tail. No terminator is
    // written, so the returned length is the only mark of the end.
    unsigned Close()
    {
        memcpy(m_pOut + m_uLength, kTail, sizeof(kTail) - 1);
        return m_uLength + (unsigned)sizeof(kTail) - 1;
    }

private:
    char* m_pOut;
    unsigned m_uMax;
    unsigned m_uLength;
};

// Builds one notification. The strings go in as they are, without escaping, so callers must pass
// text that is already valid XML.
std::string Message(const char* topic, bool makerTopic, const char* utcTime, const char* operation,
                    const std::string& source, const std::string& data)
{
    std::string m = "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"";
    m += kDialect;
    m += "\"";
    // Declares the tnszqe1 prefix on the topic element. A topic that uses the prefix must be
    // passed with makerTopic true, or its name would refer to an undeclared namespace.
    if (makerTopic) m += std::string(" xmlns:tnszqe1=\"") + kMakerTopics + "\"";
    m += ">";
    m += topic;
    m += "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"";
    m += utcTime;
    m += "\" PropertyOperation=\"";
    m += operation;
    m += "\"><tt:Source>" + source + "</tt:Source><tt:Data>" + data +
         "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>";
    return m;
}

std::string Item(const char* name, bool value)
{
    return std::string("<tt:SimpleItem Name=\"") + name + "\" Value=\"" + (value ? "true" : "false") + "\"/>";
}

} // namespace

COnVIFMetaSource* COnVIFMetaSource::createNew(UsageEnvironment& env, CSubStream* subStream, MetadataInputsFn inputs)
{
    return new COnVIFMetaSource(env, subStream, std::move(inputs));
}

COnVIFMetaSource::COnVIFMetaSource(UsageEnvironment& env, CSubStream* subStream, MetadataInputsFn inputs)
    : FramedSource(env), m_nSessionNumber(-1), m_pSubStream(subStream), m_inputs(std::move(inputs))
{
}

unsigned COnVIFMetaSource::BuildDocument(char* out, unsigned max, const MetadataInputs& in, const struct tm& utc,
                                         bool initialized)
{
    // Room for head and tail together is the least that makes a document; it also guarantees that
    // appending the head succeeds. The terminators counted by sizeof are taken off.
    if (!out || max < sizeof(kHead) - 1 + sizeof(kTail) - 1) return 0;
    char when[64];
    // The tm fields count years from 1900 and months from 0: tm_year 100 with tm_mon 0 prints as
    // 2000-01.
    snprintf(when, sizeof(when), "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec);
    const char* operation = initialized ? "Initialized" : "Changed";

    CDocument doc(out, max);
    doc.Append(kHead);
    // Any of bits 25 to 29 of srm sets the alarm. The result is not kept, so the shorter messages
    // after it are still tried when this one does not fit.
    doc.Append(Message("tns1:VideoSource/MotionAlarm", false, when, operation,
                       "<tt:SimpleItem Name=\"Source\" Value=\"0\"/><tt:SimpleItem "
                       "Name=\"VideoAnalyticsConfigurationToken\" Value=\"0\" /><tt:SimpleItem Name=\"Rule\" "
                       "Value=\"Motion\" />",
                       Item("State", (in.srm & 0x3E000000u) != 0)));
    // Turns false at the first sensor or analytics message that does not fit, and nothing is
    // appended after that.
    bool room = true;
    for (int i = 0; room && i < in.sensorCount; ++i) {
        char source[64];
        snprintf(source, sizeof(source), "<tt:SimpleItem Name=\"InputToken\" Value=\"%d\"/>", i);
        // Input i is bit i, so an srm of 5 sets inputs 0 and 2. Shifting a 32-bit word by 32 or
        // more is undefined, so inputs from 32 on are reported as false.
        const bool state = i < 32 && (in.srm >> i) & 1u;
        room = doc.Append(Message("tns1:Device/Trigger/DigitalInput", false, when, operation, source,
                                  Item("LogicalState", state)));
    }
    if (room && in.smartAnalytics == 2) {
        // The chain stops at the first message that does not fit. Face detection reads bit 7 of
        // vcaStatus, audio detection bit 30 of srm and scene change bit 0 of vcaStatus.
        room = doc.Append(Message("tns1:UserAlarm/tnszqe1:FaceDetection", true, when, operation, kAnalyticsSource,
                                  Item("Detected", (in.vcaStatus & 0x80u) != 0))) &&
               doc.Append(Message("tns1:UserAlarm/tnszqe1:AudioDetection", true, when, operation, kAnalyticsSource,
                                  Item("Detected", (in.srm & 0x40000000u) != 0))) &&
               doc.Append(Message("tns1:VideoSource/GlobalSceneChange/AnalyticsService", false, when, operation,
                                  kAnalyticsSource, Item("Detected", (in.vcaStatus & 1u) != 0)));
    }
    return doc.Close();
}

void COnVIFMetaSource::doGetNextFrame()
{
    // Nothing is built yet: the inputs are read when the period has passed, so the document shows
    // the state at that time.
    m_nPendingTask = Env().Scheduler().AddDelayedTask(PERIOD_US, BuildS, this);
}

void COnVIFMetaSource::StopDelivery()
{
    Env().Scheduler().RemoveDelayedTask(m_nPendingTask);
}

void COnVIFMetaSource::BuildS(void* source)
{
    COnVIFMetaSource* self = static_cast<COnVIFMetaSource*>(source);
    // The task has fired, so its handle is cleared before Build, which may store a new one that
    // must survive.
    self->m_nPendingTask = 0;
    self->Build();
}

void COnVIFMetaSource::Build()
{
    // When the sub-stream no longer belongs to this session, the reader is told of the closure and
    // no further task is scheduled.
    if (!CFrameSpacer::IsCurrent(m_pSubStream, m_nSessionNumber)) {
        SignalClosure(this);
        return;
    }
    // Zeroed so that a source without an inputs function still sends a document, with the motion
    // alarm false and no sensors.
    MetadataInputs in = {0, 0, 0, 0};
    const bool initialized = m_inputs && m_inputs(&in);
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    m_uFrameSize = BuildDocument((char*)m_pTo, m_uMaxSize, in, utc, initialized);
    m_uNumTruncatedBytes = 0;
    // Not even an empty document fits. The reader's request stays open and the build is tried
    // again after 33 ms.
    if (m_uFrameSize == 0) {
        m_nPendingTask = Env().Scheduler().AddDelayedTask(EMPTY_RETRY_US, BuildS, this);
        return;
    }
    m_uDurationInMicroseconds = PERIOD_US;
    m_tvPresentationTime = now;
    // Delivery runs as a task of its own, so StopDelivery can still cancel it. The cast fixes the
    // pointer type before it passes through void*.
    m_nPendingTask = Env().Scheduler().AddDelayedTask(0, FramedSource::DeliverFrame, (FramedSource*)this);
}

// ---- the track ----

COnVIFMetaServerMediaSubsession* COnVIFMetaServerMediaSubsession::createNew(UsageEnvironment& env,
                                                                            CSubStream* videoSubStream,
                                                                            int reuseFirstSource,
                                                                            MetadataInputsFn inputs)
{
    return new COnVIFMetaServerMediaSubsession(env, videoSubStream, reuseFirstSource, std::move(inputs));
}

COnVIFMetaServerMediaSubsession::COnVIFMetaServerMediaSubsession(UsageEnvironment& env, CSubStream* videoSubStream,
                                                                 int reuseFirstSource, MetadataInputsFn inputs)
    : DeviceServerMediaSubsession(env, videoSubStream, reuseFirstSource), m_inputs(std::move(inputs))
{
}

FramedSource* COnVIFMetaServerMediaSubsession::MakeSource(unsigned, unsigned& estimatedKbps)
{
    estimatedKbps = KBPS_SMALL;
    COnVIFMetaSource* source = COnVIFMetaSource::createNew(Env(), m_pSubStream, m_inputs);
    // Must be set before the first read, since Build compares it with the sub-stream and the
    // constructor leaves it at -1.
    source->SetSessionNumber(CurrentSessionNumber());
    return source;
}

RTPSink* COnVIFMetaServerMediaSubsession::MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType,
                                                      FramedSource*)
{
    NoteRtpSocket(rtpGroupsock);
    return NewApplicationSink(Env(), rtpGroupsock, rtpPayloadType, "vnd.onvif.metadata");
}
