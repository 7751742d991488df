// Little-endian fixed-width fields at any byte position. Every integer in a
// dictionary file is read and written through the 32-bit helpers, whatever
// the byte order and alignment rules of the machine; the 64-bit ones serve
// the builds' temporary files.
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

inline void EncodeFixed64(unsigned char* dst, uint64_t value) {
  EncodeFixed32(dst, static_cast<int32_t>(value));
  EncodeFixed32(dst + 4, static_cast<int32_t>(value >> 32));
}

inline uint64_t DecodeFixed64(const unsigned char* src) {
  return static_cast<uint32_t>(DecodeFixed32(src)) | static_cast<uint64_t>(static_cast<uint32_t>(DecodeFixed32(src + 4))) << 32;
}

}  // namespace orrelin
