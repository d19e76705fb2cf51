/*
 * Tests the media objects that an environment keeps by name, and the reading protocol of framed
 * sources. A medium gets its name when it is created, can be looked up by name and kind, and
 * leaves the table when it is closed or deleted. A reader calls getNextFrame(), a scheduler step
 * delivers the frame through a callback, and that callback may start the next read. CPassFilter
 * sits between reader and input, so that delivery, cancelling and closing are checked through a
 * chain. A read has to be delivered, closed or cancelled before the next one begins, which the
 * death test checks.
 */
#include "EngineTestUtil.h"

#include "engine/FramedFilter.h"
#include "engine/JPEGVideoSource.h"
#include "engine/MediaSink.h"

namespace {

// A source that is not a framed source.
class CPlainSource : public MediaSource {
public:
    static CPlainSource* createNew(UsageEnvironment& env) { return new CPlainSource(env); }

protected:
    explicit CPlainSource(UsageEnvironment& env) : MediaSource(env) {}
};

// A filter that passes its input's frames through unchanged.
class CPassFilter : public FramedFilter {
public:
    static CPassFilter* createNew(UsageEnvironment& env, FramedSource* input) { return new CPassFilter(env, input); }

protected:
    CPassFilter(UsageEnvironment& env, FramedSource* input) : FramedFilter(env, input) {}
    void doGetNextFrame() override
    {
        // Without an input the read ends as a closure, so the reader still gets an answer.
        if (m_pInputSource == nullptr) {
            SignalClosure(this);
            return;
        }
        // The input writes straight into the reader's own buffer, so no bytes are copied here.
        // Passing SignalClosure with this filter as its data turns the input's end into the
        // filter's end.
        m_pInputSource->getNextFrame(m_pTo, m_uMaxSize, AfterGettingS, this, SignalClosure, this);
    }
    // The results must be stored in the filter before DeliverFrame(), because the reader is told
    // the filter's values and not the input's.
    static void AfterGettingS(void* self, unsigned size, unsigned truncated, struct timeval pt, unsigned duration)
    {
        auto* f = static_cast<CPassFilter*>(self);
        f->m_uFrameSize = size;
        f->m_uNumTruncatedBytes = truncated;
        f->m_tvPresentationTime = pt;
        f->m_uDurationInMicroseconds = duration;
        DeliverFrame(f);
    }
};

// Collects what a reader receives and asks for the next frame each time.
struct CReader {
    explicit CReader(FramedSource* s) : source(s) {}
    FramedSource* source;
    unsigned char buffer[64];
    std::vector<std::string> frames;
    int closed = 0;
    // Set to false, it makes one Read() fetch one frame and then stop.
    bool again = true;

    void Read() { source->getNextFrame(buffer, sizeof(buffer), AfterS, this, ClosedS, this); }
    static void AfterS(void* self, unsigned size, unsigned, struct timeval, unsigned)
    {
        auto* r = static_cast<CReader*>(self);
        // The bytes are copied into a string first, since the next read reuses the same buffer.
        r->frames.emplace_back((const char*)r->buffer, size);
        if (r->again) r->Read();
    }
    static void ClosedS(void* self) { ++static_cast<CReader*>(self)->closed; }
};

} // namespace

TEST(Medium, NamesStartAtVeltrano0AndStartOverOnceTheTableEmpties)
{
    CEngine<> e;
    CListSource* first = CListSource::createNew(e.Env(), {});
    EXPECT_STREQ(first->Name(), "veltrano0");
    EXPECT_STREQ(e.Env().ResultText(), "veltrano0");
    CListSource* second = CListSource::createNew(e.Env(), {});
    EXPECT_STREQ(second->Name(), "veltrano1");

    // The second source is still in the table, so the count goes on: the next name ends in 2
    // although 0 is free again.
    Medium::CloseMedium(first);
    CListSource* third = CListSource::createNew(e.Env(), {});
    EXPECT_STREQ(third->Name(), "veltrano2");   // never reused while the table lives

    Medium::CloseMedium(second);
    Medium::CloseMedium(third);
    EXPECT_EQ(e.Env().MediaState(), nullptr);   // table gone: the environment can go
    CListSource* fresh = CListSource::createNew(e.Env(), {});
    EXPECT_STREQ(fresh->Name(), "veltrano0");
    Medium::CloseMedium(fresh);
    // Closing a null medium has to be accepted; there is nothing to check but that the call
    // returns.
    Medium::CloseMedium(nullptr);
}

TEST(Medium, LookupsByNameCheckTheKind)
{
    CEngine<> e;
    CListSource* framed = CListSource::createNew(e.Env(), {});
    CPlainSource* plain = CPlainSource::createNew(e.Env());

    Medium* m = nullptr;
    EXPECT_TRUE(Medium::FindByName(e.Env(), framed->Name(), m));
    EXPECT_EQ(m, framed);
    // Two media exist here, numbered 0 and 1, so 77 cannot match.
    EXPECT_FALSE(Medium::FindByName(e.Env(), "veltrano77", m));
    EXPECT_STREQ(e.Env().ResultText(), "Medium veltrano77 does not exist");

    MediaSource* ms = nullptr;
    EXPECT_TRUE(MediaSource::LookupByName(e.Env(), plain->Name(), ms));
    EXPECT_EQ(ms, plain);
    FramedSource* fs = nullptr;
    // The name exists but belongs to the wrong kind, and the result text must say so instead of
    // reporting a missing medium.
    EXPECT_FALSE(FramedSource::LookupByName(e.Env(), plain->Name(), fs));
    EXPECT_EQ(std::string(e.Env().ResultText()), std::string(plain->Name()) + " is not a framed source");
    EXPECT_TRUE(FramedSource::LookupByName(e.Env(), framed->Name(), fs));
    EXPECT_EQ(fs, framed);
    MediaSink* sink = nullptr;
    EXPECT_FALSE(MediaSink::LookupByName(e.Env(), framed->Name(), sink));
    EXPECT_EQ(std::string(e.Env().ResultText()), std::string(framed->Name()) + " is not a media sink");

    Medium::CloseMedium(framed);
    Medium::CloseMedium(plain);
}

TEST(Medium, DeletedDirectlyItLeavesTheTableToo)
{
    CEngine<> e;
    CListSource* src = CListSource::createNew(e.Env(), {});
    // Copied because the name is needed after the object is gone.
    std::string name = src->Name();
    delete static_cast<Medium*>(src);
    Medium* m = nullptr;
    EXPECT_FALSE(Medium::FindByName(e.Env(), name.c_str(), m));
    EXPECT_EQ(e.Env().MediaState(), nullptr);
}

TEST(FramedSource, ZeroDelayDeliveryGivesOneFramePerRead)
{
    CEngine<CInstantScheduler> e;
    CListSource* src = CListSource::createNew(e.Env(), {40000, 40000, 40000});
    CReader reader(src);
    reader.Read();
    // Starting the read only schedules the delivery: the source is waiting and no frame has
    // arrived until a step runs.
    EXPECT_TRUE(src->IsCurrentlyAwaitingData());
    EXPECT_TRUE(reader.frames.empty());
    for (int step = 1; step <= 3; ++step) {
        e.Scheduler().SingleStep();
        EXPECT_EQ(reader.frames.size(), (size_t)step);
        // The callback reads again within the same step, so reads are one ahead of frames: 2 after
        // the first step, 4 after the third.
        EXPECT_EQ(src->m_nReads, step + 1 > 3 ? 4 : step + 1);
    }
    EXPECT_EQ(reader.frames, (std::vector<std::string>{"frame1", "frame2", "frame3"}));
    EXPECT_EQ(reader.closed, 1);   // the fourth read found the end
    EXPECT_FALSE(src->IsCurrentlyAwaitingData());
    Medium::CloseMedium(src);
}

TEST(FramedSource, CancelReadStopsDeliveryThroughTheChain)
{
    CEngine<CInstantScheduler> e;
    CListSource* src = CListSource::createNew(e.Env(), {0, 0});
    CPassFilter* filter = CPassFilter::createNew(e.Env(), src);
    CReader reader(filter);
    reader.again = false;
    reader.Read();
    EXPECT_TRUE(src->IsCurrentlyAwaitingData());
    // The cancel goes to the filter only, yet the source behind it must stop as well, once.
    filter->CancelRead();
    EXPECT_FALSE(filter->IsCurrentlyAwaitingData());
    EXPECT_FALSE(src->IsCurrentlyAwaitingData());
    EXPECT_EQ(src->m_nStops, 1);
    // A delivery left in the scheduler would run in this step and add a frame.
    e.Scheduler().SingleStep();
    EXPECT_TRUE(reader.frames.empty());

    reader.Read();   // reading again works
    e.Scheduler().SingleStep();
    // The cancelled read had already used up the first frame, so the next one delivered is the
    // second.
    EXPECT_EQ(reader.frames, (std::vector<std::string>{"frame2"}));

    std::string srcName = src->Name();
    Medium::CloseMedium(filter);   // closes its input too
    Medium* m = nullptr;
    EXPECT_FALSE(Medium::FindByName(e.Env(), srcName.c_str(), m));
    EXPECT_EQ(e.Env().MediaState(), nullptr);
}

TEST(FramedSource, MimeTypesAndAttributes)
{
    CEngine<> e;
    CListSource* src = CListSource::createNew(e.Env(), {});
    // A filter with no input has to answer too: its MIME type is the empty string, while the other
    // filter repeats its input's type.
    CPassFilter* empty = CPassFilter::createNew(e.Env(), nullptr);
    CPassFilter* over = CPassFilter::createNew(e.Env(), src);
    EXPECT_STREQ(src->MimeType(), "application/OCTET-STREAM");
    EXPECT_STREQ(empty->MimeType(), "");
    EXPECT_STREQ(over->MimeType(), "application/OCTET-STREAM");
    // Some text is put there first, so that the empty result shows ReportAttributes() replaced it.
    e.Env().SetResultText("old");
    over->ReportAttributes();
    EXPECT_STREQ(e.Env().ResultText(), "");
    uint32_t rtpTime = 7;
    EXPECT_EQ(over->SupplyStartRtpTime(rtpTime), 0);
    EXPECT_EQ(over->FrameSizeLimit(), 0u);
    EXPECT_TRUE(src->IsFramedSource());
    EXPECT_FALSE(src->IsJPEGVideoSource());
    EXPECT_TRUE(src->IsSource());
    EXPECT_FALSE(src->IsSink());
    Medium::CloseMedium(empty);
    // This closes the source as well, so the source gets no close of its own.
    Medium::CloseMedium(over);
}

TEST(FramedSourceDeathTest, SecondReadWhileAwaitingEndsTheProcess)
{
    // The block runs in a child process, which must exit with code 1. No scheduler step runs
    // between the two reads, so the first is still waiting and its null callbacks are not reached.
    // The pattern begins at a closing bracket, leaving the text before it unchecked.
    EXPECT_EXIT(
        {
            CEngine<> e;
            CListSource* src = CListSource::createNew(e.Env(), {0});
            unsigned char buf[16];
            src->getNextFrame(buf, sizeof(buf), nullptr, nullptr, nullptr, nullptr);
            src->getNextFrame(buf, sizeof(buf), nullptr, nullptr, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "\\]::getNextFrame\\(\\): attempting to read more than once at the same time!");
}
