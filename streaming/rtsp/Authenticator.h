#ifndef AUTHENTICATOR_H
#define AUTHENTICATOR_H

#include <cstddef>

// HTTP-style digest authentication without qop (RFC 2617): realm, nonce and
// credentials, and the response that proves knowledge of the password.
class Authenticator {
public:
    Authenticator();
    Authenticator(const Authenticator& other);
    Authenticator& operator=(const Authenticator& other);
    virtual ~Authenticator();

    void SetRealmNonce(const char* realm, const char* nonce);
    // A new realm and a nonce nobody can foretell: 128 bits from the
    // system's random source, as 32 lower-case hex digits.
    void SetRealmFreshNonce(const char* realm);
    void SetUserPassword(const char* username, const char* password, int passwordHashed);

    // MD5(HA1:nonce:MD5(cmd:uri)) as 32 lower-case hex digits, malloc'ed;
    // free it with ReleaseResponse.
    char* DigestResponse(const char* cmd, const char* uri) const;
    static void ReleaseResponse(char* response);
    // Whether a client's response is the one DigestResponse gives; the
    // comparison takes the same time wherever the texts differ.
    bool ResponseMatches(const char* cmd, const char* uri, const char* response) const;

    const char* Realm() const { return m_pszRealm; }
    const char* Nonce() const { return m_pszNonce; }
    const char* Username() const { return m_pszUsername; }
    const char* Password() const { return m_pszPassword; }
    int PasswordHashed() const { return m_fPasswordHashed; }

private:
    void Assign(const Authenticator& other);
    void Reset();

    char* m_pszRealm;
    char* m_pszNonce;
    char* m_pszUsername;
    char* m_pszPassword;
    int m_fPasswordHashed;
};

// Bytes from the system's random source (getrandom); true when all came.
bool FillRandomBytes(unsigned char* buffer, size_t size);

#endif
