// The milestone chains of the nodes: the part of a node's index past its own
// N slots, in milestone records linked from the node (store/format.h). This
// is the one place that knows whether a chain is walked record by record or
// searched in its directory: for a node whose chain grew long, the chain's
// index slots held in memory, sorted, written back to their records when the
// directories outgrow their budget and at the latest by WriteBack. A chain
// too long for half the budget is held thin instead: the first token of
// every k-th record, and the index slots inserted since the chain was last
// rewritten, merged into it in one pass down the chain when they fill their
// share. k stays at kMarkEvery, so that a lookup reads at most that many
// records, while the marks fit their share of the budget (L+4 bytes a mark,
// (L+4)/16 bytes a record of chain: at L=10, the default budget marks a
// chain of 5.2M records, a node of 10M children at N=2); past it, every
// other mark goes and k doubles, so that memory stays within the budget. The records written are those of the walk down the chain either
// way; the thin form only gathers the shifts that each insertion makes down
// the rest of the chain into one pass for many insertions.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/coding.h"
#include "store/format.h"
#include "store/read_ahead.h"
#include "store/records.h"
#include "store/slot_array.h"
#include "store/slot_runs.h"

namespace orrelin {

// How a lookup may touch the record buffers and the engine. A building
// lookup reads into the record buffers, counts its reads, and loads and
// uses chain directories. A read-only one reads into buffers of its own,
// uncounted, and leaves the directories as they were: the bytes a record
// buffer holds in its unused slots reach the file with the next record
// written from it, and which directories are held decides which records are
// written back, and when.
enum class Lookup { kBuilding, kReadOnly };

// Where a token falls in a node's chain: the last index slot whose token is
// not greater, and the milestone record that holds it (for a slot that a
// thin directory holds and the file's chain does not yet, a record of the
// chain before it).
struct ChainHit {
  bool found = false;
  CString token;
  int32_t block = -1;
  int32_t record = -1;
};

class MilestoneChains {
 public:
  // A node whose chain is searched past directoryMinRecords records (0:
  // never) gets a directory; all directories together hold at most
  // directoryEntries index slots. A read-only walk down a long chain of a
  // file that reads in parallel has the file read ahead of it on up to
  // readThreads threads (1: none).
  MilestoneChains(RecordFile& records, const RecordSizes& sizes, int32_t nodeStrings, int32_t directoryMinRecords,
                  size_t directoryEntries, size_t readThreads = 1);

  // Where the token falls in the chain of the node at node, which begins at first.
  ChainHit Find(int32_t node, int32_t first, std::string_view token, Lookup how);
  // Inserts token -> block in index order into the chain from its milestone
  // record at record on, each full record passing its greatest slot to the
  // next, and a record appended when the last one overflows.
  void InsertFrom(int32_t node, int32_t record, const CString& token, int32_t block);
  // Inserts the greatest slot that the node's own index slots passed on, at
  // the front of its chain; a chain is started when first is -1. Answers the
  // chain's first record.
  int32_t PushFront(int32_t node, int32_t first, const CString& token, int32_t block);
  // Calls visit(record, bytes, field) for every milestone record of the
  // chain as the file holds it, in chain order, with the offset of the
  // field that names it; the node's directory, if it has one, is written
  // back first.
  template <typename Visit>
  void ForEachRecord(int32_t node, int32_t first, Visit visit);

  // Writes every directory's records that are out of date back to the file.
  void WriteBack();
  // The most index slots and marks that the directories held at once,
  // with those a rewrite of a thin chain carries: the budget at most, but
  // for half of it more while a chain found too long is loaded, or while
  // the directories are written back to make room.
  size_t PeakEntries() const { return m_nPeakEntries; }
  // The same, then lets every directory go.
  void WriteBackAndForget();

 private:
  // The index slots of one node's chain, in index order; record j of the
  // chain holds slots jN to jN+N-1. The file's copies of the records from
  // staleFrom on are out of date until written back.
  //
  // A thin directory holds the chain as the file has it through marks:
  // the first slot of records 0, k, 2k... of the chain, its value naming
  // the record. Its slots are those inserted since, which the file's chain
  // lacks; records holds the records appended for them, not yet linked.
  struct Directory {
    explicit Directory(int32_t stringLength) : slots(stringLength) {}
    std::vector<int32_t> records;
    SlotRuns slots;
    size_t staleFrom = 0;
    uint64_t lastUse = 0;
    bool thin = false;
    std::vector<unsigned char> marks;
    size_t markEvery = kMarkEvery;
    size_t fileRecords = 0;
    size_t fileSlots = 0;
  };

  // Calls step(record) with each record of the chain from first on read
  // into buffer, until step answers false; a read-only walk reads windows
  // of up to window bytes. A chain longer than the file can hold loops, and
  // following it would never end: it is rejected as damaged.
  template <typename Step>
  void Walk(int32_t first, unsigned char* buffer, Lookup how, Step step, int32_t window = kChainWindow);

  SlotArray Slots(unsigned char* record) const {
    return SlotArray(record + kMilestoneIndexOffset, m_nNodeStrings, m_nStringLength);
  }
  int32_t Append() { return m_records.Append(m_pMilestone.data(), m_nMilestoneSize); }
  void Write(int32_t offset) { m_records.Write(offset, m_pMilestone.data(), m_nMilestoneSize); }
  void SetNext(int32_t offset) { EncodeFixed32(&m_pMilestone[kNextMilestoneOffset], offset); }

  ChainHit FindOnce(int32_t node, int32_t first, std::string_view token, Lookup how);
  ChainHit SearchDirectory(const Directory& directory, std::string_view token) const;
  ChainHit Search(const Directory& directory, std::string_view token, Lookup how);
  ChainHit SearchThin(const Directory& directory, std::string_view token, Lookup how);
  ConstSlotArray Marks(const Directory& directory) const {
    return ConstSlotArray(directory.marks.data(), static_cast<int32_t>(directory.marks.size() / m_nSlotSize),
                          m_nStringLength);
  }
  // The last mark whose token is not greater than the token; -1 when there is none.
  int32_t LastMarkNotGreater(const Directory& directory, std::string_view token) const;
  // Marks the record at index of the chain, whose first slot is given, when
  // index is a multiple of k; past its share, every other mark goes and k doubles.
  void AddMark(Directory& directory, size_t index, int32_t record, const unsigned char* firstSlot);
  size_t Entries(const Directory& directory) const {
    return directory.slots.size() + (directory.thin ? directory.marks.size() / m_nSlotSize : 0);
  }
  // A whole directory takes half the budget at most; a thin one's marks
  // five eighths, and its inserted slots half of what the marks leave of
  // three quarters, an eighth at least: a rewrite carries at most the
  // inserted slots and a record's more beside them. The fewer the marks,
  // the more insertions a rewrite of the chain takes in.
  static constexpr size_t kMarkEvery = 16;
  size_t WholeShare() const { return m_nDirectoryBudget / 2; }
  size_t MarkShare() const { return std::max<size_t>(m_nDirectoryBudget / 8 * 5, 1); }
  size_t InsertedShare(const Directory& directory) const {
    const size_t marks = directory.marks.size() / m_nSlotSize;
    const size_t room = m_nDirectoryBudget / 4 * 3;
    return std::max({marks < room ? (room - marks) / 2 : 0, m_nDirectoryBudget / 8, size_t{1}});
  }
  void Held(size_t carried = 0) { m_nPeakEntries = std::max(m_nPeakEntries, m_nDirectoryEntries + carried); }
  // Makes a whole directory thin, its records written back first.
  void MakeThin(Directory& directory);
  Directory LoadThin(int32_t first);
  void InsertThin(Directory& directory, const CString& token, int32_t block);
  // Merges a thin directory's slots into the file's chain, rewriting it
  // from the mark before the smallest of them to its end.
  void Rewrite(Directory& directory);
  void InsertIntoRecords(int32_t record, const CString& token, int32_t block);
  // The node's directory, or nullptr; Use marks it as the most recently used.
  Directory* Use(int32_t node);
  Directory* Peek(int32_t node);
  Directory& Load(int32_t node, int32_t first);
  void MakeRoom();
  void Insert(Directory& directory, const CString& token, int32_t block);
  void WriteBack(Directory& directory);

  RecordFile& m_records;
  int32_t m_nSlotSize;
  int32_t m_nStringLength;
  int32_t m_nNodeStrings;
  int32_t m_nMilestoneSize;
  int32_t m_nDirectoryMinRecords;
  size_t m_nDirectoryBudget;
  size_t m_nReadThreads;
  // The milestone record last read or about to be written, and the one a
  // read-only lookup reads.
  std::vector<unsigned char> m_pMilestone;
  std::vector<unsigned char> m_pLookupMilestone;
  // The window of the file a read-only walk down a chain reads, and where it lies.
  static constexpr int32_t kChainWindow = 16 << 10;
  // The window of a walk of the k records from a mark of a thin chain: at
  // a few hundred bytes apart, they mostly lie within it.
  static constexpr int32_t kMarkWindow = 4 << 10;
  std::vector<unsigned char> m_pWindow;
  int64_t m_nWindowStart = 0;
  int64_t m_nWindowEnd = 0;

  // The answer of the last building lookup, until the chains change: an
  // insertion looks up again the token whose child it just failed to
  // find, and in a thin chain that lookup is the walk of up to k records.
  struct LastFind {
    bool valid = false;
    int32_t node = -1;
    int32_t first = -1;
    CString token;
    ChainHit hit;
  };
  LastFind m_lastFind;
  void Changed() { m_lastFind.valid = false; }

  std::unordered_map<int32_t, Directory> m_directories;
  size_t m_nDirectoryEntries = 0;
  size_t m_nPeakEntries = 0;
  uint64_t m_nClock = 0;
  // The last node asked about, and its directory or nullptr: most lookups
  // ask about the node just asked about.
  int32_t m_nLastNode = -1;
  Directory* m_pLastDirectory = nullptr;
};

template <typename Step>
void MilestoneChains::Walk(int32_t first, unsigned char* buffer, Lookup how, Step step, int32_t window) {
  const int64_t limit = m_records.length() / m_nMilestoneSize;
  int64_t steps = 0;
  // A read-only walk reads the chain past its first record in windows of
  // the file: a chain's records are appended in its order, each mostly a
  // few KiB after the one before. The window holds only within this walk.
  m_nWindowEnd = m_nWindowStart = 0;
  std::unique_ptr<ReadAhead> ahead;
  for (int32_t record = first; record != -1; record = DecodeFixed32(buffer + kNextMilestoneOffset)) {
    if (++steps > limit) throw FileError(m_records.name(), "a milestone chain loops", true);
    if (how == Lookup::kBuilding) {
      m_records.Read(record, buffer, m_nMilestoneSize, "milestone record");
    } else if (steps == 1) {
      m_records.Read(record, buffer, m_nMilestoneSize, "milestone record");
    } else {
      // A record the read-ahead does not hold is read as it would be without it.
      const unsigned char* bytes = ahead ? ahead->Record(record) : nullptr;
      if (bytes == nullptr) {
        if (record < m_nWindowStart || static_cast<int64_t>(record) + m_nMilestoneSize > m_nWindowEnd) {
          m_pWindow.resize(kChainWindow);
          m_nWindowStart = record;
          m_nWindowEnd = record + static_cast<int64_t>(m_records.PeekWindow(record, m_pWindow.data(), window,
                                                                             m_nMilestoneSize, "milestone record"));
        }
        bytes = &m_pWindow[record - m_nWindowStart];
      }
      std::memcpy(buffer, bytes, m_nMilestoneSize);
      // A long chain spread through the file has the rest of it read ahead.
      if (!ahead && ReadAhead::Worthwhile(m_records, steps, record - first, m_nReadThreads)) {
        ahead = std::make_unique<ReadAhead>(m_records, record, m_nMilestoneSize, m_nReadThreads);
      }
    }
    if (!step(record)) return;
  }
}

template <typename Visit>
void MilestoneChains::ForEachRecord(int32_t node, int32_t first, Visit visit) {
  Changed();
  if (Directory* directory = Peek(node)) WriteBack(*directory);
  int64_t field = static_cast<int64_t>(node) + kFirstMilestoneOffset;
  Walk(first, m_pMilestone.data(), Lookup::kBuilding, [&](int32_t record) {
    visit(record, static_cast<const unsigned char*>(m_pMilestone.data()), field);
    field = static_cast<int64_t>(record) + kNextMilestoneOffset;
    return true;
  });
}

}  // namespace orrelin
