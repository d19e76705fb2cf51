#ifndef ACCESSUNITS_H
#define ACCESSUNITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace media {

typedef std::vector<uint8_t> Bytes;

// Access units of an H.264 elementary stream with one slice per picture:
// a new one starts at the first parameter set, SEI or delimiter after a slice.
std::vector<Bytes> SplitAccessUnits(const Bytes& stream);

} // namespace media

#endif
