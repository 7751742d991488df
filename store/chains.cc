#include "store/chains.h"

#include <algorithm>
#include <cstring>

namespace orrelin {

MilestoneChains::MilestoneChains(RecordFile& records, const RecordSizes& sizes, int32_t nodeStrings,
                                 int32_t directoryMinRecords, size_t directoryEntries)
    : m_records(records),
      m_nSlotSize(sizes.slot),
      m_nStringLength(sizes.slot - kSlotValueSize),
      m_nNodeStrings(nodeStrings),
      m_nMilestoneSize(sizes.milestone),
      m_nDirectoryMinRecords(directoryMinRecords),
      m_nDirectoryBudget(directoryEntries),
      m_pMilestone(m_nMilestoneSize, 0),
      m_pLookupMilestone(m_nMilestoneSize, 0) {}

ChainHit MilestoneChains::Find(int32_t node, int32_t first, std::string_view token, Lookup how) {
  const bool building = how == Lookup::kBuilding;
  if (Directory* directory = building ? Use(node) : Peek(node)) return SearchDirectory(*directory, token);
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
  return longChain ? SearchDirectory(Load(node, first), token) : hit;
}

ChainHit MilestoneChains::SearchDirectory(const Directory& directory, std::string_view token) const {
  auto hit = directory.slots.LastNotGreater(token);
  if (!hit) return {};
  return ChainHit{true, CString(hit->token), hit->value, directory.records[hit->position / m_nNodeStrings]};
}

void MilestoneChains::InsertFrom(int32_t node, int32_t record, const CString& token, int32_t block) {
  if (Directory* directory = Use(node)) {
    Insert(*directory, token, block);
  } else {
    InsertIntoRecords(record, token, block);
  }
}

int32_t MilestoneChains::PushFront(int32_t node, int32_t first, const CString& token, int32_t block) {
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
  Directory directory{{}, SlotRuns(m_nStringLength)};
  Walk(first, m_pMilestone.data(), Lookup::kBuilding, [&](int32_t record) {
    directory.records.push_back(record);
    const SlotArray slots = Slots(m_pMilestone.data());
    for (int32_t i = 0, used = slots.UsedCount(); i < used; ++i) directory.slots.Append(slots.Slot(i));
    return true;
  });
  directory.staleFrom = directory.records.size();
  directory.lastUse = ++m_nClock;
  m_nDirectoryEntries += directory.slots.size();
  Directory& loaded = m_directories.emplace(node, std::move(directory)).first->second;
  m_nLastNode = node;
  m_pLastDirectory = &loaded;
  MakeRoom();
  return loaded;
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
    m_nDirectoryEntries -= oldest->second.slots.size();
    m_directories.erase(oldest);
    if (node == m_nLastNode) m_nLastNode = -1;
  }
}

void MilestoneChains::Insert(Directory& directory, const CString& token, int32_t block) {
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
  MakeRoom();
}

void MilestoneChains::WriteBack(Directory& directory) {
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
  for (auto& [node, directory] : m_directories) WriteBack(directory);
}

void MilestoneChains::WriteBackAndForget() {
  WriteBack();
  m_directories.clear();
  m_nDirectoryEntries = 0;
  m_nLastNode = -1;
  m_pLastDirectory = nullptr;
}

}  // namespace orrelin
