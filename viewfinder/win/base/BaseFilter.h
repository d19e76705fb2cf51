/*
 * Declares the base classes for a DirectShow filter and its pins. A derived filter owns its pins
 * and shows them through GetPinCount and GetPin; the base walks that list to start, stop,
 * enumerate and find them. CBasePin keeps the connection and calls its virtual methods at fixed
 * points, so a derived pin decides on types and resources without repeating the protocol. The
 * input and output pins add the allocator that the two sides agree on while connecting.
 */
#ifndef BASEFILTER_H
#define BASEFILTER_H

#include <windows.h>
#include <strmif.h>

#include "ComBase.h"
#include "MediaType.h"
#include "Portable.h"

class CBasePin;

// A filter with its state, clock and pins. The graph's thread calls the
// state and pin operations under the filter lock; samples arrive on the
// upstream streaming thread.
class CBaseFilter : public CUnknown, public IBaseFilter {
public:
    CBaseFilter(const WCHAR* name, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Pins are numbered from 0 to GetPinCount() - 1.
    virtual int GetPinCount() = 0;
    // Returns a pointer without a reference. The base uses it unchecked, so it must not be null
    // for a number in range.
    virtual CBasePin* GetPin(int n) = 0;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    // IMediaFilter
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME start) override;
    STDMETHODIMP GetState(DWORD timeout, FILTER_STATE* state) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* clock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** clock) override;
    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** pins) override;
    STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* info) override;

    // Reads the state without taking the lock; the pins call it while holding theirs.
    FILTER_STATE State() const { return m_state; }
    // The lock belongs to whoever passed it to the constructor.
    CCritSec* Lock() const { return m_lock; }

protected:
    CCritSec* m_lock;
    // Changed by Stop, Pause and Run, under m_lock.
    FILTER_STATE m_state;
    // Holds a reference; null when the graph runs without a clock.
    IReferenceClock* m_clock;
    // The reference time given to Run, at which stream time is zero.
    REFERENCE_TIME m_start;
    CLSID m_clsid;
    IFilterGraph* m_graph; // not held: the graph holds the filter
    WCHAR m_name[128];
};

// A pin; its references are its filter's.
class CBasePin : public CUnknown, public IPin {
public:
    CBasePin(const WCHAR* name, CBaseFilter* filter, CCritSec* lock, PIN_DIRECTION direction);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // What a derived pin decides.
    virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* type) = 0;
    // Returns S_OK for each position that has a type and anything else after the last, which ends
    // the enumeration.
    virtual HRESULT GetMediaType(int position, CMediaType* type);
    // While connecting, this is called only after CheckMediaType has returned S_OK for the type.
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* type);
    virtual HRESULT CheckConnect(IPin* pin);
    // The last step on each side. A failure here undoes the connection.
    virtual HRESULT CompleteConnect(IPin* pin);
    // Must cope with a connection that is only half made, because a failed attempt calls it even
    // when CompleteConnect has not run.
    virtual HRESULT BreakConnect();
    // Called for a connected pin when the filter leaves the stopped state; Inactive is its
    // counterpart in Stop.
    virtual HRESULT Active() { return S_OK; }
    virtual HRESULT Inactive() { return S_OK; }

    // IPin
    STDMETHODIMP Connect(IPin* receiver, const AM_MEDIA_TYPE* type) override;
    STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* type) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* direction) override;
    STDMETHODIMP QueryId(LPWSTR* id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* type) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** types) override;
    STDMETHODIMP QueryInternalConnections(IPin** pins, ULONG* count) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

    bool IsConnected() const { return m_connected != nullptr; }
    // Adds no reference, unlike ConnectedTo.
    IPin* ConnectedPin() const { return m_connected; }
    const CMediaType& CurrentMediaType() const { return m_type; }

protected:
    HRESULT AttemptConnection(IPin* receiver, const AM_MEDIA_TYPE* type);
    HRESULT TryTypes(IPin* receiver, const AM_MEDIA_TYPE* partial, IEnumMediaTypes* types);

    // A plain pointer that the pin does not count; its AddRef and Release go there, so it must
    // stay valid as long as the pin.
    CBaseFilter* m_filter;
    CCritSec* m_lock;
    WCHAR m_name[64];
    PIN_DIRECTION m_direction;
    // Holds a reference to the peer. It is also set during an attempt, before the peer has agreed.
    IPin* m_connected;
    CMediaType m_type;
};

// An input pin that takes samples through IMemInputPin.
class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(const WCHAR* name, CBaseFilter* filter, CCritSec* lock);
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT BreakConnect() override;

    STDMETHODIMP GetAllocator(IMemAllocator** allocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
    STDMETHODIMP Receive(IMediaSample* sample) override = 0;
    STDMETHODIMP ReceiveMultiple(IMediaSample** samples, long count, long* processed) override;
    STDMETHODIMP ReceiveCanBlock() override;

protected:
    // Holds a reference. It is first the allocator this pin offers, then the one the output pin
    // announces.
    IMemAllocator* m_allocator;
};

// An output pin that delivers samples of its own allocator.
class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(const WCHAR* name, CBaseFilter* filter, CCritSec* lock);
    ~CBaseOutputPin() override;

    // The properties come in with the input pin's wishes. It can run twice in one connection: for
    // the input pin's allocator and, if that fails, for a newly made one.
    virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) = 0;

    HRESULT CompleteConnect(IPin* pin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    HRESULT GetDeliveryBuffer(IMediaSample** sample);
    HRESULT Deliver(IMediaSample* sample);
    HRESULT DeliverEndOfStream();
    HRESULT DeliverBeginFlush();
    HRESULT DeliverEndFlush();
    HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

    // An output pin is not sent these.
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

protected:
    HRESULT DecideAllocator(IMemInputPin* input);
    HRESULT TryAllocator(IMemInputPin* input, IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props);

    // Set once both sides have agreed; Active and GetDeliveryBuffer fail without it.
    IMemAllocator* m_allocator;
    // Holds a reference from CompleteConnect to BreakConnect; Deliver sends samples through it.
    IMemInputPin* m_input;
};

#endif
