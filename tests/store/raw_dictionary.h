// A test's own reading of a dictionary file's bytes, written apart from the
// store so that the tests can say what the file must hold record by record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/coding.h"
#include "store/format.h"

namespace orrelin {

using Slots = std::vector<std::pair<std::string, int32_t>>;

struct RawNode {
  int32_t number;
  int terminal;
  int32_t count;
  int32_t firstMilestone;
  Slots index;
};

struct RawMilestone {
  int32_t next;
  Slots index;
};

class RawDictionary {
 public:
  explicit RawDictionary(std::string bytes) : bytes_(std::move(bytes)) {}

  int32_t Field(size_t offset) const { return DecodeFixed32(At(offset)); }
  int32_t L() const { return Field(kStringLengthOffset); }
  int32_t N() const { return Field(kNodeStringsOffset); }
  int32_t T() const { return Field(kTransitionStringsOffset); }
  size_t size() const { return bytes_.size(); }

  // The used slots of a slot array, up to the first unused one.
  Slots UsedSlots(size_t offset, int32_t count) const {
    Slots slots;
    for (int32_t i = 0; i < count; ++i) {
      size_t slot = offset + i * (L() + 4);
      int32_t value = Field(slot + L());
      if (value == -1) break;
      slots.emplace_back(std::string(reinterpret_cast<const char*>(At(slot))), value);
    }
    return slots;
  }

  RawNode Node(int32_t offset) const {
    return RawNode{Field(offset + kNodeNumberOffset), *At(offset + kTerminalOffset), Field(offset + kCountOffset),
                   Field(offset + kFirstMilestoneOffset), UsedSlots(offset + kNodeIndexOffset, N())};
  }
  Slots Block(int32_t offset) const { return UsedSlots(offset, T()); }
  RawMilestone Milestone(int32_t offset) const {
    return RawMilestone{Field(offset + kNextMilestoneOffset), UsedSlots(offset + kMilestoneIndexOffset, N())};
  }

  // A node's whole index: its own slots, then each milestone record's, with
  // the number of records in its chain.
  Slots Index(int32_t node, int* chainLength = nullptr) const {
    RawNode n = Node(node);
    Slots index = n.index;
    int records = 0;
    for (int32_t m = n.firstMilestone; m != -1; m = Milestone(m).next, ++records) {
      Slots more = Milestone(m).index;
      index.insert(index.end(), more.begin(), more.end());
    }
    if (chainLength) *chainLength = records;
    return index;
  }

  // The file's bytes with the bytes that mean nothing zeroed: the token
  // fields of the unused slots of every record reached from the root. Two
  // files that hold the same records agree here, whatever their unused
  // slots were left holding. For a sound file.
  std::string DefinedBytes() const {
    std::string defined = bytes_;
    if (Field(kNodeCountOffset) == 0) return defined;
    auto clearUnused = [&](size_t offset, int32_t count) {
      int32_t used = static_cast<int32_t>(UsedSlots(offset, count).size());
      for (int32_t i = used; i < count; ++i) std::fill_n(defined.begin() + offset + i * (L() + 4), L(), '\0');
    };
    std::vector<int32_t> nodes{ROOT_NODE_OFFSET};
    while (!nodes.empty()) {
      int32_t node = nodes.back();
      nodes.pop_back();
      clearUnused(node + kNodeIndexOffset, N());
      for (int32_t m = Node(node).firstMilestone; m != -1; m = Milestone(m).next) {
        clearUnused(m + kMilestoneIndexOffset, N());
      }
      for (const auto& [first, block] : Index(node)) {
        clearUnused(block, T());
        for (const auto& [token, child] : Block(block)) nodes.push_back(child);
      }
    }
    return defined;
  }

 private:
  const unsigned char* At(size_t offset) const { return reinterpret_cast<const unsigned char*>(bytes_.data()) + offset; }

  std::string bytes_;
};

// The file with the bytes that carry no meaning cleared: the token field of
// an unused slot, and what follows the NUL in a used one. Writers leave
// whatever their buffer held there.
inline std::string MeaningfulBytes(const std::string& bytes) {
  RawDictionary raw(bytes);
  std::string out = bytes;
  if (bytes.size() <= static_cast<size_t>(ROOT_NODE_OFFSET)) return out;
  const int32_t l = raw.L();
  auto clearSlots = [&](size_t offset, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      size_t slot = offset + i * (l + 4);
      size_t end = raw.Field(slot + l) == -1 ? slot : std::min(out.find('\0', slot) + 1, slot + l);
      std::fill(out.begin() + end, out.begin() + slot + l, '\0');
    }
  };
  std::vector<int32_t> pending = {ROOT_NODE_OFFSET};
  while (!pending.empty()) {
    int32_t node = pending.back();
    pending.pop_back();
    clearSlots(node + kNodeIndexOffset, raw.N());
    for (int32_t m = raw.Node(node).firstMilestone; m != -1; m = raw.Milestone(m).next) {
      clearSlots(m + kMilestoneIndexOffset, raw.N());
    }
    for (const auto& [token, block] : raw.Index(node)) {
      clearSlots(block, raw.T());
      for (const auto& child : raw.Block(block)) pending.push_back(child.second);
    }
  }
  return out;
}

}  // namespace orrelin
