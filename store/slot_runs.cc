/*
 * Holds slots in token order as a sequence of byte runs, so that an insertion shifts the bytes of
 * one run only. A lookup first picks the run by the first tokens, then searches inside it by
 * halves. Positions count across all runs, by adding the sizes of the runs before.
 */
#include "store/slot_runs.h"

#include <algorithm>

#include "store/format.h"
#include "store/slot_array.h"

namespace orrelin {

std::string_view SlotRuns::TokenAt(const Run& run, size_t i) const {
  return ConstSlotArray(run.data(), static_cast<int32_t>(Count(run)), m_nStringLength).Token(static_cast<int32_t>(i));
}

int32_t SlotRuns::ValueAt(const Run& run, size_t i) const {
  return ConstSlotArray(run.data(), static_cast<int32_t>(Count(run)), m_nStringLength).Value(static_cast<int32_t>(i));
}

// Among a, c, e the token c gives 1 with orEqual, the first slot not below it, and 2 without, the
// first slot above it.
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
  if (m_runs.size() == 1) return 0;
  auto after = std::upper_bound(m_runs.begin(), m_runs.end(), token,
                                [this](std::string_view t, const Run& run) { return t < TokenAt(run, 0); });
  // A token below every run's first goes to run 0.
  return after == m_runs.begin() ? 0 : static_cast<size_t>(after - m_runs.begin()) - 1;
}

void SlotRuns::Append(const unsigned char* slot) {
  if (m_runs.empty() || Count(m_runs.back()) == kRun) m_runs.emplace_back();
  m_runs.back().insert(m_runs.back().end(), slot, slot + m_nSlotSize);
  ++m_nSize;
}

size_t SlotRuns::Insert(std::string_view token, int32_t value) {
  if (m_runs.empty()) m_runs.emplace_back();
  size_t r = RunOf(token);
  Run& run = m_runs[r];
  size_t at = run.empty() ? 0 : Bound(run, token, true);
  // Zeroed because Put leaves the bytes after the NUL as they were.
  unsigned char slot[kMaxParameter + kSlotValueSize] = {};
  SlotArray(slot, 1, m_nStringLength).Put(0, token, value);
  run.insert(run.begin() + at * m_nSlotSize, slot, slot + m_nSlotSize);
  ++m_nSize;
  size_t position = at;
  for (size_t i = 0; i < r; ++i) position += Count(m_runs[i]);
  if (Count(run) > 2 * kRun) {
    // The lower run keeps kRun slots and the upper takes the other kRun + 1, which leaves position
    // unchanged. Inserting the new run may move the others, so run must not be used afterwards.
    Run upper(run.begin() + kRun * m_nSlotSize, run.end());
    run.resize(kRun * m_nSlotSize);
    run.shrink_to_fit();
    m_runs.insert(m_runs.begin() + r + 1, std::move(upper));
  }
  return position;
}

std::optional<SlotRuns::Hit> SlotRuns::LastNotGreater(std::string_view token) const {
  if (m_runs.empty() || TokenAt(m_runs[0], 0) > token) return std::nullopt;
  size_t r = RunOf(token);
  const Run& run = m_runs[r];
  // The check above ensures that the run's first token is not greater, so Bound is at least 1
  // here.
  size_t i = Bound(run, token, false) - 1;
  size_t position = i;
  for (size_t k = 0; k < r; ++k) position += Count(m_runs[k]);
  return Hit{position, TokenAt(run, i), ValueAt(run, i)};
}

}  // namespace orrelin
