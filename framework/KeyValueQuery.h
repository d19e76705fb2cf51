#ifndef KEYVALUEQUERY_H
#define KEYVALUEQUERY_H

#include <sqlite3.h>
#include <string>
#include <vector>

// Reader of a table of text columns Key and Value, such as SpecialFeature.
// Values of requested keys are converted and stored at the key's index; a
// key without a row keeps the caller's default.
class CKeyValueQuery {
public:
    typedef int (*Conversion)(const char* value);

    CKeyValueQuery() : m_pfnConvert(GetTrueFalse) {}
    virtual ~CKeyValueQuery() {}

    void SetConversion(Conversion fn) { m_pfnConvert = fn ? fn : GetTrueFalse; }

    int GetValues(sqlite3* db, const char* table, const char* const keys[], int out[], int n);
    int GetValues(sqlite3* db, const char* const keys[], int out[], int n);
    int GetStrValue(sqlite3* db, const char* key, char* dst, int size);
    int GetStrValues(sqlite3* db, const char* table, const char* const keys[], int n,
                     std::vector<std::string>& out);
    int SetStrValue(sqlite3* db, const char* key, const char* value);

    static int GetTrueFalse(const char* value);
    static int GetInt(const char* value);
    static int GetHex(const char* value);

protected:
    Conversion m_pfnConvert;
};

// The same reads on SpecialFeature through a connection of its own.
class CSAKeyValueQuery : public CKeyValueQuery {
public:
    CSAKeyValueQuery();
    ~CSAKeyValueQuery() override;

    int GetValues(const char* const keys[], int out[], int n);
    int GetStrValue(const char* key, char* dst, int size);

private:
    sqlite3* m_pDB;
};

#endif
