#ifndef ENGINE_FRAMEDFILTER_H
#define ENGINE_FRAMEDFILTER_H

#include "FramedSource.h"

// A source that reads from another source and owns it: closing the last
// filter of a chain closes the whole chain.
class FramedFilter : public FramedSource {
public:
    FramedSource* InputSource() const { return m_pInputSource; }

    void ReportAttributes() override;
    const char* MimeType() override;
    int SupplyStartRtpTime(uint32_t& rtpTime) override;

protected:
    FramedFilter(UsageEnvironment& env, FramedSource* inputSource);
    ~FramedFilter() override;

    void StopDelivery() override;

    // Null when a subclass has let go of its input before it is closed.
    FramedSource* m_pInputSource;
};

#endif
