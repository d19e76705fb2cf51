// The framing of SIP messages on a connection: where each message ends in
// a byte stream, the same whether the bytes come at once or in parts.
//
// Input: the bytes of the stream.

#include "engine/RtspFraming.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const unsigned count = (unsigned)size;
    unsigned header = 0, message = 0;
    const int whole = SipMessageLength(data, count, 65536, &header, &message);
    if (whole > (int)count) abort();
    if (whole > 0) {
        if (header > (unsigned)whole || message != (unsigned)whole) abort();
        // Fewer bytes frame the same message or none yet: a last lone CR may
        // wait for the byte after it, and where lines end with CR alone a
        // final CR LF may count as that CR and an LF between messages.
        const bool crlfEnd = whole >= 2 && data[whole - 2] == '\r' && data[whole - 1] == '\n';
        for (unsigned part : {(unsigned)whole, (unsigned)whole - 1, (unsigned)whole / 2}) {
            const int framed = SipMessageLength(data, part, 65536);
            if (framed > 0 && framed != whole && !(crlfEnd && framed == whole - 1)) abort();
        }
    }
    // A smaller limit never frames a message longer than itself.
    const int limited = SipMessageLength(data, count, 64);
    if (limited > 64) abort();
    return 0;
}
