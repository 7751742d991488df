#include "store/check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/strings.h"
#include "store/coding.h"
#include "store/format.h"

namespace orrelin {

namespace {

// One bit per number.
class Bitmap {
 public:
  explicit Bitmap(int64_t bits) : m_words(static_cast<size_t>((bits + 63) / 64), 0) {}

  bool Get(int64_t i) const { return (m_words[i / 64] >> (i % 64)) & 1; }
  void Set(int64_t i) { m_words[i / 64] |= uint64_t{1} << (i % 64); }

 private:
  std::vector<uint64_t> m_words;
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
      : m_sizes(sizes), m_nCell(std::min<int32_t>(*std::min_element(sizes.begin() + 1, sizes.end()), kMaxCell)),
        m_cells(static_cast<size_t>((length - HEADER_SIZE) / m_nCell + 1), 0),
        // A record that starts this many cells before another ends before it.
        m_nReach(*std::max_element(sizes.begin() + 1, sizes.end()) / m_nCell + 2) {}

  int32_t Size(int kind) const { return m_sizes[kind]; }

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
    const int64_t end = target + m_sizes[kind];
    Found before = At(Cell(target), Cell(target) - m_nReach);
    if (before.any && before.start == target) return "leads to a record already reached";
    if (before.any && before.start + before.size > target) return "overlaps a record already reached";
    for (int64_t c = Cell(target) + 1; c <= Cell(end - 1); ++c) {
      if (m_cells[c] != 0 && Start(c) < end) return "overlaps a record already reached";
    }
    m_cells[Cell(target)] = static_cast<uint8_t>(kind << 6 | (target - HEADER_SIZE) % m_nCell);
    return nullptr;
  }

  // Calls gap(begin, end) for every run of bytes from the header's end to
  // length that no reached record takes, in file order.
  template <typename Gap>
  void ForEachGap(int64_t length, Gap gap) const {
    int64_t taken = HEADER_SIZE;
    for (size_t c = 0; c < m_cells.size(); ++c) {
      if (m_cells[c] == 0) continue;
      const int64_t start = Start(static_cast<int64_t>(c));
      if (start > taken) gap(taken, start);
      taken = std::max(taken, start + m_sizes[m_cells[c] >> 6]);
    }
    if (taken < length) gap(taken, length);
  }

 private:
  static constexpr int32_t kMaxCell = 64;

  int64_t Cell(int64_t offset) const { return (offset - HEADER_SIZE) / m_nCell; }
  int64_t Start(int64_t cell) const { return HEADER_SIZE + cell * m_nCell + (m_cells[cell] & 63); }

  // The record starting nearest before or at the end of cell `from`, looking back to cell `to`.
  Found At(int64_t from, int64_t to) const {
    for (int64_t c = from; c >= std::max<int64_t>(to, 0); --c) {
      if (m_cells[c] != 0) return Found{true, Start(c), m_sizes[m_cells[c] >> 6]};
    }
    return {};
  }

  std::array<int32_t, 4> m_sizes;  // by kind: none, node, block, milestone
  int32_t m_nCell;
  std::vector<uint8_t> m_cells;
  int64_t m_nReach;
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
  Checker(BinaryFile& file, CheckReport& report) : m_file(file), m_report(report) {}

  void Run() {
    m_report.fileSize = m_file.Length();
    if (!CheckHeader()) return;
    m_nLength = m_report.fileSize;
    m_records = std::make_unique<RecordMap>(m_nLength, std::array<int32_t, 4>{0, m_sizes.node, m_sizes.block, m_sizes.milestone});
    m_nMaxNodes = (m_nLength - HEADER_SIZE) / m_sizes.node;
    m_pNumbers = std::make_unique<Bitmap>(m_nMaxNodes + 1);
    m_pNode.resize(m_sizes.node);
    m_pBlock.resize(m_sizes.block);
    m_pMilestone.resize(m_sizes.milestone);
    if (m_report.nodeCount > 0) Walk();
    CheckCounts();
    CheckEveryByteTaken();
  }

 private:
  void Violate(int64_t offset, std::string reason) {
    if (m_report.violations.size() < kMaxViolations) m_report.violations.push_back({offset, std::move(reason)});
    ++m_report.violationCount;
  }

  // Answers whether the records can be walked with the header's parameters.
  bool CheckHeader() {
    const int64_t length = m_report.fileSize;
    if (length < HEADER_SIZE) {
      Violate(0, Format("the file is %s long, shorter than the %d-byte header",
                        {Counted(length, "byte", "bytes"), HEADER_SIZE}));
      return false;
    }
    unsigned char header[HEADER_SIZE];
    if (!Read(0, header, HEADER_SIZE, "header")) return false;
    if (std::all_of(header, header + HEADER_SIZE, [](unsigned char b) { return b == 0; })) {
      Violate(0, "the header was never written: the build that made the file did not finish");
      return false;
    }
    if (!HasSignature(header)) {
      Violate(kSignatureOffset, "the file does not begin with the signature \"OR\"");
      return false;
    }
    m_report.headerRead = true;
    m_report.stringLength = DecodeFixed32(header + kStringLengthOffset);
    m_report.nodeStrings = DecodeFixed32(header + kNodeStringsOffset);
    m_report.transitionStrings = DecodeFixed32(header + kTransitionStringsOffset);
    m_report.nodeCount = DecodeFixed32(header + kNodeCountOffset);
    m_report.distinctCount = DecodeFixed32(header + kDistinctCountOffset);
    m_report.cumulativeCount = DecodeFixed32(header + kCumulativeCountOffset);
    CheckReserved(header);
    return CheckShape(length);
  }

  void CheckReserved(const unsigned char* header) {
    for (auto [begin, end] : {std::pair{kFirstReservedOffset, kFirstReservedEnd},
                              std::pair{kSecondReservedOffset, kSecondReservedEnd}}) {
      const unsigned char* nonzero =
          std::find_if(header + begin, header + end, [](unsigned char b) { return b != 0; });
      if (nonzero != header + end) {
        Violate(nonzero - header, Format("the reserved byte is %d, not zero", {static_cast<int32_t>(*nonzero)}));
      }
    }
  }

  // Answers whether the header's parameters, node count and the file's
  // length let the records be walked.
  bool CheckShape(int64_t length) {
    bool walkable = true;
    for (const ParameterFault& fault :
         CheckParameters(m_report.stringLength, m_report.nodeStrings, m_report.transitionStrings)) {
      Violate(fault.offset, fault.kind == ParameterFault::kRecordsTooLarge
                                ? "the records of these parameters would be larger than 1 MiB"
                                : fault.reason);
      walkable = false;
    }
    if (walkable) {
      m_nStringLength = m_report.stringLength;
      m_nNodeStrings = m_report.nodeStrings;
      m_nTransitionStrings = m_report.transitionStrings;
      m_sizes = RecordSizes::Of(m_nStringLength, m_nNodeStrings, m_nTransitionStrings);
    }
    if (m_report.nodeCount < 0) {
      Violate(kNodeCountOffset, Format("the node count %d is negative", {m_report.nodeCount}));
      walkable = false;
    }
    if (length > kMaxFileLength) {
      Violate(0, Format("the file is %d bytes long, past the 2 GiB reach of its offsets", {length}));
      walkable = false;
    }
    return walkable;
  }

  bool Read(int64_t offset, unsigned char* buffer, int32_t size, const char* kind) {
    if (m_file.ReadAt(offset, buffer, size) == static_cast<size_t>(size)) return true;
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
    } else if (static_cast<int64_t>(target) + m_records->Size(kind) > m_nLength) {
      problem = "runs past the end of the file";
    } else {
      problem = m_records->Take(target, kind);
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
      const unsigned char* at = array + static_cast<int64_t>(i) * m_sizes.slot;
      const int64_t offset = arrayOffset + static_cast<int64_t>(i) * m_sizes.slot;
      const int32_t value = DecodeFixed32(at + m_nStringLength);
      if (value == -1) {
        ended = true;
        continue;
      }
      // Followed all the same: the record it names would otherwise show up as lost too.
      if (ended) Violate(offset + m_nStringLength, Format("slot %d is used after an unused slot", {i}));
      const void* nul = std::memchr(at, 0, m_nStringLength);
      if (nul == nullptr) {
        Violate(offset, Format("the token of slot %d has no NUL byte within its %d bytes", {i, m_nStringLength}));
      }
      size_t size = nul ? static_cast<const unsigned char*>(nul) - at : m_nStringLength;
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
    if (!Read(node.offset, m_pNode.data(), m_sizes.node, "node record")) return;
    ++m_report.nodes;
    CheckNodeNumber(node);

    const unsigned char terminal = m_pNode[kTerminalOffset];
    const int32_t count = DecodeFixed32(&m_pNode[kCountOffset]);
    m_nCountSum += count;
    if (terminal > 1) {
      Violate(node.offset + kTerminalOffset,
              Format("the terminal flag is %d, not 0 or 1", {static_cast<int32_t>(terminal)}));
    }
    if (terminal == 0 && count != 0) {
      Violate(node.offset + kCountOffset, Format("a node that ends no string has count %d", {count}));
    }
    if (terminal != 0) {
      ++m_report.strings;
      m_report.deepestString = std::max<int64_t>(m_report.deepestString, node.depth);
    }

    IndexWalk walk(node.depth, DecodeFixed32(&m_pNode[kNodeNumberOffset]));
    const int32_t ownUsed = CheckIndexSlots(&m_pNode[kNodeIndexOffset], node.offset + kNodeIndexOffset, walk, pending);
    const int32_t firstMilestone = DecodeFixed32(&m_pNode[kFirstMilestoneOffset]);
    if (firstMilestone != -1 && ownUsed < m_nNodeStrings) {
      Violate(node.offset + kFirstMilestoneOffset,
              Format("the node has a milestone chain while only %d of its %d index slots are used",
                     {ownUsed, m_nNodeStrings}));
    }
    CheckChain(node.offset + kFirstMilestoneOffset, firstMilestone, walk, pending);

    if (walk.children == 0 && terminal == 0) {
      Violate(node.offset + kTerminalOffset, "a node without children ends no string");
    }
  }

  void CheckNodeNumber(const PendingNode& node) {
    const int64_t field = node.offset + kNodeNumberOffset;
    const int32_t number = DecodeFixed32(&m_pNode[kNodeNumberOffset]);
    const bool inRange = number >= 1 && number <= m_nMaxNodes;
    if (node.offset == ROOT_NODE_OFFSET && number != 1) {
      Violate(field, Format("the root's node number is %d, not 1", {number}));
    } else if (!inRange) {
      Violate(field, Format("the node number %d is outside 1 to %d, the most node records the file can hold",
                            {number, m_nMaxNodes}));
    } else if (number <= node.parentNumber) {
      Violate(field, Format("the node number %d is not greater than its parent's %d", {number, node.parentNumber}));
    }
    if (!inRange) return;
    if (m_pNumbers->Get(number)) Violate(field, Format("the node number %d is also another node's", {number}));
    m_pNumbers->Set(number);
    if (number > m_nGreatestNumber) {
      m_nGreatestNumber = number;
      m_nGreatestNumberField = field;
    }
  }

  void CheckChain(int64_t field, int32_t first, IndexWalk& walk, std::vector<PendingNode>& pending) {
    const char* what = "first milestone offset";
    int64_t records = 0;
    for (int32_t record = first; record != -1;) {
      if (!Claim(field, what, record, kMilestone)) break;
      if (!Read(record, m_pMilestone.data(), m_sizes.milestone, "milestone record")) break;
      ++m_report.milestones;
      ++records;
      const int32_t next = DecodeFixed32(&m_pMilestone[kNextMilestoneOffset]);
      const int32_t used = CheckIndexSlots(&m_pMilestone[kMilestoneIndexOffset], record + kMilestoneIndexOffset,
                                           walk, pending);
      if (used == 0) {
        Violate(record, "the milestone record holds no index slot");
      } else if (used < m_nNodeStrings && next != -1) {
        Violate(record, Format("only %d of the %d index slots of a milestone record that is not the last are used",
                               {used, m_nNodeStrings}));
      }
      field = record + kNextMilestoneOffset;
      what = "next milestone offset";
      record = next;
    }
    m_report.longestChain = std::max(m_report.longestChain, records);
  }

  // Checks one index record's slots and the blocks they name; answers how
  // many slots are used.
  int32_t CheckIndexSlots(const unsigned char* array, int64_t arrayOffset, IndexWalk& walk,
                          std::vector<PendingNode>& pending) {
    std::vector<Slot> slots = ReadSlots(array, arrayOffset, m_nNodeStrings);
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
    if (!Claim(index.offset + m_nStringLength, "block offset", index.value, kBlock)) return;
    if (!Read(index.value, m_pBlock.data(), m_sizes.block, "transition block")) return;
    ++m_report.blocks;
    std::vector<Slot> children = ReadSlots(m_pBlock.data(), index.value, m_nTransitionStrings);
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
      if (Claim(child.offset + m_nStringLength, "child node offset", child.value, kNode)) {
        pending.push_back(PendingNode{child.value, walk.depth + 1, walk.number});
      }
    }
  }

  void CheckCounts() {
    if (m_report.nodes != m_report.nodeCount) {
      Violate(kNodeCountOffset, Format("the node count is %d, but %d node records are reached from the root",
                                       {m_report.nodeCount, m_report.nodes}));
    }
    // Unique numbers no greater than the node count are the creation sequence 1 to the node count.
    if (m_report.nodes == m_report.nodeCount && m_nGreatestNumber > m_report.nodeCount) {
      Violate(m_nGreatestNumberField,
              Format("the node number %d is greater than the node count %d", {m_nGreatestNumber, m_report.nodeCount}));
    }
    if (m_nCountSum != m_report.cumulativeCount) {
      Violate(kCumulativeCountOffset, Format("the cumulative string count is %d, but the node counts add up to %d",
                                             {m_report.cumulativeCount, m_nCountSum}));
    }
    if (m_report.distinctCount < m_report.strings) {
      Violate(kDistinctCountOffset, Format("the distinct string count %d is less than the %d strings stored",
                                           {m_report.distinctCount, m_report.strings}));
    }
  }

  // Records are appended and each is pointed to once, so a byte that no
  // reached record takes is a record lost from the trie, or garbage.
  void CheckEveryByteTaken() {
    m_records->ForEachGap(m_nLength, [&](int64_t begin, int64_t end) {
      Violate(begin, Format("the bytes %d to %d belong to no record reached from the root", {begin, end - 1}));
    });
  }

  BinaryFile& m_file;
  CheckReport& m_report;

  int32_t m_nStringLength = 0;
  int32_t m_nNodeStrings = 0;
  int32_t m_nTransitionStrings = 0;
  RecordSizes m_sizes{};
  int64_t m_nLength = 0;
  int64_t m_nMaxNodes = 0;
  int64_t m_nCountSum = 0;
  int32_t m_nGreatestNumber = 0;
  int64_t m_nGreatestNumberField = 0;

  std::unique_ptr<RecordMap> m_records;  // where the reached records lie
  std::unique_ptr<Bitmap> m_pNumbers;  // node numbers met
  std::vector<unsigned char> m_pNode;
  std::vector<unsigned char> m_pBlock;
  std::vector<unsigned char> m_pMilestone;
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

bool IsReplaceableByDictionary(const std::string& fileName, FileSystem& fs) {
  std::unique_ptr<BinaryFile> file;
  try {
    file = fs.OpenBinary(fileName, false);
  } catch (const FileError&) {
    return true;
  }
  // The header, and the node number of the record after it.
  unsigned char start[HEADER_SIZE + 4] = {};
  const size_t got = file->ReadAt(0, start, sizeof start);
  if (got == 0) return true;
  if (got < HEADER_SIZE) return false;
  // A text that happens to begin with the signature is no dictionary: its
  // shape must be one the store would open.
  if (HasSignature(start)) {
    return CheckParameters(DecodeFixed32(start + kStringLengthOffset), DecodeFixed32(start + kNodeStringsOffset),
                           DecodeFixed32(start + kTransitionStringsOffset))
        .empty();
  }
  if (!std::all_of(start, start + HEADER_SIZE, [](unsigned char b) { return b == 0; })) return false;
  // A build that did not finish: its header is zero and its first record,
  // once there is one, the root, node number 1.
  return got < sizeof start || DecodeFixed32(start + HEADER_SIZE + kNodeNumberOffset) == 1;
}

}  // namespace orrelin
