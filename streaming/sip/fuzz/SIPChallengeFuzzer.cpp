// The readers of what a registrar sends: a WWW-Authenticate value, answered
// when it reads as a challenge, and a 200's Date.
//
// Input: the first byte picks the reader (even: challenge, odd: Date); the
// rest is the header's value.

#include "SIPChallenge.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string value((const char*)data + 1, size - 1);
    if (data[0] % 2 == 0) {
        SIPChallenge challenge;
        if (ParseChallenge(value.c_str(), &challenge) == 0 && ChallengeAlgorithmKnown(challenge)) {
            std::string authorization;
            BuildAuthorization(&challenge, "cam", "secret", "REGISTER", "sip:127.0.0.1", &authorization);
        }
    } else {
        char text[32];
        FormatServerTime(value.c_str(), text, sizeof(text));
    }
    return 0;
}
