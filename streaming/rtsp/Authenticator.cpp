#include "Authenticator.h"
#include "MD5.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>

namespace {

char* Dup(const char* s)
{
    return s ? strdup(s) : nullptr;
}

void Replace(char** field, const char* value)
{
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

void Authenticator::SetRealmFreshNonce(const char* realm)
{
    static std::atomic<uint32_t> s_counter{0};
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t record[3] = {(uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec, ++s_counter};
    char nonce[33];
    MD5HexOfData((const unsigned char*)record, sizeof(record), nonce);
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
