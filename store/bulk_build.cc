#include "store/bulk_build.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "store/coding.h"

namespace orrelin {

namespace {

// A node's blocks stay a list up to this many; past it they are kept in
// sorted runs of up to twice kRunSize, searched by bisection.
constexpr uint32_t kListBlocks = 4;
constexpr size_t kRunSize = 256;

// The records are written through a buffer of this size, sequentially.
constexpr size_t kWriteBuffer = size_t{1} << 20;

uint64_t Prefix(std::string_view token) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) {
    prefix = (prefix << 8) | (i < token.size() ? static_cast<unsigned char>(token[i]) : 0);
  }
  return prefix;
}

// Every bit of parent and token reaches the low bits that pick a slot.
uint64_t EdgeHash(uint32_t parent, uint32_t token) {
  uint64_t x = static_cast<uint64_t>(parent) << 32 | token;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

uint64_t Hash(std::string_view token) { return std::hash<std::string_view>()(token) * 0x9e3779b97f4a7c15ull; }

}  // namespace

BulkDictionary::BulkDictionary(CString fileName, int32_t stringLength, int32_t nodeStrings,
                               int32_t transitionStrings, size_t memoryBytes, FileSystem& fs)
    : m_nStringLength(stringLength),
      m_nNodeStrings(nodeStrings),
      m_nTransitionStrings(transitionStrings),
      m_strFileName(std::move(fileName)),
      m_fs(fs),
      m_nMemoryBudget(memoryBytes),
      m_slots(transitionStrings > 0 ? transitionStrings : 1) {
  // The create constructor checks the parameters, creates, locks and
  // reserves the header; the record-by-record dictionary that would take
  // over later is not kept, only the file.
  CDictionary probe(m_strFileName, true, stringLength, nodeStrings, transitionStrings, fs, kPlainEngine);
  m_file = probe.ReleaseFile();
  m_nNodeSize = probe.m_nNodeSize;
  m_nTransitionSize = probe.m_nTransitionSize;
  m_nMilestoneSize = probe.m_nMilestoneSize;
  m_tokenTable.assign(1024, kNone);
  m_edges.assign(1024, Edge{kNone, 0, 0});
}

BulkDictionary::~BulkDictionary() = default;

// --- Tokens -----------------------------------------------------------------

uint32_t BulkDictionary::Intern(std::string_view token) {
  const size_t mask = m_tokenTable.size() - 1;
  for (size_t i = Hash(token) & mask;; i = (i + 1) & mask) {
    uint32_t id = m_tokenTable[i];
    if (id == kNone) {
      id = static_cast<uint32_t>(m_tokens.size());
      m_tokens.push_back(Token{Prefix(token), static_cast<uint32_t>(m_tokenBytes.size()),
                               static_cast<uint32_t>(token.size())});
      m_tokenBytes.append(token);
      m_tokenTable[i] = id;
      if (m_tokens.size() * 2 > m_tokenTable.size()) {
        std::vector<uint32_t> table(m_tokenTable.size() * 2, kNone);
        const size_t wider = table.size() - 1;
        for (uint32_t t = 0; t < m_tokens.size(); ++t) {
          size_t j = Hash(TokenText(t)) & wider;
          while (table[j] != kNone) j = (j + 1) & wider;
          table[j] = t;
        }
        m_tokenTable.swap(table);
      }
      return id;
    }
    if (TokenText(id) == token) return id;
  }
}

std::string_view BulkDictionary::TokenText(uint32_t id) const {
  const Token& t = m_tokens[id];
  return std::string_view(m_tokenBytes.data() + t.start, t.length);
}

bool BulkDictionary::Less(uint32_t a, uint32_t b) const {
  const Token& x = m_tokens[a];
  const Token& y = m_tokens[b];
  if (x.prefix != y.prefix) return x.prefix < y.prefix;
  if (x.length <= 8 && y.length <= 8) return x.length < y.length;
  return CompareTokens(TokenText(a), TokenText(b)) < 0;
}

bool BulkDictionary::Less(uint32_t token, const RunEntry& first) const {
  const uint64_t prefix = m_tokens[token].prefix;
  if (prefix != first.prefix) return prefix < first.prefix;
  return Less(token, first.token);
}

BulkDictionary::RunEntry BulkDictionary::EntryOf(uint32_t block) const {
  const uint32_t first = FirstToken(block);
  return RunEntry{m_tokens[first].prefix, first, block};
}

// --- Records ----------------------------------------------------------------

uint32_t BulkDictionary::CreateNode() {
  Node node{};
  node.offset = static_cast<uint32_t>(m_nFileLength);
  node.count = 0;
  node.firstBlock = kNone;
  node.blockCount = 0;
  node.terminal = 0;
  node.chain = kNone;
  m_nodes.push_back(node);
  m_nFileLength += m_nNodeSize;
  ++m_nNodeCount;
  return static_cast<uint32_t>(m_nodes.size() - 1);
}

uint32_t BulkDictionary::AppendBlock() {
  m_blocks.push_back(Block{static_cast<uint32_t>(m_nFileLength), kNone, 0});
  m_slots.Add();
  m_nFileLength += m_nTransitionSize;
  return static_cast<uint32_t>(m_blocks.size() - 1);
}

void BulkDictionary::AppendMilestoneIfNeeded(uint32_t node) {
  // The chain holds the index slots past the node's own N, N a record, and
  // grows by a record when the last one overflows.
  const uint32_t n = static_cast<uint32_t>(m_nNodeStrings);
  const uint32_t blocks = m_nodes[node].blockCount;
  if (blocks <= n) return;
  if (m_nodes[node].chain == kNone) {
    m_nodes[node].chain = static_cast<uint32_t>(m_chains.size());
    m_chains.emplace_back();
  }
  Chain& chain = m_chains[m_nodes[node].chain];
  if (static_cast<uint64_t>(chain.records) * n >= blocks - n) return;
  const uint32_t id = static_cast<uint32_t>(m_milestones.size());
  m_milestones.push_back(Milestone{static_cast<uint32_t>(m_nFileLength), node, kNone});
  m_nFileLength += m_nMilestoneSize;
  if (chain.lastMilestone == kNone) {
    chain.firstMilestone = id;
  } else {
    m_milestones[chain.lastMilestone].next = id;
  }
  chain.lastMilestone = id;
  ++chain.records;
}

BulkDictionary::IndexPlace BulkDictionary::ChooseBlock(uint32_t node, uint32_t token) const {
  const Node& n = m_nodes[node];
  IndexPlace place;
  if (n.blockCount == 0) return place;
  const Chain* chain = n.chain == kNone ? nullptr : &m_chains[n.chain];
  if (!chain || chain->runs.empty()) {
    place.block = n.firstBlock;
    uint32_t position = 0;
    for (uint32_t b = m_blocks[n.firstBlock].next; b != kNone; b = m_blocks[b].next) {
      ++position;
      if (Less(token, FirstToken(b))) break;
      place.block = b;
      place.position = position;
    }
    return place;
  }
  const auto& runs = chain->runs;
  // The last run whose first block's token is not greater, else the first.
  size_t lo = 0, hi = runs.size();
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (Less(token, runs[mid][0])) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  const auto& run = runs[lo];
  size_t a = 0, z = run.size();
  while (z - a > 1) {
    size_t mid = (a + z) / 2;
    if (Less(token, run[mid])) {
      z = mid;
    } else {
      a = mid;
    }
  }
  place.block = run[a].block;
  place.run = lo;
  place.inRun = a;
  // Only whether the position lies among the node's own slots matters.
  size_t position = a;
  for (size_t r = 0; r < lo && position < static_cast<size_t>(m_nNodeStrings); ++r) position += runs[r].size();
  place.position = static_cast<uint32_t>(std::min<size_t>(position, m_nNodeStrings));
  return place;
}

uint32_t BulkDictionary::FindEdge(uint32_t parent, uint32_t token) const {
  const size_t mask = m_edges.size() - 1;
  for (size_t i = EdgeHash(parent, token) & mask;; i = (i + 1) & mask) {
    const Edge& e = m_edges[i];
    if (e.parent == parent && e.token == token) return e.child;
    if (e.parent == kNone) return kNone;
  }
}

void BulkDictionary::AddEdge(uint32_t parent, uint32_t token, uint32_t child) {
  if ((m_nEdges + 1) * 10 > m_edges.size() * 7) {
    std::vector<Edge> old(m_edges.size() * 2, Edge{kNone, 0, 0});
    old.swap(m_edges);
    const size_t mask = m_edges.size() - 1;
    for (const Edge& e : old) {
      if (e.parent == kNone) continue;
      size_t i = EdgeHash(e.parent, e.token) & mask;
      while (m_edges[i].parent != kNone) i = (i + 1) & mask;
      m_edges[i] = e;
    }
  }
  const size_t mask = m_edges.size() - 1;
  size_t i = EdgeHash(parent, token) & mask;
  while (m_edges[i].parent != kNone) i = (i + 1) & mask;
  m_edges[i] = Edge{parent, token, child};
  ++m_nEdges;
}

void BulkDictionary::InsertChild(uint32_t node, uint32_t token, uint32_t child) {
  const uint32_t t = static_cast<uint32_t>(m_nTransitionStrings);
  if (m_nodes[node].blockCount == 0) {
    uint32_t block = AppendBlock();
    SlotsOf(block)[0] = Slot{token, child};
    m_blocks[block].used = 1;
    m_nodes[node].firstBlock = block;
    m_nodes[node].blockCount = 1;
    return;
  }
  const IndexPlace place = ChooseBlock(node, token);
  const uint32_t used = m_blocks[place.block].used;
  Slot* slots = SlotsOf(place.block);
  uint32_t at = 0;
  while (at < used && Less(slots[at].token, token)) ++at;
  // Only a token before every child changes the first token of a block,
  // and that block is the node's first.
  const Node& n = m_nodes[node];
  if (at == 0 && n.chain != kNone && !m_chains[n.chain].runs.empty()) {
    m_chains[n.chain].runs[0][0] = RunEntry{m_tokens[token].prefix, token, place.block};
  }
  if (used < t) {
    std::copy_backward(slots + at, slots + used, slots + used + 1);
    slots[at] = Slot{token, child};
    m_blocks[place.block].used = used + 1;
    return;
  }
  // Split the T+1 slots. A block indexed by the node itself keeps the
  // smaller half; one indexed by a milestone record keeps one more.
  m_grown.resize(t + 1);
  Slot* all = m_grown.data();
  std::copy(slots, slots + at, all);
  all[at] = Slot{token, child};
  std::copy(slots + at, slots + used, all + at + 1);
  const uint32_t lower = place.position < static_cast<uint32_t>(m_nNodeStrings) ? (t + 1) / 2 : t / 2 + 1;
  std::copy(all, all + lower, slots);
  m_blocks[place.block].used = lower;
  const uint32_t upper = AppendBlock();
  std::copy(all + lower, all + t + 1, SlotsOf(upper));
  m_blocks[upper].used = t + 1 - lower;
  InsertBlockAfter(node, place, upper);
  AppendMilestoneIfNeeded(node);
}

void BulkDictionary::InsertBlockAfter(uint32_t node, const IndexPlace& place, uint32_t block) {
  Node& n = m_nodes[node];
  ++n.blockCount;
  Chain* chain = n.chain == kNone ? nullptr : &m_chains[n.chain];
  if (!chain || chain->runs.empty()) {
    m_blocks[block].next = m_blocks[place.block].next;
    m_blocks[place.block].next = block;
    // The chain is made after this, when the index passes N slots.
    if (n.blockCount > kListBlocks && n.blockCount > static_cast<uint32_t>(m_nNodeStrings)) MakeRuns(node);
    return;
  }
  auto& run = chain->runs[place.run];
  run.insert(run.begin() + place.inRun + 1, EntryOf(block));
  ++m_nRunEntries;
  if (run.size() > 2 * kRunSize) {
    std::vector<RunEntry> tail(run.begin() + kRunSize, run.end());
    run.resize(kRunSize);
    run.shrink_to_fit();
    chain->runs.insert(chain->runs.begin() + place.run + 1, std::move(tail));
  }
}

void BulkDictionary::MakeRuns(uint32_t node) {
  // Called once the node has more blocks than N, so it has a chain; the
  // chain record is made by AppendMilestoneIfNeeded right after.
  Node& n = m_nodes[node];
  if (n.chain == kNone) {
    n.chain = static_cast<uint32_t>(m_chains.size());
    m_chains.emplace_back();
  }
  std::vector<RunEntry> run;
  for (uint32_t b = n.firstBlock; b != kNone; b = m_blocks[b].next) run.push_back(EntryOf(b));
  m_nRunEntries += run.size();
  m_chains[n.chain].runs.push_back(std::move(run));
}

BulkDictionary::BlockCursor::BlockCursor(const BulkDictionary& d, uint32_t node)
    : d_(d), block_(d.m_nodes[node].firstBlock) {
  const Node& n = d.m_nodes[node];
  if (n.chain != kNone && !d.m_chains[n.chain].runs.empty()) {
    chain_ = &d.m_chains[n.chain];
    block_ = chain_->runs[0][0].block;
  }
}

void BulkDictionary::BlockCursor::Next() {
  if (block_ == kNone) return;
  if (!chain_) {
    block_ = d_.m_blocks[block_].next;
    return;
  }
  if (++inRun_ == chain_->runs[run_].size()) {
    inRun_ = 0;
    ++run_;
  }
  block_ = run_ < chain_->runs.size() ? chain_->runs[run_][inRun_].block : kNone;
}

// --- Strings ------------------------------------------------------------------

bool BulkDictionary::Fits(const TokenList& tokens) const {
  return std::all_of(tokens.begin(), tokens.end(), [this](const CString& token) {
    return token.size() < static_cast<size_t>(m_nStringLength) && token.find('\0') == CString::npos;
  });
}

void BulkDictionary::AddString(const TokenList& tokens, int32_t count) {
  // The checks and their order are CDictionary::AddString's, so that a
  // string is refused here exactly when it is refused there.
  if (!Fits(tokens)) {
    throw RefusedString(Format("a token is longer than %d bytes or holds a NUL byte", {m_nStringLength - 1}));
  }
  int64_t cumulative = static_cast<int64_t>(m_nCumulativeCount) + count;
  if (cumulative > INT32_MAX || cumulative < INT32_MIN) {
    throw RefusedString("the cumulative string count would leave the 32-bit range");
  }
  m_lineTokens.clear();
  for (const auto& token : tokens) m_lineTokens.push_back(Intern(token));

  size_t found = 0;
  uint32_t node = 0;
  if (m_nNodeCount != 0) {
    for (; found < m_lineTokens.size(); ++found) {
      uint32_t child = FindEdge(node, m_lineTokens[found]);
      if (child == kNone) break;
      node = child;
    }
  }
  const bool pathExists = m_nNodeCount != 0 && found == m_lineTokens.size();
  const int32_t previous = pathExists ? m_nodes[node].count : 0;
  if (previous == 0 && m_nDistinctCount == INT32_MAX) {
    throw RefusedString("the distinct string count would leave the 32-bit range");
  }
  int64_t updated = static_cast<int64_t>(previous) + count;
  if (updated > INT32_MAX || updated < INT32_MIN) {
    throw RefusedString("the count of this string would leave the 32-bit range");
  }
  const int64_t newTokens = static_cast<int64_t>(m_lineTokens.size() - found);
  const int64_t growth = (m_nNodeCount == 0 ? m_nNodeSize : 0) + newTokens * (m_nNodeSize + m_nTransitionSize) +
                         (newTokens > 0 ? m_nMilestoneSize : 0);
  if (m_nFileLength + growth > kMaxFileLength) {
    throw FileLimitReached("the dictionary file has reached the 2 GiB limit of its format");
  }

  if (m_nNodeCount == 0) CreateNode();
  for (size_t i = found; i < m_lineTokens.size(); ++i) {
    uint32_t child = CreateNode();
    InsertChild(node, m_lineTokens[i], child);
    AddEdge(node, m_lineTokens[i], child);
    node = child;
  }
  Node& end = m_nodes[node];
  if (end.count == 0) {
    end.terminal = 1;
    ++m_nDistinctCount;
  }
  end.count = static_cast<int32_t>(updated);
  m_nCumulativeCount += count;
}

size_t BulkDictionary::MemoryUsed() const {
  size_t chains = m_chains.capacity() * sizeof(Chain) + m_nRunEntries * sizeof(RunEntry);
  return m_edges.capacity() * sizeof(Edge) + m_tokens.capacity() * sizeof(Token) + m_tokenBytes.capacity() + m_tokenTable.capacity() * sizeof(uint32_t) +
         m_nodes.MemoryUsed() + m_blocks.MemoryUsed() + m_slots.MemoryUsed() + m_milestones.MemoryUsed() + chains;
}

// --- Writing the file -----------------------------------------------------------

void BulkDictionary::PutSlot(unsigned char* at, uint32_t token, int32_t value) const {
  std::string_view text = TokenText(token);
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = 0;
  EncodeFixed32(at + m_nStringLength, value);
}

void BulkDictionary::EncodeNode(uint32_t id, unsigned char* out) const {
  const Node& n = m_nodes[id];
  EncodeFixed32(out + kNodeNumberOffset, static_cast<int32_t>(id + 1));
  out[kTerminalOffset] = static_cast<unsigned char>(n.terminal);
  EncodeFixed32(out + kCountOffset, n.count);
  const bool chained = n.chain != kNone && m_chains[n.chain].firstMilestone != kNone;
  EncodeFixed32(out + kFirstMilestoneOffset,
                chained ? static_cast<int32_t>(m_milestones[m_chains[n.chain].firstMilestone].offset) : -1);
  const int32_t slot = m_nStringLength + 4;
  BlockCursor cursor(*this, id);
  for (int32_t i = 0; i < m_nNodeStrings; ++i, cursor.Next()) {
    unsigned char* at = out + kNodeIndexOffset + i * slot;
    if (n.blockCount == 0 || cursor.block() == kNone) {
      EncodeFixed32(at + m_nStringLength, -1);
    } else {
      PutSlot(at, FirstToken(cursor.block()), static_cast<int32_t>(m_blocks[cursor.block()].offset));
    }
  }
}

void BulkDictionary::EncodeBlock(uint32_t id, unsigned char* out) const {
  const int32_t slot = m_nStringLength + 4;
  const Slot* slots = SlotsOf(id);
  const uint32_t used = m_blocks[id].used;
  for (int32_t i = 0; i < m_nTransitionStrings; ++i) {
    if (static_cast<uint32_t>(i) < used) {
      PutSlot(out + i * slot, slots[i].token, static_cast<int32_t>(m_nodes[slots[i].child].offset));
    } else {
      EncodeFixed32(out + i * slot + m_nStringLength, -1);
    }
  }
}

void BulkDictionary::EncodeMilestone(uint32_t id, BlockCursor& cursor, unsigned char* out) const {
  // Record j of a chain holds index slots N+jN to N+jN+N-1; the cursor stands
  // at the first of them.
  const Milestone& m = m_milestones[id];
  EncodeFixed32(out + kNextMilestoneOffset, m.next == kNone ? -1 : static_cast<int32_t>(m_milestones[m.next].offset));
  const int32_t slot = m_nStringLength + 4;
  for (int32_t i = 0; i < m_nNodeStrings; ++i, cursor.Next()) {
    unsigned char* at = out + kMilestoneIndexOffset + i * slot;
    if (cursor.block() == kNone) {
      EncodeFixed32(at + m_nStringLength, -1);
    } else {
      PutSlot(at, FirstToken(cursor.block()), static_cast<int32_t>(m_blocks[cursor.block()].offset));
    }
  }
}

void BulkDictionary::WriteRecords() {
  if (m_bWritten) return;
  // The three kinds of record were each made in offset order: merged, they
  // are the file from the header on. Every record must begin where the one
  // before it ended, or the offsets given out were wrong.
  std::vector<unsigned char> buffer;
  buffer.reserve(kWriteBuffer);
  int64_t position = HEADER_SIZE;
  int64_t flushedTo = HEADER_SIZE;
  auto flush = [&] {
    if (buffer.empty()) return;
    m_file->WriteAt(flushedTo, buffer.data(), buffer.size());
    flushedTo += static_cast<int64_t>(buffer.size());
    buffer.clear();
  };
  auto take = [&](int32_t size) {
    if (buffer.size() + size > kWriteBuffer) flush();
    buffer.resize(buffer.size() + size, 0);
    position += size;
    return buffer.data() + buffer.size() - size;
  };
  // The cursor of each chain, kept from one of its records to the next,
  // which follow in chain order.
  std::vector<std::unique_ptr<BlockCursor>> cursors(m_chains.size());
  size_t node = 0, block = 0, milestone = 0;
  while (position < m_nFileLength) {
    if (node < m_nodes.size() && m_nodes[node].offset == position) {
      EncodeNode(static_cast<uint32_t>(node++), take(m_nNodeSize));
    } else if (block < m_blocks.size() && m_blocks[block].offset == position) {
      EncodeBlock(static_cast<uint32_t>(block++), take(m_nTransitionSize));
    } else if (milestone < m_milestones.size() && m_milestones[milestone].offset == position) {
      const uint32_t owner = m_milestones[milestone].node;
      const uint32_t chain = m_nodes[owner].chain;
      if (!cursors[chain]) {
        cursors[chain] = std::make_unique<BlockCursor>(*this, owner);
        for (int32_t i = 0; i < m_nNodeStrings; ++i) cursors[chain]->Next();
      }
      EncodeMilestone(static_cast<uint32_t>(milestone++), *cursors[chain], take(m_nMilestoneSize));
    } else {
      throw std::logic_error(Format("bulk build: no record begins at offset %d", {position}));
    }
  }
  if (node != m_nodes.size() || block != m_blocks.size() || milestone != m_milestones.size()) {
    throw std::logic_error("bulk build: records lie past the end of the file");
  }
  flush();
  m_bWritten = true;
}

std::unique_ptr<CDictionary> BulkDictionary::GoOnRecordByRecord(EngineOptions engine) {
  WriteRecords();
  auto dict = std::make_unique<CDictionary>(m_strFileName, std::move(m_file), m_nStringLength, m_nNodeStrings,
                                            m_nTransitionStrings, m_nNodeCount, m_nDistinctCount,
                                            m_nCumulativeCount, m_nFileLength, m_fs, engine);
  Release();
  return dict;
}

void BulkDictionary::Close() {
  if (!m_file) return;
  WriteRecords();
  // The record-by-record dictionary finishes the file: sync, header, sync.
  CDictionary finished(m_strFileName, std::move(m_file), m_nStringLength, m_nNodeStrings, m_nTransitionStrings,
                       m_nNodeCount, m_nDistinctCount, m_nCumulativeCount, m_nFileLength, m_fs, kPlainEngine);
  finished.Close();
}

void BulkDictionary::Release() {
  m_tokens = {};
  m_tokenBytes = {};
  m_tokenTable = {};
  m_edges = {};
  m_nodes.clear();
  m_blocks.clear();
  m_slots.clear();
  m_milestones.clear();
  m_chains = {};
  m_nRunEntries = 0;
}

// --- Reports --------------------------------------------------------------------

void BulkDictionary::ForEachString(const std::function<bool(std::string_view, int32_t)>& visit) const {
  if (m_nodes.size() == 0) return;
  // Depth first from the root, children in token order; the root's own
  // string, the empty one, is not listed, as the enumeration skips it.
  struct Frame {
    BlockCursor blocks;
    uint32_t slot;
    size_t textLength;
  };
  std::vector<Frame> path;
  std::string text;
  path.push_back(Frame{BlockCursor(*this, 0), 0, 0});
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.blocks.block() == kNone) {
      path.pop_back();
      continue;
    }
    if (frame.slot == m_blocks[frame.blocks.block()].used) {
      frame.blocks.Next();
      frame.slot = 0;
      continue;
    }
    const Slot& s = SlotsOf(frame.blocks.block())[frame.slot++];
    text.resize(frame.textLength);
    text += TokenText(s.token);
    const Node& child = m_nodes[s.child];
    if (child.terminal && !visit(text, child.count)) return;
    path.push_back(Frame{BlockCursor(*this, s.child), 0, text.size()});
  }
}

void BulkDictionary::WriteNodes(const CString& outputFile, FileSystem& fs) const {
  if (m_nNodeCount == 0) return;
  TextAppender out(fs, outputFile);
  CString line;
  // Depth first from the root, each node before its children.
  std::vector<std::pair<BlockCursor, uint32_t>> path;
  auto visit = [&](uint32_t id) {
    const Node& n = m_nodes[id];
    line.clear();
    AppendNumber(line, n.offset);
    line += n.terminal ? " : F : " : " : N : ";
    AppendNumber(line, n.count);
    line += " : ";
    for (BlockCursor c(*this, id); c.block() != kNone; c.Next()) {
      const Slot* slots = SlotsOf(c.block());
      for (uint32_t i = 0; i < m_blocks[c.block()].used; ++i) {
        line += '[';
        line += TokenText(slots[i].token);
        line += ',';
        AppendNumber(line, m_nodes[slots[i].child].offset);
        line += "] ";
      }
    }
    line += '\n';
    out.Append(line);
    path.emplace_back(BlockCursor(*this, id), 0);
  };
  visit(0);
  while (!path.empty() && !out.error()) {
    auto& [blocks, slot] = path.back();
    if (blocks.block() == kNone) {
      path.pop_back();
      continue;
    }
    if (slot == m_blocks[blocks.block()].used) {
      blocks.Next();
      slot = 0;
      continue;
    }
    visit(SlotsOf(blocks.block())[slot++].child);
  }
  if (!out.Close()) throw *out.error();
}

}  // namespace orrelin
