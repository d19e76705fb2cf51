#ifndef SIMPLECONFIG_H
#define SIMPLECONFIG_H

#include <sqlite3.h>
#include <string>

// Turret's values in the Key/Value table SimpleConfig: the module's firmware
// version, its aging counter, the protocol the stored presets belong to.
// Keys and values enter the statements as bound parameters. Any thread may
// call it with its own database handle.
class CSimpleConfig {
public:
    // 1 with the value when the key has a row, 0 without one, -1 when the read fails.
    static int Read(sqlite3* db, const char* key, std::string* value);
    // Updates the key's row, or inserts one. 0, or -1.
    static int Store(sqlite3* db, const char* key, const char* value);
};

#endif
