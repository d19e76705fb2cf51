/*
 * Forwards a source's queries and cancellation to the input it reads from, with neutral answers
 * when that input is null, and closes the input on destruction.
 */
#include "FramedFilter.h"

FramedFilter::FramedFilter(UsageEnvironment& env, FramedSource* inputSource)
    : FramedSource(env), m_pInputSource(inputSource)
{
}

FramedFilter::~FramedFilter()
{
    Medium::CloseMedium(m_pInputSource);
}

void FramedFilter::ReportAttributes()
{
    if (m_pInputSource != nullptr)
        m_pInputSource->ReportAttributes();
    else
        Env().SetResultText("");
}

const char* FramedFilter::MimeType()
{
    return m_pInputSource != nullptr ? m_pInputSource->MimeType() : "";
}

int FramedFilter::SupplyStartRtpTime(uint32_t& rtpTime)
{
    return m_pInputSource != nullptr ? m_pInputSource->SupplyStartRtpTime(rtpTime) : 0;
}

void FramedFilter::StopDelivery()
{
    // Cancelling the input clears its awaiting flag as well, so the cancellation travels up a
    // chain of filters and each can be read again.
    if (m_pInputSource != nullptr) m_pInputSource->CancelRead();
}
