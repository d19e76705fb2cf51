/*
 * Enciphers or deciphers by running the openssl program on files: the input goes to a temporary
 * file, the command writes a second one, and that is read back before both are deleted. Key and IV
 * travel on the command line as fixed-width hex.
 */
#include "OpenSSLTool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

std::string Hex(const std::string& bytes, size_t size)
{
    std::string padded = bytes;
    // Zero bytes fill a short key: 7 characters and 9 zeros make 32 digits.
    padded.resize(size, '\0');
    std::string hex;
    char b[3];
    for (unsigned char c : padded) {
        snprintf(b, sizeof(b), "%02x", c);
        hex += b;
    }
    return hex;
}

} // namespace

std::vector<unsigned char> OpenSSLBlowfish(bool encrypt, const std::string& key, const std::string& iv,
                                           const std::vector<unsigned char>& in)
{
    static std::atomic<int> counter{0};
    // Process id and counter keep the names of parallel processes and repeated calls apart.
    std::string base = "openssl-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::string inPath = base + ".in", outPath = base + ".out";
    {
        // The block closes the file, so all of it is written before openssl reads it.
        std::ofstream f(inPath, std::ios::binary);
        f.write((const char*)in.data(), (std::streamsize)in.size());
    }
    // Blowfish is in the legacy provider. Naming a provider stops the default one from loading by
    // itself, so it is named too.
    std::string cmd = std::string("openssl enc ") + (encrypt ? "-e" : "-d") +
                      " -bf-cbc -provider legacy -provider default -K " + Hex(key, 16) + " -iv " + Hex(iv, 8) +
                      " -in " + inPath + " -out " + outPath + " 2>/dev/null";
    std::vector<unsigned char> out;
    if (system(cmd.c_str()) == 0) {
        std::ifstream f(outPath, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    unlink(inPath.c_str());
    unlink(outPath.c_str());
    return out;
}
