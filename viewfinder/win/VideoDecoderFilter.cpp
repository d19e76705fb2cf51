/*
 * Connects the decoder core to DirectShow as a transform filter. Checking an input type stores its
 * size in m_core, and the offered output types and buffer size are derived from that. The agreed
 * output type becomes the core's output format, which a type attached to an output sample can
 * change later. Transform then passes each input sample to the core together with the band painter
 * and turns the core's verdict into a return code.
 */
#include "VideoDecoderFilter.h"

#include <new>

#include <amvideo.h>
#include <uuids.h>
#include <vfwmsgs.h>

#include "VideoFormat.h"

// Follows the usual pattern for FourCC subtypes: the code comes first and the remaining fields are
// fixed.
const GUID MEDIASUBTYPE_ZQIP = {kFourCCZqip, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const CLSID CLSID_ViewfinderAbout = {0x4C7E19A2, 0x5B3D, 0x4F08, {0x9E, 0x61, 0x2A, 0x7C, 0x0D, 0x5B, 0x8E, 0x34}};

namespace {

const GUID kFormatMpeg2Video = {0xE06D80E3, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
const DWORD kFourCCYUY2 = 0x32595559;
const DWORD kFourCCIYUV = 0x56555949;

const REGPINTYPES kInputTypes = {&MEDIATYPE_Video, &MEDIASUBTYPE_ZQIP};
// The null subtype leaves the output format open in the registration; GetMediaType names the real
// ones.
const REGPINTYPES kOutputTypes = {&MEDIATYPE_Video, &GUID_NULL};
// The second flag marks the output pin. The casts are needed because the structure takes non-const
// strings.
const REGFILTERPINS kPins[2] = {
    {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, const_cast<LPWSTR>(L"Output"), 1,
     &kInputTypes},
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, const_cast<LPWSTR>(L"Input"), 1,
     &kOutputTypes},
};

EFormatType FormatTypeOf(const AM_MEDIA_TYPE* type)
{
    if (type->formattype == FORMAT_VideoInfo)
        return eFormatVideoInfo;
    if (type->formattype == FORMAT_VideoInfo2)
        return eFormatVideoInfo2;
    if (type->formattype == kFormatMpeg2Video)
        return eFormatMpeg2Video;
    return eFormatOther;
}

ESubtype SubtypeOf(const AM_MEDIA_TYPE* type)
{
    if (type->subtype == MEDIASUBTYPE_IYUV)
        return eSubtypeIYUV;
    if (type->subtype == MEDIASUBTYPE_YUY2)
        return eSubtypeYUY2;
    if (type->subtype == MEDIASUBTYPE_RGB32)
        return eSubtypeRGB32;
    // Kept apart from other unknown subtypes because SetOutputFormat accepts a null subtype, with
    // no picture kind, and refuses the rest.
    if (type->subtype == GUID_NULL)
        return eSubtypeNull;
    return eSubtypeOther;
}

} // namespace

const REGFILTER2 g_filterSetup = [] {
    REGFILTER2 setup = {};
    // Version 1 selects the union members cPins and rgPins, which are filled in below.
    setup.dwVersion = 1;
    setup.dwMerit = 0x800000;
    setup.cPins = 2;
    setup.rgPins = kPins;
    return setup;
}();

CUnknown* WINAPI CVideoDecoderFilter::CreateInstance(LPUNKNOWN outer, HRESULT* result)
{
    CVideoDecoderFilter* filter = new (std::nothrow) CVideoDecoderFilter(outer);
    // The checks stop at the first failure, and each one is reported as out of memory. Deleting a
    // null filter does nothing.
    if (!filter || filter->m_core.Create() != 0 || filter->m_painter.Create() != 0) {
        delete filter;
        *result = E_OUTOFMEMORY;
        return nullptr;
    }
    *result = S_OK;
    return filter;
}

CVideoDecoderFilter::CVideoDecoderFilter(LPUNKNOWN outer)
    : CVideoTransformFilter(L"ZQ IP Camera Video Decoder", outer, MEDIASUBTYPE_ZQIP)
{
}

CVideoDecoderFilter::~CVideoDecoderFilter() = default;

STDMETHODIMP CVideoDecoderFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    // The one interface added here; everything else goes to the base class.
    if (riid == IID_ISpecifyPropertyPages)
        return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    return CVideoTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CVideoDecoderFilter::GetPages(CAUUID* pages)
{
    if (!pages)
        return E_POINTER;
    // The caller frees this array, so COM requires it to come from the task allocator.
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) {
        pages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    pages->cElems = 1;
    pages->pElems[0] = CLSID_ViewfinderAbout;
    return S_OK;
}

// More than a check: an accepted type also sets the core's input size, which GetMediaType and
// DecideBufferSize read later. A refused type leaves the size as it was.
HRESULT CVideoDecoderFilter::CheckInputType(const AM_MEDIA_TYPE* type)
{
    int width = 0;
    int height = 0;
    if (type->majortype != MEDIATYPE_Video ||
        CheckInputFormat(FormatTypeOf(type), type->pbFormat, type->cbFormat, &width, &height) != 0)
        return VFW_E_TYPE_NOT_ACCEPTED;
    m_core.SetInputSize(width, height);
    return S_OK;
}

// Position 0 offers YUY2 and position 1 IYUV, both at the input size, so the input pin has to be
// connected first.
HRESULT CVideoDecoderFilter::GetMediaType(int position, CMediaType* type)
{
    if (!m_input->IsConnected())
        return E_UNEXPECTED;
    if (position < 0)
        return E_INVALIDARG;
    if (position > 1)
        return VFW_S_NO_MORE_ITEMS;
    const bool yuy2 = position == 0;
    VIDEOINFOHEADER* info = reinterpret_cast<VIDEOINFOHEADER*>(type->AllocFormat(sizeof(VIDEOINFOHEADER)));
    if (!info)
        return E_OUTOFMEMORY;
    BITMAPINFOHEADER& bmi = info->bmiHeader;
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = m_core.InputWidth();
    bmi.biHeight = m_core.InputHeight();
    bmi.biPlanes = 1;
    bmi.biBitCount = yuy2 ? 16 : 12;
    bmi.biCompression = yuy2 ? kFourCCYUY2 : kFourCCIYUV;
    // For YUY2 at 704x480, rows of 1408 bytes make 675840 bytes.
    bmi.biSizeImage = static_cast<DWORD>(OutputStride(bmi.biWidth, bmi.biBitCount) * bmi.biHeight);
    type->majortype = MEDIATYPE_Video;
    type->subtype = yuy2 ? MEDIASUBTYPE_YUY2 : MEDIASUBTYPE_IYUV;
    type->formattype = FORMAT_VideoInfo;
    type->bFixedSizeSamples = TRUE;
    type->bTemporalCompression = FALSE;
    type->lSampleSize = bmi.biSizeImage;
    return S_OK;
}

HRESULT CVideoDecoderFilter::CheckTransform(const AM_MEDIA_TYPE*, const AM_MEDIA_TYPE*)
{
    return S_OK;
}

// Returns S_FALSE when SetOutputFormat refuses the type. keepRowOrder retains the current row
// direction whatever the sign of the new height.
HRESULT CVideoDecoderFilter::ApplyOutputType(const AM_MEDIA_TYPE* type, bool keepRowOrder)
{
    m_outputType = *type;
    return SetOutputFormat(SubtypeOf(type), FormatTypeOf(type), type->pbFormat, type->cbFormat, &m_core.Output(),
                           keepRowOrder) == 0
               ? S_OK
               : S_FALSE;
}

HRESULT CVideoDecoderFilter::SetMediaType(PIN_DIRECTION direction, const AM_MEDIA_TYPE* type)
{
    // The input direction needs nothing here, since CheckInputType has already taken the size.
    if (direction == PINDIR_OUTPUT)
        ApplyOutputType(type, false);
    return S_OK;
}

HRESULT CVideoDecoderFilter::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props)
{
    if (!m_input->IsConnected())
        return E_UNEXPECTED;
    props->cBuffers = 1;
    // Four times the rows of the current format: YUY2 at 704x480 gives 1408 * 480 * 4 = 2703360
    // bytes. That leaves room for a later change to RGB32, which needs 1351680.
    props->cbBuffer = m_core.Output().stride * m_core.InputHeight() * 4;
    props->cbPrefix = 0;
    // An allocator may refuse an alignment of zero.
    if (props->cbAlign <= 0)
        props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = allocator->SetProperties(props, &actual);
    if (FAILED(hr))
        return hr;
    // SetProperties can succeed and still grant less than requested, so the actual figures decide.
    return actual.cbBuffer < props->cbBuffer || actual.cBuffers < 1 ? E_FAIL : S_OK;
}

HRESULT CVideoDecoderFilter::Transform(IMediaSample* input, IMediaSample* output)
{
    AM_MEDIA_TYPE* changed = nullptr;
    // A downstream filter announces a new format by attaching it to the sample. It must be applied
    // before the core writes, as this very buffer is expected in the new format.
    if (output->GetMediaType(&changed) == S_OK && changed) {
        const HRESULT hr = ApplyOutputType(changed, true);
        // The sample handed out an allocated copy, which is freed here once it has been applied.
        DeleteMediaType(changed);
        if (hr != S_OK)
            return hr;
    }
    BYTE* in = nullptr;
    BYTE* out = nullptr;
    if (FAILED(input->GetPointer(&in)) || FAILED(output->GetPointer(&out)) || !in || !out)
        return S_FALSE;
    const long inLength = input->GetActualDataLength();
    const long outSize = output->GetSize();
    // Lengths are signed; a negative one would become a huge size_t in the calls below.
    if (inLength < 0 || outSize < 0)
        return S_FALSE;
    bool syncPoint = false;
    const CDecoderCore::EResult result =
        m_core.Process(in, static_cast<size_t>(inLength), input->IsPreroll() == S_OK, out,
                       static_cast<size_t>(outSize), &m_painter, &syncPoint);
    if (syncPoint)
        output->SetSyncPoint(TRUE);
    // The length is set only for a format with a known picture size that fits the buffer;
    // otherwise the sample keeps the length it had.
    const size_t picture = OutputPictureSize(m_core.Output());
    if (picture > 0 && picture <= static_cast<size_t>(outSize))
        output->SetActualDataLength(static_cast<long>(picture));
    return result == CDecoderCore::eDeliver ? S_OK : S_FALSE;
}
