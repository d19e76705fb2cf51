#ifndef SIPCHALLENGE_H
#define SIPCHALLENGE_H

// The SIP server's digest challenge (RFC 2617) and the readers of what a
// registrar sends: the WWW-Authenticate value and the Date of a 200. The
// readers do no I/O. A challenge belongs to the device's registration,
// owned by the event-loop thread.

#include <cstddef>
#include <string>

struct SIPChallenge {
    int status = 0;              // 401 or 407; 0 before any challenge
    std::string realm;
    std::string nonce;
    std::string opaque;          // echoed when the server sent one
    std::string algorithm;       // as sent; empty means MD5
    bool qopAuth = false;        // the server offers qop "auth"
    bool stale = false;          // the previous answer was right, its nonce old
    unsigned nonceCount = 0;     // answers given with this nonce
};

// Reads a Digest challenge: quoted strings whole (blanks, commas, "=",
// escapes), names without regard to case. 0, or -1 when the value is no
// Digest challenge with a realm and a nonce.
int ParseChallenge(const char* value, SIPChallenge* challenge);

// Whether the challenge asks for a digest the device can compute (MD5).
bool ChallengeAlgorithmKnown(const SIPChallenge& challenge);

// The Authorization value answering the challenge for the method and URI:
// with qop "auth" a rising nc and a fresh cnonce, else RFC 2069's form.
// 0, or -1 when no response results.
int BuildAuthorization(SIPChallenge* challenge, const char* user, const char* password, const char* method,
                       const char* uri, std::string* value);

// "YYYY-MM-DDThh:mm:ss" with an optional fraction -> "TSTYYYYMMDDhhmmss".
// 0, or -1 unless every field is there and in range.
int FormatServerTime(const char* date, char* text, size_t size);

#endif
