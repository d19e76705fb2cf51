#include "UserAuth.h"

#include "StreamBufThr.h"
#include "rtsp/MD5.h"

#include <cstring>
#include <string>
#include <strings.h>

CUserAuth* CUserAuth::createNew()
{
    return new CUserAuth();
}

CUserAuth::CUserAuth() : UserAuthenticationDatabase(nullptr, 1), m_pOwner(nullptr)
{
}

int CUserAuth::CopyPassword(const char* username, char* buffer)
{
    if (!username || !*username || !buffer || !m_pOwner) return -1;
    std::string password;
    if (m_pOwner->Tables().UserPassword(username, &password) != 0) return -1;
    MD5Context ctx;
    MD5Init(&ctx);
    const char* realm = Realm();
    MD5Update(&ctx, (const unsigned char*)username, (unsigned)strlen(username));
    MD5Update(&ctx, (const unsigned char*)":", 1);
    MD5Update(&ctx, (const unsigned char*)realm, (unsigned)strlen(realm));
    MD5Update(&ctx, (const unsigned char*)":", 1);
    MD5Update(&ctx, (const unsigned char*)password.data(), (unsigned)password.size());
    explicit_bzero(&password[0], password.size());
    MD5FinalHex(&ctx, buffer);
    explicit_bzero(&ctx, sizeof(ctx));
    return 0;
}

int CUserAuth::GetUserLevel(const char* username)
{
    if (!username || !*username || !m_pOwner) return -1;
    return m_pOwner->Tables().UserLevel(username);
}

int CUserAuth::allowWithoutPassword()
{
    if (!m_pOwner) return 0;
    StreamerConfig cfg;
    m_pOwner->GetStreamerConfig(&cfg);
    return cfg.AnonymousEnable != 0 ? 1 : 0;
}
