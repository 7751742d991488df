#include "store/check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "platform/strings.h"
#include "store/coding.h"
#include "store/dictionary.h"

namespace orrelin {

namespace {

constexpr char kSignature[2] = {'O', 'R'};

// The reserved areas of the header: after the node count up to the distinct
// count, and after the cumulative count to the end of the header.
constexpr int32_t kFirstReservedOffset = kNodeCountOffset + 4;
constexpr int32_t kFirstReservedEnd = kDistinctCountOffset;
constexpr int32_t kSecondReservedOffset = kCumulativeCountOffset + 4;
constexpr int32_t kSecondReservedEnd = HEADER_SIZE;

// One bit per number.
class Bitmap {
 public:
  explicit Bitmap(int64_t bits) : words_(static_cast<size_t>((bits + 63) / 64), 0) {}

  bool Get(int64_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void Set(int64_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }

 private:
  std::vector<uint64_t> words_;
};

// Where the reached records lie, at one byte per cell of the file past the
// header. A cell is as long as the smallest record (at most 64 bytes), so
// records that do not overlap start in different cells; the byte of a cell
// holds the kind of the record that starts in it (0 for none) and where in
// the cell it starts. That is exact, and a sixth of a byte per byte less
// than a bit per byte.
class RecordMap {
 public:
  RecordMap(int64_t length, std::array<int32_t, 4> sizes)
      : sizes_(sizes), cell_(std::min<int32_t>(*std::min_element(sizes.begin() + 1, sizes.end()), kMaxCell)),
        cells_(static_cast<size_t>((length - HEADER_SIZE) / cell_ + 1), 0),
        // A record that starts this many cells before another ends before it.
        reach_(*std::max_element(sizes.begin() + 1, sizes.end()) / cell_ + 2) {}

  // The reached record that begins at or before offset and is nearest to
  // it, and whether there is one.
  struct Found {
    bool any = false;
    int64_t start = 0;
    int32_t size = 0;
  };

  // Answers why a record of the kind at target cannot be taken, or nullptr,
  // and takes it when it can.
  const char* Take(int64_t target, int kind) {
    const int64_t end = target + sizes_[kind];
    Found before = At(Cell(target), Cell(target) - reach_);
    if (before.any && before.start == target) return "leads to a record already reached";
    if (before.any && before.start + before.size > target) return "overlaps a record already reached";
    for (int64_t c = Cell(target) + 1; c <= Cell(end - 1); ++c) {
      if (cells_[c] != 0 && Start(c) < end) return "overlaps a record already reached";
    }
    cells_[Cell(target)] = static_cast<uint8_t>(kind << 6 | (target - HEADER_SIZE) % cell_);
    return nullptr;
  }

  // Calls gap(begin, end) for every run of bytes from the header's end to
  // length that no reached record takes, in file order.
  template <typename Gap>
  void ForEachGap(int64_t length, Gap gap) const {
    int64_t taken = HEADER_SIZE;
    for (size_t c = 0; c < cells_.size(); ++c) {
      if (cells_[c] == 0) continue;
      const int64_t start = Start(static_cast<int64_t>(c));
      if (start > taken) gap(taken, start);
      taken = std::max(taken, start + sizes_[cells_[c] >> 6]);
    }
    if (taken < length) gap(taken, length);
  }

 private:
  static constexpr int32_t kMaxCell = 64;

  int64_t Cell(int64_t offset) const { return (offset - HEADER_SIZE) / cell_; }
  int64_t Start(int64_t cell) const { return HEADER_SIZE + cell * cell_ + (cells_[cell] & 63); }

  // The record starting nearest before or at the end of cell `from`, looking back to cell `to`.
  Found At(int64_t from, int64_t to) const {
    for (int64_t c = from; c >= std::max<int64_t>(to, 0); --c) {
      if (cells_[c] != 0) return Found{true, Start(c), sizes_[cells_[c] >> 6]};
    }
    return {};
  }

  std::array<int32_t, 4> sizes_;  // by kind: none, node, block, milestone
  int32_t cell_;
  std::vector<uint8_t> cells_;
  int64_t reach_;
};

// The kinds of record, as RecordMap keeps them.
constexpr int kNode = 1;
constexpr int kBlock = 2;
constexpr int kMilestone = 3;

// A used slot of a slot array, with the file offset of its token field.
struct Slot {
  std::string token;
  int32_t value;
  int64_t offset;
};

// A node reached through a child slot and claimed, not yet read.
struct PendingNode {
  int32_t offset;
  int32_t depth;
  int32_t parentNumber;
};

// What one node's index walk has seen so far: its tokens ascend across the
// node's own slots and its whole chain, its children across all its blocks.
struct IndexWalk {
  IndexWalk(int32_t depth, int32_t number) : depth(depth), number(number) {}
  int32_t depth;
  int32_t number;
  bool anyIndexToken = false;
  std::string lastIndexToken;
  bool anyChild = false;
  std::string lastChild;
  int64_t children = 0;
};

class Checker {
 public:
  Checker(BinaryFile& file, CheckReport& report) : file_(file), report_(report) {}

  void Run() {
    report_.fileSize = file_.Length();
    if (!CheckHeader()) return;
    length_ = report_.fileSize;
    sizes_ = {0, nodeSize_, blockSize_, milestoneSize_};
    records_ = std::make_unique<RecordMap>(length_, sizes_);
    maxNodes_ = (length_ - HEADER_SIZE) / nodeSize_;
    numbers_ = std::make_unique<Bitmap>(maxNodes_ + 1);
    node_.resize(nodeSize_);
    block_.resize(blockSize_);
    milestone_.resize(milestoneSize_);
    if (report_.nodeCount > 0) Walk();
    CheckCounts();
    CheckEveryByteTaken();
  }

 private:
  void Violate(int64_t offset, std::string reason) {
    if (report_.violations.size() < kMaxViolations) report_.violations.push_back({offset, std::move(reason)});
    ++report_.violationCount;
  }

  // Answers whether the records can be walked with the header's parameters.
  bool CheckHeader() {
    const int64_t length = report_.fileSize;
    if (length < HEADER_SIZE) {
      Violate(0, Format("the file is %d bytes long, shorter than the %d-byte header", {length, HEADER_SIZE}));
      return false;
    }
    unsigned char header[HEADER_SIZE];
    if (!Read(0, header, HEADER_SIZE, "header")) return false;
    if (std::all_of(header, header + HEADER_SIZE, [](unsigned char b) { return b == 0; })) {
      Violate(0, "the header was never written: the build that made the file did not finish");
      return false;
    }
    if (std::memcmp(header + kSignatureOffset, kSignature, sizeof kSignature) != 0) {
      Violate(kSignatureOffset, "the file does not begin with the signature \"OR\"");
    }
    report_.stringLength = DecodeFixed32(header + kStringLengthOffset);
    report_.nodeStrings = DecodeFixed32(header + kNodeStringsOffset);
    report_.transitionStrings = DecodeFixed32(header + kTransitionStringsOffset);
    report_.nodeCount = DecodeFixed32(header + kNodeCountOffset);
    report_.distinctCount = DecodeFixed32(header + kDistinctCountOffset);
    report_.cumulativeCount = DecodeFixed32(header + kCumulativeCountOffset);
    for (auto [begin, end] : {std::pair{kFirstReservedOffset, kFirstReservedEnd},
                              std::pair{kSecondReservedOffset, kSecondReservedEnd}}) {
      const unsigned char* nonzero =
          std::find_if(header + begin, header + end, [](unsigned char b) { return b != 0; });
      if (nonzero != header + end) {
        Violate(nonzero - header, Format("the reserved byte is %d, not zero", {static_cast<int32_t>(*nonzero)}));
      }
    }

    bool walkable = true;
    for (auto [offset, name, value] : {std::tuple{kStringLengthOffset, "string length", report_.stringLength},
                                       std::tuple{kNodeStringsOffset, "node strings", report_.nodeStrings},
                                       std::tuple{kTransitionStringsOffset, "transition strings",
                                                  report_.transitionStrings}}) {
      if (value < 1 || value > kMaxParameter) {
        Violate(offset, Format("the %s %d is out of range (1 to %d)", {name, value, kMaxParameter}));
        walkable = false;
      }
    }
    if (walkable) {
      const int64_t slot = static_cast<int64_t>(report_.stringLength) + 4;
      if (slot * report_.nodeStrings + kNodeIndexOffset > kMaxRecordSize ||
          slot * report_.transitionStrings > kMaxRecordSize) {
        Violate(kStringLengthOffset, "the records of these parameters would be larger than 1 MiB");
        walkable = false;
      }
      stringLength_ = report_.stringLength;
      nodeStrings_ = report_.nodeStrings;
      transitionStrings_ = report_.transitionStrings;
      slotSize_ = stringLength_ + 4;
      nodeSize_ = kNodeIndexOffset + nodeStrings_ * slotSize_;
      blockSize_ = transitionStrings_ * slotSize_;
      milestoneSize_ = kMilestoneIndexOffset + nodeStrings_ * slotSize_;
    }
    if (report_.nodeCount < 0) {
      Violate(kNodeCountOffset, Format("the node count %d is negative", {report_.nodeCount}));
      walkable = false;
    }
    if (length > kMaxFileLength) {
      Violate(0, Format("the file is %d bytes long, past the 2 GiB reach of its offsets", {length}));
      walkable = false;
    }
    return walkable;
  }

  bool Read(int64_t offset, unsigned char* buffer, int32_t size, const char* kind) {
    if (file_.ReadAt(offset, buffer, size) == static_cast<size_t>(size)) return true;
    // The length was known before; a file that shrinks meanwhile is changed under us.
    Violate(offset, Format("the file ended inside the %s at offset %d", {kind, offset}));
    return false;
  }

  // Takes the record that a field points to, so that no record is reached
  // twice and no two overlap; reports at the field when it cannot.
  bool Claim(int64_t field, const char* what, int32_t target, int kind) {
    const char* problem = nullptr;
    if (target < 0) {
      problem = "is negative";
    } else if (target < HEADER_SIZE) {
      problem = "points into the header";
    } else if (static_cast<int64_t>(target) + sizes_[kind] > length_) {
      problem = "runs past the end of the file";
    } else {
      problem = records_->Take(target, kind);
    }
    if (problem != nullptr) {
      Violate(field, Format("the %s %d %s", {what, target, problem}));
      return false;
    }
    return true;
  }

  // The used slots of a slot array; reports a used slot after an unused one
  // and a token without its NUL.
  std::vector<Slot> ReadSlots(const unsigned char* array, int64_t arrayOffset, int32_t count) {
    std::vector<Slot> used;
    bool ended = false;
    for (int32_t i = 0; i < count; ++i) {
      const unsigned char* at = array + static_cast<int64_t>(i) * slotSize_;
      const int64_t offset = arrayOffset + static_cast<int64_t>(i) * slotSize_;
      const int32_t value = DecodeFixed32(at + stringLength_);
      if (value == -1) {
        ended = true;
        continue;
      }
      // Followed all the same: the record it names would otherwise show up as lost too.
      if (ended) Violate(offset + stringLength_, Format("slot %d is used after an unused slot", {i}));
      const void* nul = std::memchr(at, 0, stringLength_);
      if (nul == nullptr) {
        Violate(offset, Format("the token of slot %d has no NUL byte within its %d bytes", {i, stringLength_}));
      }
      size_t size = nul ? static_cast<const unsigned char*>(nul) - at : stringLength_;
      used.push_back(Slot{std::string(reinterpret_cast<const char*>(at), size), value, offset});
    }
    return used;
  }

  void Walk() {
    std::vector<PendingNode> pending;
    if (!Claim(kNodeCountOffset, "root node record at", ROOT_NODE_OFFSET, kNode)) return;
    pending.push_back(PendingNode{ROOT_NODE_OFFSET, 0, 0});
    while (!pending.empty()) {
      PendingNode node = pending.back();
      pending.pop_back();
      CheckNode(node, pending);
    }
  }

  void CheckNode(const PendingNode& node, std::vector<PendingNode>& pending) {
    if (!Read(node.offset, node_.data(), nodeSize_, "node record")) return;
    ++report_.nodes;
    CheckNodeNumber(node);

    const unsigned char terminal = node_[kTerminalOffset];
    const int32_t count = DecodeFixed32(&node_[kCountOffset]);
    countSum_ += count;
    if (terminal > 1) {
      Violate(node.offset + kTerminalOffset,
              Format("the terminal flag is %d, not 0 or 1", {static_cast<int32_t>(terminal)}));
    }
    if (terminal == 0 && count != 0) {
      Violate(node.offset + kCountOffset, Format("a node that ends no string has count %d", {count}));
    }
    if (terminal != 0) {
      ++report_.strings;
      report_.deepestString = std::max<int64_t>(report_.deepestString, node.depth);
    }

    IndexWalk walk(node.depth, DecodeFixed32(&node_[kNodeNumberOffset]));
    const int32_t ownUsed = CheckIndexSlots(&node_[kNodeIndexOffset], node.offset + kNodeIndexOffset, walk, pending);
    const int32_t firstMilestone = DecodeFixed32(&node_[kFirstMilestoneOffset]);
    if (firstMilestone != -1 && ownUsed < nodeStrings_) {
      Violate(node.offset + kFirstMilestoneOffset,
              Format("the node has a milestone chain while only %d of its %d index slots are used",
                     {ownUsed, nodeStrings_}));
    }
    CheckChain(node.offset + kFirstMilestoneOffset, firstMilestone, walk, pending);

    if (walk.children == 0 && terminal == 0) {
      Violate(node.offset + kTerminalOffset, "a node without children ends no string");
    }
  }

  void CheckNodeNumber(const PendingNode& node) {
    const int64_t field = node.offset + kNodeNumberOffset;
    const int32_t number = DecodeFixed32(&node_[kNodeNumberOffset]);
    const bool inRange = number >= 1 && number <= maxNodes_;
    if (node.offset == ROOT_NODE_OFFSET && number != 1) {
      Violate(field, Format("the root's node number is %d, not 1", {number}));
    } else if (!inRange) {
      Violate(field, Format("the node number %d is outside 1 to %d, the most node records the file can hold",
                            {number, maxNodes_}));
    } else if (number <= node.parentNumber) {
      Violate(field, Format("the node number %d is not greater than its parent's %d", {number, node.parentNumber}));
    }
    if (!inRange) return;
    if (numbers_->Get(number)) Violate(field, Format("the node number %d is also another node's", {number}));
    numbers_->Set(number);
    if (number > greatestNumber_) {
      greatestNumber_ = number;
      greatestNumberField_ = field;
    }
  }

  void CheckChain(int64_t field, int32_t first, IndexWalk& walk, std::vector<PendingNode>& pending) {
    const char* what = "first milestone offset";
    int64_t records = 0;
    for (int32_t record = first; record != -1;) {
      if (!Claim(field, what, record, kMilestone)) break;
      if (!Read(record, milestone_.data(), milestoneSize_, "milestone record")) break;
      ++report_.milestones;
      ++records;
      const int32_t next = DecodeFixed32(&milestone_[kNextMilestoneOffset]);
      const int32_t used = CheckIndexSlots(&milestone_[kMilestoneIndexOffset], record + kMilestoneIndexOffset,
                                           walk, pending);
      if (used == 0) {
        Violate(record, "the milestone record holds no index slot");
      } else if (used < nodeStrings_ && next != -1) {
        Violate(record, Format("only %d of the %d index slots of a milestone record that is not the last are used",
                               {used, nodeStrings_}));
      }
      field = record + kNextMilestoneOffset;
      what = "next milestone offset";
      record = next;
    }
    report_.longestChain = std::max(report_.longestChain, records);
  }

  // Checks one index record's slots and the blocks they name; answers how
  // many slots are used.
  int32_t CheckIndexSlots(const unsigned char* array, int64_t arrayOffset, IndexWalk& walk,
                          std::vector<PendingNode>& pending) {
    std::vector<Slot> slots = ReadSlots(array, arrayOffset, nodeStrings_);
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& slot = slots[i];
      if (walk.anyIndexToken && CompareTokens(slot.token, walk.lastIndexToken) <= 0) {
        Violate(slot.offset, Format("the index token of slot %d does not sort after the index token before it",
                                    {static_cast<int64_t>(i)}));
      }
      walk.anyIndexToken = true;
      walk.lastIndexToken = slot.token;
      CheckBlock(slot, walk, pending);
    }
    return static_cast<int32_t>(slots.size());
  }

  void CheckBlock(const Slot& index, IndexWalk& walk, std::vector<PendingNode>& pending) {
    if (!Claim(index.offset + stringLength_, "block offset", index.value, kBlock)) return;
    if (!Read(index.value, block_.data(), blockSize_, "transition block")) return;
    ++report_.blocks;
    std::vector<Slot> children = ReadSlots(block_.data(), index.value, transitionStrings_);
    if (children.empty()) {
      Violate(index.value, "the transition block holds no child");
      return;
    }
    if (children.front().token != index.token) {
      Violate(index.offset, "the index token is not the first token of its block");
    }
    for (size_t i = 0; i < children.size(); ++i) {
      const Slot& child = children[i];
      if (walk.anyChild && CompareTokens(child.token, walk.lastChild) <= 0) {
        Violate(child.offset,
                i == 0 ? CString("the block's first token does not sort after the last token of the block before it")
                       : Format("the token of slot %d does not sort after the token before it",
                                {static_cast<int64_t>(i)}));
      }
      walk.anyChild = true;
      walk.lastChild = child.token;
      ++walk.children;
      if (Claim(child.offset + stringLength_, "child node offset", child.value, kNode)) {
        pending.push_back(PendingNode{child.value, walk.depth + 1, walk.number});
      }
    }
  }

  void CheckCounts() {
    if (report_.nodes != report_.nodeCount) {
      Violate(kNodeCountOffset, Format("the node count is %d, but %d node records are reached from the root",
                                       {report_.nodeCount, report_.nodes}));
    }
    // Unique numbers no greater than the node count are the creation sequence 1 to the node count.
    if (report_.nodes == report_.nodeCount && greatestNumber_ > report_.nodeCount) {
      Violate(greatestNumberField_,
              Format("the node number %d is greater than the node count %d", {greatestNumber_, report_.nodeCount}));
    }
    if (countSum_ != report_.cumulativeCount) {
      Violate(kCumulativeCountOffset, Format("the cumulative string count is %d, but the node counts add up to %d",
                                             {report_.cumulativeCount, countSum_}));
    }
    if (report_.distinctCount < report_.strings) {
      Violate(kDistinctCountOffset, Format("the distinct string count %d is less than the %d strings stored",
                                           {report_.distinctCount, report_.strings}));
    }
  }

  // Records are appended and each is pointed to once, so a byte that no
  // reached record takes is a record lost from the trie, or garbage.
  void CheckEveryByteTaken() {
    records_->ForEachGap(length_, [&](int64_t begin, int64_t end) {
      Violate(begin, Format("the bytes %d to %d belong to no record reached from the root", {begin, end - 1}));
    });
  }

  BinaryFile& file_;
  CheckReport& report_;

  int32_t stringLength_ = 0;
  int32_t nodeStrings_ = 0;
  int32_t transitionStrings_ = 0;
  int32_t slotSize_ = 0;
  int32_t nodeSize_ = 0;
  int32_t blockSize_ = 0;
  int32_t milestoneSize_ = 0;
  int64_t length_ = 0;
  int64_t maxNodes_ = 0;
  int64_t countSum_ = 0;
  int32_t greatestNumber_ = 0;
  int64_t greatestNumberField_ = 0;

  // Record sizes by kind.
  std::array<int32_t, 4> sizes_ = {};
  std::unique_ptr<RecordMap> records_;
  std::unique_ptr<Bitmap> numbers_;  // node numbers met
  std::vector<unsigned char> node_;
  std::vector<unsigned char> block_;
  std::vector<unsigned char> milestone_;
};

}  // namespace

CheckReport CheckDictionary(const std::string& fileName, FileSystem& fs) {
  std::unique_ptr<BinaryFile> file = fs.OpenBinary(fileName, false);
  // A build holding the file is still writing it: what it shows is no damage.
  if (!file->TryLock(LockMode::kShared)) throw FileError::InUse(fileName);
  CheckReport report;
  Checker(*file, report).Run();
  file->Close();
  return report;
}

}  // namespace orrelin
