#include "store/slot_runs.h"

#include <algorithm>
#include <cstring>

#include "store/coding.h"

namespace orrelin {

std::string_view SlotRuns::TokenAt(const Run& run, size_t i) const {
  return SlotToken(run.data() + i * slotSize_, stringLength_);
}

int32_t SlotRuns::ValueAt(const Run& run, size_t i) const {
  return DecodeFixed32(run.data() + i * slotSize_ + stringLength_);
}

size_t SlotRuns::Bound(const Run& run, std::string_view token, bool orEqual) const {
  size_t low = 0, high = Count(run);
  while (low < high) {
    size_t middle = (low + high) / 2;
    std::string_view at = TokenAt(run, middle);
    if (orEqual ? at < token : at <= token) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

size_t SlotRuns::RunOf(std::string_view token) const {
  if (runs_.size() == 1) return 0;
  auto after = std::upper_bound(runs_.begin(), runs_.end(), token,
                                [this](std::string_view t, const Run& run) { return t < TokenAt(run, 0); });
  return after == runs_.begin() ? 0 : static_cast<size_t>(after - runs_.begin()) - 1;
}

void SlotRuns::Append(const unsigned char* slot) {
  if (runs_.empty() || Count(runs_.back()) == kRun) runs_.emplace_back();
  runs_.back().insert(runs_.back().end(), slot, slot + slotSize_);
  ++size_;
}

size_t SlotRuns::Insert(std::string_view token, int32_t value) {
  if (runs_.empty()) runs_.emplace_back();
  size_t r = RunOf(token);
  Run& run = runs_[r];
  size_t at = run.empty() ? 0 : Bound(run, token, true);
  unsigned char slot[4096 + 4] = {};
  std::memcpy(slot, token.data(), token.size());
  EncodeFixed32(slot + stringLength_, value);
  run.insert(run.begin() + at * slotSize_, slot, slot + slotSize_);
  ++size_;
  size_t position = at;
  for (size_t i = 0; i < r; ++i) position += Count(runs_[i]);
  if (Count(run) > 2 * kRun) {
    Run upper(run.begin() + kRun * slotSize_, run.end());
    run.resize(kRun * slotSize_);
    run.shrink_to_fit();
    runs_.insert(runs_.begin() + r + 1, std::move(upper));
  }
  return position;
}

std::optional<SlotRuns::Hit> SlotRuns::LastNotGreater(std::string_view token) const {
  if (runs_.empty() || TokenAt(runs_[0], 0) > token) return std::nullopt;
  size_t r = RunOf(token);
  const Run& run = runs_[r];
  size_t i = Bound(run, token, false) - 1;
  size_t position = i;
  for (size_t k = 0; k < r; ++k) position += Count(runs_[k]);
  return Hit{position, TokenAt(run, i), ValueAt(run, i)};
}

}  // namespace orrelin
