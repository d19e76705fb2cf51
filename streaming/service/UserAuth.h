#ifndef USERAUTH_H
#define USERAUTH_H

// The RTSP server's users, answered from the camera's User table instead
// of a table in memory. Users of level 3 may not log in to the streams.
//
// The table keeps passwords as the web front end writes them. What leaves
// this class is never the password but the digest's first hash,
// MD5(user:realm:password): the server needs nothing more to check a
// response, so a password of any length authenticates and no copy of it
// stays behind in the server.
//
// Event-loop thread; its owner's reads use that thread's own connection.

#include "rtsp/UserAuthenticationDatabase.h"

class CStreamBufThr;

class CUserAuth : public UserAuthenticationDatabase {
public:
    static CUserAuth* createNew();

    void SetOwner(CStreamBufThr* owner) { m_pOwner = owner; }

    // The in-memory table is not used.
    const char* FindPassword(const char*) override { return nullptr; }
    // The user's digest hash (32 hex digits) into the 64-byte buffer; 0, or
    // -1 for an empty or unknown user, a user of level 3, or no owner.
    int CopyPassword(const char* username, char* buffer) override;
    int GetUserLevel(const char* username) override;
    // Anonymous access: requests without valid credentials are admitted.
    int allowWithoutPassword() override;

protected:
    CUserAuth();

private:
    CStreamBufThr* m_pOwner;
};

#endif
