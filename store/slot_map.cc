#include "store/slot_map.h"

#include <algorithm>

namespace orrelin {

SlotMap::const_iterator SlotMap::LowerBound(std::string_view token) const {
  return std::lower_bound(entries_.begin(), entries_.end(), token,
                          [](const Entry& e, std::string_view t) { return std::string_view(e.first) < t; });
}

void SlotMap::Set(std::string_view token, int32_t value) {
  if (entries_.empty() || std::string_view(entries_.back().first) < token) {
    entries_.emplace_back(CString(token), value);
    return;
  }
  auto at = LowerBound(token);
  if (at != entries_.end() && at->first == token) {
    entries_[at - entries_.begin()].second = value;
  } else {
    entries_.emplace(at, CString(token), value);
  }
}

void SlotMap::Erase(std::string_view token) {
  auto at = LowerBound(token);
  if (at != entries_.end() && at->first == token) entries_.erase(at);
}

}  // namespace orrelin
