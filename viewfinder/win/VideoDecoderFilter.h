#ifndef VIDEODECODERFILTER_H
#define VIDEODECODERFILTER_H

#include <ocidl.h>

#include "DecoderCore.h"
#include "GdiBandPainter.h"
#include "base/VideoTransformFilter.h"

// The subtype of the camera's framed video, "ZQIP" as a FourCC; also the
// filter's class identifier.
extern const GUID MEDIASUBTYPE_ZQIP;
extern const CLSID CLSID_ViewfinderAbout;
extern const REGFILTER2 g_filterSetup;

// Decodes the camera's framed H.264 and Motion JPEG samples into YUY2, IYUV
// or RGB32 pictures. The graph's thread connects and runs it; Transform
// runs on the upstream streaming thread.
class CVideoDecoderFilter : public CVideoTransformFilter, public ISpecifyPropertyPages {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* result);
    ~CVideoDecoderFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP GetPages(CAUUID* pages) override;

    HRESULT CheckInputType(const AM_MEDIA_TYPE* type) override;
    HRESULT GetMediaType(int position, CMediaType* type) override;
    HRESULT CheckTransform(const AM_MEDIA_TYPE* input, const AM_MEDIA_TYPE* output) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const AM_MEDIA_TYPE* type) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override;
    HRESULT Transform(IMediaSample* input, IMediaSample* output) override;

private:
    explicit CVideoDecoderFilter(LPUNKNOWN outer);
    HRESULT ApplyOutputType(const AM_MEDIA_TYPE* type, bool keepRowOrder);

    CDecoderCore m_core;
    CGdiBandPainter m_painter;
    CMediaType m_outputType;
};

#endif
