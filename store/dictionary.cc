#include "store/dictionary.h"

#include <algorithm>
#include <cstring>

#include "store/coding.h"
#include "store/page_cache.h"
#include "store/walk_rules.h"

namespace orrelin {

namespace {

constexpr char kSignature[2] = {'O', 'R'};

[[noreturn]] void RefuseTwoGiB() {
  throw FileLimitReached("the dictionary file has reached the 2 GiB limit of its format");
}

[[noreturn]] void RejectSharing(const CString& file) {
  throw FileError(file, "its records are read more often than its trie can need: nodes share their chains or blocks",
                  true);
}

std::string CheckParameter(const char* what, int32_t value) {
  if (value < 1 || value > kMaxParameter) {
    return Format("the %s %d is out of range (1 to %d)", {what, value, kMaxParameter});
  }
  return {};
}

// The reason why L, N and T cannot shape a dictionary, or empty.
std::string CheckParameters(int32_t l, int32_t n, int32_t t) {
  for (const auto& reason : {CheckParameter("string length", l), CheckParameter("node strings", n),
                             CheckParameter("transition strings", t)}) {
    if (!reason.empty()) return reason;
  }
  int64_t slot = static_cast<int64_t>(l) + 4;
  if (slot * n + 13 > kMaxRecordSize || slot * t > kMaxRecordSize) {
    return "its records would be larger than 1 MiB";
  }
  return {};
}

}  // namespace

CDictionary::CDictionary(CString fileName, bool keepFile, int32_t stringLength, int32_t nodeStrings,
                         int32_t transitionStrings, FileSystem& fs, EngineOptions engine)
    : m_nStringLength(stringLength),
      m_nNodeStrings(nodeStrings),
      m_nTransitionStrings(transitionStrings),
      m_strFileName(std::move(fileName)),
      m_fs(fs),
      m_bKeepFile(keepFile),
      m_engine(engine),
      m_edges(engine.edgeCacheBytes) {
  std::string reason = CheckParameters(stringLength, nodeStrings, transitionStrings);
  if (!reason.empty()) throw std::invalid_argument(reason);
  ComputeSizes();
  AllocateBuffers();
  m_file = m_fs.CreateBinary(m_strFileName);
  if (!m_file->TryLock(LockMode::kExclusive)) throw FileError::InUse(m_strFileName);
  // Reserves bytes 0 to 99, zero until Close vouches for the records; made
  // durable before any record is written, so that a power loss can never
  // leave new records behind the header of the file this one replaced.
  WriteHeader();
  m_file->Sync();
  m_nFileLength = HEADER_SIZE;
  WrapInCache();
}

CDictionary::CDictionary(CString fileName, FileSystem& fs, EngineOptions engine, OpenMode mode)
    : m_strFileName(std::move(fileName)),
      m_fs(fs),
      m_bKeepFile(true),
      m_bWritable(mode == OpenMode::kReadWrite),
      m_engine(engine),
      m_edges(engine.edgeCacheBytes) {
  m_file = m_fs.OpenBinary(m_strFileName, m_bWritable);
  // Nothing is read before the lock: another job may be writing the file.
  if (!m_file->TryLock(m_bWritable ? LockMode::kExclusive : LockMode::kShared)) throw FileError::InUse(m_strFileName);
  int64_t length = m_file->Length();
  if (length < HEADER_SIZE) {
    throw FileError(m_strFileName, Format("the file is %d bytes long, shorter than the %d-byte header",
                                          {length, HEADER_SIZE}), true);
  }
  ReadHeader();
  ValidateHeader(length);
  ParseHeader();
  ComputeSizes();
  AllocateBuffers();
  m_nFileLength = length;
  WrapInCache();
}

void CDictionary::WrapInCache() {
  if (m_engine.cacheBytes == 0) return;
  auto cache = std::make_unique<PageCache>(std::move(m_file), m_engine.cacheBytes, m_engine.edgeCacheBytes);
  m_pCache = cache.get();
  m_file = std::move(cache);
}

void CDictionary::BeginWalk() {
  // A walk looks nothing up and reads every record: the memory of the edge
  // table serves it better as file pages, first for writing the chain
  // directories back, which leaves the walk's memory below the build's.
  if (m_pCache) {
    m_edges = EdgeCache(0);
    m_pCache->TakeSpare();
  }
  WriteAllDirectories();
  m_directories.clear();
  m_nDirectoryEntries = 0;
  m_nLastDirectoryNode = -1;
  m_pLastDirectory = nullptr;
}

CDictionary::~CDictionary() {
  if (!m_file) return;
  m_file.reset();
  RemoveIfNotKept();
}

void CDictionary::RemoveIfNotKept() {
  if (m_bKeepFile) return;
  try {
    m_fs.Remove(m_strFileName);
  } catch (const FileError&) {
    // A file that cannot be removed, or is already gone, is no failure of the dictionary.
  }
}

void CDictionary::Close() {
  if (!m_file) return;
  if (m_bWritable) {
    WriteAllDirectories();
    // The records must be on disk before the header that vouches for them.
    m_file->Sync();
    BuildHeader();
    WriteHeader();
    m_file->Sync();
  }
  m_file->Close();
  m_file.reset();
  RemoveIfNotKept();
}

void CDictionary::ComputeSizes() {
  m_nNodeSize = (m_nStringLength + 4) * m_nNodeStrings + 13;
  m_nTransitionSize = m_nTransitionStrings * (m_nStringLength + 4);
  m_nMilestoneSize = (m_nStringLength + 4) * m_nNodeStrings + 4;
}

void CDictionary::AllocateBuffers() {
  m_pNode.assign(m_nNodeSize, 0);
  m_pNodeSave.assign(m_nNodeSize, 0);
  m_pTransition.assign(m_nTransitionSize, 0);
  m_pMilestone.assign(m_nMilestoneSize, 0);
  m_pGrownBlock.assign(m_nTransitionSize + m_nStringLength + 4, 0);
}

// --- Header ----------------------------------------------------------------

void CDictionary::ReadHeader() {
  if (m_file->ReadAt(0, m_header, HEADER_SIZE) != HEADER_SIZE) {
    throw FileError(m_strFileName, "the file ended inside its header", true);
  }
}

void CDictionary::WriteHeader() { m_file->WriteAt(0, m_header, HEADER_SIZE); }

void CDictionary::BuildHeader() {
  std::memset(m_header, 0, HEADER_SIZE);
  std::memcpy(m_header + kSignatureOffset, kSignature, sizeof kSignature);
  EncodeFixed32(m_header + kStringLengthOffset, m_nStringLength);
  EncodeFixed32(m_header + kNodeStringsOffset, m_nNodeStrings);
  EncodeFixed32(m_header + kTransitionStringsOffset, m_nTransitionStrings);
  EncodeFixed32(m_header + kNodeCountOffset, m_nNodeCount);
  EncodeFixed32(m_header + kDistinctCountOffset, m_nDistinctCount);
  EncodeFixed32(m_header + kCumulativeCountOffset, m_nCumulativeCount);
}

void CDictionary::ParseHeader() {
  m_nStringLength = DecodeFixed32(m_header + kStringLengthOffset);
  m_nNodeStrings = DecodeFixed32(m_header + kNodeStringsOffset);
  m_nTransitionStrings = DecodeFixed32(m_header + kTransitionStringsOffset);
  m_nNodeCount = DecodeFixed32(m_header + kNodeCountOffset);
  m_nDistinctCount = DecodeFixed32(m_header + kDistinctCountOffset);
  m_nCumulativeCount = DecodeFixed32(m_header + kCumulativeCountOffset);
}

void CDictionary::ValidateHeader(int64_t fileLength) {
  auto reject = [&](const std::string& reason) { throw FileError(m_strFileName, reason, true); };
  if (std::all_of(m_header, m_header + HEADER_SIZE, [](unsigned char b) { return b == 0; })) {
    reject("its header was never written: the build that made it did not finish");
  }
  if (std::memcmp(m_header + kSignatureOffset, kSignature, sizeof kSignature) != 0) {
    reject("it does not begin with the signature \"OR\"");
  }
  for (auto [begin, end] : {std::pair{kNodeCountOffset + 4, kDistinctCountOffset},
                            std::pair{kCumulativeCountOffset + 4, HEADER_SIZE}}) {
    for (int32_t at = begin; at < end; ++at) {
      if (m_header[at] != 0) reject(Format("its reserved header byte at offset %d is not zero", {at}));
    }
  }
  std::string reason = CheckParameters(DecodeFixed32(m_header + kStringLengthOffset),
                                       DecodeFixed32(m_header + kNodeStringsOffset),
                                       DecodeFixed32(m_header + kTransitionStringsOffset));
  if (!reason.empty()) reject(reason);
  if (fileLength > kMaxFileLength) reject("the file is longer than the 2 GiB reach of its offsets");
  int32_t nodeCount = DecodeFixed32(m_header + kNodeCountOffset);
  if (nodeCount < 0) reject(Format("its node count %d is negative", {nodeCount}));
  if (nodeCount == 0 && fileLength > HEADER_SIZE) reject("its node count is 0, but the file holds records");
  // A dictionary without nodes has no walk to hold it to its counts.
  if (nodeCount == 0 && (DecodeFixed32(m_header + kCumulativeCountOffset) != 0 ||
                         DecodeFixed32(m_header + kDistinctCountOffset) < 0)) {
    reject("its node count is 0, but its string counts are not those of an empty dictionary");
  }
  int64_t nodeSize = (static_cast<int64_t>(DecodeFixed32(m_header + kStringLengthOffset)) + 4) *
                         DecodeFixed32(m_header + kNodeStringsOffset) + 13;
  if (HEADER_SIZE + nodeSize * nodeCount > fileLength) {
    reject(Format("the file is %d bytes long, too short for its %d node records", {fileLength, nodeCount}));
  }
}

// --- Records ---------------------------------------------------------------

void CDictionary::ReadRecord(int32_t offset, unsigned char* buffer, int32_t size, const char* kind) {
  // An offset comes from the file itself: it is checked before it is followed.
  if (offset < HEADER_SIZE || static_cast<int64_t>(offset) + size > m_nFileLength) {
    throw FileError(m_strFileName, Format("a %s at offset %d lies outside the file", {kind, offset}), true);
  }
  ++m_nRecordReads;
  if (m_file->ReadAt(offset, buffer, size) != static_cast<size_t>(size)) {
    throw FileError(m_strFileName, Format("the file ended inside a %s at offset %d", {kind, offset}), true);
  }
}

int32_t CDictionary::AppendRecord(const unsigned char* buffer, int32_t size) {
  if (m_nFileLength + size > kMaxFileLength) RefuseTwoGiB();
  int32_t offset = static_cast<int32_t>(m_nFileLength);
  m_file->WriteAt(offset, buffer, size);
  m_nFileLength += size;
  return offset;
}

void CDictionary::ReadNode(int32_t offset) {
  // The buffer already holds that record: every change to it is written back
  // before an operation returns.
  if (offset == m_nCurrentNode) return;
  ReadRecord(offset, m_pNode.data(), m_nNodeSize, "node record");
  m_nCurrentNode = offset;
}
void CDictionary::WriteNode(int32_t offset) { m_file->WriteAt(offset, m_pNode.data(), m_nNodeSize); }
int32_t CDictionary::AppendNode() { return AppendRecord(m_pNode.data(), m_nNodeSize); }

void CDictionary::ReadTransition(int32_t offset) {
  ReadRecord(offset, m_pTransition.data(), m_nTransitionSize, "transition block");
}
void CDictionary::WriteTransition(int32_t offset) {
  m_file->WriteAt(offset, m_pTransition.data(), m_nTransitionSize);
}
int32_t CDictionary::AppendTransition() { return AppendRecord(m_pTransition.data(), m_nTransitionSize); }

void CDictionary::ReadMilestone(int32_t offset) {
  ReadRecord(offset, m_pMilestone.data(), m_nMilestoneSize, "milestone record");
}
void CDictionary::WriteMilestone(int32_t offset) {
  m_file->WriteAt(offset, m_pMilestone.data(), m_nMilestoneSize);
}
int32_t CDictionary::AppendMilestone() { return AppendRecord(m_pMilestone.data(), m_nMilestoneSize); }

unsigned char CDictionary::IsTerminal() const { return m_pNode[kTerminalOffset]; }
void CDictionary::SetTerminal(unsigned char flag) { m_pNode[kTerminalOffset] = flag; }
int32_t CDictionary::GetCount() const { return DecodeFixed32(&m_pNode[kCountOffset]); }
void CDictionary::SetCount(int32_t count) { EncodeFixed32(&m_pNode[kCountOffset], count); }
void CDictionary::SetNodeNumber(int32_t number) { EncodeFixed32(&m_pNode[kNodeNumberOffset], number); }
int32_t CDictionary::GetFirstMilestone() const { return DecodeFixed32(&m_pNode[kFirstMilestoneOffset]); }
void CDictionary::SetFirstMilestone(int32_t offset) { EncodeFixed32(&m_pNode[kFirstMilestoneOffset], offset); }
int32_t CDictionary::GetNextMilestone() const { return DecodeFixed32(&m_pMilestone[kNextMilestoneOffset]); }
void CDictionary::SetNextMilestone(int32_t offset) {
  EncodeFixed32(&m_pMilestone[kNextMilestoneOffset], offset);
}

int32_t CDictionary::CreateNode() {
  m_pNodeSave = m_pNode;
  ++m_nNodeCount;
  SetNodeNumber(m_nNodeCount);
  SetTerminal(0);
  SetCount(0);
  SetFirstMilestone(-1);
  const int32_t slot = m_nStringLength + 4;
  for (int32_t i = 0; i < m_nNodeStrings; ++i) {
    EncodeFixed32(&m_pNode[kNodeIndexOffset + i * slot + m_nStringLength], -1);
  }
  int32_t offset = AppendNode();
  m_pNode = m_pNodeSave;
  return offset;
}

void CDictionary::ReadRoot() {
  if (m_nNodeCount != 0) ReadNode(ROOT_NODE_OFFSET);
}

// --- Slot arrays -----------------------------------------------------------

void CDictionary::LoadSlots(SlotMap& map, const unsigned char* slots, int32_t count) const {
  const int32_t slot = m_nStringLength + 4;
  for (int32_t i = 0; i < count; ++i) {
    const unsigned char* at = slots + i * slot;
    int32_t value = DecodeFixed32(at + m_nStringLength);
    if (value == -1) break;
    map.Set(SlotToken(at, m_nStringLength), value);
  }
}

void CDictionary::StoreSlots(const SlotMap& map, unsigned char* slots, int32_t count) const {
  if (map.size() > static_cast<size_t>(count)) throw std::logic_error("StoreSlots: more entries than slots");
  const int32_t slot = m_nStringLength + 4;
  int32_t i = 0;
  for (const auto& [token, value] : map) {
    if (token.size() >= static_cast<size_t>(m_nStringLength)) throw std::logic_error("StoreSlots: token too long");
    unsigned char* at = slots + i * slot;
    std::memcpy(at, token.data(), token.size());
    at[token.size()] = 0;
    EncodeFixed32(at + m_nStringLength, value);
    ++i;
  }
  for (; i < count; ++i) EncodeFixed32(slots + i * slot + m_nStringLength, -1);
}

void CDictionary::LoadNodeIndex(SlotMap& map) const { LoadSlots(map, &m_pNode[kNodeIndexOffset], m_nNodeStrings); }
void CDictionary::StoreNodeIndex(const SlotMap& map) { StoreSlots(map, &m_pNode[kNodeIndexOffset], m_nNodeStrings); }
void CDictionary::LoadTransition(SlotMap& map) const { LoadSlots(map, m_pTransition.data(), m_nTransitionStrings); }

int32_t CDictionary::UsedSlots(const unsigned char* slots, int32_t count) const {
  const int32_t slot = m_nStringLength + 4;
  int32_t used = 0;
  while (used < count && DecodeFixed32(slots + used * slot + m_nStringLength) != -1) ++used;
  return used;
}

CDictionary::SlotScan CDictionary::ScanSlots(const unsigned char* slots, int32_t count, std::string_view token) const {
  const int32_t slot = m_nStringLength + 4;
  SlotScan scan;
  for (int32_t i = 0; i < count; ++i) {
    const unsigned char* at = slots + i * slot;
    int32_t value = DecodeFixed32(at + m_nStringLength);
    if (value == -1) break;
    int c = CompareTokens(SlotToken(at, m_nStringLength), token);
    if (c > 0) {
      scan.greaterSeen = true;
      break;
    }
    scan.last = i;
    scan.token = SlotToken(at, m_nStringLength);
    scan.value = value;
    if (c == 0) {
      scan.equal = true;
      break;
    }
  }
  return scan;
}

void CDictionary::PutSlot(unsigned char* at, std::string_view token, int32_t value) const {
  if (token.size() > static_cast<size_t>(m_nStringLength)) throw std::logic_error("PutSlot: token too long");
  std::memcpy(at, token.data(), token.size());
  // A token of L bytes can only come from a damaged slot without its NUL;
  // the value written next takes the place of the NUL.
  if (token.size() < static_cast<size_t>(m_nStringLength)) at[token.size()] = 0;
  EncodeFixed32(at + m_nStringLength, value);
}

void CDictionary::MarkUnused(unsigned char* slots, int32_t from, int32_t count) const {
  const int32_t slot = m_nStringLength + 4;
  for (int32_t i = from; i < count; ++i) EncodeFixed32(slots + i * slot + m_nStringLength, -1);
}

std::optional<SlotMap::Entry> CDictionary::InsertSlot(unsigned char* slots, int32_t count, std::string_view token,
                                                      int32_t value) const {
  const int32_t slot = m_nStringLength + 4;
  int32_t used = UsedSlots(slots, count);
  int32_t at = 0;
  while (at < used && SlotToken(slots + at * slot, m_nStringLength) < token) ++at;
  if (at < used && SlotToken(slots + at * slot, m_nStringLength) == token) {
    EncodeFixed32(slots + at * slot + m_nStringLength, value);
    MarkUnused(slots, used, count);
    return std::nullopt;
  }
  std::optional<SlotMap::Entry> greatest;
  if (used == count) {
    if (at == count) return SlotMap::Entry{CString(token), value};
    const unsigned char* last = slots + (count - 1) * slot;
    greatest = SlotMap::Entry{CString(SlotToken(last, m_nStringLength)), DecodeFixed32(last + m_nStringLength)};
    --used;
  }
  std::memmove(slots + (at + 1) * slot, slots + at * slot, static_cast<size_t>(used - at) * slot);
  PutSlot(slots + at * slot, token, value);
  MarkUnused(slots, used + 1, count);
  return greatest;
}

// --- Children of the current node -------------------------------------------

// Counts the milestone records a walk follows: a chain longer than the file
// can hold loops, and following it would never end.
class ChainGuard {
 public:
  ChainGuard(const CString& file, int64_t fileLength, int32_t recordSize)
      : file_(file), limit_(fileLength / recordSize) {}
  void Step() {
    if (++steps_ > limit_) throw FileError(file_, "a milestone chain loops", true);
  }

 private:
  const CString& file_;
  int64_t limit_;
  int64_t steps_ = 0;
};

int32_t CDictionary::FindChild(const CString& token) {
  // Straight over the slot bytes: this is the one lookup per token of every
  // string added, and a map per call would cost more than the scan.
  SlotScan scan = ScanSlots(&m_pNode[kNodeIndexOffset], m_nNodeStrings, token);
  int32_t candidate = scan.last == -1 ? -1 : scan.value;
  if (!scan.equal && GetFirstMilestone() != -1) {
    // The node's own slots are all used once it has a chain, so the scan ran through them.
    ChainHit hit = SearchChain(token);
    if (hit.found) candidate = hit.block;
  }
  if (candidate == -1) return -1;
  ReadTransition(candidate);
  const int32_t slot = m_nStringLength + 4;
  for (int32_t i = 0; i < m_nTransitionStrings; ++i) {
    const unsigned char* at = &m_pTransition[i * slot];
    int32_t child = DecodeFixed32(at + m_nStringLength);
    if (child == -1) break;
    if (SlotToken(at, m_nStringLength) == token) return child;
  }
  return -1;
}

CDictionary::ChainHit CDictionary::SearchChain(const CString& token) {
  if (ChainDirectory* directory = FindDirectory(m_nCurrentNode)) return SearchDirectory(*directory, token);
  ChainHit hit;
  ChainGuard guard(m_strFileName, m_nFileLength, m_nMilestoneSize);
  int32_t walked = 0;
  for (int32_t record = GetFirstMilestone(); record != -1; record = GetNextMilestone()) {
    if (m_engine.directoryMinRecords > 0 && ++walked > m_engine.directoryMinRecords) {
      return SearchDirectory(LoadDirectory(m_nCurrentNode), token);
    }
    guard.Step();
    ReadMilestone(record);
    SlotScan scan = ScanSlots(&m_pMilestone[kMilestoneIndexOffset], m_nNodeStrings, token);
    if (scan.last != -1) hit = ChainHit{true, CString(scan.token), scan.value, record};
    if (scan.equal || scan.greaterSeen) return hit;
  }
  return hit;
}

CDictionary::ChainHit CDictionary::SearchDirectory(const ChainDirectory& directory, const CString& token) const {
  auto hit = directory.slots.LastNotGreater(token);
  if (!hit) return {};
  return ChainHit{true, CString(hit->token), hit->value, directory.records[hit->position / m_nNodeStrings]};
}

CDictionary::ChainDirectory* CDictionary::FindDirectory(int32_t node) {
  if (node != m_nLastDirectoryNode) {
    auto found = m_directories.find(node);
    m_nLastDirectoryNode = node;
    m_pLastDirectory = found == m_directories.end() ? nullptr : &found->second;
  }
  if (m_pLastDirectory) m_pLastDirectory->lastUse = ++m_nDirectoryClock;
  return m_pLastDirectory;
}

CDictionary::ChainDirectory& CDictionary::LoadDirectory(int32_t node) {
  ChainDirectory directory{{}, SlotRuns(m_nStringLength)};
  ChainGuard guard(m_strFileName, m_nFileLength, m_nMilestoneSize);
  const int32_t slot = m_nStringLength + 4;
  for (int32_t record = GetFirstMilestone(); record != -1; record = GetNextMilestone()) {
    guard.Step();
    ReadMilestone(record);
    directory.records.push_back(record);
    const int32_t used = UsedSlots(&m_pMilestone[kMilestoneIndexOffset], m_nNodeStrings);
    for (int32_t i = 0; i < used; ++i) directory.slots.Append(&m_pMilestone[kMilestoneIndexOffset + i * slot]);
  }
  directory.staleFrom = directory.records.size();
  directory.lastUse = ++m_nDirectoryClock;
  m_nDirectoryEntries += directory.slots.size();
  ChainDirectory& loaded = m_directories.emplace(node, std::move(directory)).first->second;
  m_nLastDirectoryNode = node;
  m_pLastDirectory = &loaded;
  MakeRoomForDirectories();
  return loaded;
}

void CDictionary::MakeRoomForDirectories() {
  if (m_nDirectoryEntries <= m_engine.directoryEntries) return;
  // Down to three quarters of the budget at once, oldest first, so that the
  // search for the oldest is paid once for many evictions. The most recent
  // directory stays, however large: it is the one in use.
  std::vector<std::pair<uint64_t, int32_t>> byAge;
  for (const auto& [node, directory] : m_directories) byAge.emplace_back(directory.lastUse, node);
  std::sort(byAge.begin(), byAge.end());
  byAge.pop_back();
  for (const auto& [lastUse, node] : byAge) {
    if (m_nDirectoryEntries <= m_engine.directoryEntries / 4 * 3) break;
    auto oldest = m_directories.find(node);
    WriteDirectory(oldest->second);
    m_nDirectoryEntries -= oldest->second.slots.size();
    m_directories.erase(oldest);
    if (node == m_nLastDirectoryNode) m_nLastDirectoryNode = -1;
  }
}

void CDictionary::InsertChainSlot(ChainDirectory& directory, const CString& token, int32_t block) {
  size_t position = directory.slots.Insert(token, block);
  ++m_nDirectoryEntries;
  directory.staleFrom = std::min(directory.staleFrom, position / m_nNodeStrings);
  if (directory.slots.size() > directory.records.size() * m_nNodeStrings) {
    // The chain grows by a record at its end, appended when a walk down the
    // chain would append it; the record before it must now point to it. Its
    // content is written with the rest of the stale records.
    directory.staleFrom = std::min(directory.staleFrom, directory.records.size() - 1);
    directory.records.push_back(AppendMilestone());
  }
  MakeRoomForDirectories();
}

void CDictionary::WriteDirectory(ChainDirectory& directory) {
  const size_t n = m_nNodeStrings;
  const size_t slot = m_nStringLength + 4;
  auto write = [&](size_t record, size_t used) {
    MarkUnused(&m_pMilestone[kMilestoneIndexOffset], static_cast<int32_t>(used), m_nNodeStrings);
    SetNextMilestone(record + 1 < directory.records.size() ? directory.records[record + 1] : -1);
    WriteMilestone(directory.records[record]);
  };
  size_t used = 0;
  directory.slots.ForEachFrom(directory.staleFrom * n, [&](size_t position, const unsigned char* bytes) {
    std::memcpy(&m_pMilestone[kMilestoneIndexOffset + (position % n) * slot], bytes, slot);
    if (++used == n) {
      write(position / n, used);
      used = 0;
    }
  });
  if (used > 0) write((directory.slots.size() - 1) / n, used);
  directory.staleFrom = directory.records.size();
}

void CDictionary::WriteAllDirectories() {
  for (auto& [node, directory] : m_directories) WriteDirectory(directory);
}

void CDictionary::LoadChildren(SlotMap& children, WalkRules& rules) {
  // Blocks are read in index order, which the rules hold to token order, so
  // each child is appended at the end of the map.
  const int32_t slot = m_nStringLength + 4;
  rules.Node(m_nCurrentNode, m_pNode.data());
  auto loadBlocks = [&](const unsigned char* slots, int64_t offset) {
    for (int32_t i = 0; i < m_nNodeStrings; ++i) {
      int32_t block = DecodeFixed32(slots + i * slot + m_nStringLength);
      if (block == -1) break;
      ReadTransition(block);
      rules.Block(block, m_pTransition.data(), SlotToken(slots + i * slot, m_nStringLength),
                  offset + i * slot + m_nStringLength);
      LoadTransition(children);
    }
  };
  loadBlocks(&m_pNode[kNodeIndexOffset], m_nCurrentNode + kNodeIndexOffset);
  // The chain as the file holds it, each record checked as it is read.
  if (ChainDirectory* directory = FindDirectory(m_nCurrentNode)) WriteDirectory(*directory);
  ChainGuard guard(m_strFileName, m_nFileLength, m_nMilestoneSize);
  int64_t field = m_nCurrentNode + kFirstMilestoneOffset;
  for (int32_t record = GetFirstMilestone(); record != -1; record = GetNextMilestone()) {
    guard.Step();
    ReadMilestone(record);
    rules.Milestone(record, m_pMilestone.data(), field);
    loadBlocks(&m_pMilestone[kMilestoneIndexOffset], record + kMilestoneIndexOffset);
    field = record + kNextMilestoneOffset;
  }
  rules.EndNode();
}

void CDictionary::InsertChild(const CString& token, int32_t child) {
  const int32_t slot = m_nStringLength + 4;
  const int32_t t = m_nTransitionStrings;
  unsigned char* nodeSlots = &m_pNode[kNodeIndexOffset];

  if (UsedSlots(nodeSlots, m_nNodeStrings) == 0) {
    PutSlot(m_pTransition.data(), token, child);
    MarkUnused(m_pTransition.data(), 1, t);
    int32_t offset = AppendTransition();
    PutSlot(nodeSlots, token, offset);
    MarkUnused(nodeSlots, 1, m_nNodeStrings);
    WriteNode(m_nCurrentNode);
    return;
  }

  // Choose the block: the last index slot, in index order, whose token is
  // not greater than the token; the node's first slot when there is none.
  // chosenRecord is -1 for the node's own part, else a milestone's offset.
  SlotScan scan = ScanSlots(nodeSlots, m_nNodeStrings, token);
  CString chosenToken(scan.last == -1 ? SlotToken(nodeSlots, m_nStringLength) : scan.token);
  int32_t chosenBlock = scan.last == -1 ? DecodeFixed32(nodeSlots + m_nStringLength) : scan.value;
  int32_t chosenRecord = -1;
  const bool passedNodePart = !scan.greaterSeen && !scan.equal;
  if (passedNodePart && GetFirstMilestone() != -1) {
    ChainHit hit = SearchChain(token);
    if (hit.found) {
      chosenToken = hit.token;
      chosenBlock = hit.block;
      chosenRecord = hit.record;
    }
  }

  // The block with one slot more, for the child that may split it.
  ReadTransition(chosenBlock);
  unsigned char* grown = m_pGrownBlock.data();
  std::memcpy(grown, m_pTransition.data(), m_nTransitionSize);
  MarkUnused(grown, t, t + 1);
  InsertSlot(grown, t + 1, token, child);

  // Only a token before every child changes the first token of a block,
  // and that block is the node's first.
  bool nodeChanged = false;
  if (SlotToken(grown, m_nStringLength) != chosenToken) {
    SlotMap nodeIndex;
    LoadNodeIndex(nodeIndex);
    nodeIndex.Erase(chosenToken);
    nodeIndex.Set(token, chosenBlock);
    StoreNodeIndex(nodeIndex);
    nodeChanged = true;
  }

  if (UsedSlots(grown, t + 1) <= t) {
    std::memcpy(m_pTransition.data(), grown, m_nTransitionSize);
    WriteTransition(chosenBlock);
    if (nodeChanged) WriteNode(m_nCurrentNode);
    return;
  }

  // Split. A block indexed by the node itself keeps the smaller half; one
  // indexed by a milestone record keeps one more, so that ascending
  // insertions fill the chain's blocks.
  const int32_t lowerSize = chosenRecord == -1 ? (t + 1) / 2 : t / 2 + 1;
  const unsigned char* upper = grown + lowerSize * slot;
  std::memcpy(m_pTransition.data(), grown, lowerSize * slot);
  MarkUnused(m_pTransition.data(), lowerSize, t);
  WriteTransition(chosenBlock);
  std::memcpy(m_pTransition.data(), upper, (t + 1 - lowerSize) * slot);
  MarkUnused(m_pTransition.data(), t + 1 - lowerSize, t);
  int32_t upperBlock = AppendTransition();
  CString upperToken(SlotToken(upper, m_nStringLength));
  if (chosenRecord == -1) {
    InsertNodeIndexSlot(upperToken, upperBlock);
    WriteNode(m_nCurrentNode);
  } else if (ChainDirectory* directory = FindDirectory(m_nCurrentNode)) {
    InsertChainSlot(*directory, upperToken, upperBlock);
  } else {
    InsertMilestoneSlot(chosenRecord, upperToken, upperBlock);
  }
}

void CDictionary::InsertNodeIndexSlot(const CString& token, int32_t block) {
  std::optional<SlotMap::Entry> greatest = InsertSlot(&m_pNode[kNodeIndexOffset], m_nNodeStrings, token, block);
  if (!greatest) return;
  if (GetFirstMilestone() == -1) {
    unsigned char* slots = &m_pMilestone[kMilestoneIndexOffset];
    PutSlot(slots, greatest->first, greatest->second);
    MarkUnused(slots, 1, m_nNodeStrings);
    SetNextMilestone(-1);
    SetFirstMilestone(AppendMilestone());
  } else if (m_engine.directoryMinRecords > 0) {
    // The slot goes to the front of the chain: with the chain in memory,
    // no record has to be read and rewritten to pass the overflow down.
    ChainDirectory* directory = FindDirectory(m_nCurrentNode);
    InsertChainSlot(directory ? *directory : LoadDirectory(m_nCurrentNode), greatest->first, greatest->second);
  } else {
    InsertMilestoneSlot(GetFirstMilestone(), greatest->first, greatest->second);
  }
}

void CDictionary::InsertMilestoneSlot(int32_t milestone, const CString& token, int32_t block) {
  // Each full record keeps its N smallest slots and hands the greatest on,
  // until a record takes it or the chain ends.
  CString carriedToken = token;
  int32_t carriedBlock = block;
  unsigned char* slots = &m_pMilestone[kMilestoneIndexOffset];
  ChainGuard guard(m_strFileName, m_nFileLength, m_nMilestoneSize);
  for (;;) {
    guard.Step();
    ReadMilestone(milestone);
    std::optional<SlotMap::Entry> greatest = InsertSlot(slots, m_nNodeStrings, carriedToken, carriedBlock);
    if (!greatest) {
      WriteMilestone(milestone);
      return;
    }
    int32_t next = GetNextMilestone();
    if (next == -1) {
      // The new last record is appended before the record that points to it is written.
      std::vector<unsigned char> record = m_pMilestone;
      PutSlot(slots, greatest->first, greatest->second);
      MarkUnused(slots, 1, m_nNodeStrings);
      SetNextMilestone(-1);
      int32_t appended = AppendMilestone();
      m_pMilestone = std::move(record);
      SetNextMilestone(appended);
      WriteMilestone(milestone);
      return;
    }
    WriteMilestone(milestone);
    milestone = next;
    carriedToken = std::move(greatest->first);
    carriedBlock = greatest->second;
  }
}

// --- Strings -----------------------------------------------------------------

bool CDictionary::Fits(const TokenList& tokens) const {
  return std::all_of(tokens.begin(), tokens.end(), [this](const CString& token) {
    return token.size() < static_cast<size_t>(m_nStringLength) && token.find('\0') == CString::npos;
  });
}

void CDictionary::CheckCanAdd(const TokenList& tokens, int32_t count) {
  if (!Fits(tokens)) {
    throw RefusedString(Format("a token is longer than %d bytes or holds a NUL byte", {m_nStringLength - 1}));
  }
  int64_t cumulative = static_cast<int64_t>(m_nCumulativeCount) + count;
  if (cumulative > INT32_MAX || cumulative < INT32_MIN) {
    throw RefusedString("the cumulative string count would leave the 32-bit range");
  }
}

void CDictionary::AddString(const TokenList& tokens, int32_t count) {
  if (!m_bWritable) throw std::logic_error("AddString: the dictionary was opened for reading only");
  CheckCanAdd(tokens, count);

  // The walk along the tokens that exist only reads, so every refusal is
  // decided before the first record is written.
  size_t found = 0;
  const std::string_view whole = ByteStringKey(tokens);
  const int32_t end = whole.empty() ? -1 : m_edges.Find(kByteStrings, whole);
  if (end != -1) {
    ReadNode(end);
    found = tokens.size();
  } else if (m_nNodeCount != 0) {
    // A node passed by way of a remembered edge is not read at all.
    int32_t node = ROOT_NODE_OFFSET;
    for (; found < tokens.size(); ++found) {
      int32_t child = m_edges.Find(node, tokens[found]);
      if (child == -1) {
        ReadNode(node);
        child = FindChild(tokens[found]);
        if (child == -1) break;
        m_edges.Remember(node, tokens[found], child);
      }
      node = child;
    }
    ReadNode(node);
  }
  const bool pathExists = m_nNodeCount != 0 && found == tokens.size();
  const int32_t previous = pathExists ? GetCount() : 0;
  if (previous == 0 && m_nDistinctCount == INT32_MAX) {
    throw RefusedString("the distinct string count would leave the 32-bit range");
  }
  int64_t updated = static_cast<int64_t>(previous) + count;
  if (updated > INT32_MAX || updated < INT32_MIN) {
    throw RefusedString("the count of this string would leave the 32-bit range");
  }
  // Each new token appends a node and a block; the first may also append a milestone record.
  int64_t newTokens = static_cast<int64_t>(tokens.size() - found);
  int64_t growth = (m_nNodeCount == 0 ? m_nNodeSize : 0) + newTokens * (m_nNodeSize + m_nTransitionSize) +
                   (newTokens > 0 ? m_nMilestoneSize : 0);
  if (m_nFileLength + growth > kMaxFileLength) RefuseTwoGiB();

  if (m_nNodeCount == 0) {
    CreateNode();
    ReadRoot();
  }
  for (size_t i = found; i < tokens.size(); ++i) {
    int32_t child = CreateNode();
    InsertChild(tokens[i], child);
    m_edges.Remember(m_nCurrentNode, tokens[i], child);
    ReadNode(child);
  }

  if (GetCount() == 0) {
    SetTerminal(1);
    ++m_nDistinctCount;
  }
  SetCount(static_cast<int32_t>(updated));
  WriteNode(m_nCurrentNode);
  m_nCumulativeCount += count;
  if (!whole.empty() && end == -1) m_edges.Remember(kByteStrings, whole, m_nCurrentNode);
}

std::string_view CDictionary::ByteStringKey(const TokenList& tokens) {
  // A word of the word-count job is a token per byte: held whole, with its
  // end node, it is found with one look instead of one a byte.
  if (tokens.empty() || tokens.size() > EdgeCache::kMaxToken) return {};
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != 1) return {};
    m_byteString[i] = tokens[i][0];
  }
  return std::string_view(m_byteString, tokens.size());
}

// --- Enumeration ---------------------------------------------------------------

void CDictionary::ResetEnumeration() {
  m_nodeStack.clear();
  m_tokenStack.clear();
  m_childNext.clear();
  m_nWalkStartReads = m_nRecordReads;
  m_pWalkRules = NewWalkRules();
}

std::unique_ptr<WalkRules> CDictionary::NewWalkRules() const {
  auto rules = std::make_unique<WalkRules>(m_strFileName, m_nFileLength, m_nStringLength, m_nNodeStrings,
                                           m_nTransitionStrings,
                                           WalkRules::Totals{m_nNodeCount, m_nDistinctCount, m_nCumulativeCount});
  rules->Root();
  return rules;
}

void CDictionary::CheckWalkReads(int64_t startReads) const {
  // A walk reads a node at most twice and every other record once: more,
  // and records are shared, which could make a walk of a crafted file take
  // nodes times chain length.
  int32_t smallest = std::min({m_nNodeSize, m_nTransitionSize, m_nMilestoneSize});
  int64_t records = (m_nFileLength - HEADER_SIZE) / smallest + 1;
  if (m_nRecordReads - startReads > 4 * records + 16) RejectSharing(m_strFileName);
}

// Reads the next node of the walk.
void CDictionary::WalkTo(int32_t offset) {
  CheckWalkReads(m_nWalkStartReads);
  ReadNode(offset);
}

bool CDictionary::GetFirstString(TokenList* tokens, int32_t* count) {
  if (m_nNodeCount == 0) return false;
  BeginWalk();
  ResetEnumeration();
  m_nodeStack.push_back(ROOT_NODE_OFFSET);
  return GetNextString(tokens, count);
}

bool CDictionary::GetNextString(TokenList* tokens, int32_t* count) {
  if (m_nodeStack.empty()) return false;
  for (;;) {
    ReadNode(m_nodeStack.back());
    // The maps of every level are kept from walk to walk, and so their room.
    const size_t level = m_childNext.size();
    if (m_childMaps.size() == level) m_childMaps.emplace_back();
    SlotMap& children = m_childMaps[level];
    children.Clear();
    LoadChildren(children, *m_pWalkRules);
    if (!children.empty()) {
      // Down to the first child.
      m_childNext.push_back(1);
      m_tokenStack.push_back(children.First().first);
      m_nodeStack.push_back(children.First().second);
      WalkTo(m_nodeStack.back());
    } else {
      // Up until a level has a next sibling, then across to it.
      for (;;) {
        if (m_childNext.empty()) {
          // Every node walked: the rules' last word, once.
          std::unique_ptr<WalkRules> rules = std::move(m_pWalkRules);
          m_nodeStack.clear();
          rules->EndWalk();
          return false;
        }
        const SlotMap& siblings = m_childMaps[m_childNext.size() - 1];
        size_t& next = m_childNext.back();
        if (next == siblings.size()) {
          m_childNext.pop_back();
          m_tokenStack.pop_back();
          m_nodeStack.pop_back();
          continue;
        }
        const SlotMap::Entry& sibling = *(siblings.begin() + next++);
        m_tokenStack.back() = sibling.first;
        m_nodeStack.back() = sibling.second;
        WalkTo(sibling.second);
        break;
      }
    }
    if (IsTerminal()) {
      tokens->assign(m_tokenStack.begin(), m_tokenStack.end());
      *count = GetCount();
      return true;
    }
  }
}

void AppendTokens(CString& out, const TokenList& tokens) {
  for (const auto& token : tokens) out += token;
}

CString JoinTokens(const TokenList& tokens) {
  CString joined;
  AppendTokens(joined, tokens);
  return joined;
}

// --- Node dump -------------------------------------------------------------------

void CDictionary::WriteNodes(const CString& outputFile, FileSystem& fs) {
  if (m_nNodeCount == 0) return;
  BeginWalk();
  TextAppender out(fs, outputFile);
  // One frame per level of the walk: the node's children and the next one to
  // visit. An explicit stack, because a trie is as deep as its longest
  // string; its frames are kept as the walk goes up, and so their maps' room.
  struct Frame {
    SlotMap children;
    size_t next = 0;
  };
  std::vector<Frame> path;
  size_t depth = 0;
  CString line;
  std::unique_ptr<WalkRules> rules = NewWalkRules();
  const int64_t startReads = m_nRecordReads;
  auto visit = [&](int32_t offset) {
    CheckWalkReads(startReads);
    ReadNode(offset);
    if (path.size() == depth) path.emplace_back();
    Frame& frame = path[depth++];
    frame.children.Clear();
    frame.next = 0;
    LoadChildren(frame.children, *rules);
    // "offset : F|N : count : " then "[token,offset] " per child.
    line.clear();
    AppendNumber(line, offset);
    line += IsTerminal() ? " : F : " : " : N : ";
    AppendNumber(line, GetCount());
    line += " : ";
    for (const auto& [token, child] : frame.children) {
      line += '[';
      line += token;
      line += ',';
      AppendNumber(line, child);
      line += "] ";
    }
    line += '\n';
    out.Append(line);
  };
  visit(ROOT_NODE_OFFSET);
  while (depth > 0 && !out.error()) {
    Frame& frame = path[depth - 1];
    if (frame.next == frame.children.size()) {
      --depth;
      continue;
    }
    visit((frame.children.begin() + frame.next++)->second);
  }
  if (!out.error()) rules->EndWalk();
  if (!out.Close()) throw *out.error();
}

}  // namespace orrelin
