/*
 * Searches, fills and updates the slots of a record in place. The readers walk from slot 0 and
 * stop at the first value of -1, so Store and Insert keep the used slots contiguous and mark the
 * rest unused. Store lays down a whole map, while Insert shifts slots to admit one token and hands
 * back the entry that no longer fits.
 */
#include "store/slot_array.h"

#include <cstring>
#include <stdexcept>

#include "store/coding.h"

namespace orrelin {

int32_t ConstSlotArray::UsedCount() const {
  int32_t used = 0;
  while (used < m_nCount && Value(used) != -1) ++used;
  return used;
}

SlotScan ConstSlotArray::Scan(std::string_view token) const {
  SlotScan scan;
  for (int32_t i = 0; i < m_nCount; ++i) {
    int32_t value = Value(i);
    if (value == -1) break;
    int c = CompareTokens(Token(i), token);
    if (c > 0) {
      scan.greaterSeen = true;
      break;
    }
    scan.last = i;
    scan.token = Token(i);
    scan.value = value;
    if (c == 0) {
      scan.equal = true;
      break;
    }
  }
  return scan;
}

void ConstSlotArray::LoadInto(SlotMap& map) const {
  for (int32_t i = 0; i < m_nCount; ++i) {
    int32_t value = Value(i);
    if (value == -1) break;
    map.Set(Token(i), value);
  }
}

void SlotArray::Put(int32_t i, std::string_view token, int32_t value) {
  if (token.size() > static_cast<size_t>(m_nStringLength)) throw std::logic_error("SlotArray::Put: token too long");
  unsigned char* at = Slot(i);
  std::memcpy(at, token.data(), token.size());
  // A token of L bytes can only come from a damaged slot without its NUL;
  // the value written next takes the place of the NUL.
  if (token.size() < static_cast<size_t>(m_nStringLength)) at[token.size()] = 0;
  SetValue(i, value);
}

void SlotArray::SetValue(int32_t i, int32_t value) { EncodeFixed32(Slot(i) + m_nStringLength, value); }

void SlotArray::MarkUnused(int32_t from) {
  for (int32_t i = from; i < m_nCount; ++i) SetValue(i, -1);
}

void SlotArray::Store(const SlotMap& map) {
  if (map.size() > static_cast<size_t>(m_nCount)) throw std::logic_error("SlotArray::Store: more entries than slots");
  int32_t i = 0;
  for (const auto& [token, value] : map) {
    // Stricter than Put: a token of L bytes would leave no room for its NUL.
    if (token.size() >= static_cast<size_t>(m_nStringLength)) throw std::logic_error("SlotArray::Store: token too long");
    Put(i++, token, value);
  }
  MarkUnused(i);
}

std::optional<SlotMap::Entry> SlotArray::Insert(std::string_view token, int32_t value) {
  int32_t used = UsedCount();
  int32_t at = 0;
  while (at < used && Token(at) < token) ++at;
  if (at < used && Token(at) == token) {
    SetValue(at, value);
    MarkUnused(used);
    return std::nullopt;
  }
  std::optional<SlotMap::Entry> greatest;
  if (used == m_nCount) {
    if (at == m_nCount) return SlotMap::Entry{CString(token), value};
    // The greatest slot is read out before the shift below overwrites it. With three full slots b,
    // d, f and the new token c, at is 1 and used drops to 2, so only d moves up, c takes slot 1
    // and f is answered.
    greatest = SlotMap::Entry{CString(Token(m_nCount - 1)), Value(m_nCount - 1)};
    --used;
  }
  std::memmove(Slot(at + 1), Slot(at), static_cast<size_t>(used - at) * SlotSize());
  Put(at, token, value);
  MarkUnused(used + 1);
  return greatest;
}

}  // namespace orrelin
