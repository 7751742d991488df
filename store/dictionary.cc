#include "store/dictionary.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/threads.h"
#include "store/coding.h"
#include "store/read_ahead.h"
#include "store/walk_rules.h"

namespace orrelin {

namespace {

// File pages a walk's read brings at most while the cache fills: 64 KiB.
constexpr size_t kWalkReadAhead = 64;

[[noreturn]] void RejectSharing(const CString& file) {
  throw FileError(file, "its records are read more often than its trie can need: nodes share their chains or blocks",
                  true);
}

// The reason why L, N and T cannot shape a dictionary, or empty.
std::string ParameterReason(int32_t l, int32_t n, int32_t t) {
  std::vector<ParameterFault> faults = CheckParameters(l, n, t);
  if (faults.empty()) return {};
  if (faults[0].kind == ParameterFault::kRecordsTooLarge) return "its records would be larger than 1 MiB";
  return faults[0].reason;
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
  std::string reason = ParameterReason(stringLength, nodeStrings, transitionStrings);
  if (!reason.empty()) throw std::invalid_argument(reason);
  ComputeSizes();
  AllocateBuffers();
  m_records = RecordFile::Create(m_fs, m_strFileName);
  // Reserves bytes 0 to 99, zero until Close vouches for the records; made
  // durable before any record is written, so that a power loss can never
  // leave new records behind the header of the file this one replaced.
  WriteHeader();
  m_records.Sync();
  m_records.UseCache(m_engine.cacheBytes, m_engine.edgeCacheBytes);
}

CDictionary::CDictionary(CString fileName, FileSystem& fs, EngineOptions engine, OpenMode mode)
    : m_strFileName(std::move(fileName)), m_fs(fs), m_bKeepFile(true), m_engine(engine), m_edges(engine.edgeCacheBytes) {
  m_records = RecordFile::Open(m_fs, m_strFileName, mode == OpenMode::kReadWrite);
  OpenRecords();
  m_records.UseCache(m_engine.cacheBytes, m_engine.edgeCacheBytes);
}

CDictionary::CDictionary(CString copyName, const CString& original, FileSystem& fs, EngineOptions engine)
    : m_strFileName(std::move(copyName)), m_fs(fs), m_bKeepFile(true), m_engine(engine), m_edges(engine.edgeCacheBytes) {
  m_records = RecordFile::OpenCopy(m_fs, original, m_strFileName, m_engine.cacheBytes, m_engine.copyChangeBytes);
  OpenRecords();
}

void CDictionary::OpenRecords() {
  const int64_t length = m_records.length();
  if (length < HEADER_SIZE) {
    throw FileError(m_strFileName, Format("the file is %d bytes long, shorter than the %d-byte header",
                                          {length, HEADER_SIZE}), true);
  }
  ReadHeader();
  ValidateHeader(length);
  ParseHeader();
  ComputeSizes();
  AllocateBuffers();
}

CDictionary::CDictionary(CString fileName, RecordFile records, int32_t stringLength, int32_t nodeStrings,
                         int32_t transitionStrings, int32_t nodeCount, int32_t distinctCount, int32_t cumulativeCount,
                         FileSystem& fs, EngineOptions engine)
    : m_nStringLength(stringLength),
      m_nNodeStrings(nodeStrings),
      m_nTransitionStrings(transitionStrings),
      m_nNodeCount(nodeCount),
      m_nDistinctCount(distinctCount),
      m_nCumulativeCount(cumulativeCount),
      m_strFileName(std::move(fileName)),
      m_fs(fs),
      m_bKeepFile(true),
      m_engine(engine),
      m_edges(engine.edgeCacheBytes) {
  ComputeSizes();
  AllocateBuffers();
  m_records = std::move(records);
  m_records.UseCache(m_engine.cacheBytes, m_engine.edgeCacheBytes);
}

RecordFile CDictionary::ReleaseRecords() { return std::move(m_records); }

CDictionary::~CDictionary() {
  if (!m_records.open()) return;
  m_records.Abandon();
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
  if (!m_records.open()) return;
  if (m_records.writable()) {
    m_pChains->WriteBack();
    // The records must be on disk before the header that vouches for them.
    m_records.Sync();
    BuildHeader();
    WriteHeader();
    m_records.Sync();
  }
  m_records.Close();
  RemoveIfNotKept();
}

void CDictionary::ComputeSizes() {
  const RecordSizes sizes = RecordSizes::Of(m_nStringLength, m_nNodeStrings, m_nTransitionStrings);
  m_nNodeSize = sizes.node;
  m_nTransitionSize = sizes.block;
  m_nMilestoneSize = sizes.milestone;
}

void CDictionary::AllocateBuffers() {
  m_pNode.assign(m_nNodeSize, 0);
  m_pNodeSave.assign(m_nNodeSize, 0);
  m_pTransition.assign(m_nTransitionSize, 0);
  SizeWalk(m_strings);
  SizeWalk(m_nodes);
  m_pGrownBlock.assign(m_nTransitionSize + m_nStringLength + kSlotValueSize, 0);
  m_pLookupNode.assign(m_nNodeSize, 0);
  m_pLookupTransition.assign(m_nTransitionSize, 0);
  // The chains hold the milestone buffer.
  const RecordSizes sizes = RecordSizes::Of(m_nStringLength, m_nNodeStrings, m_nTransitionStrings);
  m_pChains = std::make_unique<MilestoneChains>(
      m_records, sizes, m_nNodeStrings, m_engine.directoryMinRecords, m_engine.directoryEntries,
      ReadAhead::ThreadsWithin(m_engine.listThreads, m_engine.readAheadBytes, sizes.milestone));
}

void CDictionary::SizeWalk(Walk& walk) const {
  walk.nodeBuffer.assign(m_nNodeSize, 0);
  walk.blockBuffer.assign(m_nTransitionSize, 0);
  walk.milestoneBuffer.assign(m_nMilestoneSize, 0);
  walk.lastChild.assign(m_nStringLength, 0);
  walk.lastIndex.assign(m_nStringLength, 0);
}

// --- Header ----------------------------------------------------------------

void CDictionary::ReadHeader() { m_records.ReadHeader(m_header, HEADER_SIZE); }

void CDictionary::WriteHeader() { m_records.WriteHeader(m_header, HEADER_SIZE); }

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
  if (!HasSignature(m_header)) {
    reject("it does not begin with the signature \"OR\"");
  }
  for (auto [begin, end] : {std::pair{kNodeCountOffset + 4, kDistinctCountOffset},
                            std::pair{kCumulativeCountOffset + 4, HEADER_SIZE}}) {
    for (int32_t at = begin; at < end; ++at) {
      if (m_header[at] != 0) reject(Format("its reserved header byte at offset %d is not zero", {at}));
    }
  }
  const int32_t l = DecodeFixed32(m_header + kStringLengthOffset);
  const int32_t n = DecodeFixed32(m_header + kNodeStringsOffset);
  const int32_t t = DecodeFixed32(m_header + kTransitionStringsOffset);
  std::string reason = ParameterReason(l, n, t);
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
  const int64_t nodeSize = RecordSizes::Of(l, n, t).node;
  if (HEADER_SIZE + nodeSize * nodeCount > fileLength) {
    reject(Format("the file is %d bytes long, too short for its %d node records", {fileLength, nodeCount}));
  }
}

// --- Records ---------------------------------------------------------------

void CDictionary::ReadNode(int32_t offset) {
  // The buffer already holds that record: every change to it is written back
  // before an operation returns.
  if (offset == m_nCurrentNode) return;
  m_records.Read(offset, m_pNode.data(), m_nNodeSize, "node record");
  m_nCurrentNode = offset;
}
void CDictionary::WriteNode(int32_t offset) { m_records.Write(offset, m_pNode.data(), m_nNodeSize); }
int32_t CDictionary::AppendNode() { return m_records.Append(m_pNode.data(), m_nNodeSize); }

void CDictionary::ReadTransition(int32_t offset) {
  m_records.Read(offset, m_pTransition.data(), m_nTransitionSize, "transition block");
}
void CDictionary::WriteTransition(int32_t offset) {
  m_records.Write(offset, m_pTransition.data(), m_nTransitionSize);
}
int32_t CDictionary::AppendTransition() { return m_records.Append(m_pTransition.data(), m_nTransitionSize); }

unsigned char CDictionary::IsTerminal() const { return m_pNode[kTerminalOffset]; }
void CDictionary::SetTerminal(unsigned char flag) { m_pNode[kTerminalOffset] = flag; }
int32_t CDictionary::GetCount() const { return DecodeFixed32(&m_pNode[kCountOffset]); }
void CDictionary::SetCount(int32_t count) { EncodeFixed32(&m_pNode[kCountOffset], count); }
void CDictionary::SetNodeNumber(int32_t number) { EncodeFixed32(&m_pNode[kNodeNumberOffset], number); }
int32_t CDictionary::GetFirstMilestone() const { return DecodeFixed32(&m_pNode[kFirstMilestoneOffset]); }
void CDictionary::SetFirstMilestone(int32_t offset) { EncodeFixed32(&m_pNode[kFirstMilestoneOffset], offset); }

int32_t CDictionary::CreateNode() {
  m_pNodeSave = m_pNode;
  ++m_nNodeCount;
  SetNodeNumber(m_nNodeCount);
  SetTerminal(0);
  SetCount(0);
  SetFirstMilestone(-1);
  NodeIndex().MarkUnused(0);
  int32_t offset = AppendNode();
  m_pNode = m_pNodeSave;
  return offset;
}

void CDictionary::ReadRoot() {
  if (m_nNodeCount != 0) ReadNode(ROOT_NODE_OFFSET);
}

// --- Lookup ------------------------------------------------------------------

const unsigned char* CDictionary::PeekNode(int32_t offset) {
  // The node buffer always holds the record at the current node as the file has it.
  if (offset == m_nCurrentNode) return m_pNode.data();
  m_records.Read(offset, m_pLookupNode.data(), m_nNodeSize, "node record");
  return m_pLookupNode.data();
}

int32_t CDictionary::Child(int32_t node, std::string_view token, Lookup how) {
  int32_t child = m_edges.Find(node, token);
  if (child != -1) return child;
  if (how == Lookup::kReadOnly) return FindChild(PeekNode(node), node, token, how);
  ReadNode(node);
  child = FindChild(m_pNode.data(), node, token, how);
  if (child != -1) m_edges.Remember(node, token, child);
  return child;
}

int32_t CDictionary::FindChild(const unsigned char* record, int32_t node, std::string_view token, Lookup how) {
  // Straight over the slot bytes: this is the one lookup per token of every
  // string added, and a map per call would cost more than the scan.
  SlotScan scan = ConstSlotArray(record + kNodeIndexOffset, m_nNodeStrings, m_nStringLength).Scan(token);
  int32_t candidate = scan.last == -1 ? -1 : scan.value;
  const int32_t firstMilestone = DecodeFixed32(record + kFirstMilestoneOffset);
  if (!scan.equal && firstMilestone != -1) {
    // The node's own slots are all used once it has a chain, so the scan ran through them.
    ChainHit hit = m_pChains->Find(node, firstMilestone, token, how);
    if (hit.found) candidate = hit.block;
  }
  if (candidate == -1) return -1;
  unsigned char* block = m_pTransition.data();
  if (how == Lookup::kBuilding) {
    ReadTransition(candidate);
  } else {
    block = m_pLookupTransition.data();
    m_records.Read(candidate, block, m_nTransitionSize, "transition block");
  }
  const ConstSlotArray children(block, m_nTransitionStrings, m_nStringLength);
  for (int32_t i = 0, used = children.UsedCount(); i < used; ++i) {
    if (children.Token(i) == token) return children.Value(i);
  }
  return -1;
}

CDictionary::Path CDictionary::FindPath(TokenView tokens, Lookup how) {
  if (m_nNodeCount == 0) return {};
  // A word of the word-count job held whole is found with one look instead of one a byte.
  if (int32_t end = m_edges.FindString(tokens); end != -1) return Path{end, tokens.size(), true};
  Path path{ROOT_NODE_OFFSET, 0, false};
  // A node passed by way of a remembered edge is not read at all.
  for (; path.found < tokens.size(); ++path.found) {
    int32_t child = Child(path.node, tokens[path.found], how);
    if (child == -1) break;
    path.node = child;
  }
  return path;
}

int32_t CDictionary::FindNode(const TokenList& prefix) {
  if (!Fits(prefix)) return -1;
  Path path = FindPath(prefix, Lookup::kReadOnly);
  return path.found == prefix.size() ? path.node : -1;
}

std::optional<int32_t> CDictionary::FindString(const TokenList& tokens) {
  const int32_t node = FindNode(tokens);
  if (node == -1) return std::nullopt;
  const unsigned char* record = PeekNode(node);
  if (record[kTerminalOffset] == 0) return std::nullopt;
  return DecodeFixed32(record + kCountOffset);
}

// --- Children of the current node -------------------------------------------

void CDictionary::InsertChild(const CString& token, int32_t child) {
  SlotArray index = NodeIndex();
  if (index.UsedCount() == 0) {
    SlotArray block = Transition();
    block.Put(0, token, child);
    block.MarkUnused(1);
    index.Put(0, token, AppendTransition());
    index.MarkUnused(1);
    WriteNode(m_nCurrentNode);
    return;
  }

  const BlockChoice chosen = ChooseBlock(token);
  // The block with one slot more, for the child that may split it.
  const int32_t t = m_nTransitionStrings;
  ReadTransition(chosen.block);
  SlotArray grown(m_pGrownBlock.data(), t + 1, m_nStringLength);
  std::memcpy(grown.Slot(0), m_pTransition.data(), m_nTransitionSize);
  grown.MarkUnused(t);
  grown.Insert(token, child);

  // Only a token before every child changes the first token of a block,
  // and that block is the node's first.
  bool nodeChanged = false;
  if (grown.Token(0) != chosen.token) {
    SlotMap nodeIndex;
    index.LoadInto(nodeIndex);
    nodeIndex.Erase(chosen.token);
    nodeIndex.Set(token, chosen.block);
    index.Store(nodeIndex);
    nodeChanged = true;
  }

  if (grown.UsedCount() <= t) {
    std::memcpy(m_pTransition.data(), grown.Slot(0), m_nTransitionSize);
    WriteTransition(chosen.block);
    if (nodeChanged) WriteNode(m_nCurrentNode);
    return;
  }
  SplitBlock(chosen);
}

CDictionary::BlockChoice CDictionary::ChooseBlock(const CString& token) {
  const SlotArray index = NodeIndex();
  SlotScan scan = index.Scan(token);
  BlockChoice chosen{CString(scan.last == -1 ? index.Token(0) : scan.token),
                     scan.last == -1 ? index.Value(0) : scan.value, -1};
  const bool passedNodePart = !scan.greaterSeen && !scan.equal;
  if (passedNodePart && GetFirstMilestone() != -1) {
    ChainHit hit = m_pChains->Find(m_nCurrentNode, GetFirstMilestone(), token, Lookup::kBuilding);
    if (hit.found) chosen = BlockChoice{hit.token, hit.block, hit.record};
  }
  return chosen;
}

void CDictionary::SplitBlock(const BlockChoice& chosen) {
  // A block indexed by the node itself keeps the smaller half; one indexed
  // by a milestone record keeps one more, so that ascending insertions fill
  // the chain's blocks.
  const int32_t t = m_nTransitionStrings;
  const int32_t slot = m_nStringLength + kSlotValueSize;
  const SlotArray grown(m_pGrownBlock.data(), t + 1, m_nStringLength);
  const int32_t lowerSize = chosen.record == -1 ? (t + 1) / 2 : t / 2 + 1;
  std::memcpy(m_pTransition.data(), grown.Slot(0), lowerSize * slot);
  Transition().MarkUnused(lowerSize);
  WriteTransition(chosen.block);
  std::memcpy(m_pTransition.data(), grown.Slot(lowerSize), (t + 1 - lowerSize) * slot);
  Transition().MarkUnused(t + 1 - lowerSize);
  int32_t upperBlock = AppendTransition();
  CString upperToken(grown.Token(lowerSize));
  if (chosen.record == -1) {
    InsertNodeIndexSlot(upperToken, upperBlock);
    WriteNode(m_nCurrentNode);
  } else {
    m_pChains->InsertFrom(m_nCurrentNode, chosen.record, upperToken, upperBlock);
  }
}

void CDictionary::InsertNodeIndexSlot(const CString& token, int32_t block) {
  std::optional<SlotMap::Entry> greatest = NodeIndex().Insert(token, block);
  if (!greatest) return;
  SetFirstMilestone(m_pChains->PushFront(m_nCurrentNode, GetFirstMilestone(), greatest->first, greatest->second));
}

// --- Strings -----------------------------------------------------------------

bool CDictionary::Fits(TokenView tokens) const {
  return std::all_of(tokens.begin(), tokens.end(), [this](std::string_view token) {
    return token.size() < static_cast<size_t>(m_nStringLength) && token.find('\0') == std::string_view::npos;
  });
}

void CDictionary::CheckCanAdd(TokenView tokens, int32_t count) {
  if (!Fits(tokens)) {
    throw RefusedString(Format("a token is longer than %d bytes or holds a NUL byte", {m_nStringLength - 1}));
  }
  int64_t cumulative = static_cast<int64_t>(m_nCumulativeCount) + count;
  if (cumulative > INT32_MAX || cumulative < INT32_MIN) {
    throw RefusedString("the cumulative string count would leave the 32-bit range");
  }
}

void CDictionary::AddString(TokenView tokens, int32_t count) {
  if (!m_records.writable()) throw std::logic_error("AddString: the dictionary was opened for reading only");
  CheckCanAdd(tokens, count);
  // The walk along the tokens that exist only reads, so every refusal is
  // decided before the first record is written.
  const Path path = FindPath(tokens, Lookup::kBuilding);
  if (path.node != -1) ReadNode(path.node);
  const int32_t updated = CheckCanStore(path, tokens, count);

  if (m_nNodeCount == 0) {
    CreateNode();
    ReadRoot();
  }
  for (size_t i = path.found; i < tokens.size(); ++i) ReadNode(AddChild(CString(tokens[i])));

  if (GetCount() == 0) {
    SetTerminal(1);
    ++m_nDistinctCount;
  }
  SetCount(updated);
  WriteNode(m_nCurrentNode);
  m_nCumulativeCount += count;
  if (!path.wholeString) m_edges.RememberString(tokens, m_nCurrentNode);
}

int32_t CDictionary::CheckCanStore(const Path& path, TokenView tokens, int32_t count) {
  const bool pathExists = path.node != -1 && path.found == tokens.size();
  const int32_t previous = pathExists ? GetCount() : 0;
  if (previous == 0 && m_nDistinctCount == INT32_MAX) {
    throw RefusedString("the distinct string count would leave the 32-bit range");
  }
  int64_t updated = static_cast<int64_t>(previous) + count;
  if (updated > INT32_MAX || updated < INT32_MIN) {
    throw RefusedString("the count of this string would leave the 32-bit range");
  }
  // Each new token appends a node and a block; the first may also append a milestone record.
  int64_t newTokens = static_cast<int64_t>(tokens.size() - path.found);
  m_records.CheckRoom((m_nNodeCount == 0 ? m_nNodeSize : 0) + newTokens * (m_nNodeSize + m_nTransitionSize) +
                      (newTokens > 0 ? m_nMilestoneSize : 0));
  return static_cast<int32_t>(updated);
}

int32_t CDictionary::AddChild(const CString& token) {
  int32_t child = CreateNode();
  InsertChild(token, child);
  m_edges.Remember(m_nCurrentNode, token, child);
  return child;
}

// --- Walks ---------------------------------------------------------------------

void CDictionary::BeginWalk() {
  // A walk looks nothing up and reads every record: the memory of the edge
  // cache serves it better as file pages, first for writing the chain
  // directories back, which leaves the walk's memory below the build's.
  if (m_records.CanTakeSpare()) {
    m_edges = EdgeCache(0);
    m_records.TakeSpare();
  }
  m_pChains->WriteBackAndForget();
}

void CDictionary::StartWalk(Walk& walk, int32_t start) {
  walk.path.clear();
  walk.tokenLengths.clear();
  walk.startReads = walk.reads;
  walk.stepped = false;
  walk.whole = start == ROOT_NODE_OFFSET;
  // A walk of the whole trie reads every record: the cache holds a file
  // that fits it whole, or else its memory holds the records of a group of
  // the root's children at a time, gathered by scans of the file, or else,
  // while it has room, its misses bring the pages after them too. A walk of
  // a subtree reads few of them, and leaves the cache as it is.
  if (walk.whole && !m_records.HoldWhole() &&
      !m_records.ScanForWalk(m_nNodeStrings, m_nTransitionStrings,
                             RecordSizes::Of(m_nStringLength, m_nNodeStrings, m_nTransitionStrings))) {
    m_records.ReadAhead(kWalkReadAhead);
  }
  BeginWalkStep(walk);
  walk.heldFile = m_pWalkFile;
  // Bytes a walk has found sound already are not held to the rules again.
  walk.rules.reset();
  if (m_pWalkFile == nullptr || m_pWalkFile != m_pSoundFile) {
    walk.rules = std::make_unique<WalkRules>(m_strFileName, m_records.length(), m_nStringLength, m_nNodeStrings,
                                             m_nTransitionStrings,
                                             WalkRules::Totals{m_nNodeCount, m_nDistinctCount, m_nCumulativeCount});
    if (walk.whole) walk.rules->Root();
  }
  if (walk.frames.empty()) walk.frames.emplace_back();
  walk.frames[0] = Walk::Frame{start, -1, -1, 0, 0, 0};
  walk.depth = 1;
  ReadWalkNode(walk, start);
  if (walk.rules) walk.rules->Node(start, walk.nodeRecord, 0);
  walk.frames[0].number = DecodeFixed32(walk.nodeRecord + kNodeNumberOffset);
}

bool CDictionary::StepWalk(Walk& walk) {
  walk.stepped = true;
  BeginWalkStep(walk);
  if (m_pWalkFile != walk.heldFile) walk.heldFile = nullptr;
  // Down to the next child not yet walked to, or else up a level.
  while (walk.depth > 0) {
    Walk::Frame& frame = walk.frames[walk.depth - 1];
    if (!NextChild(walk, frame)) {
      while (walk.tokenLengths.size() > frame.tokens) {
        walk.path.resize(walk.path.size() - walk.tokenLengths.back());
        walk.tokenLengths.pop_back();
      }
      --walk.depth;
      continue;
    }
    // The child the frame stands on, in the walk's block.
    const ConstSlotArray block = WalkBlock(walk);
    const int32_t child = block.Value(frame.blockSlot);
    const std::string_view token = block.Token(frame.blockSlot);
    walk.path.append(token);
    walk.tokenLengths.push_back(static_cast<uint16_t>(token.size()));
    Walk::Frame next{child, -1, -1, 0, 0, static_cast<uint32_t>(walk.tokenLengths.size() - 1)};
    const int32_t parentNumber = frame.number;
    const int32_t sibling = frame.blockSlot + 1 < m_nTransitionStrings ? block.Value(frame.blockSlot + 1) : -1;
    if (!HasChildAfter(walk, frame)) {
      // The node is done once its last child is: the child takes its frame.
      next.tokens = frame.tokens;
      frame = next;
    } else {
      if (walk.frames.size() == walk.depth) walk.frames.emplace_back();
      walk.frames[walk.depth++] = next;
    }
    CheckWalkReads(walk);
    ReadWalkNode(walk, child);
    // The child's blocks, and those of the sibling after it, whose record
    // was asked for with the child's and has mostly arrived with it.
    PrefetchIndex(walk.nodeRecord);
    if (const unsigned char* next = sibling == -1 ? nullptr : HeldRecord(sibling, m_nNodeSize)) PrefetchIndex(next);
    if (walk.rules) walk.rules->Node(child, walk.nodeRecord, parentNumber);
    walk.frames[walk.depth - 1].number = DecodeFixed32(walk.nodeRecord + kNodeNumberOffset);
    return true;
  }
  // Every node walked: the rules' last word, once, on a walk of the whole trie.
  if (walk.whole && walk.rules) {
    const std::unique_ptr<WalkRules> rules = std::move(walk.rules);
    rules->EndWalk();
    // Bytes read from one held copy of a file that no one writes stay
    // sound: a later walk of them need not check them again.
    if (!m_records.writable() && walk.heldFile != nullptr) m_pSoundFile = walk.heldFile;
  }
  return false;
}

bool CDictionary::NextChild(Walk& walk, Walk::Frame& frame) {
  if (frame.block == -1) {
    ReadWalkNode(walk, frame.node);
    const ConstSlotArray own(walk.nodeRecord + kNodeIndexOffset, m_nNodeStrings, m_nStringLength);
    if (own.UsedCount() == 0) {
      if (walk.rules) walk.rules->Childless(frame.node, walk.nodeRecord);
      return false;
    }
    frame.index = frame.node;
    frame.indexSlot = 0;
    EnterBlock(walk, frame, own, 0, nullptr);
    return true;
  }
  ReadWalkBlock(walk, frame.block);
  const ConstSlotArray block = WalkBlock(walk);
  if (frame.blockSlot + 1 < m_nTransitionStrings && block.Value(frame.blockSlot + 1) != -1) {
    ++frame.blockSlot;
    return true;
  }
  // The next block's first child must sort after this block's last.
  if (walk.rules) std::memcpy(walk.lastChild.data(), block.Slot(frame.blockSlot), m_nStringLength);
  const ConstSlotArray index = ReadIndex(walk, frame);
  if (frame.indexSlot + 1 < m_nNodeStrings && index.Value(frame.indexSlot + 1) != -1) {
    ++frame.indexSlot;
    EnterBlock(walk, frame, index, frame.indexSlot, walk.lastChild.data());
    return true;
  }
  int64_t field;
  const int32_t record = NextIndexRecord(walk, frame, &field);
  if (record == -1) return false;
  if (walk.rules) std::memcpy(walk.lastIndex.data(), ReadIndex(walk, frame).Slot(frame.indexSlot), m_nStringLength);
  ReadWalkMilestone(walk, record);
  PrefetchIndex(walk.milestoneRecord + kMilestoneIndexOffset,
                DecodeFixed32(walk.milestoneRecord + kNextMilestoneOffset));
  if (walk.rules) walk.rules->Milestone(record, walk.milestoneRecord, field, walk.lastIndex.data());
  frame.index = record;
  frame.indexSlot = 0;
  EnterBlock(walk, frame, ConstSlotArray(walk.milestoneRecord + kMilestoneIndexOffset, m_nNodeStrings, m_nStringLength),
             0, walk.lastChild.data());
  return true;
}

void CDictionary::Prefetch(int32_t offset, int32_t size) const {
  // A record may straddle two cache lines: both are asked for.
  if (const unsigned char* held = HeldRecord(offset, size)) {
    __builtin_prefetch(held);
    __builtin_prefetch(held + size - 1);
  } else if (m_pWalkFile == nullptr) {
    // Held by the scans, if at all, which find it themselves.
    m_records.Prefetch(offset);
  }
}

void CDictionary::PrefetchIndex(const unsigned char* slots, int32_t nextRecord) const {
  const ConstSlotArray index(slots, m_nNodeStrings, m_nStringLength);
  for (int32_t i = 0; i < m_nNodeStrings && index.Value(i) != -1; ++i) Prefetch(index.Value(i), m_nTransitionSize);
  if (nextRecord != -1) Prefetch(nextRecord, m_nMilestoneSize);
}

void CDictionary::PrefetchIndex(const unsigned char* node) const {
  PrefetchIndex(node + kNodeIndexOffset, DecodeFixed32(node + kFirstMilestoneOffset));
}

void CDictionary::PrefetchAfterBlock(const Walk::Frame& frame, const ConstSlotArray& index, int32_t slot) const {
  if (slot + 1 < m_nNodeStrings && index.Value(slot + 1) != -1) {
    if (const unsigned char* next = HeldRecord(index.Value(slot + 1), m_nTransitionSize)) {
      const ConstSlotArray children(next, m_nTransitionStrings, m_nStringLength);
      for (int32_t i = 0; i < m_nTransitionStrings && children.Value(i) != -1; ++i) {
        Prefetch(children.Value(i), m_nNodeSize);
      }
    }
    return;
  }
  const bool own = frame.index == frame.node;
  const unsigned char* record = index.Slot(0) - (own ? kNodeIndexOffset : kMilestoneIndexOffset);
  const int32_t nextRecord = DecodeFixed32(record + (own ? kFirstMilestoneOffset : kNextMilestoneOffset));
  if (const unsigned char* next = nextRecord == -1 ? nullptr : HeldRecord(nextRecord, m_nMilestoneSize)) {
    PrefetchIndex(next + kMilestoneIndexOffset, DecodeFixed32(next + kNextMilestoneOffset));
  }
}

void CDictionary::BeginWalkStep(Walk& walk) {
  if (!walk.inPart) m_pWalkFile = m_records.Held(0, static_cast<int32_t>(m_records.length()));
  walk.nodeRecord = nullptr;
  walk.milestoneOffset = -1;
}

const unsigned char* CDictionary::HeldRecord(int32_t offset, int32_t size) const {
  if (m_pWalkFile == nullptr || offset < HEADER_SIZE || static_cast<int64_t>(offset) + size > m_records.length()) {
    return nullptr;
  }
  return m_pWalkFile + offset;
}

const unsigned char* CDictionary::ReadWalkRecord(Walk& walk, int32_t offset, int32_t size,
                                                 std::vector<unsigned char>& buffer, const char* kind) {
  if (const unsigned char* held = HeldRecord(offset, size)) return held;
  if (walk.readsAlone) return ReadWindowed(walk, offset, size, kind);
  // A part's thread takes only what the scans hold: the caller's thread
  // brings their groups in, and a record outside the file is refused below.
  if (walk.inPart && offset >= HEADER_SIZE && static_cast<int64_t>(offset) + size <= m_records.length()) {
    if (const unsigned char* held = m_records.Held(offset, size)) return held;
    throw NotHeld{};
  }
  m_records.Read(offset, buffer.data(), size, kind);
  return buffer.data();
}

const unsigned char* CDictionary::ReadWindowed(Walk& walk, int32_t offset, int32_t size, const char* kind) {
  // A subtree's records lie near one another, mostly after the first one
  // read: a read of 2 KiB brings the next ones in too. On the 4M-line bench
  // dictionary one of 8 KiB made no fewer reads, and copied four times the
  // bytes; eight windows made half the reads that one for each kind of
  // record made, and more made hardly fewer.
  constexpr int32_t kAloneWindow = 1 << 10;
  constexpr size_t kWindows = 8;
  if (walk.windows.size() != kWindows) walk.windows.resize(kWindows);
  const int64_t end = static_cast<int64_t>(offset) + size;
  const unsigned char* const held[] = {walk.nodeRecord, walk.blockRecord, walk.milestoneRecord};
  Walk::Window* victim = nullptr;
  // An offset before the records is refused by the read, whatever a window holds.
  for (Walk::Window& window : walk.windows) {
    if (offset >= HEADER_SIZE && offset >= window.start && end <= static_cast<int64_t>(window.start) + window.filled) {
      window.lastUse = ++walk.windowClock;
      return window.bytes.data() + (offset - window.start);
    }
    const unsigned char* const bytes = window.bytes.data();
    const bool inUse = std::any_of(std::begin(held), std::end(held), [&](const unsigned char* record) {
      return record != nullptr && record >= bytes && record < bytes + window.bytes.size();
    });
    if (!inUse && (victim == nullptr || window.lastUse < victim->lastUse)) victim = &window;
  }
  const int32_t start = offset / kAloneWindow * kAloneWindow;
  const int32_t length = std::max(2 * kAloneWindow, offset - start + size);
  if (victim->bytes.size() < static_cast<size_t>(length)) victim->bytes.resize(static_cast<size_t>(length));
  victim->start = start;
  victim->filled = 0;
  victim->filled = m_records.ReadAlone(start, victim->bytes.data(), length, offset, size, kind);
  victim->lastUse = ++walk.windowClock;
  return victim->bytes.data() + (offset - start);
}

void CDictionary::ReadWalkNode(Walk& walk, int32_t offset) {
  if (offset == walk.nodeOffset && walk.nodeRecord != nullptr) return;
  const bool moved = offset != walk.nodeOffset;
  walk.nodeRecord = ReadWalkRecord(walk, offset, m_nNodeSize, walk.nodeBuffer, "node record");
  walk.nodeOffset = offset;
  walk.reads += moved;
}

void CDictionary::ReadWalkBlock(Walk& walk, int32_t offset) {
  walk.blockRecord =
      ReadWalkRecord(walk, offset, m_nTransitionSize, walk.blockBuffer, "transition block");
  ++walk.reads;
}

void CDictionary::ReadWalkMilestone(Walk& walk, int32_t offset) {
  if (offset == walk.milestoneOffset) return;
  walk.milestoneRecord =
      ReadWalkRecord(walk, offset, m_nMilestoneSize, walk.milestoneBuffer, "milestone record");
  walk.milestoneOffset = offset;
  ++walk.reads;
}

ConstSlotArray CDictionary::ReadIndex(Walk& walk, const Walk::Frame& frame) {
  if (frame.index == frame.node) {
    ReadWalkNode(walk, frame.node);
    return ConstSlotArray(walk.nodeRecord + kNodeIndexOffset, m_nNodeStrings, m_nStringLength);
  }
  ReadWalkMilestone(walk, frame.index);
  return ConstSlotArray(walk.milestoneRecord + kMilestoneIndexOffset, m_nNodeStrings, m_nStringLength);
}

int32_t CDictionary::NextIndexRecord(Walk& walk, const Walk::Frame& frame, int64_t* field) {
  if (frame.index == frame.node) {
    ReadWalkNode(walk, frame.node);
    *field = static_cast<int64_t>(frame.node) + kFirstMilestoneOffset;
    return DecodeFixed32(walk.nodeRecord + kFirstMilestoneOffset);
  }
  ReadWalkMilestone(walk, frame.index);
  *field = static_cast<int64_t>(frame.index) + kNextMilestoneOffset;
  return DecodeFixed32(walk.milestoneRecord + kNextMilestoneOffset);
}

void CDictionary::EnterBlock(Walk& walk, Walk::Frame& frame, const ConstSlotArray& index, int32_t slot,
                             const unsigned char* previousChild) {
  const int32_t block = index.Value(slot);
  const int64_t first = frame.index == frame.node ? static_cast<int64_t>(frame.node) + kNodeIndexOffset
                                                  : static_cast<int64_t>(frame.index) + kMilestoneIndexOffset;
  const int64_t field = first + static_cast<int64_t>(slot) * (m_nStringLength + kSlotValueSize) + m_nStringLength;
  ReadWalkBlock(walk, block);
  // The walk goes to each of them next, one after another.
  const ConstSlotArray children = WalkBlock(walk);
  for (int32_t i = 0; i < m_nTransitionStrings && children.Value(i) != -1; ++i) {
    Prefetch(children.Value(i), m_nNodeSize);
  }
  PrefetchAfterBlock(frame, index, slot);
  if (walk.rules) walk.rules->Block(block, walk.blockRecord, index.Slot(slot), field, previousChild);
  frame.block = block;
  frame.indexSlot = static_cast<uint16_t>(slot);
  frame.blockSlot = 0;
}

bool CDictionary::HasChildAfter(Walk& walk, const Walk::Frame& frame) {
  if (frame.blockSlot + 1 < m_nTransitionStrings && WalkBlock(walk).Value(frame.blockSlot + 1) != -1) return true;
  if (frame.indexSlot + 1 < m_nNodeStrings && ReadIndex(walk, frame).Value(frame.indexSlot + 1) != -1) return true;
  int64_t field;
  return NextIndexRecord(walk, frame, &field) != -1;
}

void CDictionary::CheckWalkReads(Walk& walk) const {
  // A walk reads a node at most twice and every other record once: more,
  // and records are shared, which could make a walk of a crafted file take
  // nodes times chain length. The bound is worked out again only when the
  // file has grown, not at every step.
  if (walk.boundLength != m_records.length()) {
    walk.boundLength = m_records.length();
    const int32_t smallest = std::min({m_nNodeSize, m_nTransitionSize, m_nMilestoneSize});
    walk.mostReads = 4 * ((walk.boundLength - HEADER_SIZE) / smallest + 1) + 16;
  }
  if (walk.reads - walk.startReads > walk.mostReads) RejectSharing(m_strFileName);
}

// --- Enumeration ---------------------------------------------------------------

bool CDictionary::GetFirstString(TokenList* tokens, int32_t* count) { return GetFirstString({}, tokens, count); }

bool CDictionary::GetFirstString(const TokenList& prefix, TokenList* tokens, int32_t* count) {
  if (m_nNodeCount == 0) return false;
  const int32_t start = FindNode(prefix);
  if (start == -1) return false;
  BeginWalk();
  StartWalk(m_strings, start);
  m_stringPrefix = prefix;
  // The node of a prefix may end a string itself, which comes first.
  const unsigned char* startRecord = m_strings.nodeRecord;
  if (!prefix.empty() && startRecord[kTerminalOffset] != 0) {
    *tokens = prefix;
    *count = DecodeFixed32(startRecord + kCountOffset);
    return true;
  }
  return GetNextString(tokens, count);
}

bool CDictionary::GetNextString(TokenList* tokens, int32_t* count) {
  JoinedTokens joined;
  if (!GetNextString(&joined, count)) return false;
  // Assigned in place, so that the list's strings keep their room from string to string.
  const size_t before = m_stringPrefix.size();
  tokens->resize(before + joined.lengths.size());
  std::copy(m_stringPrefix.begin(), m_stringPrefix.end(), tokens->begin());
  size_t i = before;
  joined.ForEach([&](std::string_view token) { (*tokens)[i++].assign(token); });
  return true;
}

bool CDictionary::GetFirstString(JoinedTokens* tokens, int32_t* count) {
  if (m_nNodeCount == 0) return false;
  m_stringPrefix.clear();
  BeginWalk();
  StartWalk(m_strings, ROOT_NODE_OFFSET);
  return GetNextString(tokens, count);
}

bool CDictionary::GetNextString(JoinedTokens* tokens, int32_t* count) {
  if (m_strings.depth == 0) return false;
  while (StepWalk(m_strings)) {
    if (m_strings.nodeRecord[kTerminalOffset] != 0) {
      *tokens = JoinedTokens{m_strings.path, m_strings.tokenLengths};
      *count = DecodeFixed32(m_strings.nodeRecord + kCountOffset);
      return true;
    }
  }
  return false;
}

// --- Listing in parts ----------------------------------------------------------

namespace {

// Children of the root a part takes: enough that handing a part over costs
// little beside its walk, few enough that the threads share the work evenly
// where one first token holds many of the strings.
constexpr size_t kPartChildren = 64;
// Parts handed out or waiting, for each thread: a thread seldom waits for
// work while the part before its own is emitted, and the text held stays
// bounded whatever the trie's width.
constexpr size_t kPartsPerThread = 4;

}  // namespace

struct CDictionary::ListPart {
  std::vector<int32_t> children;
  std::string tokens;
  std::vector<uint16_t> lengths;
  // Or, where the part's walk finds its children itself: the blocks that
  // name them, each with where the value of the index slot that names it
  // lies and, one after the other, those slots' token fields; and then the
  // token fields of its first and last children, which the caller's thread
  // holds to the order of the children across parts.
  std::vector<std::pair<int32_t, int64_t>> blocks;
  std::string indexTokens;
  std::string firstChild, lastChild;
  std::string text;
  int64_t strings = 0;
  // The nodes its walk read, which the rules count.
  int64_t nodes = 0;
  bool done = false;
  bool damaged = false;
  std::exception_ptr error;
};

void CDictionary::ReadPartBlocks(Walk& walk, ListPart& part) {
  const size_t l = static_cast<size_t>(m_nStringLength);
  for (size_t b = 0; b < part.blocks.size(); ++b) {
    const auto [block, field] = part.blocks[b];
    ReadWalkBlock(walk, block);
    // The blocks before the part's first are another part's, whose last
    // child the caller's thread holds the first one to.
    const auto* indexToken = reinterpret_cast<const unsigned char*>(&part.indexTokens[b * l]);
    if (walk.rules) {
      walk.rules->Block(block, walk.blockRecord, indexToken, field, b == 0 ? nullptr : walk.lastChild.data());
    }
    const ConstSlotArray children = WalkBlock(walk);
    const int32_t used = children.UsedCount();
    if (used == 0) continue;
    for (int32_t i = 0; i < used; ++i) {
      const std::string_view token = children.Token(i);
      part.children.push_back(children.Value(i));
      part.tokens.append(token);
      part.lengths.push_back(static_cast<uint16_t>(token.size()));
    }
    if (part.firstChild.empty()) part.firstChild.assign(reinterpret_cast<const char*>(children.Slot(0)), l);
    std::memcpy(walk.lastChild.data(), children.Slot(used - 1), l);
    part.lastChild.assign(reinterpret_cast<const char*>(walk.lastChild.data()), l);
  }
}

void CDictionary::WalkPart(Walk& walk, ListPart& part, int32_t rootNumber, const JoinedTokens& above,
                           const RowWriter& row) {
  if (!part.blocks.empty()) ReadPartBlocks(walk, part);
  size_t at = 0;
  for (size_t i = 0; i < part.children.size(); ++i) {
    const int32_t child = part.children[i];
    walk.path.assign(above.text);
    walk.path.append(part.tokens, at, part.lengths[i]);
    at += part.lengths[i];
    walk.tokenLengths.assign(above.lengths.begin(), above.lengths.end());
    walk.tokenLengths.push_back(part.lengths[i]);
    walk.startReads = walk.reads;
    // The child's token stays on the path throughout its subtree.
    walk.frames[0] = Walk::Frame{child, -1, -1, 0, 0, static_cast<uint32_t>(walk.tokenLengths.size())};
    walk.depth = 1;
    BeginWalkStep(walk);
    ReadWalkNode(walk, child);
    PrefetchIndex(walk.nodeRecord);
    if (walk.rules) walk.rules->Node(child, walk.nodeRecord, rootNumber);
    walk.frames[0].number = DecodeFixed32(walk.nodeRecord + kNodeNumberOffset);
    for (bool more = true; more; more = StepWalk(walk)) {
      if (walk.nodeRecord[kTerminalOffset] == 0) continue;
      row(part.text, JoinedTokens{walk.path, walk.tokenLengths}, DecodeFixed32(walk.nodeRecord + kCountOffset));
      ++part.strings;
    }
  }
}

namespace {

// The tokens one after another, and each one's length, as a row of the
// listing takes them.
void JoinWithLengths(const TokenList& tokens, std::string& text, std::vector<uint16_t>& lengths) {
  text.clear();
  lengths.clear();
  for (const CString& token : tokens) {
    text += token;
    lengths.push_back(static_cast<uint16_t>(token.size()));
  }
}

}  // namespace

bool CDictionary::ListInParts(const TokenList& prefix, const RowWriter& row, const TextSink& emit) {
  const size_t processors = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  size_t threads = std::min<size_t>(m_engine.listThreads, processors);
  if (m_nNodeCount == 0 || threads < 2) return false;
  // A subtree's walk reads few of the file's records, which the cache
  // neither holds whole nor scans: each thread reads its own, where the
  // file lets them. Asked before the prefix is looked up, which the caller
  // would otherwise look up again.
  const bool held = m_records.Held(0, static_cast<int32_t>(m_records.length())) != nullptr;
  const bool alone = !prefix.empty() && !held && m_records.ReadsAloneInParallel();
  if (!prefix.empty() && !held && !alone) return false;
  // Such a walk makes a read of the system for about every record, and
  // twice the threads share them: on the 4M-line bench dictionary, on a
  // machine busy with other work, eight listed the strings of 'and' in a
  // seventh less time than four.
  if (alone) threads = std::min(2 * threads, processors);
  const int32_t start = prefix.empty() ? ROOT_NODE_OFFSET : FindNode(prefix);
  // No string begins with a prefix that no node holds.
  if (start == -1) return true;
  m_stringPrefix = prefix;
  BeginWalk();
  // The enumeration's walk stands on the prefix's node and steps through
  // its children alone, checking its records; the parts' walks go below.
  Walk& root = m_strings;
  // Where the parts read alone, the prefix's node and the index that names
  // its children are read alone too, in windows of the file, as the cache's
  // pages would bring each record in a read of its own: the parts wait for
  // the children this walk hands them. The enumeration reads through the
  // cache again once the listing ends, however it ends.
  root.readsAlone = alone;
  const struct ReadsThroughCacheAfter {
    Walk& walk;
    ~ReadsThroughCacheAfter() { walk.readsAlone = false; }
  } readsThroughCacheAfter{root};
  StartWalk(root, start);
  const bool scanned = root.whole && m_pWalkFile == nullptr && m_records.scanned();
  if (m_pWalkFile == nullptr && !scanned && !alone) return false;
  const int32_t rootNumber = root.frames[0].number;
  std::string aboveText;
  std::vector<uint16_t> aboveLengths;
  JoinWithLengths(prefix, aboveText, aboveLengths);
  const JoinedTokens above{aboveText, aboveLengths};
  int64_t emitted = 0;
  // The node of a prefix may end a string itself, which comes first.
  if (!prefix.empty() && root.nodeRecord[kTerminalOffset] != 0) {
    std::string text;
    row(text, above, DecodeFixed32(root.nodeRecord + kCountOffset));
    emitted = 1;
    if (!emit(text, 1)) {
      root.depth = 0;
      return true;
    }
  }
  std::vector<Walk> walks(threads);
  for (Walk& walk : walks) {
    SizeWalk(walk);
    walk.frames.emplace_back();
    walk.whole = false;
    walk.inPart = true;
    walk.readsAlone = alone;
    walk.heldFile = m_pWalkFile;
    if (root.rules) walk.rules = root.rules->ForPart();
  }

  std::mutex mutex;
  std::condition_variable changed;
  // Parts handed out or waiting, the next to emit first; the number of
  // that one, and of the parts taken by a thread so far.
  std::deque<std::unique_ptr<ListPart>> parts;
  size_t first = 0, taken = 0;
  bool stop = false;
  // Damage found by any part: no part is emitted from then on, so that
  // what was emitted lies before the first damage in the walk's order,
  // whichever thread found it (a record reached twice is found by the
  // second to reach it in time, which may walk the earlier part).
  std::atomic<bool> damaged = false;
  int64_t nodes = root.rules ? root.rules->nodes() : 0;
  enum class Outcome { kListed, kStopped, kDamaged } outcome = Outcome::kListed;
  try {
    std::vector<std::thread> workers;
    // Every thread is stopped and joined however the listing ends.
    struct Join {
      std::vector<std::thread>& workers;
      std::mutex& mutex;
      std::condition_variable& changed;
      bool& stop;
      ~Join() {
        {
          std::lock_guard<std::mutex> lock(mutex);
          stop = true;
        }
        changed.notify_all();
        for (std::thread& worker : workers) worker.join();
      }
    } join{workers, mutex, changed, stop};
    // Walks a part taken, the lock released meanwhile.
    auto walkPart = [&](Walk& walk, ListPart& part, std::unique_lock<std::mutex>& lock) {
      lock.unlock();
      const int64_t before = walk.rules ? walk.rules->nodes() : 0;
      try {
        WalkPart(walk, part, rootNumber, above, row);
      } catch (const FileError& e) {
        part.damaged = e.damaged();
        if (!part.damaged) part.error = std::current_exception();
      } catch (const NotHeld&) {
        part.damaged = true;
      } catch (...) {
        part.error = std::current_exception();
      }
      if (part.damaged) damaged = true;
      part.nodes = (walk.rules ? walk.rules->nodes() : 0) - before;
      lock.lock();
      part.done = true;
      changed.notify_all();
    };
    for (Walk& walk : walks) {
      std::thread worker = StartThread([&, walk = &walk] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
          changed.wait(lock, [&] { return stop || taken < first + parts.size(); });
          if (stop) return;
          walkPart(*walk, *parts[taken++ - first], lock);
        }
      });
      if (!worker.joinable()) break;
      workers.push_back(std::move(worker));
    }
    // The walk of a thread the system refused walks on this one the parts
    // that no thread has taken when their turn to be emitted comes.
    Walk* own = workers.size() < walks.size() ? &walks[workers.size()] : nullptr;

    // The root's next child, read from its index and not yet in a part.
    int32_t nextChild = -1;
    std::string nextToken;
    bool childrenLeft = true;
    auto takeChild = [&] {
      if (nextChild != -1) return true;
      if (!childrenLeft) return false;
      Walk::Frame& frame = root.frames[0];
      if (!NextChild(root, frame)) return childrenLeft = false;
      CheckWalkReads(root);
      const ConstSlotArray block = WalkBlock(root);
      nextChild = block.Value(frame.blockSlot);
      nextToken.assign(block.Token(frame.blockSlot));
      return true;
    };
    // Where the parts read alone, the caller's thread reads only the index
    // of the start node, its own slots and its chain, and hands each part
    // the blocks that name its children, which the part reads: it would
    // otherwise read every block itself, one read each, as many as the
    // parts' threads read for the subtrees below, and they would wait for it.
    // The next block the index names, not yet in a part.
    const bool byBlocks = alone;
    const size_t partBlocks = std::max<size_t>(1, kPartChildren / static_cast<size_t>(m_nTransitionStrings));
    int32_t nextBlock = -1;
    int64_t nextField = 0;
    std::string nextIndexToken;
    bool blocksLeft = true;
    auto takeBlock = [&] {
      if (nextBlock != -1) return true;
      if (!blocksLeft) return false;
      Walk::Frame& frame = root.frames[0];
      if (frame.index == -1) {
        ReadWalkNode(root, frame.node);
        if (ConstSlotArray(root.nodeRecord + kNodeIndexOffset, m_nNodeStrings, m_nStringLength).UsedCount() == 0) {
          if (root.rules) root.rules->Childless(frame.node, root.nodeRecord);
          return blocksLeft = false;
        }
        frame.index = frame.node;
        frame.indexSlot = 0;
      } else if (frame.indexSlot + 1 < m_nNodeStrings && ReadIndex(root, frame).Value(frame.indexSlot + 1) != -1) {
        ++frame.indexSlot;
      } else {
        int64_t field;
        const int32_t record = NextIndexRecord(root, frame, &field);
        if (record == -1) return blocksLeft = false;
        if (root.rules) {
          std::memcpy(root.lastIndex.data(), ReadIndex(root, frame).Slot(frame.indexSlot), m_nStringLength);
        }
        ReadWalkMilestone(root, record);
        if (root.rules) root.rules->Milestone(record, root.milestoneRecord, field, root.lastIndex.data());
        frame.index = record;
        frame.indexSlot = 0;
      }
      CheckWalkReads(root);
      const ConstSlotArray index = ReadIndex(root, frame);
      const int64_t first = frame.index == frame.node ? static_cast<int64_t>(frame.node) + kNodeIndexOffset
                                                      : static_cast<int64_t>(frame.index) + kMilestoneIndexOffset;
      nextBlock = index.Value(frame.indexSlot);
      nextField = first + static_cast<int64_t>(frame.indexSlot) * (m_nStringLength + kSlotValueSize) + m_nStringLength;
      nextIndexToken.assign(reinterpret_cast<const char*>(index.Slot(frame.indexSlot)), m_nStringLength);
      return true;
    };
    // The token field of the last child of the parts emitted.
    std::string lastChild;
    // Whether the memory holds the child's records: with scans, one group
    // of the root's children at a time.
    auto held = [&](int32_t child) { return !scanned || m_records.Held(child, m_nNodeSize) != nullptr; };
    auto nextPart = [&] {
      auto part = std::make_unique<ListPart>();
      if (byBlocks) {
        while (part->blocks.size() < partBlocks && takeBlock()) {
          part->blocks.emplace_back(nextBlock, nextField);
          part->indexTokens.append(nextIndexToken);
          nextBlock = -1;
        }
        return part;
      }
      while (part->children.size() < kPartChildren && takeChild() && (part->children.empty() || held(nextChild))) {
        part->children.push_back(nextChild);
        part->tokens.append(nextToken);
        part->lengths.push_back(static_cast<uint16_t>(nextToken.size()));
        nextChild = -1;
      }
      return part;
    };
    const size_t window = threads * kPartsPerThread;
    std::unique_lock<std::mutex> lock(mutex);
    while (outcome == Outcome::kListed) {
      while (parts.size() < window) {
        lock.unlock();
        const bool more = byBlocks ? takeBlock() : takeChild();
        if (more && !byBlocks && !held(nextChild)) {
          // Its group takes the place of the one the parts in flight read:
          // they are emitted first, then the scans bring it in.
          lock.lock();
          if (!parts.empty()) break;
          lock.unlock();
          m_records.Read(nextChild, m_pLookupNode.data(), m_nNodeSize, "node record");
        }
        std::unique_ptr<ListPart> part = more ? nextPart() : nullptr;
        lock.lock();
        if (part == nullptr) break;
        parts.push_back(std::move(part));
        changed.notify_all();
      }
      if (parts.empty()) break;
      if (own != nullptr && taken == first) walkPart(*own, *parts[taken++ - first], lock);
      changed.wait(lock, [&] { return parts.front()->done; });
      std::unique_ptr<ListPart> part = std::move(parts.front());
      parts.pop_front();
      ++first;
      lock.unlock();
      if (part->error) std::rethrow_exception(part->error);
      // The parts emitted read no more nodes than the node count, which
      // each part alone holds only its own to.
      nodes += part->nodes;
      // Its first child must sort after the last of the part before it, as
      // the next block's first child after a block's last in one walk.
      int order = 1;
      if (!part->firstChild.empty() && !lastChild.empty()) {
        TokenLengthAndOrder(reinterpret_cast<const unsigned char*>(part->firstChild.data()),
                            reinterpret_cast<const unsigned char*>(lastChild.data()), m_nStringLength, &order);
      }
      if (!part->lastChild.empty()) lastChild = part->lastChild;
      if (damaged || nodes > m_nNodeCount || order <= 0) {
        outcome = Outcome::kDamaged;
      } else if (part->strings > 0) {
        if (!emit(part->text, part->strings)) outcome = Outcome::kStopped;
        emitted += part->strings;
      }
      lock.lock();
    }
  } catch (const FileError& e) {
    if (!e.damaged()) throw;
    outcome = Outcome::kDamaged;
  }
  root.depth = 0;
  if (outcome == Outcome::kStopped) return true;
  // A subtree's rules hold no totals.
  if (outcome == Outcome::kListed && root.rules && root.whole) {
    try {
      for (const Walk& walk : walks) root.rules->Merge(*walk.rules);
      root.rules->EndWalk();
    } catch (const FileError& e) {
      if (!e.damaged()) throw;
      outcome = Outcome::kDamaged;
    }
  }
  if (outcome == Outcome::kDamaged) {
    ListAlone(prefix, emitted, row, emit);
    return true;
  }
  // As after the enumeration's walk: bytes found sound need no rules again.
  if (root.rules && root.whole && !m_records.writable() && m_pWalkFile != nullptr) m_pSoundFile = m_pWalkFile;
  root.rules.reset();
  return true;
}

void CDictionary::ListAlone(const TokenList& prefix, int64_t emitted, const RowWriter& row, const TextSink& emit) {
  int32_t count = 0;
  std::string text;
  int64_t passed = 0;
  // A row at a time, so that the rows before the damage are emitted when it throws.
  auto listRow = [&](const JoinedTokens& tokens) {
    if (passed < emitted) {
      ++passed;
      return true;
    }
    text.clear();
    row(text, tokens, count);
    return emit(text, 1);
  };
  if (prefix.empty()) {
    JoinedTokens tokens;
    for (bool more = GetFirstString(&tokens, &count); more; more = GetNextString(&tokens, &count)) {
      if (!listRow(tokens)) return;
    }
    return;
  }
  TokenList tokens;
  std::string joined;
  std::vector<uint16_t> lengths;
  for (bool more = GetFirstString(prefix, &tokens, &count); more; more = GetNextString(&tokens, &count)) {
    JoinWithLengths(tokens, joined, lengths);
    if (!listRow(JoinedTokens{joined, lengths})) return;
  }
}

// --- Node walk -------------------------------------------------------------------

void CDictionary::BeginNodeWalk() {
  m_nodes.depth = 0;
  if (m_nNodeCount == 0) return;
  BeginWalk();
  StartWalk(m_nodes, ROOT_NODE_OFFSET);
}

bool CDictionary::GetNextNode(NodeEntry* node) {
  Walk& walk = m_nodes;
  if (walk.depth == 0) return false;
  // The root is answered as the walk stands on it; every later node after a step.
  if (m_nodes.stepped) {
    if (!StepWalk(m_nodes)) return false;
  } else {
    m_nodes.stepped = true;
    BeginWalkStep(walk);
  }
  const int32_t offset = m_nodes.frames[m_nodes.depth - 1].node;
  ReadWalkNode(walk, offset);
  *node = NodeEntry{offset, walk.nodeRecord[kTerminalOffset] != 0, DecodeFixed32(walk.nodeRecord + kCountOffset)};
  return true;
}

void CDictionary::ForEachChild(const std::function<void(std::string_view token, int32_t child)>& visit) {
  Walk& walk = m_nodes;
  if (walk.depth == 0) return;
  const int32_t node = m_nodes.frames[m_nodes.depth - 1].node;
  auto visitBlocks = [&](const ConstSlotArray& index) {
    for (int32_t i = 0, used = index.UsedCount(); i < used; ++i) {
      ReadWalkBlock(walk, index.Value(i));
      const ConstSlotArray block = WalkBlock(walk);
      for (int32_t j = 0, children = block.UsedCount(); j < children; ++j) visit(block.Token(j), block.Value(j));
    }
  };
  BeginWalkStep(walk);
  ReadWalkNode(walk, node);
  visitBlocks(ConstSlotArray(walk.nodeRecord + kNodeIndexOffset, m_nNodeStrings, m_nStringLength));
  const int32_t firstMilestone = DecodeFixed32(walk.nodeRecord + kFirstMilestoneOffset);
  m_pChains->ForEachRecord(node, firstMilestone, [&](int32_t, const unsigned char* bytes, int64_t) {
    visitBlocks(ConstSlotArray(bytes + kMilestoneIndexOffset, m_nNodeStrings, m_nStringLength));
  });
}

void AppendTokens(CString& out, const TokenList& tokens) {
  for (const auto& token : tokens) out += token;
}

CString JoinTokens(const TokenList& tokens) {
  CString joined;
  AppendTokens(joined, tokens);
  return joined;
}

}  // namespace orrelin
