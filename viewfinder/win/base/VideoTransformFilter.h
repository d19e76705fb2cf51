#ifndef VIDEOTRANSFORMFILTER_H
#define VIDEOTRANSFORMFILTER_H

#include "BaseFilter.h"

class CVideoTransformFilter;

// The transform filter's input pin: types go to the filter, samples to its
// Receive on the upstream streaming thread.
class CTransformInputPin : public CBaseInputPin {
public:
    explicit CTransformInputPin(CVideoTransformFilter* filter);

    HRESULT CheckMediaType(const AM_MEDIA_TYPE* type) override;
    HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override;
    HRESULT BreakConnect() override;
    STDMETHODIMP Receive(IMediaSample* sample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

private:
    CVideoTransformFilter* m_transform;
};

// Its output pin, which offers the filter's types once the input is connected.
class CTransformOutputPin : public CBaseOutputPin {
public:
    explicit CTransformOutputPin(CVideoTransformFilter* filter);

    HRESULT CheckMediaType(const AM_MEDIA_TYPE* type) override;
    HRESULT GetMediaType(int position, CMediaType* type) override;
    HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override;

private:
    CVideoTransformFilter* m_transform;
};

// A video filter with one input and one output pin that turns each input
// sample into one output sample. Transform's S_FALSE drops the sample.
class CVideoTransformFilter : public CBaseFilter {
public:
    CVideoTransformFilter(const WCHAR* name, LPUNKNOWN outer, REFCLSID clsid);
    ~CVideoTransformFilter() override;

    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override;

    virtual HRESULT CheckInputType(const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT CheckTransform(const AM_MEDIA_TYPE* input, const AM_MEDIA_TYPE* output) = 0;
    virtual HRESULT GetMediaType(int position, CMediaType* type) = 0;
    virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) = 0;
    virtual HRESULT SetMediaType(PIN_DIRECTION direction, const AM_MEDIA_TYPE* type);
    virtual HRESULT Transform(IMediaSample* input, IMediaSample* output) = 0;

    // On the streaming thread: one input sample.
    HRESULT Receive(IMediaSample* sample);

    STDMETHODIMP Stop() override;

protected:
    CCritSec m_filterLock;
    CCritSec m_receiveLock; // held while a sample goes through
    CTransformInputPin* m_input;
    CTransformOutputPin* m_output;

    friend class CTransformInputPin;
    friend class CTransformOutputPin;
};

#endif
