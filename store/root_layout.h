// RootLayout: the insertion rules of a node whose children are ranks,
// run on what they depend on alone: which children there are, and which of
// them begin a block (a block holds the children from its first token up
// to the next block's). Which of the node's N own index slots a block
// holds decides how it splits; the rest of the index is the milestone
// chain, record j holding index slots N+jN to N+jN+N-1 of the final index,
// so only when a record is appended matters. It holds two bits and a little
// more a rank, whatever the number of children.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace orrelin {

// A set of ranks below a bound: a bit each, and above the bits a summary
// level of a bit a word, and so on up to one word, so that the least member
// not below a rank, or the greatest not above it, takes a few word reads.
class RankSet {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit RankSet(uint32_t bound) {
    size_t words = std::max<size_t>((static_cast<size_t>(bound) + 63) / 64, 1);
    for (;;) {
      levels_.emplace_back(words, 0);
      if (words == 1) break;
      words = (words + 63) / 64;
    }
  }
  void Insert(uint32_t rank) {
    for (auto& level : levels_) {
      level[rank >> 6] |= uint64_t{1} << (rank & 63);
      rank >>= 6;
    }
  }
  void Erase(uint32_t rank) {
    for (auto& level : levels_) {
      level[rank >> 6] &= ~(uint64_t{1} << (rank & 63));
      if (level[rank >> 6] != 0) return;
      rank >>= 6;
    }
  }
  // The least member not below rank, kNone when there is none.
  uint32_t Next(uint32_t rank) const { return Next(0, rank); }
  // The greatest member not above rank, kNone when there is none.
  uint32_t Previous(uint32_t rank) const { return Previous(0, rank); }
  size_t MemoryUsed() const {
    size_t words = 0;
    for (const auto& level : levels_) words += level.capacity();
    return words * sizeof(uint64_t);
  }

 private:
  uint32_t Next(size_t l, uint64_t at) const {
    const std::vector<uint64_t>& bits = levels_[l];
    const size_t word = at >> 6;
    if (word >= bits.size()) return kNone;
    if (uint64_t above = bits[word] & (~uint64_t{0} << (at & 63))) {
      return static_cast<uint32_t>(word << 6 | std::countr_zero(above));
    }
    if (l + 1 == levels_.size()) return kNone;
    const uint32_t next = Next(l + 1, word + 1);
    if (next == kNone) return kNone;
    return static_cast<uint32_t>(uint64_t{next} << 6 | std::countr_zero(bits[next]));
  }
  uint32_t Previous(size_t l, uint64_t at) const {
    const std::vector<uint64_t>& bits = levels_[l];
    const size_t word = std::min<size_t>(at >> 6, bits.size() - 1);
    const uint64_t mask = word < (at >> 6) || (at & 63) == 63 ? ~uint64_t{0} : (uint64_t{2} << (at & 63)) - 1;
    if (uint64_t below = bits[word] & mask) return static_cast<uint32_t>(word << 6 | (63 - std::countl_zero(below)));
    if (word == 0 || l + 1 == levels_.size()) return kNone;
    const uint32_t previous = Previous(l + 1, word - 1);
    if (previous == kNone) return kNone;
    return static_cast<uint32_t>(uint64_t{previous} << 6 | (63 - std::countl_zero(bits[previous])));
  }

  std::vector<std::vector<uint64_t>> levels_;  // the bits first
};

class RootLayout {
 public:
  static constexpr uint32_t kNone = RankSet::kNone;

  RootLayout(uint32_t nodeStrings, uint32_t transitionStrings, uint32_t ranks)
      : n_(nodeStrings), t_(transitionStrings), ranks_(ranks), children_(ranks), firsts_(ranks) {}

  // What a new child made the node append, and how its blocks changed.
  struct Growth {
    uint32_t block = kNone;    // the first token of the block appended
    bool milestone = false;    // whether a milestone record was appended after it
    uint32_t renamed = kNone;  // the first block's former first token, when the child went below it
  };
  // The child `token`, not yet one, joins.
  Growth Add(uint32_t token) {
    Growth growth;
    children_.Insert(token);
    if (blocks_ == 0) {
      AddBlock(token);
      growth.block = token;
      return growth;
    }
    uint32_t first = firsts_.Previous(token);
    if (first == kNone) {
      // Below every child: the node's first block takes it as its first token.
      first = firsts_.Next(0);
      firsts_.Erase(first);
      firsts_.Insert(token);
      own_[0] = token;
      growth.renamed = first;
      first = token;
    }
    // A block of one of the node's own slots keeps the smaller half when it
    // splits; one of a milestone record keeps one more.
    const bool own = own_.size() < n_ || first <= own_.back();
    const uint32_t lower = own ? (t_ + 1) / 2 : t_ / 2 + 1;
    const uint32_t end = NextFirst(first);
    uint32_t used = 0, upper = kNone;
    for (uint32_t child = children_.Next(first); child != kNone && child < end && used <= t_;
         child = children_.Next(child + 1)) {
      if (used++ == lower) upper = child;
    }
    if (used <= t_) return growth;
    AddBlock(upper);
    growth.block = upper;
    // The chain grows by a record when the index passes N slots a record.
    if (blocks_ > n_ && milestones_ * n_ < blocks_ - n_) {
      ++milestones_;
      growth.milestone = true;
    }
    return growth;
  }

  const RankSet& children() const { return children_; }
  const RankSet& firsts() const { return firsts_; }
  uint64_t blocks() const { return blocks_; }
  uint64_t milestones() const { return milestones_; }
  // The first token of the block after the one that begins at first, or
  // the bound of the ranks.
  uint32_t NextFirst(uint32_t first) const {
    const uint32_t next = firsts_.Next(first + 1);
    return next == kNone ? ranks_ : next;
  }
  size_t MemoryUsed() const { return children_.MemoryUsed() + firsts_.MemoryUsed(); }

 private:
  void AddBlock(uint32_t first) {
    firsts_.Insert(first);
    ++blocks_;
    if (own_.size() == n_ && first > own_.back()) return;
    own_.insert(std::upper_bound(own_.begin(), own_.end(), first), first);
    if (own_.size() > n_) own_.pop_back();
  }

  uint32_t n_, t_, ranks_;
  RankSet children_;
  RankSet firsts_;
  uint64_t blocks_ = 0;
  uint64_t milestones_ = 0;
  std::vector<uint32_t> own_;  // the first tokens of the blocks of the node's own N slots
};

}  // namespace orrelin
