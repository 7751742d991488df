// The sorted index slots of one long milestone chain, held in memory in the
// file's own slot layout (a token of at most L-1 bytes with its NUL in an
// L-byte field, then a 32-bit offset), L+4 bytes a slot. Slots are kept in
// runs of kRun to 2*kRun, so that an insertion moves a few kilobytes, not
// the whole chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/format.h"

namespace orrelin {

class SlotRuns {
 public:
  explicit SlotRuns(int32_t stringLength) : m_nStringLength(stringLength), m_nSlotSize(stringLength + kSlotValueSize) {}

  size_t size() const { return m_nSize; }

  // Appends one slot's bytes. Precondition: its token is greater than every token held.
  void Append(const unsigned char* slot);

  // Inserts token -> value in token order and answers the position it took.
  // Precondition: the token is not held, and holds fewer than L bytes.
  size_t Insert(std::string_view token, int32_t value);

  // The last slot, in order, whose token is not greater than the token.
  struct Hit {
    size_t position;
    std::string_view token;
    int32_t value;
  };
  std::optional<Hit> LastNotGreater(std::string_view token) const;

  // Calls visit(position, slot bytes) for every slot from position from on, in order.
  template <typename Visit>
  void ForEachFrom(size_t from, Visit visit) const {
    size_t position = 0;
    for (const auto& run : m_runs) {
      size_t count = run.size() / m_nSlotSize;
      if (position + count > from) {
        for (size_t i = from > position ? from - position : 0; i < count; ++i) {
          visit(position + i, run.data() + i * m_nSlotSize);
        }
      }
      position += count;
    }
  }

  static constexpr size_t kRun = 256;

 private:
  using Run = std::vector<unsigned char>;

  std::string_view TokenAt(const Run& run, size_t i) const;
  int32_t ValueAt(const Run& run, size_t i) const;
  size_t Count(const Run& run) const { return run.size() / m_nSlotSize; }
  // The first slot of the run whose token is greater than (or, with orEqual, not less than) the token.
  size_t Bound(const Run& run, std::string_view token, bool orEqual) const;
  // The run a token falls in: the last whose first token is not greater, else the first.
  size_t RunOf(std::string_view token) const;

  int32_t m_nStringLength;
  size_t m_nSlotSize;
  size_t m_nSize = 0;
  std::vector<Run> m_runs;
};

}  // namespace orrelin
