// A slot array as it lies in a record's bytes: count string slots of L+4
// bytes each, a token field of L bytes and a 32-bit value (store/format.h).
// The used slots come first, in ascending token order; the first slot whose
// value is -1 ends them. Every slot of the store is read and written through
// these two views, which hold no bytes of their own.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "store/coding.h"
#include "store/format.h"
#include "store/slot_map.h"

namespace orrelin {

// Where a token falls among the used slots of an array.
struct SlotScan {
  int32_t last = -1;       // the last slot whose token is not greater; -1 when the first is greater
  std::string_view token;  // that slot's token and value
  int32_t value = -1;
  bool equal = false;        // it holds the token itself
  bool greaterSeen = false;  // a greater slot ended the scan
};

// A token field of L bytes is read eight bytes at a step, a word of which
// byte i is the field's byte at + i whatever the machine's byte order. A
// field shorter than a word is padded with 0xff, which is no NUL and the
// same in every field. A token holds no NUL, and NUL sorts before every
// other byte: the bytes up to a token's NUL sort as the token does.
namespace token_field {

inline uint64_t Word(const unsigned char* field, int32_t at, int32_t stringLength) {
  uint64_t word;
  if (stringLength < 8) [[unlikely]] {
    word = ~uint64_t{0};
    for (int32_t i = 0; i < stringLength; ++i) word ^= uint64_t{0xffu ^ field[i]} << (8 * i);
    return word;
  }
  std::memcpy(&word, field + at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The high bit of every byte of word that is 0, and maybe of bytes after
// the first of them: the lowest bit set is that of the first NUL.
inline uint64_t Nuls(uint64_t word) {
  return (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
}

// Where the word of the field from at begins: the last word ends with the
// field, over bytes already read, none of them a NUL.
inline int32_t WordStart(int32_t at, int32_t stringLength) {
  return stringLength < 8 ? 0 : std::min(at, stringLength - 8);
}

// The place of the first NUL of the field from at, a multiple of 8, on;
// stringLength when there is none (a damaged file).
inline int32_t NulFrom(const unsigned char* field, int32_t at, int32_t stringLength) {
  for (; at < stringLength; at += 8) {
    const int32_t start = WordStart(at, stringLength);
    if (const uint64_t nuls = Nuls(Word(field, start, stringLength))) return start + __builtin_ctzll(nuls) / 8;
  }
  return stringLength;
}

}  // namespace token_field

// The length of the token of a field of stringLength bytes: the place of
// its NUL, or stringLength when it holds none (a damaged file).
inline int32_t TokenLength(const unsigned char* field, int32_t stringLength) {
  return token_field::NulFrom(field, 0, stringLength);
}

// The same in the one pass that also tells how the token sorts against
// that of previous, a field that holds its NUL: *order is below 0, 0 or
// above 0 as CompareTokens(token, previous token) is.
inline int32_t TokenLengthAndOrder(const unsigned char* field, const unsigned char* previous, int32_t stringLength,
                                   int* order) {
  using namespace token_field;
  for (int32_t at = 0; at < stringLength; at += 8) {
    const int32_t start = WordStart(at, stringLength);
    const uint64_t word = Word(field, start, stringLength);
    const uint64_t other = Word(previous, start, stringLength);
    const uint64_t nuls = Nuls(word);
    // The first byte that differs from previous's or ends the token.
    const uint64_t stop = nuls | (word ^ other);
    if (stop == 0) continue;
    const int shift = __builtin_ctzll(stop) / 8 * 8;
    *order = static_cast<int>(word >> shift & 0xff) - static_cast<int>(other >> shift & 0xff);
    return nuls != 0 ? start + __builtin_ctzll(nuls) / 8 : NulFrom(field, at + 8, stringLength);
  }
  // Only a field without a NUL ends here.
  *order = 0;
  return stringLength;
}

class ConstSlotArray {
 public:
  ConstSlotArray(const unsigned char* bytes, int32_t count, int32_t stringLength)
      : m_pBytes(bytes), m_nCount(count), m_nStringLength(stringLength) {}

  int32_t count() const { return m_nCount; }
  const unsigned char* Slot(int32_t i) const { return m_pBytes + static_cast<size_t>(i) * SlotSize(); }
  // The token up to its NUL, and never past the token field, even when a
  // damaged file left no NUL.
  std::string_view Token(int32_t i) const {
    return std::string_view(reinterpret_cast<const char*>(Slot(i)), TokenLength(Slot(i), m_nStringLength));
  }
  int32_t Value(int32_t i) const { return DecodeFixed32(Slot(i) + m_nStringLength); }
  // The used slots: those before the first unused one.
  int32_t UsedCount() const;
  SlotScan Scan(std::string_view token) const;
  // Sets every used slot's token to its value in the map.
  void LoadInto(SlotMap& map) const;

 protected:
  int32_t SlotSize() const { return m_nStringLength + kSlotValueSize; }

  const unsigned char* m_pBytes;
  int32_t m_nCount;
  int32_t m_nStringLength;
};

class SlotArray : public ConstSlotArray {
 public:
  SlotArray(unsigned char* bytes, int32_t count, int32_t stringLength) : ConstSlotArray(bytes, count, stringLength) {}

  using ConstSlotArray::Slot;
  unsigned char* Slot(int32_t i) { return const_cast<unsigned char*>(ConstSlotArray::Slot(i)); }
  // Writes the token, its NUL and the value; the bytes after the NUL keep
  // what they held. Throws std::logic_error for a token longer than L bytes.
  void Put(int32_t i, std::string_view token, int32_t value);
  void SetValue(int32_t i, int32_t value);
  // Marks the slots from from on unused: their values only.
  void MarkUnused(int32_t from);
  // The map's entries in order, the slots after them unused. Throws
  // std::logic_error when they do not fit.
  void Store(const SlotMap& map);
  // Inserts token -> value among the used slots in token order, or sets its
  // value when the token is there, and marks the slots after them unused.
  // When every slot was used, the greatest slot of them all is left out and
  // answered.
  std::optional<SlotMap::Entry> Insert(std::string_view token, int32_t value);
};

}  // namespace orrelin
