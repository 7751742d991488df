// Little-endian fixed-width fields at any byte position. Every integer in a
// dictionary file is read and written through these two helpers, whatever
// the byte order and alignment rules of the machine.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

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

// The token of a string slot: its text up to the NUL, and never past the
// slot's stringLength-byte token field, even when a damaged file left no NUL.
inline std::string_view SlotToken(const unsigned char* slot, int32_t stringLength) {
  const char* text = reinterpret_cast<const char*>(slot);
  return std::string_view(text, strnlen(text, stringLength));
}

}  // namespace orrelin
