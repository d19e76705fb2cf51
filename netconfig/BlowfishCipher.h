#ifndef BLOWFISHCIPHER_H
#define BLOWFISHCIPHER_H

#include <openssl/evp.h>

// Blowfish in CBC mode with PKCS padding over OpenSSL's EVP interface, with a
// 16-byte key and an 8-byte IV that the owner keeps. Owned and used by one
// thread (the dynamic-DNS thread).
class CBlowfishCipher {
public:
    enum { BLOCK = 8 };

    CBlowfishCipher(const unsigned char* key, const unsigned char* iv);
    ~CBlowfishCipher();

    // Ciphertext of len bytes into out (into in when out is null), which has
    // room for len + BLOCK bytes. Its length, or -1 (also for len <= 0).
    int Encrypt(unsigned char* in, int len, unsigned char* out);
    // Plain text of len bytes of ciphertext into out (into in when null),
    // followed by a zero byte: out has room for len + 1. Its length, or -1.
    int Decrypt(unsigned char* in, int len, unsigned char* out);

private:
    CBlowfishCipher(const CBlowfishCipher&) = delete;
    CBlowfishCipher& operator=(const CBlowfishCipher&) = delete;

    int Run(bool encrypt, unsigned char* in, int len, unsigned char* out);

    EVP_CIPHER_CTX* m_pCtx;
    const unsigned char* m_pKey;
    const unsigned char* m_pIV;
};

#endif
