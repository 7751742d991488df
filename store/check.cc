#include "store/check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/strings.h"
#include "store/coding.h"
#include "store/format.h"
#include "store/multiset_sum.h"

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

// Thrown by the walk that keeps a bit per cell when what it keeps cannot
// tell whether the file is sound: the walk is then made again, exactly.
struct NeedsExactWalk {};

// The kinds of record.
constexpr int kNode = 1;
constexpr int kBlock = 2;
constexpr int kMilestone = 3;

// Where the reached records lie.
class ReachedRecords {
 public:
  virtual ~ReachedRecords() = default;
  // Answers why a record of the kind at target cannot be taken, or nullptr,
  // and takes it when it can.
  virtual const char* Take(int64_t target, int kind) = 0;
  // Calls gap(begin, end) for every run of bytes from the header's end to
  // length that no reached record takes, in file order.
  virtual void ForEachGap(int64_t length, const std::function<void(int64_t begin, int64_t end)>& gap) const = 0;
};

// Records that do not overlap start in different cells of the file past
// the header when a cell is as long as the smallest record.
int32_t CellSize(const std::array<int32_t, 4>& sizes) {
  return *std::min_element(sizes.begin() + 1, sizes.end());
}

// Where the reached records lie, at one byte per cell of the file past the
// header. A cell is as long as the smallest record (at most 64 bytes here),
// so records that do not overlap start in different cells; the byte of a
// cell holds the kind of the record that starts in it (0 for none) and
// where in the cell it starts. That is exact.
class RecordMap : public ReachedRecords {
 public:
  RecordMap(int64_t length, std::array<int32_t, 4> sizes)
      : m_sizes(sizes), m_nCell(std::min<int32_t>(CellSize(sizes), kMaxCell)),
        m_cells(static_cast<size_t>((length - HEADER_SIZE) / m_nCell + 1), 0),
        // A record that starts this many cells before another ends before it.
        m_nReach(*std::max_element(sizes.begin() + 1, sizes.end()) / m_nCell + 2) {}

  const char* Take(int64_t target, int kind) override {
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

  void ForEachGap(int64_t length, const std::function<void(int64_t, int64_t)>& gap) const override {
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

  // The reached record that begins at or before offset and is nearest to
  // it, and whether there is one.
  struct Found {
    bool any = false;
    int64_t start = 0;
    int32_t size = 0;
  };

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

// Where the reached records start, at one bit per cell: enough to find a
// sound file sound. A cell reached twice is damage. Records that start in
// different cells may still overlap, with a gap elsewhere, which their
// bounds' keyed sum tells. Where either fails, the exact map finds and
// tells the damage.
class CellBits : public ReachedRecords {
 public:
  CellBits(int64_t length, std::array<int32_t, 4> sizes, uint64_t key)
      : m_sizes(sizes), m_nCell(CellSize(sizes)), m_cells((length - HEADER_SIZE) / m_nCell + 1), m_bounds(key) {}

  const char* Take(int64_t target, int kind) override {
    const int64_t cell = (target - HEADER_SIZE) / m_nCell;
    if (m_cells.Get(cell)) throw NeedsExactWalk{};
    m_cells.Set(cell);
    m_bounds.Reach(target, m_sizes[kind]);
    return nullptr;
  }

  void ForEachGap(int64_t length, const std::function<void(int64_t, int64_t)>&) const override {
    if (!m_bounds.Tile(HEADER_SIZE, length)) throw NeedsExactWalk{};
  }

 private:
  std::array<int32_t, 4> m_sizes;
  int32_t m_nCell;
  Bitmap m_cells;
  RecordBounds m_bounds;
};

// The node numbers met.
class NodeNumbers {
 public:
  virtual ~NodeNumbers() = default;
  // Whether the number, within 1 and the greatest the file allows, was met
  // before; from now on it was.
  virtual bool Meet(int32_t number) = 0;
  // Once the walk has read every node.
  virtual void EndWalk() const {}
};

// A bit per node record the file could hold.
class NumberBits : public NodeNumbers {
 public:
  explicit NumberBits(int64_t greatest) : m_bits(greatest + 1) {}
  bool Meet(int32_t number) override {
    const bool met = m_bits.Get(number);
    m_bits.Set(number);
    return met;
  }

 private:
  Bitmap m_bits;
};

// A keyed sum of the numbers met: in a sound file they are 1 to their
// count, each once. Where they are not, the exact walk tells which repeat.
class NumberSum : public NodeNumbers {
 public:
  explicit NumberSum(uint64_t key) : m_met(key), m_key(key) {}
  bool Meet(int32_t number) override {
    m_met.Add(number);
    ++m_nMet;
    return false;
  }
  void EndWalk() const override {
    MultisetSum sequence(m_key);
    for (int64_t n = 1; n <= m_nMet; ++n) sequence.Add(n);
    if (sequence.sum() != m_met.sum()) throw NeedsExactWalk{};
  }

 private:
  MultisetSum m_met;
  uint64_t m_key;
  int64_t m_nMet = 0;
};

// The file read through a few windows of it, so that records that lie near
// one another cost one read call between them rather than one each. Reads
// that land just past the window read before them, a few times in a row,
// are taken for a sweep through the file and read long windows; any other
// reads a short one, as long as the largest record, as the children of a
// wide node lie all over the file.
class FileWindows {
 public:
  FileWindows(BinaryFile& file, int32_t largestRecord)
      : m_file(file), m_nShort(largestRecord + kAlignment), m_nLong(std::max(kLongBytes, m_nShort)) {}

  // Copies size bytes at offset to buffer; answers false when the file ends before them.
  bool Read(int64_t offset, unsigned char* buffer, int32_t size) {
    for (const Window& w : m_windows) {
      if (offset >= w.start && offset + size <= w.start + w.filled) {
        std::memcpy(buffer, w.bytes.data() + (offset - w.start), size);
        return true;
      }
    }
    const Window& last = m_windows[(m_nNext + kWindows - 1) % kWindows];
    const bool near = offset >= last.start && offset < last.start + last.filled + m_nLong;
    m_nNearInARow = near ? m_nNearInARow + 1 : 0;
    Window& w = m_windows[m_nNext++ % kWindows];
    w.start = offset / kAlignment * kAlignment;
    w.bytes.resize(m_nNearInARow >= kSweep ? m_nLong : m_nShort);
    w.filled = static_cast<int64_t>(m_file.ReadAt(w.start, w.bytes.data(), w.bytes.size()));
    if (offset + size > w.start + w.filled) return false;
    std::memcpy(buffer, w.bytes.data() + (offset - w.start), size);
    return true;
  }

 private:
  static constexpr int64_t kLongBytes = 16 << 10;
  static constexpr int64_t kAlignment = 64;
  static constexpr size_t kWindows = 16;
  static constexpr int kSweep = 3;

  struct Window {
    int64_t start = 0;
    int64_t filled = 0;
    std::vector<unsigned char> bytes;
  };

  BinaryFile& m_file;
  int64_t m_nShort;
  int64_t m_nLong;
  std::array<Window, kWindows> m_windows;
  size_t m_nNext = 0;
  int m_nNearInARow = 0;
};

// A used slot of a slot array, with the file offset of its token field.
struct Slot {
  std::string token;
  int32_t value;
  int64_t offset;
};

// Work left to the walk, on a stack: a node reached and claimed but not
// yet read; or a transition block, or a run of milestone records, of a node
// read, whose children are claimed but not yet visited. A node's children
// are claimed as the node is read and visited last first, each subtree
// whole; a run or a block is read again when its turn comes, so a node
// with millions of children costs the stack an entry per run of its chain
// and one per block or child of the run or block open, not one a child.
struct Pending {
  enum Kind : uint8_t { kNodeRecord, kBlockChildren, kRunBlocks };
  Kind kind;
  int32_t offset;
  int32_t depth;    // of the node, or of the node whose block or run it is
  int32_t number;   // the node's parent's number, or that of the node whose block or run it is
  int32_t records;  // of a run
  // The node's claims that failed, as m_refused[refusedFrom, refusedTo):
  // the exact walk's only, and dropped from the top once the node is done.
  uint32_t refusedFrom;
  uint32_t refusedTo;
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
  // The blocks of the node's own index slots whose children are to be
  // visited, and where each run of its chain begins and how long it is.
  std::vector<int32_t> ownBlocks;
  std::vector<std::pair<int32_t, int32_t>> runs;
};

class Checker {
 public:
  // Keeps a bit per cell and keyed sums, or exactly, where the reached
  // records lie and which node numbers it met.
  Checker(BinaryFile& file, CheckReport& report, bool exact) : m_file(file), m_report(report), m_bExact(exact) {}

  void Run() {
    m_report.fileSize = m_file.Length();
    if (!CheckHeader()) return;
    m_nLength = m_report.fileSize;
    const std::array<int32_t, 4> sizes{0, m_sizes.node, m_sizes.block, m_sizes.milestone};
    m_nMaxNodes = (m_nLength - HEADER_SIZE) / m_sizes.node;
    if (m_bExact) {
      m_records = std::make_unique<RecordMap>(m_nLength, sizes);
      m_numbers = std::make_unique<NumberBits>(m_nMaxNodes);
    } else {
      const uint64_t key = MultisetSum::FreshKey();
      m_records = std::make_unique<CellBits>(m_nLength, sizes, key);
      m_numbers = std::make_unique<NumberSum>(key);
    }
    // Enough milestone records to a run that opening one pushes about a
    // thousand blocks.
    m_nRunRecords = std::max(1, 1024 / m_nNodeStrings);
    m_windows.emplace(m_file, std::max({m_sizes.node, m_sizes.block, m_sizes.milestone}));
    m_pNode.resize(m_sizes.node);
    m_pBlock.resize(m_sizes.block);
    m_pMilestone.resize(m_sizes.milestone);
    if (m_report.nodeCount > 0) Walk();
    m_numbers->EndWalk();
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
    if (m_file.ReadAt(0, header, HEADER_SIZE) != HEADER_SIZE) return FileEnded(0, "header");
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
    return m_windows->Read(offset, buffer, size) || FileEnded(offset, kind);
  }

  // The length was known before; a file that shrinks meanwhile is changed under us.
  bool FileEnded(int64_t offset, const char* kind) {
    Violate(offset, Format("the file ended inside the %s at offset %d", {kind, offset}));
    return false;
  }

  // Why a record of the kind cannot lie at target whatever else is reached, or nullptr.
  const char* OutOfReach(int32_t target, int kind) const {
    if (target < 0) return "is negative";
    if (target < HEADER_SIZE) return "points into the header";
    const int32_t size = kind == kNode ? m_sizes.node : kind == kBlock ? m_sizes.block : m_sizes.milestone;
    if (static_cast<int64_t>(target) + size > m_nLength) return "runs past the end of the file";
    return nullptr;
  }

  // Takes the record that a field points to, so that no record is reached
  // twice and no two overlap; reports at the field when it cannot. A field
  // whose record is out of reach is known again from its bytes; one whose
  // record was taken is noted as refused.
  bool Claim(int64_t field, const char* what, int32_t target, int kind) {
    const char* problem = OutOfReach(target, kind);
    if (problem == nullptr && (problem = m_records->Take(target, kind)) != nullptr) Refuse(field);
    if (problem != nullptr) {
      Violate(field, Format("the %s %d %s", {what, target, problem}));
      return false;
    }
    return true;
  }

  void Refuse(int64_t field) { m_refused.push_back(static_cast<int32_t>(field)); }

  // Whether a field of the node whose entry this is had its claim refused.
  bool Refused(const Pending& entry, int64_t field) const {
    return std::binary_search(m_refused.begin() + entry.refusedFrom, m_refused.begin() + entry.refusedTo,
                              static_cast<int32_t>(field));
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

  // Calls visit(value field, value) for each used slot of a slot array, as
  // ReadSlots finds them.
  template <typename Visit>
  void ForEachUsedSlot(const unsigned char* array, int64_t arrayOffset, int32_t count, Visit visit) const {
    for (int32_t i = 0; i < count; ++i) {
      const int64_t field = static_cast<int64_t>(i) * m_sizes.slot + m_nStringLength;
      const int32_t value = DecodeFixed32(array + field);
      if (value != -1) visit(arrayOffset + field, value);
    }
  }

  void Walk() {
    if (!Claim(kNodeCountOffset, "root node record at", ROOT_NODE_OFFSET, kNode)) return;
    m_pending.push_back(Pending{Pending::kNodeRecord, ROOT_NODE_OFFSET, 0, 0, 0, 0, 0});
    while (!m_pending.empty()) {
      const Pending entry = m_pending.back();
      m_pending.pop_back();
      // Every node below the one this entry belongs to is done.
      m_refused.resize(entry.refusedTo);
      switch (entry.kind) {
        case Pending::kNodeRecord:
          CheckNode(entry);
          break;
        case Pending::kBlockChildren:
          OpenBlock(entry);
          break;
        case Pending::kRunBlocks:
          OpenRun(entry);
          break;
      }
    }
  }

  void CheckNode(const Pending& node) {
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

    const uint32_t refusedFrom = static_cast<uint32_t>(m_refused.size());
    IndexWalk walk(node.depth, DecodeFixed32(&m_pNode[kNodeNumberOffset]));
    const int32_t ownUsed = CheckIndexSlots(&m_pNode[kNodeIndexOffset], node.offset + kNodeIndexOffset, walk, true);
    const int32_t firstMilestone = DecodeFixed32(&m_pNode[kFirstMilestoneOffset]);
    if (firstMilestone != -1 && ownUsed < m_nNodeStrings) {
      Violate(node.offset + kFirstMilestoneOffset,
              Format("the node has a milestone chain while only %d of its %d index slots are used",
                     {ownUsed, m_nNodeStrings}));
    }
    CheckChain(node.offset + kFirstMilestoneOffset, firstMilestone, walk);

    if (walk.children == 0 && terminal == 0) {
      Violate(node.offset + kTerminalOffset, "a node without children ends no string");
    }

    // The children are visited in the order the stack gives back: the last claimed first.
    std::sort(m_refused.begin() + refusedFrom, m_refused.end());
    Pending entry{Pending::kBlockChildren, 0, walk.depth, walk.number, 0, refusedFrom,
                  static_cast<uint32_t>(m_refused.size())};
    for (int32_t block : walk.ownBlocks) {
      entry.offset = block;
      m_pending.push_back(entry);
    }
    entry.kind = Pending::kRunBlocks;
    for (auto [first, records] : walk.runs) {
      entry.offset = first;
      entry.records = records;
      m_pending.push_back(entry);
    }
  }

  void CheckNodeNumber(const Pending& node) {
    const int64_t field = node.offset + kNodeNumberOffset;
    const int32_t number = DecodeFixed32(&m_pNode[kNodeNumberOffset]);
    const bool inRange = number >= 1 && number <= m_nMaxNodes;
    if (node.offset == ROOT_NODE_OFFSET && number != 1) {
      Violate(field, Format("the root's node number is %d, not 1", {number}));
    } else if (!inRange) {
      Violate(field, Format("the node number %d is outside 1 to %d, the most node records the file can hold",
                            {number, m_nMaxNodes}));
    } else if (number <= node.number) {
      Violate(field, Format("the node number %d is not greater than its parent's %d", {number, node.number}));
    }
    if (!inRange) return;
    if (m_numbers->Meet(number)) Violate(field, Format("the node number %d is also another node's", {number}));
    if (number > m_nGreatestNumber) {
      m_nGreatestNumber = number;
      m_nGreatestNumberField = field;
    }
  }

  void CheckChain(int64_t field, int32_t first, IndexWalk& walk) {
    const char* what = "first milestone offset";
    int64_t records = 0;
    for (int32_t record = first; record != -1;) {
      if (!Claim(field, what, record, kMilestone)) break;
      if (!Read(record, m_pMilestone.data(), m_sizes.milestone, "milestone record")) break;
      ++m_report.milestones;
      if (records++ % m_nRunRecords == 0) walk.runs.emplace_back(record, 0);
      ++walk.runs.back().second;
      const int32_t next = DecodeFixed32(&m_pMilestone[kNextMilestoneOffset]);
      const int32_t used =
          CheckIndexSlots(&m_pMilestone[kMilestoneIndexOffset], record + kMilestoneIndexOffset, walk, false);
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
  // many slots are used. The blocks of the node's own slots whose children
  // are to be visited are noted; those of its chain are found again when
  // their run is opened.
  int32_t CheckIndexSlots(const unsigned char* array, int64_t arrayOffset, IndexWalk& walk, bool own) {
    std::vector<Slot> slots = ReadSlots(array, arrayOffset, m_nNodeStrings);
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& slot = slots[i];
      if (walk.anyIndexToken && CompareTokens(slot.token, walk.lastIndexToken) <= 0) {
        Violate(slot.offset, Format("the index token of slot %d does not sort after the index token before it",
                                    {static_cast<int64_t>(i)}));
      }
      walk.anyIndexToken = true;
      walk.lastIndexToken = slot.token;
      if (CheckBlock(slot, walk) && own) walk.ownBlocks.push_back(slot.value);
    }
    return static_cast<int32_t>(slots.size());
  }

  // Answers whether the block was taken and read, so that its children are
  // to be visited.
  bool CheckBlock(const Slot& index, IndexWalk& walk) {
    if (!Claim(index.offset + m_nStringLength, "block offset", index.value, kBlock)) return false;
    if (!Read(index.value, m_pBlock.data(), m_sizes.block, "transition block")) {
      Refuse(index.offset + m_nStringLength);
      return false;
    }
    ++m_report.blocks;
    std::vector<Slot> children = ReadSlots(m_pBlock.data(), index.value, m_nTransitionStrings);
    if (children.empty()) {
      Violate(index.value, "the transition block holds no child");
      return true;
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
      Claim(child.offset + m_nStringLength, "child node offset", child.value, kNode);
    }
    return true;
  }

  // Pushes the children the block's slots claimed, in slot order.
  void OpenBlock(const Pending& block) {
    if (!Read(block.offset, m_pBlock.data(), m_sizes.block, "transition block")) return;
    Pending child{Pending::kNodeRecord, 0, block.depth + 1, block.number, 0, 0, block.refusedTo};
    ForEachUsedSlot(m_pBlock.data(), block.offset, m_nTransitionStrings, [&](int64_t field, int32_t value) {
      if (OutOfReach(value, kNode) != nullptr || Refused(block, field)) return;
      child.offset = value;
      m_pending.push_back(child);
    });
  }

  // Pushes the blocks the index slots of the run's records claimed and read, in index order.
  void OpenRun(const Pending& run) {
    Pending block = run;
    block.kind = Pending::kBlockChildren;
    int32_t record = run.offset;
    for (int32_t i = 0; i < run.records; ++i) {
      if (!Read(record, m_pMilestone.data(), m_sizes.milestone, "milestone record")) return;
      ForEachUsedSlot(&m_pMilestone[kMilestoneIndexOffset], record + kMilestoneIndexOffset, m_nNodeStrings,
                      [&](int64_t field, int32_t value) {
                        if (OutOfReach(value, kBlock) != nullptr || Refused(run, field)) return;
                        block.offset = value;
                        m_pending.push_back(block);
                      });
      record = DecodeFixed32(&m_pMilestone[kNextMilestoneOffset]);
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
  bool m_bExact;

  int32_t m_nStringLength = 0;
  int32_t m_nNodeStrings = 0;
  int32_t m_nTransitionStrings = 0;
  RecordSizes m_sizes{};
  int64_t m_nLength = 0;
  int64_t m_nMaxNodes = 0;
  int64_t m_nCountSum = 0;
  int32_t m_nGreatestNumber = 0;
  int64_t m_nGreatestNumberField = 0;
  int32_t m_nRunRecords = 1;

  std::optional<FileWindows> m_windows;
  std::unique_ptr<ReachedRecords> m_records;
  std::unique_ptr<NodeNumbers> m_numbers;
  std::vector<Pending> m_pending;
  std::vector<int32_t> m_refused;  // value fields whose claim failed, by node (see Pending)
  std::vector<unsigned char> m_pNode;
  std::vector<unsigned char> m_pBlock;
  std::vector<unsigned char> m_pMilestone;
};

}  // namespace

CheckReport CheckDictionary(const std::string& fileName, FileSystem& fs, CheckWalk walk) {
  std::unique_ptr<BinaryFile> file = fs.OpenBinary(fileName, false);
  // A build holding the file is still writing it: what it shows is no damage.
  if (!file->TryLock(LockMode::kShared)) throw FileError::InUse(fileName);
  CheckReport report;
  try {
    Checker(*file, report, walk == CheckWalk::kExact).Run();
  } catch (const NeedsExactWalk&) {
    report = CheckReport{};
    Checker(*file, report, true).Run();
  }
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
