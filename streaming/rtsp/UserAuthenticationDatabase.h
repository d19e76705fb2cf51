#ifndef USERAUTHENTICATIONDATABASE_H
#define USERAUTHENTICATIONDATABASE_H

class HashTable;

// The user table that the RTSP server checks digest credentials against.
// The stream service derives its own, which answers from the configuration
// database; this base keeps users in memory.
class UserAuthenticationDatabase {
public:
    // A null realm announces "TALVERA Streaming Media". With passwordsHashed
    // the stored passwords are MD5(user:realm:password) as 32 hex digits.
    explicit UserAuthenticationDatabase(const char* realm = nullptr, int passwordsHashed = 0);
    virtual ~UserAuthenticationDatabase();

    virtual void AddUser(const char* username, const char* password);
    virtual void RemoveUser(const char* username);
    virtual const char* FindPassword(const char* username);
    // Leaves the user's password (or its hash) NUL-terminated in the zeroed
    // 64-byte buffer and returns 0; negative when the user is unknown.
    virtual int CopyPassword(const char* username, char* buffer);
    // Permission level of a user; -1 here (levels are the subclass's).
    virtual int GetUserLevel(const char* username);
    // Nonzero admits a request whose credentials failed, as anonymous.
    virtual int allowWithoutPassword();

    const char* Realm() const { return m_pszRealm; }
    int PasswordsHashed() const { return m_fPasswordsHashed; }

    enum { PASSWORD_BUFFER_SIZE = 64 };

private:
    HashTable* m_pPasswords;
    char* m_pszRealm;
    int m_fPasswordsHashed;

    UserAuthenticationDatabase(const UserAuthenticationDatabase&) = delete;
    UserAuthenticationDatabase& operator=(const UserAuthenticationDatabase&) = delete;
};

#endif
