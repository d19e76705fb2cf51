#ifndef ENGINE_MEDIASOURCE_H
#define ENGINE_MEDIASOURCE_H

#include "Media.h"

class MediaSource : public Medium {
public:
    // MediaSource::LookupByName fails with " is not a media source" after
    // the name when the medium found is not a source.
    static bool LookupByName(UsageEnvironment& env, const char* name, MediaSource*& result);

    bool IsSource() const override { return true; }

    // Leaves the source's attributes in the result message; none by default.
    virtual void ReportAttributes();
    virtual const char* MimeType();

    virtual bool IsFramedSource() const { return false; }
    virtual bool IsRTPSource() const { return false; }
    virtual bool IsSpareSourceA() const { return false; }
    virtual bool IsMPEG4VideoFramer() const { return false; }
    virtual bool IsH264Framer() const { return false; }
    virtual bool IsJPEGVideoSource() const { return false; }
    virtual bool IsSpareSourceB() const { return false; }

protected:
    explicit MediaSource(UsageEnvironment& env);
    ~MediaSource() override;
};

#endif
