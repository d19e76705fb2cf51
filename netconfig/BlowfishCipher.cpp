/*
 * Runs one message at a time through Blowfish-CBC. Encrypt and Decrypt both go through Run, which
 * uses a cipher fetched once for the whole process and a context that belongs to the object.
 */
#include "BlowfishCipher.h"

#include <mutex>
#include <openssl/provider.h>

namespace {

// OpenSSL 3 keeps Blowfish in its legacy provider. Loading it explicitly stops
// the default provider from loading by itself, so both are loaded, once.
const EVP_CIPHER* BlowfishCBC()
{
    static std::once_flag once;
    static EVP_CIPHER* cipher = nullptr;
    std::call_once(once, [] {
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        cipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    });
    return cipher;
}

} // namespace

CBlowfishCipher::CBlowfishCipher(const unsigned char* key, const unsigned char* iv)
    : m_pCtx(EVP_CIPHER_CTX_new()), m_pKey(key), m_pIV(iv)
{
}

CBlowfishCipher::~CBlowfishCipher()
{
    EVP_CIPHER_CTX_free(m_pCtx);
}

int CBlowfishCipher::Run(bool encrypt, unsigned char* in, int len, unsigned char* out)
{
    const EVP_CIPHER* cipher = BlowfishCBC();
    if (!m_pCtx || !cipher || !in || len <= 0) return -1;
    if (!out) out = in;
    int enc = encrypt ? 1 : 0;
    int total = -1;
    int n = 0, last = 0;
    // The cipher goes in first without a key, because the key length has to be set before the key
    // is read. The final call adds or checks the padding: 16 bytes of plain text become 24, and 20
    // also become 24.
    if (EVP_CipherInit_ex(m_pCtx, cipher, nullptr, nullptr, nullptr, enc) == 1 &&
        EVP_CIPHER_CTX_set_key_length(m_pCtx, 16) == 1 &&
        EVP_CipherInit_ex(m_pCtx, nullptr, nullptr, m_pKey, m_pIV, enc) == 1 &&
        EVP_CipherUpdate(m_pCtx, out, &n, in, len) == 1 && EVP_CipherFinal_ex(m_pCtx, out + n, &last) == 1)
        total = n + last;
    // Resetting drops the key schedule and the chaining state, so the next run starts again from
    // m_pIV.
    EVP_CIPHER_CTX_reset(m_pCtx);
    return total;
}

int CBlowfishCipher::Encrypt(unsigned char* in, int len, unsigned char* out)
{
    return Run(true, in, len, out);
}

int CBlowfishCipher::Decrypt(unsigned char* in, int len, unsigned char* out)
{
    int n = Run(false, in, len, out);
    if (n >= 0) (out ? out : in)[n] = 0;
    return n;
}
