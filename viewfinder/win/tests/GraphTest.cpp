// Runs the decoder filter the way a viewing application does, under Wine:
// registers the DLL, builds a filter graph from a source of framed samples
// through the filter to a sample grabber and a null renderer, and compares
// the pictures that arrive with ffmpeg's decoding of the same media.
// Arguments: the filter DLL and the folder of test media.
#include <windows.h>
#include <strmif.h>
#include <amvideo.h>
#include <control.h>
#include <evcode.h>
#include <ocidl.h>
#include <qedit.h>
#include <uuids.h>
#include <vfwmsgs.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AccessUnits.h"
#include "BaseFilter.h"
#include "FrameHeader.h"
#include "PixelConvert.h"
#include "VideoFormat.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A FourCC in the first field followed by this fixed tail is the usual form of a video subtype.
// The same value serves as the decoder's class identifier in the CoCreateInstance calls below.
const GUID kSubtypeZqip = {kFourCCZqip, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Both the page the filter has to name in GetPages and the class from which that page is made.
const CLSID kAboutPage = {0x4C7E19A2, 0x5B3D, 0x4F08, {0x9E, 0x61, 0x2A, 0x7C, 0x0D, 0x5B, 0x8E, 0x34}};
const CLSID kSampleGrabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const CLSID kNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
// The raw reference files carry no size of their own, so they must hold pictures of exactly this
// size: 704 * 480 * 3 / 2 = 506,880 bytes each.
const int kWidth = 704;
const int kHeight = 480;

// Raised by Check alone; it decides the exit code at the end of wmain.
int g_failures = 0;

void Check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    // Flushed at once so that the results so far are not lost if a later step crashes or hangs.
    std::fflush(stdout);
    if (!ok)
        ++g_failures;
}

// Equal picture lists; says where they first differ when not.
bool SamePictures(const std::vector<Bytes>& got, const std::vector<Bytes>& expected)
{
    // The count is compared before the contents, so the loop below can index both lists with the
    // same i.
    if (got.size() != expected.size()) {
        std::printf("  %zu pictures, %zu expected\n", got.size(), expected.size());
        return false;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].size() != expected[i].size()) {
            std::printf("  picture %zu: %zu bytes, %zu expected\n", i, got[i].size(), expected[i].size());
            return false;
        }
        for (size_t k = 0; k < got[i].size(); ++k)
            if (got[i][k] != expected[i][k]) {
                std::printf("  picture %zu differs at byte %zu: %u, %u expected\n", i, k, got[i][k], expected[i][k]);
                return false;
            }
    }
    return true;
}

Bytes ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, just as an empty file does.
    Bytes bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

// Builds one framed sample: a header, zero except for the bytes set here, followed by the payload.
// Bytes 6 and 7 hold the kind, low byte first, with the sign carried into the high byte: -1
// becomes FF FF and 1 becomes 01 00. Kinds from -256 to 255 survive this.
Bytes Sample(int kind, const Bytes& payload, int flags = 0, const wchar_t* caption = L"")
{
    Bytes s(sizeof(FrameHeader), 0);
    s[0] = sizeof(FrameHeader);
    s[6] = static_cast<uint8_t>(kind);
    s[7] = static_cast<uint8_t>(kind < 0 ? 0xFF : 0);
    s[8] = static_cast<uint8_t>(flags);
    // The caption is written as 16-bit units from byte 16, at most 32 of them. The high bytes stay
    // zero, so characters have to be below 256. In "Gate 1" the G lands at byte 16 and the 1 at
    // byte 26.
    for (size_t i = 0; caption[i] && i < 32; ++i)
        s[16 + 2 * i] = static_cast<uint8_t>(caption[i]);
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// ffmpeg's pictures, as the filter's output bytes would hold them.
std::vector<Bytes> ExpectedOutput(const Bytes& raw, int kind, size_t count)
{
    std::vector<Bytes> out;
    const size_t luma = static_cast<size_t>(kWidth) * kHeight;
    // Ends at count or at the last whole picture in raw, whichever comes first. A file of
    // 1,013,760 bytes gives two pictures even if three are asked for, since the third would need
    // 1,520,640 bytes.
    for (size_t i = 0; i < count && (i + 1) * luma * 3 / 2 <= raw.size(); ++i) {
        uint8_t* y = const_cast<uint8_t*>(raw.data()) + i * luma * 3 / 2;
        // The planes lie one after the other: 337,920 bytes of luma, then two chroma planes of a
        // quarter of that. The second chroma plane therefore starts at 337,920 * 5 / 4 = 422,400.
        // Chroma rows are 352 bytes, half a luma row.
        PictureDesc pic = {kWidth, kHeight, y, y + luma, y + luma * 5 / 4, 0, kWidth, kWidth / 2, kWidth / 2, 0};
        OutputFormat format = {kind, OutputStride(kWidth, kind == eOutputRGB32 ? 32 : 16), true, kWidth, kHeight};
        Bytes picture(OutputPictureSize(format));
        WritePicture(picture.data(), picture.size(), format, pic);
        out.push_back(picture);
    }
    return out;
}

// A video type of the test's picture size.
void FillVideoType(CMediaType* type, const GUID& subtype, WORD bitCount, DWORD compression)
{
    // AllocFormat zeroes the block and sets cbFormat, so the fields not named here are zero.
    VIDEOINFOHEADER* info = reinterpret_cast<VIDEOINFOHEADER*>(type->AllocFormat(sizeof(VIDEOINFOHEADER)));
    info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->bmiHeader.biWidth = kWidth;
    info->bmiHeader.biHeight = kHeight;
    info->bmiHeader.biPlanes = 1;
    info->bmiHeader.biBitCount = bitCount;
    info->bmiHeader.biCompression = compression;
    // At 32 bits this is 704 * 480 * 32 / 8 = 1,351,680 bytes, the same as the lSampleSize that
    // CRgbSink sets.
    info->bmiHeader.biSizeImage = kWidth * kHeight * bitCount / 8;
    type->majortype = MEDIATYPE_Video;
    type->subtype = subtype;
    type->formattype = FORMAT_VideoInfo;
}

// A source of framed samples: delivers them all from a thread of its own
// once paused, then ends the stream.
class CFrameSource : public CBaseFilter {
public:
    class CPin : public CBaseOutputPin {
    public:
        CPin(CFrameSource* source) : CBaseOutputPin(L"Output", source, source->Lock()), m_source(source) {}
        HRESULT CheckMediaType(const AM_MEDIA_TYPE* type) override
        {
            // S_FALSE refuses the type; the test's QueryAccept checks expect the same answer from
            // the filter.
            return type->subtype == kSubtypeZqip ? S_OK : S_FALSE;
        }
        HRESULT GetMediaType(int position, CMediaType* type) override
        {
            if (position != 0)
                return VFW_S_NO_MORE_ITEMS;
            FillVideoType(type, kSubtypeZqip, 24, kFourCCZqip);
            return S_OK;
        }
        HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) override
        {
            props->cBuffers = 2;
            // Push copies a framed sample whole into one buffer, so header and payload together
            // have to fit in 1,048,576 bytes.
            props->cbBuffer = 1 << 20;
            ALLOCATOR_PROPERTIES actual;
            return allocator->SetProperties(props, &actual);
        }
        HRESULT Active() override
        {
            // The base class goes first because the new thread asks for a buffer at once. If the
            // base fails, no thread is started.
            const HRESULT hr = CBaseOutputPin::Active();
            if (SUCCEEDED(hr))
                m_thread = CreateThread(nullptr, 0, PushS, this, 0, nullptr);
            return hr;
        }
        HRESULT Inactive() override
        {
            // The order matters: once the base class has shut the pin down, a Push waiting in
            // GetDeliveryBuffer gets a failure and returns. Waiting for the thread first could
            // last forever.
            const HRESULT hr = CBaseOutputPin::Inactive();
            if (m_thread) {
                WaitForSingleObject(m_thread, INFINITE);
                CloseHandle(m_thread);
                // Cleared so that a second Inactive does not wait on a closed handle.
                m_thread = nullptr;
            }
            return hr;
        }

    private:
        // CreateThread takes a plain function, so the pin comes in as the parameter that Active
        // passed.
        static DWORD WINAPI PushS(void* self)
        {
            static_cast<CPin*>(self)->Push();
            return 0;
        }
        void Push()
        {
            for (const Bytes& s : m_source->m_samples) {
                IMediaSample* sample = nullptr;
                // A failure here means the graph is stopping, so the thread leaves without
                // announcing an end of stream.
                if (FAILED(GetDeliveryBuffer(&sample)))
                    return;
                BYTE* data = nullptr;
                sample->GetPointer(&data);
                std::memcpy(data, s.data(), s.size());
                // The buffer is larger than the sample; without this the receiver could not tell
                // where the payload ends.
                sample->SetActualDataLength(static_cast<long>(s.size()));
                sample->SetSyncPoint(TRUE);
                const HRESULT hr = Deliver(sample);
                // Released before the result is looked at, so that the early return leaks no
                // buffer.
                sample->Release();
                if (FAILED(hr))
                    return;
            }
            // Reached when no delivery has failed, so it comes after the last sample on the same
            // thread.
            DeliverEndOfStream();
        }

        CFrameSource* m_source;
        // Null while there is no thread to wait for, which Inactive relies on.
        HANDLE m_thread = nullptr;
    };

    // The samples are copied, so the push thread does not depend on the caller's vector.
    explicit CFrameSource(const std::vector<Bytes>& samples)
        : CBaseFilter(L"Frames", nullptr, &m_filterLock, GUID_NULL), m_samples(samples), m_pin(this)
    {
        m_filterLock.Init();
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

private:
    CCritSec m_filterLock;
    std::vector<Bytes> m_samples;
    CPin m_pin;
};

// Keeps a copy of every picture that reaches the grabber.
class CCollector : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
            *ppv = this;
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // The counts are made up and nothing is ever deleted: the collector is a local variable of
    // RunGraph, which releases the graph and the grabber before it goes out of scope.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample*) override { return S_OK; }
    // The buffer belongs to the grabber and is valid during the call alone, so the bytes are
    // copied.
    STDMETHODIMP BufferCB(double, BYTE* buffer, long length) override
    {
        pictures.push_back(Bytes(buffer, buffer + length));
        return S_OK;
    }
    std::vector<Bytes> pictures;
};

// Returns the first pin of the direction with a reference that the caller must release, or null
// when there is none.
IPin* FirstPin(IBaseFilter* filter, PIN_DIRECTION direction)
{
    IEnumPins* pins = nullptr;
    IPin* pin = nullptr;
    IPin* found = nullptr;
    filter->EnumPins(&pins);
    // Next hands out each pin with a reference; the match keeps its reference and the others give
    // theirs back.
    while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        pin->QueryDirection(&d);
        if (d == direction)
            found = pin;
        else
            pin->Release();
    }
    pins->Release();
    return found;
}

// A renderer that takes RGB32 only, which it proposes itself, and keeps a
// copy of every picture; signals the end of the stream.
class CRgbSink : public CBaseFilter {
public:
    class CPin : public CBaseInputPin {
    public:
        CPin(CRgbSink* sink) : CBaseInputPin(L"In", sink, sink->Lock()), m_sink(sink) {}
        HRESULT CheckMediaType(const AM_MEDIA_TYPE* type) override
        {
            // Other subtypes are refused, so a successful connection proves that the filter took
            // up this pin's proposal.
            return type->subtype == MEDIASUBTYPE_RGB32 && type->formattype == FORMAT_VideoInfo ? S_OK : S_FALSE;
        }
        HRESULT GetMediaType(int position, CMediaType* type) override
        {
            if (position != 0)
                return VFW_S_NO_MORE_ITEMS;
            FillVideoType(type, MEDIASUBTYPE_RGB32, 32, BI_RGB);
            type->bFixedSizeSamples = TRUE;
            type->lSampleSize = kWidth * kHeight * 4;
            return S_OK;
        }
        // Runs on the source's push thread, inside the filter's delivery. The bytes are copied
        // because the sample goes back to its allocator after the call.
        STDMETHODIMP Receive(IMediaSample* sample) override
        {
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            m_sink->pictures.push_back(Bytes(data, data + sample->GetActualDataLength()));
            return S_OK;
        }
        STDMETHODIMP EndOfStream() override
        {
            // Sets the sink's own event and sends no EC_COMPLETE to the graph, which is why
            // RunToRgbSink waits on the event.
            SetEvent(m_sink->ended);
            return S_OK;
        }

    private:
        CRgbSink* m_sink;
    };

    CRgbSink() : CBaseFilter(L"RGB", nullptr, &m_filterLock, GUID_NULL), m_pin(this)
    {
        m_filterLock.Init();
        // Manual reset and unsignalled at first, so it stays set even if the stream ends before
        // anyone waits.
        ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~CRgbSink() override { CloseHandle(ended); }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

    std::vector<Bytes> pictures;
    HANDLE ended;

private:
    CCritSec m_filterLock;
    CPin m_pin;
};

// Runs the samples through source and filter into a sink that proposes
// RGB32; the pictures it got.
std::vector<Bytes> RunToRgbSink(const std::vector<Bytes>& samples)
{
    // The pointers start as null and serve as the test for success below, in place of the results
    // of the calls.
    IGraphBuilder* graph = nullptr;
    IBaseFilter* decoder = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(&graph));
    CoCreateInstance(kSubtypeZqip, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void**>(&decoder));
    if (!graph || !decoder) {
        Check(false, "graph and filter are made");
        return {};
    }
    CFrameSource* source = new CFrameSource(samples);
    // A new filter has a count of zero. This reference keeps the source alive after the graph lets
    // go of it, until the matching release at the end.
    source->NonDelegatingAddRef();
    CRgbSink* sink = new CRgbSink();
    sink->NonDelegatingAddRef();
    graph->AddFilter(source, L"Frames");
    graph->AddFilter(decoder, L"Decoder");
    graph->AddFilter(sink, L"RGB");
    IPin* sourceOut = FirstPin(source, PINDIR_OUTPUT);
    IPin* decoderIn = FirstPin(decoder, PINDIR_INPUT);
    IPin* decoderOut = FirstPin(decoder, PINDIR_OUTPUT);
    IPin* sinkIn = FirstPin(sink, PINDIR_INPUT);
    // ConnectDirect puts no other filter in between, so any conversion seen is the decoder's own.
    // The input side is joined first, since a transform's output types depend on its input.
    Check(graph->ConnectDirect(sourceOut, decoderIn, nullptr) == S_OK, "framed source connects to the filter");
    Check(graph->ConnectDirect(decoderOut, sinkIn, nullptr) == S_OK, "RGB32 proposed by the renderer connects");
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    Check(SUCCEEDED(control->Run()), "graph runs");
    // Gives up after 60 seconds, so a stalled stream counts as a failure rather than hanging the
    // test.
    Check(WaitForSingleObject(sink->ended, 60000) == WAIT_OBJECT_0, "stream completes");
    control->Stop();
    // Copied after Stop, when the push thread has ended and nothing more is added to the list.
    std::vector<Bytes> pictures = sink->pictures;
    for (IPin* pin : {sourceOut, decoderIn, decoderOut, sinkIn})
        pin->Release();
    control->Release();
    // Removing a filter breaks its connections and drops the graph's reference; the references
    // held here are released afterwards.
    for (IBaseFilter* f : {static_cast<IBaseFilter*>(source), decoder, static_cast<IBaseFilter*>(sink)})
        graph->RemoveFilter(f);
    source->NonDelegatingRelease();
    sink->NonDelegatingRelease();
    decoder->Release();
    graph->Release();
    return pictures;
}

// Runs the samples through source, filter, grabber and null renderer; the
// pictures the grabber saw and the type the filter's output took.
std::vector<Bytes> RunGraph(const std::vector<Bytes>& samples, AM_MEDIA_TYPE* connected)
{
    // Has to outlive the grabber, which holds a plain pointer to it in effect, as its reference
    // counts do nothing.
    CCollector collector;
    IGraphBuilder* graph = nullptr;
    IBaseFilter* decoder = nullptr;
    IBaseFilter* grabberFilter = nullptr;
    IBaseFilter* renderer = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(&graph));
    CoCreateInstance(kSubtypeZqip, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void**>(&decoder));
    CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void**>(&grabberFilter));
    CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void**>(&renderer));
    if (!graph || !decoder || !grabberFilter || !renderer) {
        Check(false, "graph, filter, grabber and renderer are made");
        return {};
    }
    CFrameSource* source = new CFrameSource(samples);
    source->NonDelegatingAddRef();
    ISampleGrabber* grabber = nullptr;
    grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber));
    // The 1 selects BufferCB; 0 would select SampleCB, which keeps nothing.
    grabber->SetCallback(&collector, 1);
    graph->AddFilter(source, L"Frames");
    graph->AddFilter(decoder, L"Decoder");
    graph->AddFilter(grabberFilter, L"Grabber");
    graph->AddFilter(renderer, L"Renderer");

    IPin* sourceOut = FirstPin(source, PINDIR_OUTPUT);
    IPin* decoderIn = FirstPin(decoder, PINDIR_INPUT);
    IPin* decoderOut = FirstPin(decoder, PINDIR_OUTPUT);
    IPin* grabberIn = FirstPin(grabberFilter, PINDIR_INPUT);
    IPin* grabberOut = FirstPin(grabberFilter, PINDIR_OUTPUT);
    IPin* rendererIn = FirstPin(renderer, PINDIR_INPUT);
    Check(graph->ConnectDirect(sourceOut, decoderIn, nullptr) == S_OK, "framed source connects to the filter");
    Check(graph->ConnectDirect(decoderOut, grabberIn, nullptr) == S_OK, "filter connects to the grabber");
    Check(graph->ConnectDirect(grabberOut, rendererIn, nullptr) == S_OK, "grabber connects to the renderer");
    // Read while the pins are still connected. The format block in the copy belongs to the caller,
    // who frees it with FreeMediaType.
    decoderOut->ConnectionMediaType(connected);

    IMediaControl* control = nullptr;
    IMediaEvent* events = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    Check(SUCCEEDED(control->Run()), "graph runs");
    long code = 0;
    // Completion can also be reported for an abort or an error, so the event code is compared with
    // EC_COMPLETE as well.
    Check(events->WaitForCompletion(60000, &code) == S_OK && code == EC_COMPLETE, "stream completes");
    // Stops the streaming threads before pins and filters are taken apart.
    control->Stop();

    for (IPin* pin : {sourceOut, decoderIn, decoderOut, grabberIn, grabberOut, rendererIn})
        pin->Release();
    events->Release();
    control->Release();
    grabber->Release();
    for (IBaseFilter* f : {static_cast<IBaseFilter*>(source), decoder, grabberFilter, renderer})
        graph->RemoveFilter(f);
    source->NonDelegatingRelease();
    renderer->Release();
    grabberFilter->Release();
    decoder->Release();
    graph->Release();
    return collector.pictures;
}

// Checks what can be asked of the filter without a graph: which input types it accepts and which
// property page it names. It relies on the DLL being registered already, as the objects are made
// by class identifier.
void CheckTypesAndPages()
{
    IBaseFilter* decoder = nullptr;
    Check(CoCreateInstance(kSubtypeZqip, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                           reinterpret_cast<void**>(&decoder)) == S_OK,
          "registered filter is made by its class identifier");
    if (!decoder)
        return;
    IPin* in = FirstPin(decoder, PINDIR_INPUT);
    CMediaType type;
    FillVideoType(&type, kSubtypeZqip, 24, kFourCCZqip);
    VIDEOINFOHEADER* info = reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat);
    // Each check below changes one field of a type that is otherwise acceptable, so a refusal can
    // be laid to that field. The height is put back before the FourCC is varied.
    info->bmiHeader.biHeight = -kHeight;
    Check(in->QueryAccept(&type) == S_FALSE, "negative bitmap height refused");
    info->bmiHeader.biHeight = kHeight;
    // Read from the lowest byte up, 0x48 0x32 0x36 0x34 are the characters H264. The subtype stays
    // as it was, so this tests the compression field alone.
    info->bmiHeader.biCompression = 0x34363248;
    Check(in->QueryAccept(&type) == S_FALSE, "FourCC H264 refused");
    info->bmiHeader.biCompression = kFourCCZqip;
    Check(in->QueryAccept(&type) == S_OK, "FourCC ZQIP accepted");
    in->Release();

    ISpecifyPropertyPages* pages = nullptr;
    CAUUID ids = {};
    // The conditions are evaluated in order, so pages is used only after a successful query and
    // pElems is read only when one element is reported.
    Check(decoder->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)) == S_OK &&
              pages->GetPages(&ids) == S_OK && ids.cElems == 1 && ids.pElems[0] == kAboutPage,
          "the filter names its about page");
    // The array from GetPages belongs to the caller. If the calls failed, ids is still zero and
    // freeing null does nothing.
    CoTaskMemFree(ids.pElems);
    if (pages)
        pages->Release();
    IPropertyPage* page = nullptr;
    Check(CoCreateInstance(kAboutPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                           reinterpret_cast<void**>(&page)) == S_OK,
          "about page is made by its class identifier");
    if (page)
        page->Release();
    decoder->Release();
}

} // namespace

// Exits with 2 for missing arguments, 1 when a registration entry is absent or a check failed, and
// 0 otherwise. The order of the steps matters: registration comes before anything made by class
// identifier, and removal comes last.
int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        std::printf("usage: GraphTest <filter dll> <media folder>\n");
        return 2;
    }
    char folder[MAX_PATH];
    WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, folder, MAX_PATH, nullptr, nullptr);
    const std::string dir = folder;
    // In the multithreaded apartment this thread may block in the waits above without pumping
    // messages.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    HMODULE dll = LoadLibraryW(argv[1]);
    typedef HRESULT(WINAPI * Entry)();
    // The step through void* avoids compiler warnings about casts between unlike function types.
    Entry reg = dll ? reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(dll, "DllRegisterServer")))
                    : nullptr;
    Entry unreg =
        dll ? reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(dll, "DllUnregisterServer"))) : nullptr;
    Check(dll && GetProcAddress(dll, "Configure") && GetProcAddress(dll, "DllGetClassObject") &&
              GetProcAddress(dll, "DllCanUnloadNow"),
          "the DLL loads with its exports");
    // Check merely counts a failure and goes on, but without these two entries nothing below can
    // work.
    if (!reg || !unreg)
        return 1;
    Check(reg() == S_OK, "DllRegisterServer");
    CheckTypesAndPages();

    // H.264 to YUY2, the filter's first proposal; a repeat at the end.
    const std::vector<Bytes> units = media::SplitAccessUnits(ReadFile(dir + "/clip.h264"));
    // One sample for each access unit, so the number of units is also the number of decoded
    // pictures expected.
    std::vector<Bytes> samples;
    for (const Bytes& unit : units)
        samples.push_back(Sample(eFrameH264, unit));
    // Has no payload; the filter is expected to deliver its last picture once more.
    samples.push_back(Sample(eFrameRepeat, {}));
    AM_MEDIA_TYPE connected = {};
    const std::vector<Bytes> yuy2 = RunGraph(samples, &connected);
    Check(connected.subtype == MEDIASUBTYPE_YUY2, "output proposed as YUY2");
    FreeMediaType(&connected);
    std::vector<Bytes> expected = ExpectedOutput(ReadFile(dir + "/clip.yuv"), eOutputYUY2, units.size());
    // Matches the repeat sample: 30 units would give 31 pictures, the last two equal.
    expected.push_back(expected.back());
    Check(!units.empty() && SamePictures(yuy2, expected), "H.264 pictures arrive as ffmpeg decodes them, the repeat too");

    // Plain JPEG to RGB32 that the renderer proposes (bottom-up rows).
    const std::vector<Bytes> rgbPictures = RunToRgbSink({Sample(eFrameJpeg, ReadFile(dir + "/still.jpg"))});
    Check(SamePictures(rgbPictures, ExpectedOutput(ReadFile(dir + "/still.yuv"), eOutputRGB32, 1)),
          "JPEG picture arrives as RGB32 as ffmpeg decodes it");

    // With the overlay: text in the top and bottom strips, the rest untouched.
    const std::vector<Bytes> overlaid =
        RunGraph({Sample(eFrameH264, units.empty() ? Bytes() : units[0], kFrameOverlay, L"Gate 1")}, &connected);
    FreeMediaType(&connected);
    // The sizes have to agree before memcmp may read both pictures up to the same offsets.
    bool keyed = overlaid.size() == 1 && !expected.empty() && overlaid[0].size() == expected[0].size();
    if (keyed) {
        // YUY2 takes two bytes a pixel, so a row is 1,408 bytes. The top part ends at 24 * 1,408 =
        // 33,792 and the bottom part starts at 458 * 1,408 = 644,864 of 675,840 bytes. Rows 0 to
        // 23 and rows 458 to 479 must each differ somewhere; rows 24 to 457 must match byte for
        // byte.
        const size_t row = kWidth * 2;
        const size_t top = (20 + 4) * row;
        const size_t bottom = (kHeight - 20 - 2) * row;
        keyed = std::memcmp(overlaid[0].data(), expected[0].data(), top) != 0 &&
                std::memcmp(overlaid[0].data() + bottom, expected[0].data() + bottom, expected[0].size() - bottom) != 0 &&
                std::memcmp(overlaid[0].data() + top, expected[0].data() + top, bottom - top) == 0;
    }
    Check(keyed, "caption and time keyed into the strips only");

    Check(unreg() == S_OK, "DllUnregisterServer");
    IBaseFilter* gone = nullptr;
    // The DLL is still loaded in this process, so a failure here shows that the registration is
    // gone and not merely the module.
    Check(CoCreateInstance(kSubtypeZqip, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                           reinterpret_cast<void**>(&gone)) != S_OK,
          "unregistered filter is no longer made");
    CoUninitialize();
    std::printf("%d failed\n", g_failures);
    return g_failures ? 1 : 0;
}
