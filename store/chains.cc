#include "store/chains.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <tuple>

namespace orrelin {
namespace {

// A stretch of the file that a rewrite of a chain reads its records from,
// or writes them into, in one transfer for many records: the records of a
// long chain follow each other through the file a few hundred bytes apart,
// and a page of the cache for each would cost a read, and a write when it
// is evicted, for every few records of every rewrite.
class ChainWindow {
 public:
  static constexpr int32_t kBytes = 256 << 10;

  ChainWindow(RecordFile& records, int32_t recordSize) : records_(records), recordSize_(recordSize) {}

  // The record at offset; a record outside the window moves it there.
  const unsigned char* Record(int32_t offset) {
    if (!Holds(offset)) Move(offset);
    return &bytes_[offset - start_];
  }
  void Write(int32_t offset, const unsigned char* record) {
    if (!Holds(offset)) Move(offset);
    std::memcpy(&bytes_[offset - start_], record, static_cast<size_t>(recordSize_));
    dirtyFrom_ = std::min(dirtyFrom_, static_cast<int64_t>(offset));
    dirtyTo_ = std::max(dirtyTo_, static_cast<int64_t>(offset) + recordSize_);
  }
  // Writes back the stretch that the records written span.
  void Flush() {
    if (dirtyFrom_ >= dirtyTo_) return;
    records_.WriteWindow(static_cast<int32_t>(dirtyFrom_), &bytes_[dirtyFrom_ - start_],
                         static_cast<int32_t>(dirtyTo_ - dirtyFrom_));
    dirtyFrom_ = INT64_MAX;
    dirtyTo_ = 0;
  }

 private:
  bool Holds(int32_t offset) const { return offset >= start_ && static_cast<int64_t>(offset) + recordSize_ <= end_; }
  void Move(int32_t offset) {
    Flush();
    bytes_.resize(kBytes);
    start_ = offset;
    end_ = offset + static_cast<int64_t>(records_.PeekWindow(offset, bytes_.data(), kBytes, recordSize_, "milestone record"));
  }

  RecordFile& records_;
  int32_t recordSize_;
  std::vector<unsigned char> bytes_;
  int64_t start_ = 0;
  int64_t end_ = 0;
  int64_t dirtyFrom_ = INT64_MAX;
  int64_t dirtyTo_ = 0;
};

}  // namespace

MilestoneChains::MilestoneChains(RecordFile& records, const RecordSizes& sizes, int32_t nodeStrings,
                                 int32_t directoryMinRecords, size_t directoryEntries, size_t readThreads)
    : m_records(records),
      m_nSlotSize(sizes.slot),
      m_nStringLength(sizes.slot - kSlotValueSize),
      m_nNodeStrings(nodeStrings),
      m_nMilestoneSize(sizes.milestone),
      m_nDirectoryMinRecords(directoryMinRecords),
      m_nDirectoryBudget(directoryEntries),
      m_nReadThreads(ReadAhead::Threads(readThreads)),
      m_pMilestone(m_nMilestoneSize, 0),
      m_pLookupMilestone(m_nMilestoneSize, 0) {}

ChainHit MilestoneChains::Find(int32_t node, int32_t first, std::string_view token, Lookup how) {
  const bool building = how == Lookup::kBuilding;
  if (!building) return FindOnce(node, first, token, how);
  if (!m_lastFind.valid || m_lastFind.node != node || m_lastFind.first != first || m_lastFind.token != token) {
    // The lookup may load a directory and make room, which changes nothing
    // that a lookup answers.
    ChainHit hit = FindOnce(node, first, token, how);
    m_lastFind = LastFind{true, node, first, CString(token), std::move(hit)};
  } else {
    // Its directory is used as a lookup again would use it.
    Use(node);
  }
  return m_lastFind.hit;
}

ChainHit MilestoneChains::FindOnce(int32_t node, int32_t first, std::string_view token, Lookup how) {
  const bool building = how == Lookup::kBuilding;
  if (Directory* directory = building ? Use(node) : Peek(node)) return Search(*directory, token, how);
  unsigned char* buffer = building ? m_pMilestone.data() : m_pLookupMilestone.data();
  ChainHit hit;
  bool longChain = false;
  int32_t walked = 0;
  Walk(first, buffer, how, [&](int32_t record) {
    SlotScan scan = Slots(buffer).Scan(token);
    if (scan.last != -1) hit = ChainHit{true, CString(scan.token), scan.value, record};
    if (scan.equal || scan.greaterSeen) return false;
    // A chain that goes on past the records a walk may take gets its directory.
    longChain = building && m_nDirectoryMinRecords > 0 && ++walked == m_nDirectoryMinRecords &&
                DecodeFixed32(buffer + kNextMilestoneOffset) != -1;
    return !longChain;
  });
  return longChain ? Search(Load(node, first), token, how) : hit;
}

ChainHit MilestoneChains::Search(const Directory& directory, std::string_view token, Lookup how) {
  return directory.thin ? SearchThin(directory, token, how) : SearchDirectory(directory, token);
}

ChainHit MilestoneChains::SearchThin(const Directory& directory, std::string_view token, Lookup how) {
  // The answer is the greater of the slots inserted since the last rewrite
  // and the file's chain, where it lies within the k records from the last
  // mark not greater: the next mark is greater.
  ChainHit inserted;
  const int32_t mark = LastMarkNotGreater(directory, token);
  const int32_t markRecord = Marks(directory).Value(std::max(mark, 0));
  if (auto hit = directory.slots.LastNotGreater(token)) {
    // It has no record of its own yet: it falls at or after the mark's.
    inserted = ChainHit{true, CString(hit->token), hit->value, markRecord};
  }
  if (mark == -1) return inserted;
  unsigned char* buffer = how == Lookup::kBuilding ? m_pMilestone.data() : m_pLookupMilestone.data();
  ChainHit onFile;
  size_t walked = 0;
  // A building lookup reads windows of the file too: a page of the cache
  // for each record would push out the pages of the nodes and blocks that
  // the insertion goes on to. The bytes read are the file's as the cache
  // holds them.
  Walk(
      markRecord, buffer, Lookup::kReadOnly,
      [&](int32_t record) {
        SlotScan scan = Slots(buffer).Scan(token);
        if (scan.last != -1) onFile = ChainHit{true, CString(scan.token), scan.value, record};
        return !scan.equal && !scan.greaterSeen && ++walked < directory.markEvery;
      },
      kMarkWindow);
  return inserted.found && (!onFile.found || inserted.token > onFile.token) ? inserted : onFile;
}

int32_t MilestoneChains::LastMarkNotGreater(const Directory& directory, std::string_view token) const {
  const ConstSlotArray marks = Marks(directory);
  int32_t low = 0;
  int32_t high = marks.count();
  while (low < high) {
    int32_t middle = low + (high - low) / 2;
    if (marks.Token(middle) <= token) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low - 1;
}

void MilestoneChains::AddMark(Directory& directory, size_t index, int32_t record, const unsigned char* firstSlot) {
  if (index % directory.markEvery != 0) return;
  const size_t size = m_nSlotSize;
  directory.marks.insert(directory.marks.end(), firstSlot, firstSlot + size);
  EncodeFixed32(&directory.marks[directory.marks.size() - kSlotValueSize], record);
  const size_t count = directory.marks.size() / size;
  if (count <= MarkShare()) return;
  size_t kept = 0;
  for (size_t i = 0; i < count; i += 2, ++kept) {
    std::memmove(&directory.marks[kept * size], &directory.marks[i * size], size);
  }
  directory.marks.resize(kept * size);
  directory.markEvery *= 2;
}

ChainHit MilestoneChains::SearchDirectory(const Directory& directory, std::string_view token) const {
  auto hit = directory.slots.LastNotGreater(token);
  if (!hit) return {};
  return ChainHit{true, CString(hit->token), hit->value, directory.records[hit->position / m_nNodeStrings]};
}

void MilestoneChains::InsertFrom(int32_t node, int32_t record, const CString& token, int32_t block) {
  Changed();
  if (Directory* directory = Use(node)) {
    Insert(*directory, token, block);
  } else {
    InsertIntoRecords(record, token, block);
  }
}

int32_t MilestoneChains::PushFront(int32_t node, int32_t first, const CString& token, int32_t block) {
  Changed();
  if (first == -1) {
    SlotArray slots = Slots(m_pMilestone.data());
    slots.Put(0, token, block);
    slots.MarkUnused(1);
    SetNext(-1);
    return Append();
  }
  if (m_nDirectoryMinRecords > 0) {
    // With the chain in memory, no record has to be read and rewritten to
    // pass the overflow down.
    Directory* directory = Use(node);
    Insert(directory ? *directory : Load(node, first), token, block);
  } else {
    InsertIntoRecords(first, token, block);
  }
  return first;
}

void MilestoneChains::InsertIntoRecords(int32_t record, const CString& token, int32_t block) {
  // Each full record keeps its N smallest slots and hands the greatest on,
  // until a record takes it or the chain ends.
  CString carriedToken = token;
  int32_t carriedBlock = block;
  Walk(record, m_pMilestone.data(), Lookup::kBuilding, [&](int32_t at) {
    std::optional<SlotMap::Entry> greatest = Slots(m_pMilestone.data()).Insert(carriedToken, carriedBlock);
    if (!greatest) {
      Write(at);
      return false;
    }
    int32_t next = DecodeFixed32(&m_pMilestone[kNextMilestoneOffset]);
    if (next == -1) {
      // The new last record is appended before the record that points to it is written.
      const std::vector<unsigned char> full = m_pMilestone;
      SlotArray slots = Slots(m_pMilestone.data());
      slots.Put(0, greatest->first, greatest->second);
      slots.MarkUnused(1);
      SetNext(-1);
      int32_t appended = Append();
      std::copy(full.begin(), full.end(), m_pMilestone.begin());
      SetNext(appended);
      Write(at);
      return false;
    }
    Write(at);
    carriedToken = std::move(greatest->first);
    carriedBlock = greatest->second;
    return true;
  });
}

MilestoneChains::Directory* MilestoneChains::Use(int32_t node) {
  if (node != m_nLastNode) {
    m_nLastNode = node;
    m_pLastDirectory = Peek(node);
  }
  if (m_pLastDirectory) m_pLastDirectory->lastUse = ++m_nClock;
  return m_pLastDirectory;
}

MilestoneChains::Directory* MilestoneChains::Peek(int32_t node) {
  auto found = m_directories.find(node);
  return found == m_directories.end() ? nullptr : &found->second;
}

MilestoneChains::Directory& MilestoneChains::Load(int32_t node, int32_t first) {
  Directory directory(m_nStringLength);
  bool tooLong = false;
  Walk(first, m_pMilestone.data(), Lookup::kBuilding, [&](int32_t record) {
    directory.records.push_back(record);
    const SlotArray slots = Slots(m_pMilestone.data());
    for (int32_t i = 0, used = slots.UsedCount(); i < used; ++i) directory.slots.Append(slots.Slot(i));
    tooLong = directory.slots.size() > WholeShare();
    return !tooLong;
  });
  if (tooLong) {
    Held(directory.slots.size());
    directory = LoadThin(first);
  }
  directory.staleFrom = directory.records.size();
  directory.lastUse = ++m_nClock;
  m_nDirectoryEntries += Entries(directory);
  Directory& loaded = m_directories.emplace(node, std::move(directory)).first->second;
  m_nLastNode = node;
  m_pLastDirectory = &loaded;
  MakeRoom();
  Held();
  return loaded;
}

MilestoneChains::Directory MilestoneChains::LoadThin(int32_t first) {
  Directory directory(m_nStringLength);
  directory.thin = true;
  Walk(first, m_pMilestone.data(), Lookup::kBuilding, [&](int32_t record) {
    const SlotArray slots = Slots(m_pMilestone.data());
    AddMark(directory, directory.fileRecords++, record, slots.Slot(0));
    directory.fileSlots += slots.UsedCount();
    return true;
  });
  return directory;
}

void MilestoneChains::MakeThin(Directory& directory) {
  WriteBack(directory);
  const size_t before = Entries(directory);
  directory.thin = true;
  directory.markEvery = kMarkEvery;
  directory.fileRecords = directory.records.size();
  directory.fileSlots = directory.slots.size();
  directory.slots.ForEachFrom(0, [&](size_t position, const unsigned char* bytes) {
    if (position % m_nNodeStrings == 0) {
      AddMark(directory, position / m_nNodeStrings, directory.records[position / m_nNodeStrings], bytes);
    }
  });
  std::vector<int32_t>().swap(directory.records);
  directory.slots = SlotRuns(m_nStringLength);
  m_nDirectoryEntries = m_nDirectoryEntries - before + Entries(directory);
}

void MilestoneChains::MakeRoom() {
  if (m_nDirectoryEntries <= m_nDirectoryBudget) return;
  // Down to three quarters of the budget at once, oldest first, so that the
  // search for the oldest is paid once for many evictions. The most recent
  // directory stays, however large: it is the one in use.
  std::vector<std::pair<uint64_t, int32_t>> byAge;
  for (const auto& [node, directory] : m_directories) byAge.emplace_back(directory.lastUse, node);
  std::sort(byAge.begin(), byAge.end());
  byAge.pop_back();
  for (const auto& [lastUse, node] : byAge) {
    if (m_nDirectoryEntries <= m_nDirectoryBudget / 4 * 3) break;
    auto oldest = m_directories.find(node);
    WriteBack(oldest->second);
    m_nDirectoryEntries -= Entries(oldest->second);
    m_directories.erase(oldest);
    if (node == m_nLastNode) m_nLastNode = -1;
  }
}

void MilestoneChains::Insert(Directory& directory, const CString& token, int32_t block) {
  if (directory.thin) return InsertThin(directory, token, block);
  size_t position = directory.slots.Insert(token, block);
  ++m_nDirectoryEntries;
  directory.staleFrom = std::min(directory.staleFrom, position / m_nNodeStrings);
  if (directory.slots.size() > directory.records.size() * m_nNodeStrings) {
    // The chain grows by a record at its end, appended when a walk down the
    // chain would append it; the record before it must now point to it. Its
    // content is written with the rest of the stale records.
    directory.staleFrom = std::min(directory.staleFrom, directory.records.size() - 1);
    directory.records.push_back(Append());
  }
  if (directory.slots.size() > WholeShare()) MakeThin(directory);
  MakeRoom();
  Held();
}

void MilestoneChains::InsertThin(Directory& directory, const CString& token, int32_t block) {
  directory.slots.Insert(token, block);
  ++m_nDirectoryEntries;
  // The record the chain grows by is appended when a walk down the chain
  // would append it, and linked and written by the rewrite.
  if (directory.fileSlots + directory.slots.size() > (directory.fileRecords + directory.records.size()) * m_nNodeStrings) {
    directory.records.push_back(Append());
  }
  Held();
  if (directory.slots.size() >= InsertedShare(directory)) {
    Rewrite(directory);
    // The marks grew with the chain: the other directories make room for them.
    MakeRoom();
  }
}

void MilestoneChains::Rewrite(Directory& directory) {
  if (directory.slots.size() == 0) return;
  const size_t n = m_nNodeStrings;
  const size_t size = m_nSlotSize;
  const size_t before = Entries(directory);
  const size_t fileRecords = directory.fileRecords;
  const size_t records = fileRecords + directory.records.size();
  auto tokenOf = [&](const unsigned char* slot) {
    return std::string_view(reinterpret_cast<const char*>(slot), strnlen(reinterpret_cast<const char*>(slot), m_nStringLength));
  };
  CString smallest;
  directory.slots.ForEachFrom(0, [&](size_t position, const unsigned char* bytes) {
    if (position == 0) smallest = CString(tokenOf(bytes));
  });
  const int32_t mark = std::max(LastMarkNotGreater(directory, smallest), 0);
  int32_t nextToRead = Marks(directory).Value(mark);
  directory.marks.resize(mark * size);

  // The file's slots from the mark's record on, read ahead of the records
  // written over them, with each record read and its successor.
  // Each record is read before it is written over, so the records that the
  // reading window holds are never those written since it was read.
  ChainWindow reading(m_records, m_nMilestoneSize);
  ChainWindow writing(m_records, m_nMilestoneSize);
  std::vector<unsigned char> in(m_nMilestoneSize);
  std::vector<unsigned char> carried;
  size_t carriedHead = 0;
  std::deque<std::pair<int32_t, int32_t>> read;
  size_t readIndex = mark * directory.markEvery;
  auto readNext = [&] {
    if (carriedHead > (size_t{64} << 10) && carriedHead * 2 > carried.size()) {
      carried.erase(carried.begin(), carried.begin() + static_cast<std::ptrdiff_t>(carriedHead));
      carriedHead = 0;
    }
    std::memcpy(in.data(), reading.Record(nextToRead), m_nMilestoneSize);
    const SlotArray slots = Slots(in.data());
    const int32_t next = DecodeFixed32(&in[kNextMilestoneOffset]);
    read.emplace_back(nextToRead, next);
    carried.insert(carried.end(), slots.Slot(0), slots.Slot(0) + slots.UsedCount() * size);
    if (++readIndex < fileRecords && next == -1) {
      throw FileError(m_records.name(), "a milestone chain ends before its records", true);
    }
    nextToRead = next;
    Held((carried.size() - carriedHead) / size);
  };

  SlotArray out = Slots(m_pMilestone.data());
  size_t used = 0;
  size_t outIndex = mark * directory.markEvery;
  auto flush = [&] {
    while (outIndex < fileRecords && readIndex <= outIndex) readNext();
    int32_t record;
    int32_t next = -1;
    if (outIndex < fileRecords) {
      std::tie(record, next) = read.front();
      read.pop_front();
    } else {
      record = directory.records[outIndex - fileRecords];
    }
    if (outIndex + 1 >= fileRecords) next = outIndex + 1 < records ? directory.records[outIndex + 1 - fileRecords] : -1;
    out.MarkUnused(static_cast<int32_t>(used));
    SetNext(next);
    writing.Write(record, m_pMilestone.data());
    AddMark(directory, outIndex, record, out.Slot(0));
    ++outIndex;
    used = 0;
  };
  auto emit = [&](const unsigned char* slot) {
    std::memcpy(out.Slot(static_cast<int32_t>(used)), slot, size);
    if (++used == n) flush();
  };
  // Writes the file's slots that come before the bound, all of them without one.
  std::vector<unsigned char> front(size);
  auto emitCarried = [&](std::optional<std::string_view> bound) {
    for (;;) {
      if (carriedHead == carried.size() && readIndex < fileRecords) readNext();
      if (carriedHead == carried.size()) return;
      if (bound && tokenOf(&carried[carriedHead]) > *bound) return;
      std::memcpy(front.data(), &carried[carriedHead], size);
      carriedHead += size;
      emit(front.data());
    }
  };
  directory.slots.ForEachFrom(0, [&](size_t, const unsigned char* bytes) {
    emitCarried(tokenOf(bytes));
    emit(bytes);
  });
  emitCarried(std::nullopt);
  if (used > 0) flush();
  writing.Flush();
  if (outIndex != records) throw FileError(m_records.name(), "a milestone chain holds fewer slots than its records", true);

  directory.fileRecords = records;
  directory.fileSlots += directory.slots.size();
  directory.records.clear();
  directory.slots = SlotRuns(m_nStringLength);
  m_nDirectoryEntries = m_nDirectoryEntries - before + Entries(directory);
}

void MilestoneChains::WriteBack(Directory& directory) {
  if (directory.thin) return Rewrite(directory);
  const size_t n = m_nNodeStrings;
  SlotArray slots = Slots(m_pMilestone.data());
  auto write = [&](size_t record, size_t used) {
    slots.MarkUnused(static_cast<int32_t>(used));
    SetNext(record + 1 < directory.records.size() ? directory.records[record + 1] : -1);
    Write(directory.records[record]);
  };
  size_t used = 0;
  directory.slots.ForEachFrom(directory.staleFrom * n, [&](size_t position, const unsigned char* bytes) {
    std::memcpy(slots.Slot(static_cast<int32_t>(position % n)), bytes, m_nSlotSize);
    if (++used == n) {
      write(position / n, used);
      used = 0;
    }
  });
  if (used > 0) write((directory.slots.size() - 1) / n, used);
  directory.staleFrom = directory.records.size();
}

void MilestoneChains::WriteBack() {
  Changed();
  for (auto& [node, directory] : m_directories) WriteBack(directory);
}

void MilestoneChains::WriteBackAndForget() {
  Changed();
  WriteBack();
  m_directories.clear();
  m_nDirectoryEntries = 0;
  m_nLastNode = -1;
  m_pLastDirectory = nullptr;
}

}  // namespace orrelin
