#include "store/walk_rules.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"
#include "store/coding.h"
#include "store/dictionary.h"

namespace orrelin {

WalkRules::WalkRules(CString file, int64_t fileLength, int32_t stringLength, int32_t nodeStrings,
                     int32_t transitionStrings, Totals totals)
    : file_(std::move(file)),
      fileLength_(fileLength),
      stringLength_(stringLength),
      nodeStrings_(nodeStrings),
      transitionStrings_(transitionStrings),
      nodeSize_((stringLength + 4) * nodeStrings + kNodeIndexOffset),
      totals_(totals),
      // Records that do not overlap start in different cells.
      cell_(std::min({nodeSize_, (stringLength + 4) * transitionStrings,
                      (stringLength + 4) * nodeStrings + kMilestoneIndexOffset})),
      reached_(static_cast<size_t>(std::max<int64_t>(fileLength - HEADER_SIZE, 0) / cell_ / 64 + 1), 0),
      numbers_(static_cast<size_t>(std::max(totals.nodeCount, 0) / 64 + 1), 0) {}

void WalkRules::Reject(int64_t offset, const std::string& what) const {
  throw FileError(file_, Format("at offset %d, %s", {offset, what}), true);
}

void WalkRules::Reach(int32_t target, int32_t size, const char* what, int64_t field) {
  // An offset outside the file is refused when the record is read.
  if (target < HEADER_SIZE || static_cast<int64_t>(target) + size > fileLength_) return;
  const int64_t cell = (target - HEADER_SIZE) / cell_;
  uint64_t& word = reached_[cell / 64];
  const uint64_t bit = uint64_t{1} << (cell % 64);
  if (word & bit) Reject(field, Format("the %s %d leads to a record already reached, or into one", {what, target}));
  word |= bit;
  bytesTaken_ += size;
}

void WalkRules::Root() { Reach(ROOT_NODE_OFFSET, nodeSize_, "root node record at", kNodeCountOffset); }

void WalkRules::Node(int32_t offset, const unsigned char* record) {
  if (++nodes_ > totals_.nodeCount) {
    Reject(kNodeCountOffset, Format("its trie reaches more nodes than its node count %d", {totals_.nodeCount}));
  }
  node_ = offset;
  const int32_t number = DecodeFixed32(record + kNodeNumberOffset);
  if (offset == ROOT_NODE_OFFSET && number != 1) {
    Reject(offset + kNodeNumberOffset, Format("the root's node number is %d, not 1", {number}));
  }
  if (number < 1 || number > totals_.nodeCount) {
    Reject(offset + kNodeNumberOffset,
           Format("the node number %d is outside 1 to the node count %d", {number, totals_.nodeCount}));
  }
  uint64_t& word = numbers_[number / 64];
  const uint64_t bit = uint64_t{1} << (number % 64);
  if (word & bit) Reject(offset + kNodeNumberOffset, Format("the node number %d is also another node's", {number}));
  word |= bit;
  const unsigned char flag = record[kTerminalOffset];
  if (flag > 1) {
    Reject(offset + kTerminalOffset, Format("the terminal flag is %d, not 0 or 1", {static_cast<int32_t>(flag)}));
  }
  terminal_ = flag == 1;
  strings_ += terminal_;
  const int32_t count = DecodeFixed32(record + kCountOffset);
  countSum_ += count;
  if (!terminal_ && count != 0) {
    Reject(offset + kCountOffset, Format("a node that ends no string has count %d", {count}));
  }
  firstMilestone_ = DecodeFixed32(record + kFirstMilestoneOffset);
  children_ = 0;
  anyIndex_ = anyChild_ = false;
  const int32_t used = IndexSlots(offset + kNodeIndexOffset, record + kNodeIndexOffset);
  if (firstMilestone_ != -1 && used < nodeStrings_) {
    Reject(offset + kFirstMilestoneOffset,
           Format("the node has a milestone chain while only %d of its %d index slots are used",
                  {used, nodeStrings_}));
  }
}

void WalkRules::Milestone(int32_t offset, const unsigned char* record, int64_t field) {
  Reach(offset, (stringLength_ + 4) * nodeStrings_ + kMilestoneIndexOffset, "milestone offset", field);
  const int32_t used = IndexSlots(offset + kMilestoneIndexOffset, record + kMilestoneIndexOffset);
  if (used == 0) Reject(offset, "the milestone record holds no index slot");
  if (used < nodeStrings_ && DecodeFixed32(record + kNextMilestoneOffset) != -1) {
    Reject(offset, Format("only %d of the %d index slots of a milestone record that is not the last are used",
                          {used, nodeStrings_}));
  }
}

int32_t WalkRules::IndexSlots(int64_t offset, const unsigned char* slots) {
  return CheckSlots(offset, slots, nodeStrings_, &lastIndex_, &anyIndex_, "index token");
}

void WalkRules::Block(int32_t offset, const unsigned char* slots, std::string_view indexToken, int64_t field) {
  const int32_t slot = stringLength_ + 4;
  Reach(offset, slot * transitionStrings_, "block offset", field);
  const int32_t used = CheckSlots(offset, slots, transitionStrings_, &lastChild_, &anyChild_, "child token");
  if (used == 0) Reject(offset, "the transition block holds no child");
  if (SlotToken(slots, stringLength_) != indexToken) Reject(field - stringLength_, "the index token is not the first token of its block");
  for (int32_t i = 0; i < used; ++i) {
    const int64_t value = offset + static_cast<int64_t>(i) * slot + stringLength_;
    Reach(DecodeFixed32(slots + i * slot + stringLength_), nodeSize_, "child node offset", value);
  }
  children_ += used;
}

void WalkRules::EndNode() {
  if (children_ == 0 && !terminal_) Reject(node_ + kTerminalOffset, "a node without children ends no string");
}

void WalkRules::EndWalk() const {
  if (nodes_ != totals_.nodeCount) {
    Reject(kNodeCountOffset,
           Format("its node count is %d, but its trie reaches %d nodes", {totals_.nodeCount, nodes_}));
  }
  if (countSum_ != totals_.cumulativeCount) {
    Reject(kCumulativeCountOffset, Format("its cumulative string count is %d, but its counts add up to %d",
                                          {totals_.cumulativeCount, countSum_}));
  }
  if (totals_.distinctCount < strings_) {
    Reject(kDistinctCountOffset, Format("its distinct string count %d is less than the %d strings stored",
                                        {totals_.distinctCount, strings_}));
  }
  // Records are only appended and each is reached once: bytes that no
  // record takes are records lost from the trie, or garbage.
  if (HEADER_SIZE + bytesTaken_ != fileLength_) {
    Reject(HEADER_SIZE + bytesTaken_, Format("the file is %d bytes long, but its records reached end at %d",
                                             {fileLength_, HEADER_SIZE + bytesTaken_}));
  }
}

int32_t WalkRules::CheckSlots(int64_t offset, const unsigned char* slots, int32_t count, std::string* last,
                              bool* any, const char* what) {
  const int32_t slot = stringLength_ + 4;
  int32_t used = 0;
  for (int32_t i = 0; i < count; ++i) {
    const unsigned char* at = slots + i * slot;
    const int64_t at_offset = offset + static_cast<int64_t>(i) * slot;
    if (DecodeFixed32(at + stringLength_) == -1) continue;
    if (used < i) Reject(at_offset + stringLength_, Format("slot %d is used after an unused slot", {i}));
    const void* nul = std::memchr(at, 0, stringLength_);
    if (nul == nullptr) {
      Reject(at_offset, Format("the token of slot %d has no NUL byte within its %d bytes", {i, stringLength_}));
    }
    std::string_view token(reinterpret_cast<const char*>(at), static_cast<const unsigned char*>(nul) - at);
    if (*any && CompareTokens(token, *last) <= 0) {
      Reject(at_offset, Format("the %s of slot %d does not sort after the one before it", {what, i}));
    }
    last->assign(token);
    *any = true;
    ++used;
  }
  return used;
}

}  // namespace orrelin
