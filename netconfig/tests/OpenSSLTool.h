#ifndef OPENSSLTOOL_H
#define OPENSSLTOOL_H

#include <string>
#include <vector>

// Blowfish-CBC with PKCS padding done by the openssl program, as an
// implementation independent of the service's own: key 16 bytes, IV 8.
// Runs in the current directory (the test's own). Empty on failure.
std::vector<unsigned char> OpenSSLBlowfish(bool encrypt, const std::string& key, const std::string& iv,
                                           const std::vector<unsigned char>& in);

#endif
