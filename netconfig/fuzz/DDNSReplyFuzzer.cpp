// Replies of the dynamic-DNS service as the client reads them: the length
// its header gives, then the hello and status records, plain or enciphered.
//
// Input: the reply's bytes as they came; the framing decides how many of
// them make the message, as the client's read does.

#include "DDNSReply.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static unsigned char key[16] = "K3y-abc";
    static unsigned char iv[8] = "Iv-1234";
    static CBlowfishCipher* cipher = new CBlowfishCipher(key, iv);
    if (size < CDDNSReply::HEADER) return 0;
    int want = CDDNSReply::WireSize(data);
    if (want < 0) return 0;
    if (want < CDDNSReply::HEADER || want > CDDNSReply::WIRE_MAX) abort();
    if ((size_t)want > size) want = (int)size;
    unsigned char buf[CDDNSReply::WIRE_MAX + 1];
    memcpy(buf, data, want);
    DDNSHelloReply hello;
    CDDNSReply::ParseHello(*cipher, buf, want, &hello);
    memcpy(buf, data, want);
    DDNSStatusReply reply;
    int32_t status;
    CDDNSReply::ParseStatus(*cipher, buf, want, &reply, &status);
    return 0;
}
