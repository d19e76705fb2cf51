/*
 * Computes and checks digest responses from a stored realm, nonce and credentials. One side sets a
 * realm with a fresh nonce, the other copies in the realm and nonce it was given, and both run the
 * same calculation, so checking a response means recomputing and comparing it. Each object owns
 * heap copies of its texts, and a null text counts as empty when hashed.
 */
#include "Authenticator.h"
#include "MD5.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace {

char* Dup(const char* s)
{
    return s ? strdup(s) : nullptr;
}

void Replace(char** field, const char* value)
{
    // The old text is freed before the new one is copied, so value must not point into the field
    // being replaced.
    free(*field);
    *field = Dup(value);
}

std::string Hex(const std::string& text)
{
    char buf[33];
    MD5HexOfData((const unsigned char*)text.data(), (unsigned)text.size(), buf);
    return buf;
}

const char* Str(const char* s) { return s ? s : ""; }

} // namespace

Authenticator::Authenticator()
    : m_pszRealm(nullptr), m_pszNonce(nullptr), m_pszUsername(nullptr), m_pszPassword(nullptr),
      m_fPasswordHashed(0)
{
}

Authenticator::Authenticator(const Authenticator& other) : Authenticator()
{
    Assign(other);
}

Authenticator& Authenticator::operator=(const Authenticator& other)
{
    // Without this test, self-assignment would free the texts before Assign copies them.
    if (this != &other) {
        Reset();
        Assign(other);
    }
    return *this;
}

Authenticator::~Authenticator()
{
    Reset();
}

// Overwrites the pointers without freeing them, so the fields must be empty on entry: the copy
// constructor delegates to the default one first, and assignment calls Reset.
void Authenticator::Assign(const Authenticator& other)
{
    m_pszRealm = Dup(other.m_pszRealm);
    m_pszNonce = Dup(other.m_pszNonce);
    m_pszUsername = Dup(other.m_pszUsername);
    m_pszPassword = Dup(other.m_pszPassword);
    m_fPasswordHashed = other.m_fPasswordHashed;
}

void Authenticator::Reset()
{
    free(m_pszRealm);
    free(m_pszNonce);
    free(m_pszUsername);
    free(m_pszPassword);
    m_pszRealm = m_pszNonce = m_pszUsername = m_pszPassword = nullptr;
    m_fPasswordHashed = 0;
}

void Authenticator::SetRealmNonce(const char* realm, const char* nonce)
{
    Replace(&m_pszRealm, realm);
    Replace(&m_pszNonce, nonce);
}

bool FillRandomBytes(unsigned char* buffer, size_t size)
{
    size_t filled = 0;
    while (filled < size) {
        ssize_t n = getrandom(buffer + filled, size - filled, 0);
        if (n > 0)
            filled += (size_t)n;
        else if (errno != EINTR)
            break;
    }
    if (filled < size) {
        // Without the system call the kernel's pool is read as a file.
        FILE* pool = fopen("/dev/urandom", "rb");
        if (pool) {
            filled += fread(buffer + filled, 1, size - filled, pool);
            fclose(pool);
        }
    }
    return filled == size;
}

void Authenticator::SetRealmFreshNonce(const char* realm)
{
    unsigned char random[16];
    const bool filled = FillRandomBytes(random, sizeof(random));
    // A nonce that is not random is none: no request can then be admitted.
    char nonce[2 * sizeof(random) + 1] = "";
    // Byte i fills positions 2i and 2i+1, and its NUL is overwritten by the next byte; the last
    // NUL lands at index 32.
    if (filled)
        for (size_t i = 0; i < sizeof(random); ++i) snprintf(nonce + 2 * i, 3, "%02x", random[i]);
    SetRealmNonce(realm, nonce);
}

void Authenticator::SetUserPassword(const char* username, const char* password, int passwordHashed)
{
    Replace(&m_pszUsername, username);
    Replace(&m_pszPassword, password);
    m_fPasswordHashed = passwordHashed;
}

char* Authenticator::DigestResponse(const char* cmd, const char* uri) const
{
    // A hashed password is taken as HA1 itself, cut to 32 characters; the stored username and
    // realm then play no part in the result.
    std::string ha1 = m_fPasswordHashed
                          ? std::string(Str(m_pszPassword)).substr(0, 32)
                          : Hex(std::string(Str(m_pszUsername)) + ":" + Str(m_pszRealm) + ":" + Str(m_pszPassword));
    std::string ha2 = Hex(std::string(Str(cmd)) + ":" + Str(uri));
    std::string all = ha1 + ":" + Str(m_pszNonce) + ":" + ha2;
    return MD5HexOfData((const unsigned char*)all.data(), (unsigned)all.size(), nullptr);
}

void Authenticator::ReleaseResponse(char* response)
{
    free(response);
}

bool Authenticator::ResponseMatches(const char* cmd, const char* uri, const char* response) const
{
    if (!m_pszNonce || !*m_pszNonce || !response) return false;
    char* expected = DigestResponse(cmd, uri);
    if (!expected) return false;
    size_t length = strlen(expected);
    // A length mismatch is recorded first, because the loop stops at the end of a shorter response
    // and a matching prefix would otherwise pass. Differing bits accumulate through OR: 'A'
    // against 'a' leaves 0x20, so upper-case hex is refused.
    unsigned char difference = strlen(response) == length ? 0 : 1;
    for (size_t i = 0; i < length && response[i]; ++i) difference |= (unsigned char)(expected[i] ^ response[i]);
    ReleaseResponse(expected);
    return difference == 0;
}
