/*
 * Joins an input pin, an abstract transform and an output pin so that each input sample gives at
 * most one output sample. The pins pass type questions to CVideoTransformFilter, whose virtual
 * methods a derived filter supplies. Samples go from the input pin to Receive, while flushes,
 * segments and the end of the stream go straight to the output pin. The base filter and both pins
 * share m_filterLock; m_receiveLock covers the passage of a sample or of the end of the stream,
 * and Stop takes it to wait for that work.
 */
#include "VideoTransformFilter.h"

#include <vfwmsgs.h>

CTransformInputPin::CTransformInputPin(CVideoTransformFilter* filter)
    : CBaseInputPin(L"Input", filter, &filter->m_filterLock), m_transform(filter)
{
}

HRESULT CTransformInputPin::CheckMediaType(const AM_MEDIA_TYPE* type)
{
    return m_transform->CheckInputType(type);
}

HRESULT CTransformInputPin::SetMediaType(const AM_MEDIA_TYPE* type)
{
    const HRESULT hr = CBasePin::SetMediaType(type);
    return FAILED(hr) ? hr : m_transform->SetMediaType(PINDIR_INPUT, type);
}

HRESULT CTransformInputPin::BreakConnect()
{
    // Without an input there is nothing to offer downstream.
    if (m_transform->m_output->IsConnected()) {
        // IPin::Disconnect breaks one side of a connection, so it is called on both pins.
        IPin* other = m_transform->m_output->ConnectedPin();
        other->Disconnect();
        m_transform->m_output->Disconnect();
    }
    return CBaseInputPin::BreakConnect();
}

STDMETHODIMP CTransformInputPin::Receive(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    return m_transform->Receive(sample);
}

STDMETHODIMP CTransformInputPin::EndOfStream()
{
    // Waits for a sample still in Receive, so the end of the stream cannot overtake it.
    CAutoLock lock(&m_transform->m_receiveLock);
    return m_transform->m_output->DeliverEndOfStream();
}

STDMETHODIMP CTransformInputPin::BeginFlush()
{
    // Takes no receive lock: a streaming thread may hold it while blocked downstream, and this
    // flush is what frees that thread.
    return m_transform->m_output->DeliverBeginFlush();
}

STDMETHODIMP CTransformInputPin::EndFlush()
{
    return m_transform->m_output->DeliverEndFlush();
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate)
{
    return m_transform->m_output->DeliverNewSegment(start, stop, rate);
}

CTransformOutputPin::CTransformOutputPin(CVideoTransformFilter* filter)
    : CBaseOutputPin(L"Output", filter, &filter->m_filterLock), m_transform(filter)
{
}

HRESULT CTransformOutputPin::CheckMediaType(const AM_MEDIA_TYPE* type)
{
    // CheckTransform judges a pair of types, and without a connection there is no input type.
    if (!m_transform->m_input->IsConnected())
        return VFW_E_NOT_CONNECTED;
    return m_transform->CheckTransform(&m_transform->m_input->CurrentMediaType(), type);
}

HRESULT CTransformOutputPin::GetMediaType(int position, CMediaType* type)
{
    return m_transform->GetMediaType(position, type);
}

HRESULT CTransformOutputPin::SetMediaType(const AM_MEDIA_TYPE* type)
{
    const HRESULT hr = CBasePin::SetMediaType(type);
    return FAILED(hr) ? hr : m_transform->SetMediaType(PINDIR_OUTPUT, type);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props)
{
    return m_transform->DecideBufferSize(allocator, props);
}

CVideoTransformFilter::CVideoTransformFilter(const WCHAR* name, LPUNKNOWN outer, REFCLSID clsid)
    : CBaseFilter(name, outer, &m_filterLock, clsid), m_input(nullptr), m_output(nullptr)
{
    m_filterLock.Init();
    m_receiveLock.Init();
    m_input = new CTransformInputPin(this);
    m_output = new CTransformOutputPin(this);
}

CVideoTransformFilter::~CVideoTransformFilter()
{
    delete m_input;
    delete m_output;
}

CBasePin* CVideoTransformFilter::GetPin(int n)
{
    return n == 0 ? static_cast<CBasePin*>(m_input) : n == 1 ? static_cast<CBasePin*>(m_output) : nullptr;
}

// Does nothing by default; a derived filter overrides it to learn the type agreed on either pin.
HRESULT CVideoTransformFilter::SetMediaType(PIN_DIRECTION, const AM_MEDIA_TYPE*)
{
    return S_OK;
}

STDMETHODIMP CVideoTransformFilter::Stop()
{
    // Decommitting first frees a streaming thread waiting for a buffer;
    // then the sample in progress is waited for.
    const HRESULT hr = CBaseFilter::Stop();
    CAutoLock receive(&m_receiveLock);
    return hr;
}

HRESULT CVideoTransformFilter::Receive(IMediaSample* sample)
{
    CAutoLock lock(&m_receiveLock);
    if (m_state == State_Stopped)
        return VFW_E_WRONG_STATE;
    IMediaSample* output = nullptr;
    HRESULT hr = m_output->GetDeliveryBuffer(&output);
    if (FAILED(hr))
        return hr;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    if (SUCCEEDED(sample->GetTime(&start, &stop)))
        output->SetTime(&start, &stop);
    // These queries answer no with S_FALSE, which is a success code, so they are compared with
    // S_OK.
    output->SetSyncPoint(sample->IsSyncPoint() == S_OK);
    output->SetDiscontinuity(sample->IsDiscontinuity() == S_OK);
    output->SetPreroll(sample->IsPreroll() == S_OK);

    // S_FALSE drops the picture. It is turned into S_OK because a source that gets S_FALSE from
    // Receive stops sending.
    hr = Transform(sample, output);
    if (hr == S_OK)
        hr = m_output->Deliver(output);
    else if (hr == S_FALSE)
        hr = S_OK;
    output->Release();
    return hr;
}
