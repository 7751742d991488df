// Little-endian fixed-width fields at any byte position. Every integer in a
// dictionary file is read and written through these two helpers, whatever
// the byte order and alignment rules of the machine.
#pragma once

#include <cstdint>

namespace orrelin {

inline void EncodeFixed32(unsigned char* dst, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  dst[0] = static_cast<unsigned char>(v);
  dst[1] = static_cast<unsigned char>(v >> 8);
  dst[2] = static_cast<unsigned char>(v >> 16);
  dst[3] = static_cast<unsigned char>(v >> 24);
}

inline int32_t DecodeFixed32(const unsigned char* src) {
  uint32_t v = static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
               (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24);
  return static_cast<int32_t>(v);
}

}  // namespace orrelin
