// The ordered map from token to a 32-bit value in which every slot array is
// handled in memory. Keys are unique and kept in token order (unsigned byte
// order). Slot arrays hold a handful of entries, so a sorted array serves
// better than a tree; a node's whole set of children is loaded in ascending
// order, which appends at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/strings.h"

namespace orrelin {

class SlotMap {
 public:
  using Entry = std::pair<CString, int32_t>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Inserts the token, or replaces its value when it is present.
  void Set(std::string_view token, int32_t value);
  void Erase(std::string_view token);
  void Clear() { m_entries.clear(); }

  size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  // Precondition: not empty.
  const Entry& First() const { return m_entries.front(); }
  const_iterator begin() const { return m_entries.begin(); }
  const_iterator end() const { return m_entries.end(); }

 private:
  const_iterator LowerBound(std::string_view token) const;

  std::vector<Entry> m_entries;
};

}  // namespace orrelin
