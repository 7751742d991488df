// A slot array as it lies in a record's bytes: count string slots of L+4
// bytes each, a token field of L bytes and a 32-bit value (store/format.h).
// The used slots come first, in ascending token order; the first slot whose
// value is -1 ends them. Every slot of the store is read and written through
// these two views, which hold no bytes of their own.
#pragma once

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

class ConstSlotArray {
 public:
  ConstSlotArray(const unsigned char* bytes, int32_t count, int32_t stringLength)
      : m_pBytes(bytes), m_nCount(count), m_nStringLength(stringLength) {}

  int32_t count() const { return m_nCount; }
  const unsigned char* Slot(int32_t i) const { return m_pBytes + static_cast<size_t>(i) * SlotSize(); }
  // The token up to its NUL, and never past the token field, even when a
  // damaged file left no NUL.
  std::string_view Token(int32_t i) const {
    const char* text = reinterpret_cast<const char*>(Slot(i));
    return std::string_view(text, strnlen(text, m_nStringLength));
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
