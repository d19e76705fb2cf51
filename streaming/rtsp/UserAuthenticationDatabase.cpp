/*
 * Keeps user names and their passwords in a hash table that owns a copy of each password.
 * CopyPassword goes through the virtual FindPassword, so a subclass that overrides the lookup
 * changes both.
 */
#include "UserAuthenticationDatabase.h"

#include <cstring>

#include "engine/HashTable.h"

UserAuthenticationDatabase::UserAuthenticationDatabase(const char* realm, int passwordsHashed)
    : m_pPasswords(HashTable::create(STRING_HASH_KEYS)),
      m_pszRealm(DupText(realm ? realm : "TALVERA Streaming Media")),
      m_fPasswordsHashed(passwordsHashed)
{
}

UserAuthenticationDatabase::~UserAuthenticationDatabase()
{
    // The table holds bare pointers, so the passwords are drained and freed before it is deleted.
    delete[] m_pszRealm;
    while (char* password = (char*)m_pPasswords->PopAnyEntry()) delete[] password;
    delete m_pPasswords;
}

void UserAuthenticationDatabase::AddUser(const char* username, const char* password)
{
    if (!username || !password) return;
    // Put hands back the entry it displaces, so adding a known name replaces its password and
    // frees the old one. Pointers from an earlier FindPassword for that name then dangle.
    delete[] (char*)m_pPasswords->Put(username, DupText(password));
}

void UserAuthenticationDatabase::RemoveUser(const char* username)
{
    if (!username) return;
    char* password = (char*)m_pPasswords->Find(username);
    if (!password) return;
    m_pPasswords->Erase(username);
    delete[] password;
}

const char* UserAuthenticationDatabase::FindPassword(const char* username)
{
    return username ? (const char*)m_pPasswords->Find(username) : nullptr;
}

int UserAuthenticationDatabase::CopyPassword(const char* username, char* buffer)
{
    // An unknown user must fail: an empty password in its place would let any
    // name in with a digest computed over "".
    const char* password = FindPassword(username);
    if (!password || !buffer) return -1;
    strncpy(buffer, password, PASSWORD_BUFFER_SIZE - 1);
    // strncpy writes no terminator when the password has 63 or more characters; a 32-digit hash
    // fits with room to spare.
    buffer[PASSWORD_BUFFER_SIZE - 1] = '\0';
    return 0;
}

int UserAuthenticationDatabase::GetUserLevel(const char*)
{
    return -1;
}

int UserAuthenticationDatabase::allowWithoutPassword()
{
    return 0;
}
