/*
 * Keeps a vector of entries sorted by token, finding places by binary search.
 */
#include "store/slot_map.h"

#include <algorithm>

namespace orrelin {

SlotMap::const_iterator SlotMap::LowerBound(std::string_view token) const {
  return std::lower_bound(m_entries.begin(), m_entries.end(), token,
                          [](const Entry& e, std::string_view t) { return std::string_view(e.first) < t; });
}

void SlotMap::Set(std::string_view token, int32_t value) {
  // A token above the last one is appended without a search, so loading in ascending order shifts
  // no entries.
  if (m_entries.empty() || std::string_view(m_entries.back().first) < token) {
    m_entries.emplace_back(CString(token), value);
    return;
  }
  auto at = LowerBound(token);
  if (at != m_entries.end() && at->first == token) {
    // LowerBound yields a const iterator, so the entry is reached by index to change it.
    m_entries[at - m_entries.begin()].second = value;
  } else {
    m_entries.emplace(at, CString(token), value);
  }
}

void SlotMap::Erase(std::string_view token) {
  auto at = LowerBound(token);
  if (at != m_entries.end() && at->first == token) m_entries.erase(at);
}

}  // namespace orrelin
