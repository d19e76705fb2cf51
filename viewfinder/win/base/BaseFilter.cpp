/*
 * Connects pins, moves a filter between its states and hands out lists of pins and media types for
 * DirectShow. A connection starts in Connect, which picks a type; AttemptConnection then records
 * the peer, asks it through ReceiveConnection and lets CompleteConnect settle the transport, where
 * an output pin agrees on an allocator. Connections are made and broken only while the filter is
 * stopped. Pause then activates the connected pins, which commits the output allocator, and from
 * there samples pass through GetDeliveryBuffer and Deliver until Stop decommits it.
 */
#include "BaseFilter.h"

#include <cstring>
#include <new>
#include <vector>

#include <uuids.h>
#include <vfwmsgs.h>

namespace {

// Copies at most size - 1 characters and ends the text itself, because wcsncpy writes no
// terminator when the source fills the space. With a size of 64, a longer name keeps 63 characters
// and the zero goes to index 63. A null name becomes an empty one.
void CopyName(WCHAR* target, size_t size, const WCHAR* name)
{
    wcsncpy(target, name ? name : L"", size - 1);
    target[size - 1] = 0;
}

// A snapshot of items with references, handed out one by one; any thread.
// Made with the caller's reference.
template <typename Interface, typename Item, const IID& Iid>
class CEnumerator : public CUnknown, public Interface {
public:
    // Takes over what the items hold: the vector is copied, but the pins gain no reference and the
    // types are not duplicated. After a successful construction the caller must not free them; the
    // destructor does.
    explicit CEnumerator(const std::vector<Item>& items) : CUnknown(nullptr), m_items(items), m_next(0)
    {
        NonDelegatingAddRef();
    }
    ~CEnumerator() override { Free(m_items); }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv && riid == Iid)
            return GetInterface(static_cast<Interface*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    // The caller owns what it receives. With two items left and a count of three, two are handed
    // out and the result is S_FALSE, so a caller must look at fetched and not only at the result.
    STDMETHODIMP Next(ULONG count, Item* out, ULONG* fetched) override
    {
        ULONG n = 0;
        for (; n < count && m_next < m_items.size(); ++n, ++m_next)
            out[n] = Copy(m_items[m_next]);
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    // Comparing with what is left keeps m_next from passing the end. With five items and m_next at
    // 3, Skip(4) moves to 5 and returns S_FALSE.
    STDMETHODIMP Skip(ULONG count) override
    {
        const size_t left = m_items.size() - m_next;
        m_next += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override
    {
        m_next = 0;
        return S_OK;
    }
    // The clone gets its own copy of each item, since both enumerators free theirs, and goes on
    // from the same position.
    STDMETHODIMP Clone(Interface** out) override
    {
        std::vector<Item> copies;
        for (const Item& item : m_items)
            copies.push_back(Copy(item));
        CEnumerator* clone = new (std::nothrow) CEnumerator(copies);
        // No clone exists to take over the copies, so they are freed here.
        if (!clone) {
            Free(copies);
            return E_OUTOFMEMORY;
        }
        clone->m_next = m_next;
        *out = clone;
        return S_OK;
    }

private:
    // Copy and Free are overloaded by item type: a pin is shared by counting a reference, a media
    // type is duplicated and later deleted.
    static IPin* Copy(IPin* pin)
    {
        pin->AddRef();
        return pin;
    }
    static AM_MEDIA_TYPE* Copy(AM_MEDIA_TYPE* type) { return CreateMediaType(type); }
    static void Free(std::vector<IPin*>& pins)
    {
        for (IPin* pin : pins)
            pin->Release();
    }
    static void Free(std::vector<AM_MEDIA_TYPE*>& types)
    {
        for (AM_MEDIA_TYPE* type : types)
            DeleteMediaType(type);
    }

    std::vector<Item> m_items;
    size_t m_next;
};

typedef CEnumerator<IEnumPins, IPin*, IID_IEnumPins> CEnumPins;
typedef CEnumerator<IEnumMediaTypes, AM_MEDIA_TYPE*, IID_IEnumMediaTypes> CEnumMediaTypes;

// A type the caller left partly open matches on the parts it gave.
bool MatchesPartial(const AM_MEDIA_TYPE& type, const AM_MEDIA_TYPE* partial)
{
    // GUID_NULL in a field stands for any value, and no partial type at all accepts everything.
    if (!partial)
        return true;
    if (partial->majortype != GUID_NULL && partial->majortype != type.majortype)
        return false;
    if (partial->subtype != GUID_NULL && partial->subtype != type.subtype)
        return false;
    return partial->formattype == GUID_NULL || partial->formattype == type.formattype;
}

// The subtype is not asked for: a type with a major type and a format type but a null subtype
// still counts as complete, so Connect tries it directly and does not enumerate.
bool FullySpecified(const AM_MEDIA_TYPE* type)
{
    return type && type->majortype != GUID_NULL && type->formattype != GUID_NULL;
}

} // namespace

// The lock is borrowed, not owned, and must outlive the filter.
CBaseFilter::CBaseFilter(const WCHAR* name, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid)
    : CUnknown(outer), m_lock(lock), m_state(State_Stopped), m_clock(nullptr), m_start(0), m_clsid(clsid),
      m_graph(nullptr)
{
    CopyName(m_name, 128, name);
}

CBaseFilter::~CBaseFilter()
{
    if (m_clock)
        m_clock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    // IPersist and IMediaFilter are bases of IBaseFilter, so one pointer answers for all three.
    if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* clsid)
{
    if (!clsid)
        return E_POINTER;
    *clsid = m_clsid;
    return S_OK;
}

// Goes through all connected pins even when one fails, and ends in State_Stopped in any case; the
// first failure is what the caller gets. A filter that is already stopped does not deactivate its
// pins again.
STDMETHODIMP CBaseFilter::Stop()
{
    CAutoLock lock(m_lock);
    HRESULT hr = S_OK;
    if (m_state != State_Stopped)
        for (int i = 0; i < GetPinCount(); ++i)
            if (GetPin(i)->IsConnected()) {
                const HRESULT pin = GetPin(i)->Inactive();
                if (FAILED(pin) && SUCCEEDED(hr))
                    hr = pin;
            }
    m_state = State_Stopped;
    return hr;
}

// Pins are activated only on the way up from stopped; coming from running, just the state changes.
// If a pin fails to activate, its error is returned and the state stays State_Stopped.
STDMETHODIMP CBaseFilter::Pause()
{
    CAutoLock lock(m_lock);
    if (m_state == State_Stopped)
        for (int i = 0; i < GetPinCount(); ++i)
            if (GetPin(i)->IsConnected()) {
                const HRESULT hr = GetPin(i)->Active();
                if (FAILED(hr))
                    return hr;
            }
    m_state = State_Paused;
    return S_OK;
}

// A stopped filter goes through Pause first, so its pins are active before it runs. Pause takes
// m_lock again on the same thread, so the lock has to be recursive.
STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME start)
{
    CAutoLock lock(m_lock);
    m_start = start;
    if (m_state == State_Stopped) {
        const HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    m_state = State_Running;
    return S_OK;
}

// The timeout is not used, because Stop, Pause and Run finish their change before they return and
// there is nothing to wait for.
STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE* state)
{
    if (!state)
        return E_POINTER;
    *state = m_state;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* clock)
{
    CAutoLock lock(m_lock);
    // The new clock is counted before the old one is released, so setting the same clock again
    // cannot drop its last reference.
    if (clock)
        clock->AddRef();
    if (m_clock)
        m_clock->Release();
    m_clock = clock;
    return S_OK;
}

// With no clock set, the result is S_OK and a null pointer. Otherwise the caller must release the
// clock.
STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** clock)
{
    if (!clock)
        return E_POINTER;
    CAutoLock lock(m_lock);
    *clock = m_clock;
    if (m_clock)
        m_clock->AddRef();
    return S_OK;
}

// Takes one reference for each pin. The enumerator takes these over, and if it cannot be made they
// are given back here.
STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** pins)
{
    if (!pins)
        return E_POINTER;
    std::vector<IPin*> items;
    for (int i = 0; i < GetPinCount(); ++i) {
        IPin* pin = GetPin(i);
        pin->AddRef();
        items.push_back(pin);
    }
    *pins = new (std::nothrow) CEnumPins(items);
    if (!*pins) {
        for (IPin* pin : items)
            pin->Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Compares the id with what each pin's QueryId returns, which CBasePin fills with the pin's name.
// Two pins of the same name could not be told apart: the first one is found. The pin comes back
// with a reference for the caller.
STDMETHODIMP CBaseFilter::FindPin(LPCWSTR id, IPin** pin)
{
    if (!id || !pin)
        return E_POINTER;
    for (int i = 0; i < GetPinCount(); ++i) {
        LPWSTR name = nullptr;
        if (SUCCEEDED(GetPin(i)->QueryId(&name))) {
            const bool same = wcscmp(name, id) == 0;
            CoTaskMemFree(name);
            if (same)
                return GetInterface(static_cast<IPin*>(GetPin(i)), reinterpret_cast<void**>(pin));
        }
    }
    *pin = nullptr;
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* info)
{
    if (!info)
        return E_POINTER;
    CopyName(info->achName, MAX_FILTER_NAME, m_name);
    info->pGraph = m_graph;
    // The caller gets its own reference to the graph and must release it; pGraph is null outside a
    // graph.
    if (m_graph)
        m_graph->AddRef();
    return S_OK;
}

// A graph passes null when the filter leaves it, which clears m_graph. A null name keeps the
// present one.
STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name)
{
    CAutoLock lock(m_lock);
    m_graph = graph;
    if (name)
        CopyName(m_name, 128, name);
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR*)
{
    return E_NOTIMPL;
}

CBasePin::CBasePin(const WCHAR* name, CBaseFilter* filter, CCritSec* lock, PIN_DIRECTION direction)
    : CUnknown(nullptr), m_filter(filter), m_lock(lock), m_direction(direction), m_connected(nullptr)
{
    CopyName(m_name, 64, name);
}

CBasePin::~CBasePin()
{
    if (m_connected)
        m_connected->Release();
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IPin)
        return GetInterface(static_cast<IPin*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Forwarding the count means that whoever holds a pin keeps the whole filter alive, and that a pin
// is not destroyed by its own releases. Its lifetime is up to the filter that owns it.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef()
{
    return m_filter->AddRef();
}

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease()
{
    return m_filter->Release();
}

// A pin with no types of its own to offer. VFW_S_NO_MORE_ITEMS is a success code, so callers must
// compare with S_OK; SUCCEEDED would not end their loop.
HRESULT CBasePin::GetMediaType(int position, CMediaType*)
{
    return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT CBasePin::SetMediaType(const AM_MEDIA_TYPE* type)
{
    m_type = *type;
    return S_OK;
}

// Two pins connect only when their directions differ. A peer that cannot tell its direction is
// refused as well.
HRESULT CBasePin::CheckConnect(IPin* pin)
{
    PIN_DIRECTION direction;
    if (FAILED(pin->QueryDirection(&direction)) || direction == m_direction)
        return VFW_E_INVALID_DIRECTION;
    return S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin*)
{
    return S_OK;
}

HRESULT CBasePin::BreakConnect()
{
    return S_OK;
}

// Tries one type with the receiver. The caller holds the lock and has checked that the pin is free
// and the filter stopped. The type and the peer are recorded before ReceiveConnection, so a
// receiver that asks this pin about the connection already gets an answer. A failure from there on
// is undone, leaving the pin free for the next type.
HRESULT CBasePin::AttemptConnection(IPin* receiver, const AM_MEDIA_TYPE* type)
{
    HRESULT hr = CheckMediaType(type);
    // CheckMediaType may refuse with S_FALSE, which is no failure code, so it is turned into one
    // here.
    if (hr != S_OK)
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    hr = SetMediaType(type);
    if (FAILED(hr))
        return hr;
    m_connected = receiver;
    m_connected->AddRef();
    hr = receiver->ReceiveConnection(this, type);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(receiver);
        if (SUCCEEDED(hr))
            return S_OK;
        // The receiver has already accepted and holds this pin, so it must be told to let go when
        // our side cannot finish.
        receiver->Disconnect();
    }
    // Runs while m_connected is still set, so an override can still reach the peer.
    BreakConnect();
    m_connected->Release();
    m_connected = nullptr;
    m_type.Clear();
    return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
}

// Goes through the enumerator one type at a time until one connects. Each type fetched belongs to
// this loop and is deleted whether it was tried, skipped or accepted. The errors of single
// attempts are dropped in favour of one common result.
HRESULT CBasePin::TryTypes(IPin* receiver, const AM_MEDIA_TYPE* partial, IEnumMediaTypes* types)
{
    AM_MEDIA_TYPE* type = nullptr;
    ULONG fetched = 0;
    while (types->Next(1, &type, &fetched) == S_OK && fetched == 1) {
        const bool connected = MatchesPartial(*type, partial) && SUCCEEDED(AttemptConnection(receiver, type));
        DeleteMediaType(type);
        if (connected)
            return S_OK;
    }
    return VFW_E_NO_ACCEPTABLE_TYPES;
}

STDMETHODIMP CBasePin::Connect(IPin* receiver, const AM_MEDIA_TYPE* type)
{
    if (!receiver)
        return E_POINTER;
    CAutoLock lock(m_lock);
    if (m_connected)
        return VFW_E_ALREADY_CONNECTED;
    if (m_filter->State() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(receiver);
    if (FAILED(hr))
        return hr;
    // A complete type is the caller's firm choice: if it fails, no other type is tried.
    if (FullySpecified(type))
        return AttemptConnection(receiver, type);
    // Our own types first, then the receiver's.
    IPin* const pins[2] = {this, receiver};
    for (IPin* pin : pins) {
        IEnumMediaTypes* types = nullptr;
        if (SUCCEEDED(pin->EnumMediaTypes(&types)) && types) {
            // The caller's partial type, which may be null, filters both lists.
            hr = TryTypes(receiver, type, types);
            types->Release();
            if (hr == S_OK)
                return S_OK;
        }
    }
    return VFW_E_NO_ACCEPTABLE_TYPES;
}

// The receiving half of AttemptConnection: same checks, then type, peer and CompleteConnect, with
// the same undoing on failure. It does not call the connector's ReceiveConnection back, which
// would not end.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type)
{
    if (!connector || !type)
        return E_POINTER;
    CAutoLock lock(m_lock);
    if (m_connected)
        return VFW_E_ALREADY_CONNECTED;
    if (m_filter->State() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(connector);
    if (FAILED(hr))
        return hr;
    if (CheckMediaType(type) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    hr = SetMediaType(type);
    if (FAILED(hr))
        return hr;
    m_connected = connector;
    m_connected->AddRef();
    hr = CompleteConnect(connector);
    if (FAILED(hr)) {
        BreakConnect();
        m_connected->Release();
        m_connected = nullptr;
        m_type.Clear();
    }
    return hr;
}

// Clears this side only; the peer has to be disconnected by a call of its own. A pin that is not
// connected returns S_FALSE, which is not a failure.
STDMETHODIMP CBasePin::Disconnect()
{
    CAutoLock lock(m_lock);
    if (m_filter->State() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    if (!m_connected)
        return S_FALSE;
    BreakConnect();
    m_connected->Release();
    m_connected = nullptr;
    m_type.Clear();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pin)
{
    if (!pin)
        return E_POINTER;
    CAutoLock lock(m_lock);
    *pin = m_connected;
    if (!m_connected)
        return VFW_E_NOT_CONNECTED;
    m_connected->AddRef();
    return S_OK;
}

// The caller owns the copy and must free its format block. When there is no connection the
// structure is zeroed, so it holds no stray pointers.
STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* type)
{
    if (!type)
        return E_POINTER;
    CAutoLock lock(m_lock);
    if (!m_connected) {
        std::memset(type, 0, sizeof(*type));
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(type, &m_type);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* info)
{
    if (!info)
        return E_POINTER;
    info->pFilter = m_filter;
    // This reference belongs to the caller, who must release pFilter.
    m_filter->AddRef();
    info->dir = m_direction;
    CopyName(info->achName, MAX_PIN_NAME, m_name);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* direction)
{
    if (!direction)
        return E_POINTER;
    *direction = m_direction;
    return S_OK;
}

// The id is the pin's name in task memory, which the caller frees with CoTaskMemFree. The size
// includes the terminator: a name of two characters takes (2 + 1) * 2 = 6 bytes.
STDMETHODIMP CBasePin::QueryId(LPWSTR* id)
{
    if (!id)
        return E_POINTER;
    const size_t bytes = (wcslen(m_name) + 1) * sizeof(WCHAR);
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*id)
        return E_OUTOFMEMORY;
    std::memcpy(*id, m_name, bytes);
    return S_OK;
}

// Anything other than S_OK from CheckMediaType, failures included, is answered with S_FALSE.
STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* type)
{
    return type && CheckMediaType(type) == S_OK ? S_OK : S_FALSE;
}

// Asks GetMediaType for positions 0, 1, 2 and so on until the answer is not S_OK, so an override
// must end its list or this loop does not stop. The list is a snapshot: later changes to the types
// on offer do not show in it.
STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** types)
{
    if (!types)
        return E_POINTER;
    std::vector<AM_MEDIA_TYPE*> items;
    for (int i = 0;; ++i) {
        CMediaType type;
        if (GetMediaType(i, &type) != S_OK)
            break;
        // A type that cannot be copied is left out, and the rest are still offered.
        if (AM_MEDIA_TYPE* copy = CreateMediaType(&type))
            items.push_back(copy);
    }
    *types = new (std::nothrow) CEnumMediaTypes(items);
    if (!*types) {
        for (AM_MEDIA_TYPE* type : items)
            DeleteMediaType(type);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// In DirectShow E_NOTIMPL here means that every input pin connects to every output pin.
STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*)
{
    return E_NOTIMPL;
}

// This and the three calls below accept stream events without acting on them; a pin that has to
// pass them downstream overrides them.
STDMETHODIMP CBasePin::EndOfStream()
{
    return S_OK;
}

STDMETHODIMP CBasePin::BeginFlush()
{
    return S_OK;
}

STDMETHODIMP CBasePin::EndFlush()
{
    return S_OK;
}

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double)
{
    return S_OK;
}

CBaseInputPin::CBaseInputPin(const WCHAR* name, CBaseFilter* filter, CCritSec* lock)
    : CBasePin(name, filter, lock, PINDIR_INPUT), m_allocator(nullptr)
{
}

CBaseInputPin::~CBaseInputPin()
{
    if (m_allocator)
        m_allocator->Release();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IMemInputPin)
        return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Does nothing when no allocator was agreed, so it can also run after an attempt that failed
// early.
HRESULT CBaseInputPin::BreakConnect()
{
    if (m_allocator) {
        m_allocator->Decommit();
        m_allocator->Release();
        m_allocator = nullptr;
    }
    return S_OK;
}

// Makes the standard allocator on first request and keeps it, so later calls return the same one.
// It is only an offer: the output pin decides and reports its choice through NotifyAllocator.
STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** allocator)
{
    if (!allocator)
        return E_POINTER;
    CAutoLock lock(m_lock);
    if (!m_allocator) {
        const HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IMemAllocator, reinterpret_cast<void**>(&m_allocator));
        if (FAILED(hr))
            return hr;
    }
    *allocator = m_allocator;
    m_allocator->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL)
{
    if (!allocator)
        return E_POINTER;
    CAutoLock lock(m_lock);
    // The allocator is often the one GetAllocator handed out, so it is counted before the old
    // reference goes.
    allocator->AddRef();
    if (m_allocator)
        m_allocator->Release();
    m_allocator = allocator;
    return S_OK;
}

// The pin has no demands; DecideAllocator then works with the zeroed properties it started from.
STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*)
{
    return E_NOTIMPL;
}

// Hands the samples to Receive in order and stops at the first result other than S_OK, which it
// returns. S_FALSE, the answer of a pin that wants no more data, therefore stops it too.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** samples, long count, long* processed)
{
    HRESULT hr = S_OK;
    long n = 0;
    for (; n < count && hr == S_OK; ++n)
        hr = Receive(samples[n]);
    if (processed)
        *processed = n;
    return hr;
}

// S_OK means that Receive may block, so an upstream filter should not call it from a thread that
// must not wait.
STDMETHODIMP CBaseInputPin::ReceiveCanBlock()
{
    return S_OK;
}

CBaseOutputPin::CBaseOutputPin(const WCHAR* name, CBaseFilter* filter, CCritSec* lock)
    : CBasePin(name, filter, lock, PINDIR_OUTPUT), m_allocator(nullptr), m_input(nullptr)
{
}

CBaseOutputPin::~CBaseOutputPin()
{
    // Inside a destructor this runs the version of this class, even where a derived pin overrides
    // it.
    BreakConnect();
}

// Samples travel through IMemInputPin, so a peer without it cannot be used. The reference from
// QueryInterface is kept in m_input until BreakConnect, and is released at once if no allocator
// can be agreed.
HRESULT CBaseOutputPin::CompleteConnect(IPin* pin)
{
    IMemInputPin* input = nullptr;
    HRESULT hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
    if (FAILED(hr))
        return VFW_E_NO_TRANSPORT;
    hr = DecideAllocator(input);
    if (FAILED(hr)) {
        input->Release();
        return hr;
    }
    m_input = input;
    return S_OK;
}

// The buffers are sized before the input pin hears of the allocator, and m_allocator is set only
// when both steps worked. A failed try thus leaves nothing behind in this pin. FALSE tells the
// input pin that the samples are not read-only.
HRESULT CBaseOutputPin::TryAllocator(IMemInputPin* input, IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props)
{
    HRESULT hr = DecideBufferSize(allocator, props);
    if (SUCCEEDED(hr))
        hr = input->NotifyAllocator(allocator, FALSE);
    if (SUCCEEDED(hr)) {
        m_allocator = allocator;
        m_allocator->AddRef();
    }
    return hr;
}

// The downstream pin's allocator when it offers one, else one of our own.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* input)
{
    ALLOCATOR_PROPERTIES props = {};
    // The result is ignored because a pin may not implement this; props then keeps its zeros, and
    // the alignment is raised to 1, which asks for nothing special.
    input->GetAllocatorRequirements(&props);
    if (props.cbAlign == 0)
        props.cbAlign = 1;
    IMemAllocator* allocator = nullptr;
    HRESULT hr = input->GetAllocator(&allocator);
    if (SUCCEEDED(hr)) {
        hr = TryAllocator(input, allocator, &props);
        // Drops the reference that GetAllocator gave; on success m_allocator holds its own.
        allocator->Release();
        if (SUCCEEDED(hr))
            return hr;
    }
    hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                          reinterpret_cast<void**>(&allocator));
    if (FAILED(hr))
        return hr;
    hr = TryAllocator(input, allocator, &props);
    allocator->Release();
    return hr;
}

HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_allocator) {
        m_allocator->Decommit();
        m_allocator->Release();
        m_allocator = nullptr;
    }
    if (m_input) {
        m_input->Release();
        m_input = nullptr;
    }
    return S_OK;
}

// An allocator hands out no buffers until it is committed. A connected pin without one makes Pause
// fail.
HRESULT CBaseOutputPin::Active()
{
    return m_allocator ? m_allocator->Commit() : VFW_E_NO_ALLOCATOR;
}

// Decommitting also wakes a thread that is waiting in GetBuffer, so streaming can end.
HRESULT CBaseOutputPin::Inactive()
{
    return m_allocator ? m_allocator->Decommit() : VFW_E_NO_ALLOCATOR;
}

// Waits until a buffer is free or the allocator is decommitted. The caller must release the
// sample.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample)
{
    if (!m_allocator)
        return VFW_E_NO_ALLOCATOR;
    return m_allocator->GetBuffer(sample, nullptr, nullptr, 0);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample)
{
    return m_input ? m_input->Receive(sample) : VFW_E_NOT_CONNECTED;
}

// Stream events go through the peer's IPin, while samples take the IMemInputPin in m_input.
HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    return m_connected ? m_connected->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverBeginFlush()
{
    return m_connected ? m_connected->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverEndFlush()
{
    return m_connected ? m_connected->EndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate)
{
    return m_connected ? m_connected->NewSegment(start, stop, rate) : VFW_E_NOT_CONNECTED;
}
