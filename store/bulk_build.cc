#include "store/bulk_build.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <deque>
#include <mutex>
#include <span>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/threads.h"
#include "store/coding.h"
#include "store/root_layout.h"
#include "store/run_beside.h"

namespace orrelin {

namespace {

// The edge table starts with this many entries and doubles as it fills.
constexpr size_t kFirstEdges = 1024;

// A node's blocks stay a list up to this many; past it they are kept in
// sorted runs of up to twice kRunSize, searched by bisection.
constexpr uint32_t kListBlocks = 4;
constexpr size_t kRunSize = 256;

// The records are written through a buffer of this size, sequentially.
constexpr size_t kWriteBuffer = size_t{1} << 20;

// The disk is started on the dictionary's records every so many bytes
// written, so that it writes them while the rest are made and the sync at
// the end waits for the last ones only.
constexpr int64_t kSyncStep = int64_t{8} << 20;

// What the root pass holds per child of the root, at most: the bytes the
// root appended for it (4) and the root itself (WideRoot: 8 a rank, 4 a
// block and 4 a milestone record, at most one of each a child).
constexpr size_t kRootPartPerChild = 20;

// The most buckets the strings of a build in passes are sorted into by
// their first tokens, and the buffer each is written and read through.
constexpr size_t kMostBuckets = 256;
constexpr size_t kBucketBuffer = size_t{64} << 10;
constexpr size_t kLeastBucketBuffer = size_t{4} << 10;

// The merge reads each pass's records through a buffer of up to this size.
constexpr size_t kMergeBuffer = size_t{256} << 10;

// A build in passes cuts about this many buckets for every pass it plans,
// so that the passes after the first can be cut anew by what it took.
constexpr size_t kBucketsPerPass = 4;

// The buffers a build in passes reads and writes its files through, at
// most; a build planned for memory gives them a quarter of it when that is less.
constexpr size_t kBuffers = size_t{8} << 20;

// A range pass's records go from its thread to the job's in pieces of this size.
constexpr size_t kPieceBytes = size_t{256} << 10;

// Passes that run at once are each given at least this much memory.
constexpr size_t kLeastPassMemory = size_t{4} << 20;

// The first reading writes the entries of the oldest batch of strings it
// handed to the interning thread once this many more follow it: on a busy
// machine the thread is held up now and then, and with three batches the
// reading waited for it as long as it would have taken to intern them
// itself (0.55 s at 4M bench lines, 0.43 s with twelve, which hold about
// 5 MiB).
constexpr size_t kBatchesInterning = 12;

// Lets go of a container's memory, which `c = {}` keeps: that picks the
// assignment from an empty initializer list, which only clears.
template <class Container>
void Free(Container& c) {
  Container().swap(c);
}

// The first min(n, 8) bytes at p as a little-endian number, padded with
// zeros: a few loads, where a copy of a length known only at run time
// would call the C library.
uint64_t FirstBytes(const char* p, size_t n) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  if (n >= 8) return DecodeFixed64(bytes);
  if (n >= 4) {
    // Two loads that overlap when n < 8: the bytes they share are equal.
    return static_cast<uint32_t>(DecodeFixed32(bytes)) |
           static_cast<uint64_t>(static_cast<uint32_t>(DecodeFixed32(bytes + n - 4))) << (8 * (n - 4));
  }
  if (n == 0) return 0;
  return static_cast<uint64_t>(bytes[0]) | static_cast<uint64_t>(bytes[n / 2]) << (8 * (n / 2)) |
         static_cast<uint64_t>(bytes[n - 1]) << (8 * (n - 1));
}

// The first eight bytes read big-endian, padded with zeros: prefixes
// compare in token order.
uint64_t Prefix(std::string_view token) { return __builtin_bswap64(FirstBytes(token.data(), token.size())); }

// Every bit of parent and token reaches the low bits that pick a slot.
uint64_t EdgeHash(uint32_t parent, uint32_t token) {
  uint64_t x = static_cast<uint64_t>(parent) << 32 | token;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// Tokens are short: eight bytes at a time, the last ones padded with zeros,
// and the length, so that "a" and "a\0" differ.
uint64_t Hash(std::string_view token) {
  uint64_t h = (token.size() + 1) * 0x9e3779b97f4a7c15ull;
  size_t i = 0;
  for (; i + 8 <= token.size(); i += 8) {
    h = (h ^ DecodeFixed64(reinterpret_cast<const unsigned char*>(token.data()) + i)) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  h = (h ^ FirstBytes(token.data() + i, token.size() - i)) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

}  // namespace

// --- The root of a build in passes ----------------------------------------------

// The entries of a pass's records, gathered into pieces of about
// pieceBytes each, handed on to emit as each fills and at the end.
class PassPieces {
 public:
  PassPieces(const std::function<void(std::vector<unsigned char>& piece)>& emit, size_t pieceBytes)
      : emit_(emit), pieceBytes_(pieceBytes) {
    piece_.reserve(pieceBytes_);
  }
  // Room for the next entry, of size bytes.
  unsigned char* Take(size_t size) {
    if (!piece_.empty() && piece_.size() + size > pieceBytes_) {
      emit_(piece_);
      piece_.clear();
      piece_.reserve(pieceBytes_);
    }
    piece_.resize(piece_.size() + size);
    return piece_.data() + piece_.size() - size;
  }
  void Finish() {
    if (!piece_.empty()) emit_(piece_);
  }

 private:
  const std::function<void(std::vector<unsigned char>& piece)>& emit_;
  size_t pieceBytes_;
  std::vector<unsigned char> piece_;
};

// The root of a build in passes, whose children are the first tokens of
// the strings, by rank, each made by the first string that has it: its
// layout (RootLayout) and where its records lie. Every record the root
// appends lies in the appends of a first string, after the child's node: a
// block, and after it a milestone record. So a child, a block and a record
// are each known by the string that made it, and the root holds 8 bytes and
// 2 bits a rank of the build's tokens, 4 bytes a block and 4 a record.
class WideRoot {
 public:
  using Position = BulkDictionary::Position;

  WideRoot(const BulkDictionary& d, uint32_t ranks)
      : d_(d),
        n_(static_cast<uint32_t>(d.m_statistics.nodeStrings)),
        t_(static_cast<uint32_t>(d.m_statistics.transitionStrings)),
        layout_(n_, t_, ranks),
        childLine_(ranks),
        blockLine_(ranks) {}

  // The first token `token` of string `line` becomes a child, its node made
  // at the start of the string's appends; answers the bytes the root then
  // appends.
  uint32_t Add(uint32_t line, uint32_t token);

  // The root's records, in position order, to the stream of its pass.
  void WriteRecords(PassPieces& pieces) const;
  // The root's children in token order, with their nodes' positions.
  void ForEachChild(const std::function<void(std::string_view token, int64_t child)>& child) const;

 private:
  static constexpr uint32_t kNone = RankSet::kNone;

  // Where the appends of a string below the root begin: after the root
  // (and what it takes before it) in the string that made it.
  Position Start(uint32_t line) const { return uint64_t{line} << 32 | static_cast<uint64_t>(d_.StartOf(line)); }
  Position ChildPosition(uint32_t token) const { return Start(childLine_[token]); }
  Position BlockPosition(uint32_t first) const { return Start(blockLine_[first]) + d_.m_statistics.nodeSize; }
  Position MilestonePosition(uint32_t line) const {
    return Start(line) + d_.m_statistics.nodeSize + d_.m_statistics.transitionSize;
  }
  void EncodeIndex(uint32_t& first, unsigned char* slots, unsigned char* out,
                   std::vector<BulkDictionary::Reference>& refs) const;

  const BulkDictionary& d_;
  uint32_t n_, t_;
  RootLayout layout_;
  std::vector<uint32_t> childLine_;  // by token: the string that made the child
  std::vector<uint32_t> blockLine_;  // by a block's first token: the string that made it
  ChunkedVector<uint32_t> blocks_;   // the first token of each block, in the order made
  ChunkedVector<uint32_t> milestones_;  // the string that made each record of the chain
};

uint32_t WideRoot::Add(uint32_t line, uint32_t token) {
  childLine_[token] = line;
  const RootLayout::Growth growth = layout_.Add(token);
  if (growth.renamed != kNone) {
    blockLine_[token] = blockLine_[growth.renamed];
    blocks_[0] = token;
  }
  uint32_t appended = 0;
  if (growth.block != kNone) {
    blockLine_[growth.block] = line;
    blocks_.push_back(growth.block);
    appended += static_cast<uint32_t>(d_.m_statistics.transitionSize);
  }
  if (growth.milestone) {
    milestones_.push_back(line);
    appended += static_cast<uint32_t>(d_.m_statistics.milestoneSize);
  }
  return appended;
}

void WideRoot::EncodeIndex(uint32_t& first, unsigned char* slots, unsigned char* out,
                           std::vector<BulkDictionary::Reference>& refs) const {
  // N index slots from the block that begins at first on; first is left at
  // the block after them.
  const int32_t l = d_.m_statistics.stringLength;
  for (uint32_t i = 0; i < n_; ++i) {
    unsigned char* slot = slots + i * (l + 4);
    EncodeFixed32(slot + l, -1);
    if (first == kNone) continue;
    d_.PutToken(slot, first);
    refs.push_back({static_cast<int32_t>(slot + l - out), BlockPosition(first)});
    first = layout_.firsts().Next(first + 1);
  }
}

void WideRoot::WriteRecords(PassPieces& pieces) const {
  using Kind = BulkDictionary::RecordKind;
  const DictionaryStatistics& s = d_.m_statistics;
  std::vector<unsigned char> record(std::max({s.nodeSize, s.transitionSize, s.milestoneSize}));
  std::vector<BulkDictionary::Reference> refs;
  // The root, at the start of the appends of the string that made it.
  const BulkDictionary::Node& root = d_.m_nodes[0];
  std::fill(record.begin(), record.end(), 0);
  record[kTerminalOffset] = static_cast<unsigned char>(root.terminal);
  EncodeFixed32(record.data() + kCountOffset, root.count);
  EncodeFixed32(record.data() + kFirstMilestoneOffset, -1);
  if (milestones_.size() > 0) refs.push_back({kFirstMilestoneOffset, MilestonePosition(milestones_[0])});
  uint32_t indexed = layout_.firsts().Next(0);
  EncodeIndex(indexed, record.data() + kNodeIndexOffset, record.data(), refs);
  BulkDictionary::PutPassEntry(pieces, root.position, Kind::kNode, record.data(), s.nodeSize, refs);
  // The blocks in the order made, which is their strings', each followed
  // by the milestone record its string appended, if any; the chain takes
  // the index on from where the node's own slots end.
  const int32_t slot = s.stringLength + 4;
  size_t milestone = 0;
  for (size_t b = 0; b < blocks_.size(); ++b) {
    const uint32_t first = blocks_[b];
    std::fill(record.begin(), record.end(), 0);
    refs.clear();
    const uint32_t end = layout_.NextFirst(first);
    uint32_t child = layout_.children().Next(first);
    for (uint32_t i = 0; i < t_; ++i) {
      unsigned char* at = record.data() + i * slot;
      EncodeFixed32(at + s.stringLength, -1);
      if (child == kNone || child >= end) continue;
      d_.PutToken(at, child);
      refs.push_back({static_cast<int32_t>(i * slot + s.stringLength), ChildPosition(child)});
      child = layout_.children().Next(child + 1);
    }
    const uint32_t line = blockLine_[first];
    BulkDictionary::PutPassEntry(pieces, BlockPosition(first), Kind::kBlock, record.data(), s.transitionSize, refs);
    if (milestone == milestones_.size() || milestones_[milestone] != line) continue;
    std::fill(record.begin(), record.end(), 0);
    refs.clear();
    EncodeFixed32(record.data() + kNextMilestoneOffset, -1);
    if (milestone + 1 < milestones_.size()) {
      refs.push_back({kNextMilestoneOffset, MilestonePosition(milestones_[milestone + 1])});
    }
    EncodeIndex(indexed, record.data() + kMilestoneIndexOffset, record.data(), refs);
    BulkDictionary::PutPassEntry(pieces, MilestonePosition(line), Kind::kMilestone, record.data(), s.milestoneSize, refs);
    ++milestone;
  }
}

void WideRoot::ForEachChild(const std::function<void(std::string_view token, int64_t child)>& child) const {
  for (uint32_t token = layout_.children().Next(0); token != kNone; token = layout_.children().Next(token + 1)) {
    child(d_.TokenText(token), static_cast<int64_t>(ChildPosition(token)));
  }
}

BulkDictionary::BulkDictionary(CString fileName, int32_t stringLength, int32_t nodeStrings,
                               int32_t transitionStrings, size_t memoryBytes, FileSystem& fs)
    : m_statistics{0, 0, 0, stringLength, nodeStrings, transitionStrings, 0, 0, 0},
      m_strFileName(std::move(fileName)),
      m_fs(fs),
      m_nMemoryBudget(memoryBytes),
      m_tokens(m_ownTokens),
      m_tokenBytes(m_ownTokenBytes),
      m_slots(transitionStrings > 0 ? transitionStrings : 1) {
  // The create constructor checks the parameters, creates, locks and
  // reserves the header; the record-by-record dictionary that would take
  // over later is not kept, only the file.
  CDictionary probe(m_strFileName, true, stringLength, nodeStrings, transitionStrings, fs, kPlainEngine);
  m_records = probe.ReleaseRecords();
  m_statistics.nodeSize = probe.GetNodeSize();
  m_statistics.transitionSize = probe.GetTransitionSize();
  m_statistics.milestoneSize = probe.GetMilestoneSize();
  m_tokenTable.assign(1024, kNone);
  m_byteTokens.fill(kNone);
  m_edges.assign(kFirstEdges, Edge{kNone, 0, 0});
}

BulkDictionary::~BulkDictionary() = default;

// --- Tokens -----------------------------------------------------------------

uint32_t BulkDictionary::Intern(std::string_view token) {
  // A word's tokens are single bytes: their ids are kept by the byte too,
  // found without a hash or a probe.
  uint32_t* byteId = token.size() == 1 ? &m_byteTokens[static_cast<unsigned char>(token[0])] : nullptr;
  if (byteId && *byteId != kNone) return *byteId;
  const uint32_t id = InternHashed(token, Hash(token));
  if (byteId) *byteId = id;
  return id;
}

void BulkDictionary::InternAll(TokenView tokens, uint32_t* ids) {
  // A few tokens at a time: first each one's slot of the table is asked
  // for, then the token its slot names, then each is looked up, so that
  // the misses of the processor's caches overlap. One-byte tokens have
  // their ids by the byte.
  constexpr size_t kGroup = 8;
  uint64_t hashes[kGroup];
  if (m_tokenTable.empty()) m_tokenTable.assign(1024, kNone);
  for (size_t from = 0; from < tokens.size(); from += kGroup) {
    const size_t n = std::min(kGroup, tokens.size() - from);
    const size_t mask = m_tokenTable.size() - 1;
    for (size_t i = 0; i < n; ++i) {
      if (tokens[from + i].size() == 1) continue;
      hashes[i] = Hash(tokens[from + i]);
      __builtin_prefetch(&m_tokenTable[hashes[i] & mask]);
    }
    for (size_t i = 0; i < n; ++i) {
      if (tokens[from + i].size() == 1) continue;
      const uint32_t id = m_tokenTable[hashes[i] & mask];
      if (id != kNone) __builtin_prefetch(&m_tokens[id]);
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string_view token = tokens[from + i];
      ids[from + i] = token.size() == 1 ? Intern(token) : InternHashed(token, hashes[i]);
    }
  }
}

uint32_t BulkDictionary::InternHashed(std::string_view token, uint64_t hash) {
  if (m_tokenTable.empty()) m_tokenTable.assign(1024, kNone);
  const size_t mask = m_tokenTable.size() - 1;
  const uint64_t prefix = Prefix(token);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint32_t id = m_tokenTable[i];
    if (id == kNone) {
      id = static_cast<uint32_t>(m_tokens.size());
      m_tokens.push_back(Token{prefix, static_cast<uint32_t>(m_tokenBytes.size()), static_cast<uint32_t>(token.size())});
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
    // The prefix and the length tell a token of up to eight bytes whole.
    const Token& t = m_tokens[id];
    if (t.prefix == prefix && t.length == token.size() && (t.length <= 8 || TokenText(id) == token)) return id;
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
  if (a == b || (x.length <= 8 && y.length <= 8)) return x.length < y.length;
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
  node.position = Here();
  node.count = 0;
  node.firstBlock = kNone;
  node.blockCount = 0;
  node.terminal = 0;
  node.chain = kNone;
  m_nodes.push_back(node);
  m_nWithin += m_statistics.nodeSize;
  ++m_statistics.nodes;
  return static_cast<uint32_t>(m_nodes.size() - 1);
}

uint32_t BulkDictionary::AppendBlock() {
  m_blocks.push_back(Block{Here(), kNone, 0, 0});
  m_slots.Add();
  m_nWithin += m_statistics.transitionSize;
  return static_cast<uint32_t>(m_blocks.size() - 1);
}

void BulkDictionary::AppendMilestoneIfNeeded(uint32_t node) {
  // The chain holds the index slots past the node's own N, N a record, and
  // grows by a record when the last one overflows.
  const uint32_t n = static_cast<uint32_t>(m_statistics.nodeStrings);
  const uint32_t blocks = m_nodes[node].blockCount;
  if (blocks <= n) return;
  if (m_nodes[node].chain == kNone) {
    m_nodes[node].chain = static_cast<uint32_t>(m_chains.size());
    m_chains.emplace_back();
  }
  Chain& chain = m_chains[m_nodes[node].chain];
  if (static_cast<uint64_t>(chain.records) * n >= blocks - n) return;
  const uint32_t id = static_cast<uint32_t>(m_milestones.size());
  m_milestones.push_back(Milestone{Here(), node, kNone});
  m_nWithin += m_statistics.milestoneSize;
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
  for (size_t r = 0; r < lo && position < static_cast<size_t>(m_statistics.nodeStrings); ++r) position += runs[r].size();
  place.position = static_cast<uint32_t>(std::min<size_t>(position, m_statistics.nodeStrings));
  return place;
}

uint32_t BulkDictionary::FindEdge(uint32_t parent, uint32_t token) const {
  // Every string looks up a child of the root: they are kept in an array by
  // token, out of the table and in the cache.
  if (parent == 0) {
    const uint32_t at = token - m_range.from;
    return at < m_rootChildren.size() ? m_rootChildren[at] : kNone;
  }
  const size_t mask = m_edges.size() - 1;
  for (size_t i = EdgeHash(parent, token) & mask;; i = (i + 1) & mask) {
    const Edge& e = m_edges[i];
    if (e.parent == parent && e.token == token) return e.child;
    if (e.parent == kNone) return kNone;
  }
}

void BulkDictionary::PrefetchEdge(uint32_t parent, uint32_t token) const {
  if (m_edges.empty()) return;
  __builtin_prefetch(&m_edges[EdgeHash(parent, token) & (m_edges.size() - 1)]);
}

void BulkDictionary::AddEdge(uint32_t parent, uint32_t token, uint32_t child) {
  if (parent == 0) {
    const uint32_t at = token - m_range.from;
    if (m_rootChildren.size() <= at) m_rootChildren.resize(std::max<size_t>(at + 1, 2 * m_rootChildren.size()), kNone);
    m_rootChildren[at] = child;
    return;
  }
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
  const uint32_t t = static_cast<uint32_t>(m_statistics.transitionStrings);
  if (node == 0) ++m_nRootChildren;
  if (m_nodes[node].blockCount == 0) {
    uint32_t block = AppendBlock();
    SlotsOf(block)[0] = Slot{token, child};
    m_blocks[block].used = 1;
    m_blocks[block].ofRoot = node == 0;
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
    m_blocks[place.block].used = static_cast<uint16_t>(used + 1);
    return;
  }
  // Split the T+1 slots. A block indexed by the node itself keeps the
  // smaller half; one indexed by a milestone record keeps one more.
  m_grown.resize(t + 1);
  Slot* all = m_grown.data();
  std::copy(slots, slots + at, all);
  all[at] = Slot{token, child};
  std::copy(slots + at, slots + used, all + at + 1);
  const uint32_t lower = place.position < static_cast<uint32_t>(m_statistics.nodeStrings) ? (t + 1) / 2 : t / 2 + 1;
  std::copy(all, all + lower, slots);
  m_blocks[place.block].used = static_cast<uint16_t>(lower);
  const uint32_t upper = AppendBlock();
  std::copy(all + lower, all + t + 1, SlotsOf(upper));
  m_blocks[upper].used = static_cast<uint16_t>(t + 1 - lower);
  m_blocks[upper].ofRoot = node == 0;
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
    if (n.blockCount > kListBlocks && n.blockCount > static_cast<uint32_t>(m_statistics.nodeStrings)) MakeRuns(node);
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

BulkDictionary::BlockPlace BulkDictionary::FirstBlock(uint32_t node) const {
  const Node& n = m_nodes[node];
  if (n.chain != kNone && !m_chains[n.chain].runs.empty()) return BlockPlace{n.chain, m_chains[n.chain].runs[0][0].block};
  return BlockPlace{kNone, n.firstBlock};
}

void BulkDictionary::NextBlock(BlockPlace& place) const {
  if (place.block == kNone) return;
  if (place.chain == kNone) {
    place.block = m_blocks[place.block].next;
    return;
  }
  const auto& runs = m_chains[place.chain].runs;
  if (++place.inRun == runs[place.run].size()) {
    place.inRun = 0;
    ++place.run;
  }
  place.block = place.run < runs.size() ? runs[place.run][place.inRun].block : kNone;
}

bool BulkDictionary::NextChild(WalkFrame& frame, bool root, Slot& next) const {
  if (root && RootByRank()) {
    while (frame.slot < m_rootChildren.size()) {
      const uint32_t child = m_rootChildren[frame.slot++];
      if (child != kNone) {
        next = Slot{m_range.from + frame.slot - 1, child};
        return true;
      }
    }
    return false;
  }
  while (frame.blocks.block != kNone) {
    if (frame.slot < m_blocks[frame.blocks.block].used) {
      next = SlotsOf(frame.blocks.block)[frame.slot++];
      return true;
    }
    NextBlock(frame.blocks);
    frame.slot = 0;
  }
  return false;
}

// --- Strings ------------------------------------------------------------------

bool BulkDictionary::Fits(TokenView tokens) const {
  // A word's tokens are its bytes, one each.
  if (const std::optional<std::string_view> word = tokens.Word()) {
    return word->empty() || (m_statistics.stringLength > 1 && word->find('\0') == std::string_view::npos);
  }
  const size_t longest = static_cast<size_t>(m_statistics.stringLength) - 1;
  // A cut line is looked through for a NUL once, from its first token to
  // its last, the cuts between them too; only a line with one there has
  // its tokens looked through one by one.
  const std::span<const TokenSpan> spans = tokens.Spans();
  if (!spans.empty() && spans.front().begin <= spans.back().end &&
      tokens.Text().substr(spans.front().begin, spans.back().end - spans.front().begin).find('\0') ==
          std::string_view::npos) {
    return std::all_of(spans.begin(), spans.end(), [longest](TokenSpan s) { return s.end - s.begin <= longest; });
  }
  return std::all_of(tokens.begin(), tokens.end(), [longest](std::string_view token) {
    return token.size() <= longest && token.find('\0') == std::string_view::npos;
  });
}

void BulkDictionary::AddString(TokenView tokens, int32_t count) {
  // The checks and their order are CDictionary::AddString's, so that a
  // string is refused here exactly when it is refused there.
  if (!Fits(tokens)) {
    throw RefusedString(Format("a token is longer than %d bytes or holds a NUL byte", {m_statistics.stringLength - 1}));
  }
  int64_t cumulative = static_cast<int64_t>(m_statistics.cumulative) + count;
  if (cumulative > INT32_MAX || cumulative < INT32_MIN) {
    throw RefusedString("the cumulative string count would leave the 32-bit range");
  }
  m_lineTokens.clear();
  for (std::string_view token : tokens) m_lineTokens.push_back(Intern(token));
  StoreLine(count);
}

bool BulkDictionary::TooLong(size_t tokens) const {
  // A node, a block and its slots, an edge in a table at most half full,
  // and the token's id while the string is added.
  const size_t perToken = sizeof(Node) + sizeof(Block) + m_slots.groupSize() * sizeof(Slot) + 2 * sizeof(Edge) +
                          sizeof(uint32_t);
  return tokens > m_nMemoryBudget / 4 / perToken;
}

void BulkDictionary::AddTokenIds(uint64_t line, const uint32_t* ids, size_t count, int32_t stringCount) {
  m_lineTokens.assign(ids, ids + count);
  StartPassString(line);
  StoreLine(stringCount);
}

void BulkDictionary::StartPassString(uint64_t line) {
  m_nLine = line;
  m_nWithin = StartOf(line);
}

void BulkDictionary::AddFirstToken(uint64_t line, uint32_t first) {
  if (!m_pWideRoot) m_pWideRoot = std::make_unique<WideRoot>(*this, static_cast<uint32_t>(m_pRootAppends->size()));
  (*m_pRootAppends)[first] = m_pWideRoot->Add(static_cast<uint32_t>(line), first);
}

void BulkDictionary::AddEmptyStrings(int64_t strings, int32_t count, int32_t distinct, bool first) {
  if (strings == 0) return;
  Node& root = m_nodes[0];
  root.terminal = 1;
  root.count = count;
  m_statistics.distinct += distinct;
  m_statistics.cumulative += count;
  if (first) NoteGrowth(m_nStartLine, m_nStartWithin);
}

void BulkDictionary::StoreLine(int32_t count) {
  size_t found = 0;
  uint32_t node = 0;
  // Whether the root exists: in a pass the node count leaves out the
  // records of other passes.
  const bool rooted = m_nodes.size() != 0;
  if (rooted) {
    for (; found < m_lineTokens.size(); ++found) {
      uint32_t child = FindEdge(node, m_lineTokens[found]);
      if (child == kNone) break;
      node = child;
    }
  }
  const bool pathExists = rooted && found == m_lineTokens.size();
  const int32_t previous = pathExists ? m_nodes[node].count : 0;
  if (previous == 0 && m_statistics.distinct == INT32_MAX) {
    throw RefusedString("the distinct string count would leave the 32-bit range");
  }
  int64_t updated = static_cast<int64_t>(previous) + count;
  if (updated > INT32_MAX || updated < INT32_MIN) {
    throw RefusedString("the count of this string would leave the 32-bit range");
  }
  const int64_t newTokens = static_cast<int64_t>(m_lineTokens.size() - found);
  const int64_t growth = (rooted ? 0 : m_statistics.nodeSize) + newTokens * (m_statistics.nodeSize + m_statistics.transitionSize) +
                         (newTokens > 0 ? m_statistics.milestoneSize : 0);
  if (m_nWithin + growth > kMaxFileLength) {
    throw FileLimitReached("the dictionary file has reached the 2 GiB limit of its format");
  }

  if (!rooted) CreateNode();
  // The new nodes take the next ids, so the edges to them are known before
  // they are made: their slots are asked of the memory at once, not one
  // cache miss after another.
  for (size_t i = found, parent = node; i < m_lineTokens.size(); parent = m_nodes.size() + (i - found), ++i) {
    if (parent != 0) PrefetchEdge(static_cast<uint32_t>(parent), m_lineTokens[i]);
  }
  for (size_t i = found; i < m_lineTokens.size(); ++i) {
    uint32_t child = CreateNode();
    if (node == 0 && m_pRootAppends) {
      // The root pass builds the root; a range pass counts the bytes the
      // root appended, and keeps its own first tokens by rank (AddEdge).
      m_nWithin += (*m_pRootAppends)[m_lineTokens[i]];
    } else {
      InsertChild(node, m_lineTokens[i], child);
    }
    AddEdge(node, m_lineTokens[i], child);
    node = child;
  }
  Node& end = m_nodes[node];
  if (end.count == 0) {
    end.terminal = 1;
    ++m_statistics.distinct;
  }
  end.count = static_cast<int32_t>(updated);
  m_statistics.cumulative += count;
  if (m_pGrowth) NoteGrowth(m_nLine, m_nWithin);
}

void BulkDictionary::NoteGrowth(uint64_t line, int64_t bytes) {
  if (bytes < kLargeGrowth) {
    (*m_pGrowth)[line] = static_cast<uint16_t>(bytes);
    return;
  }
  (*m_pGrowth)[line] = kLargeGrowth;
  m_largeGrowths.emplace_back(line, static_cast<uint32_t>(bytes));
}

BulkDictionary::BulkDictionary(const BulkDictionary& shape, FirstTokenRange range, std::vector<uint16_t>& growth,
                               BulkDictionary* tokensOf)
    : m_statistics(shape.m_statistics.Shape()),
      m_strFileName(shape.m_strFileName),
      m_fs(shape.m_fs),
      m_nMemoryBudget(SIZE_MAX),
      m_range(range),
      m_pGrowth(&growth),
      m_tokens(tokensOf ? tokensOf->m_tokens : m_ownTokens),
      m_tokenBytes(tokensOf ? tokensOf->m_tokenBytes : m_ownTokenBytes),
      m_slots(shape.m_slots.groupSize()) {
  m_byteTokens.fill(kNone);
  m_edges.assign(kFirstEdges, Edge{kNone, 0, 0});
  // The root lies at the start of the build's first string, in every pass;
  // only the root pass counts it. A split token's node, which stands in
  // for it, is placed by the owner once its string is known.
  m_nWithin = 0;
  CreateNode();
  if (!m_range.ownsRoot) --m_statistics.nodes;
  m_nStartWithin = m_statistics.nodeSize;
}

std::vector<uint32_t> BulkDictionary::RankTokens(ChunkedVector<int64_t>& byId) {
  // The table is let go first: the tokens are most of what a build in
  // passes holds while it plans, and they are ranked where they lie,
  // their bytes left in place, so that no second copy is ever held.
  Free(m_tokenTable);
  m_byteTokens.fill(kNone);
  const uint32_t tokens = static_cast<uint32_t>(m_tokens.size());
  while (byId.size() < tokens) byId.push_back(0);
  std::vector<uint32_t> order(tokens);
  for (uint32_t id = 0; id < tokens; ++id) order[id] = id;
  std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return Less(a, b); });
  std::vector<uint32_t> rank(tokens);
  for (uint32_t r = 0; r < tokens; ++r) rank[order[r]] = r;
  // Rank r takes what id order[r] held, cycle by cycle; a place done
  // points at itself.
  for (uint32_t start = 0; start < tokens; ++start) {
    if (order[start] == start) continue;
    const Token token = m_tokens[start];
    const int64_t value = byId[start];
    uint32_t at = start;
    while (order[at] != start) {
      const uint32_t from = order[at];
      m_tokens[at] = m_tokens[from];
      byId[at] = byId[from];
      order[at] = at;
      at = from;
    }
    m_tokens[at] = token;
    byId[at] = value;
    order[at] = at;
  }
  // The rank stands for the prefix: ranks compare in token order, and
  // equal ranks are one token.
  for (uint32_t r = 0; r < tokens; ++r) m_tokens[r].prefix = r;
  return rank;
}

uint32_t BulkDictionary::RankOf(std::string_view token) const {
  // The first rank whose token is not less: tokens are in rank order.
  uint32_t lo = 0, hi = static_cast<uint32_t>(m_tokens.size());
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (CompareTokens(TokenText(mid), token) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void BulkDictionary::EncodePassRecords(const std::function<void(std::vector<unsigned char>& piece)>& emit,
                                       size_t pieceBytes) const {
  // Each record as: position (8 bytes), kind (1), its references (4), the
  // record's bytes with the node number and the references left out, and
  // each reference as field (4) and position (8).
  PassPieces pieces(emit, pieceBytes);
  if (m_pWideRoot) {
    m_pWideRoot->WriteRecords(pieces);
    pieces.Finish();
    return;
  }
  std::vector<Reference> refs;
  std::vector<unsigned char> record(std::max({m_statistics.nodeSize, m_statistics.transitionSize, m_statistics.milestoneSize}));
  ForEachRecord(
      [&](RecordKind kind, uint32_t id, Position position, BlockCursor* cursor) {
        const int32_t size = RecordSize(kind);
        std::fill(record.begin(), record.begin() + size, 0);
        Encode(kind, id, cursor, record.data(), refs);
        PutPassEntry(pieces, position, kind, record.data(), size, refs);
      },
      true);
  pieces.Finish();
}

void BulkDictionary::PutPassEntry(PassPieces& pieces, Position position, RecordKind kind, const unsigned char* record,
                                  int32_t size, const std::vector<Reference>& refs) {
  unsigned char* out = pieces.Take(13 + size + refs.size() * 12);
  EncodeFixed64(out, position);
  out[8] = static_cast<unsigned char>(kind);
  EncodeFixed32(out + 9, static_cast<int32_t>(refs.size()));
  std::memcpy(out + 13, record, size);
  out += 13 + size;
  for (const Reference& r : refs) {
    EncodeFixed32(out, r.field);
    EncodeFixed64(out + 4, r.target);
    out += 12;
  }
}

bool BulkDictionary::Full(size_t heldBeside) const {
  // The edge table doubles as it passes seven tenths: for a while both are held.
  const size_t growing = (m_nEdges + 4096) * 10 > m_edges.size() * 7 ? 2 * m_edges.capacity() * sizeof(Edge) : 0;
  return MemoryUsed() + growing + heldBeside > m_nMemoryBudget;
}

size_t BulkDictionary::TokenMemory() const {
  return m_tokens.MemoryUsed() + m_tokenBytes.capacity() + m_tokenTable.capacity() * sizeof(uint32_t);
}

size_t BulkDictionary::PassFloorMemory() const {
  return ChunkedVector<Node>::kChunkBytes + ChunkedVector<Block>::kChunkBytes + m_slots.ChunkBytes() +
         ChunkedVector<Milestone>::kChunkBytes + kFirstEdges * sizeof(Edge);
}

// The root pass holds the most of a build in passes of a wide root: the
// root's part and every token (its entry, its bytes and its rank), beside
// what every pass holds (the files' buffers, the bytes each string
// appends). The reading before it holds less: the tokens, their hash
// table and 8 bytes a first token.
size_t BulkDictionary::RootPassHolds(size_t tokens, size_t tokenBytes, size_t rootChildren) {
  return tokens * (sizeof(Token) + sizeof(uint32_t)) + tokenBytes + rootChildren * kRootPartPerChild;
}

size_t BulkDictionary::RootPassMemory(size_t newFirstTokens) const {
  const size_t bytesPerToken = m_tokens.size() == 0 ? 0 : m_tokenBytes.size() / m_tokens.size();
  return RootPassHolds(m_tokens.size() + newFirstTokens, m_tokenBytes.size() + newFirstTokens * bytesPerToken,
                       m_nRootChildren + newFirstTokens);
}

size_t BulkDictionary::MemoryUsed() const {
  size_t chains = m_chains.capacity() * sizeof(Chain) + m_nRunEntries * sizeof(RunEntry);
  return m_edges.capacity() * sizeof(Edge) + m_rootChildren.capacity() * sizeof(uint32_t) + m_tokens.MemoryUsed() + m_tokenBytes.capacity() + m_tokenTable.capacity() * sizeof(uint32_t) +
         m_nodes.MemoryUsed() + m_blocks.MemoryUsed() + m_slots.MemoryUsed() + m_milestones.MemoryUsed() + chains;
}

// --- Writing the file -----------------------------------------------------------

void BulkDictionary::PutToken(unsigned char* at, uint32_t token) const {
  std::string_view text = TokenText(token);
  // A token of up to eight bytes, in a field of eight or more, goes in one
  // store with the zeros that pad it, where a copy of a length known only
  // at run time called the C library for every slot of a pass's records.
  if (text.size() <= 8 && m_statistics.stringLength >= 8) {
    EncodeFixed64(at, FirstBytes(text.data(), text.size()));
  } else {
    std::memcpy(at, text.data(), text.size());
  }
  at[text.size()] = 0;
}

RecordWriter::RecordWriter(BinaryFile& file, int64_t start, size_t bufferBytes)
    : file_(&file), flushedTo_(start), bufferBytes_(bufferBytes) {}

RecordWriter::RecordWriter(RecordFile& records)
    : records_(&records), flushedTo_(records.length()), bufferBytes_(kWriteBuffer) {}

void RecordWriter::MakeRoom(size_t size) {
  if (used_ > 0) Flush();
  if (buffer_.size() < std::max(size, bufferBytes_)) buffer_.resize(std::max(size, bufferBytes_));
}

void RecordWriter::Flush() {
  if (used_ == 0) return;
  if (records_) {
    records_->Append(buffer_.data(), static_cast<int32_t>(used_));
    const int64_t end = flushedTo_ + static_cast<int64_t>(used_);
    if (end - syncStartedTo_ >= kSyncStep) {
      records_->StartWriteBack(syncStartedTo_, static_cast<size_t>(end - syncStartedTo_));
      syncStartedTo_ = end;
    }
  } else {
    file_->WriteAt(flushedTo_, buffer_.data(), used_);
  }
  flushedTo_ += static_cast<int64_t>(used_);
  used_ = 0;
}

void BulkDictionary::EncodeNode(uint32_t id, unsigned char* out, std::vector<Reference>& refs) const {
  const Node& n = m_nodes[id];
  out[kTerminalOffset] = static_cast<unsigned char>(n.terminal);
  EncodeFixed32(out + kCountOffset, n.count);
  EncodeFixed32(out + kFirstMilestoneOffset, -1);
  if (n.chain != kNone && m_chains[n.chain].firstMilestone != kNone) {
    refs.push_back(Reference{kFirstMilestoneOffset, m_milestones[m_chains[n.chain].firstMilestone].position});
  }
  const int32_t slot = m_statistics.stringLength + 4;
  BlockCursor cursor(*this, id);
  for (int32_t i = 0; i < m_statistics.nodeStrings; ++i, cursor.Next()) {
    const int32_t at = kNodeIndexOffset + i * slot;
    EncodeFixed32(out + at + m_statistics.stringLength, -1);
    if (n.blockCount != 0 && cursor.block() != kNone) {
      PutToken(out + at, FirstToken(cursor.block()));
      refs.push_back(Reference{at + m_statistics.stringLength, m_blocks[cursor.block()].position});
    }
  }
}

void BulkDictionary::EncodeBlock(uint32_t id, unsigned char* out, std::vector<Reference>& refs) const {
  const int32_t slot = m_statistics.stringLength + 4;
  const Slot* slots = SlotsOf(id);
  const uint32_t used = m_blocks[id].used;
  for (int32_t i = 0; i < m_statistics.transitionStrings; ++i) {
    EncodeFixed32(out + i * slot + m_statistics.stringLength, -1);
    if (static_cast<uint32_t>(i) < used) {
      PutToken(out + i * slot, slots[i].token);
      refs.push_back(Reference{i * slot + m_statistics.stringLength, m_nodes[slots[i].child].position});
    }
  }
}

void BulkDictionary::EncodeMilestone(uint32_t id, BlockCursor& cursor, unsigned char* out,
                                     std::vector<Reference>& refs) const {
  // Record j of a chain holds index slots N+jN to N+jN+N-1; the cursor stands
  // at the first of them.
  const Milestone& m = m_milestones[id];
  EncodeFixed32(out + kNextMilestoneOffset, -1);
  if (m.next != kNone) refs.push_back(Reference{kNextMilestoneOffset, m_milestones[m.next].position});
  const int32_t slot = m_statistics.stringLength + 4;
  for (int32_t i = 0; i < m_statistics.nodeStrings; ++i, cursor.Next()) {
    const int32_t at = kMilestoneIndexOffset + i * slot;
    EncodeFixed32(out + at + m_statistics.stringLength, -1);
    if (cursor.block() != kNone) {
      PutToken(out + at, FirstToken(cursor.block()));
      refs.push_back(Reference{at + m_statistics.stringLength, m_blocks[cursor.block()].position});
    }
  }
}

void BulkDictionary::ForEachRecord(const std::function<void(RecordKind, uint32_t id, Position, BlockCursor*)>& visit,
                                   bool owned) const {
  // The three kinds of record were each made in position order: merged,
  // they are in the order of the file. The cursor of each chain is kept
  // from one of its records to the next, which follow in chain order.
  std::vector<std::unique_ptr<BlockCursor>> cursors(m_chains.size());
  size_t node = 0, block = 0, milestone = 0;
  auto mine = [&](bool ofRoot) { return !owned || m_range.ownsRoot || !ofRoot; };
  for (;;) {
    Position next = kNoPosition;
    RecordKind kind = RecordKind::kNode;
    if (node < m_nodes.size() && m_nodes[node].position < next) next = m_nodes[node].position;
    if (block < m_blocks.size() && m_blocks[block].position < next) {
      next = m_blocks[block].position;
      kind = RecordKind::kBlock;
    }
    if (milestone < m_milestones.size() && m_milestones[milestone].position < next) {
      next = m_milestones[milestone].position;
      kind = RecordKind::kMilestone;
    }
    if (next == kNoPosition) return;
    if (kind == RecordKind::kNode) {
      const uint32_t id = static_cast<uint32_t>(node++);
      if (mine(id == 0)) visit(kind, id, next, nullptr);
    } else if (kind == RecordKind::kBlock) {
      const uint32_t id = static_cast<uint32_t>(block++);
      if (mine(m_blocks[id].ofRoot)) visit(kind, id, next, nullptr);
    } else {
      const uint32_t id = static_cast<uint32_t>(milestone++);
      const uint32_t owner = m_milestones[id].node;
      const uint32_t chain = m_nodes[owner].chain;
      if (!cursors[chain]) {
        cursors[chain] = std::make_unique<BlockCursor>(*this, owner);
        for (int32_t i = 0; i < m_statistics.nodeStrings; ++i) cursors[chain]->Next();
      }
      if (mine(owner == 0)) {
        visit(kind, id, next, cursors[chain].get());
      } else {
        for (int32_t i = 0; i < m_statistics.nodeStrings; ++i) cursors[chain]->Next();
      }
    }
  }
}

int32_t BulkDictionary::RecordSize(RecordKind kind) const {
  switch (kind) {
    case RecordKind::kNode:
      return m_statistics.nodeSize;
    case RecordKind::kBlock:
      return m_statistics.transitionSize;
    case RecordKind::kMilestone:
      return m_statistics.milestoneSize;
  }
  return 0;
}

void BulkDictionary::Encode(RecordKind kind, uint32_t id, BlockCursor* cursor, unsigned char* out,
                            std::vector<Reference>& refs) const {
  refs.clear();
  if (kind == RecordKind::kNode) {
    EncodeNode(id, out, refs);
  } else if (kind == RecordKind::kBlock) {
    EncodeBlock(id, out, refs);
  } else {
    EncodeMilestone(id, *cursor, out, refs);
  }
}

void BulkDictionary::WriteRecords() {
  if (m_bWritten) return;
  // Every record must begin where the one before it ended, or the offsets
  // given out were wrong.
  RecordWriter writer(m_records);
  std::vector<Reference> refs;
  int32_t number = 0;
  ForEachRecord(
      [&](RecordKind kind, uint32_t id, Position position, BlockCursor* cursor) {
        if (static_cast<int64_t>(position) != writer.position()) {
          throw std::logic_error(Format("bulk build: a record at %d, the file ends at %d",
                                        {static_cast<int64_t>(position), writer.position()}));
        }
        unsigned char* out = writer.Take(RecordSize(kind));
        Encode(kind, id, cursor, out, refs);
        if (kind == RecordKind::kNode) EncodeFixed32(out + kNodeNumberOffset, ++number);
        for (const Reference& r : refs) EncodeFixed32(out + r.field, static_cast<int32_t>(r.target));
      },
      false);
  if (writer.position() != m_nWithin) throw std::logic_error("bulk build: records lie past the end of the file");
  writer.Flush();
  m_bWritten = true;
}

void BulkDictionary::WriteRecordsWhile(const std::function<void()>& work) {
  RunBeside(work, [this] { WriteRecords(); });
}

std::unique_ptr<CDictionary> BulkDictionary::GoOnRecordByRecord(EngineOptions engine) {
  WriteRecords();
  // The state is let go before the record-by-record caches take their share.
  Release();
  return std::make_unique<CDictionary>(m_strFileName, std::move(m_records), m_statistics.stringLength, m_statistics.nodeStrings,
                                       m_statistics.transitionStrings, m_statistics.nodes, m_statistics.distinct, m_statistics.cumulative,
                                       m_fs, engine);
}

void BulkDictionary::Close() {
  if (!m_records.open()) return;
  WriteRecords();
  // The record-by-record dictionary finishes the file: sync, header, sync.
  CDictionary finished(m_strFileName, std::move(m_records), m_statistics.stringLength, m_statistics.nodeStrings, m_statistics.transitionStrings,
                       m_statistics.nodes, m_statistics.distinct, m_statistics.cumulative, m_fs, kPlainEngine);
  finished.Close();
}

void BulkDictionary::Release() {
  // A pass lets go of its own state, not of the tokens it reads.
  m_ownTokens.clear();
  Free(m_ownTokenBytes);
  Free(m_tokenTable);
  m_byteTokens.fill(kNone);
  Free(m_edges);
  Free(m_rootChildren);
  m_nodes.clear();
  m_blocks.clear();
  m_slots.clear();
  m_milestones.clear();
  Free(m_chains);
  m_nRunEntries = 0;
  m_nRootChildren = 0;
}

// --- Reports --------------------------------------------------------------------

void BulkDictionary::ForEachString(const std::function<bool(const JoinedTokens& tokens, int32_t count)>& visit) const {
  if (m_nodes.size() == 0) return;
  // Depth first from the root, children in token order; the root's own
  // string, the empty one, is not listed, as the enumeration skips it. A
  // level of the string holds its node's place in the walk (20 bytes), its
  // token's length (2) and the token's bytes.
  std::vector<WalkFrame> path{WalkFrame{FirstBlock(0), 0}};
  std::string text;
  std::vector<uint16_t> lengths;
  // The strings of a split first token begin with it; its head pass holds
  // the one of that token alone.
  if (m_range.split != FirstTokenRange::kNoSplit) {
    text = TokenText(m_range.split);
    lengths.push_back(static_cast<uint16_t>(text.size()));
    if (m_range.ownsRoot && m_nodes[0].terminal && !visit(JoinedTokens{text, lengths}, m_nodes[0].count)) return;
  }
  Slot next;
  while (!path.empty()) {
    if (!NextChild(path.back(), path.size() == 1, next)) {
      path.pop_back();
      if (!lengths.empty()) {
        text.resize(text.size() - lengths.back());
        lengths.pop_back();
      }
      continue;
    }
    const std::string_view token = TokenText(next.token);
    text.append(token);
    lengths.push_back(static_cast<uint16_t>(token.size()));
    const Node& child = m_nodes[next.child];
    if (child.terminal && !visit(JoinedTokens{text, lengths}, child.count)) return;
    path.push_back(WalkFrame{FirstBlock(next.child), 0});
  }
}

void BulkDictionary::ForEachNode(const std::function<void(int64_t offset, bool terminal, int32_t count)>& node,
                                 const std::function<void(std::string_view token, int64_t child)>& child,
                                 const std::function<bool()>& nodeDone) const {
  if (m_nodes.size() == 0) return;
  if (m_pWideRoot) {
    // The root pass's root, whose children other passes write.
    node(static_cast<int64_t>(m_nodes[0].position), m_nodes[0].terminal, m_nodes[0].count);
    m_pWideRoot->ForEachChild(child);
    nodeDone();
    return;
  }
  // Depth first from the root, each node before its children.
  std::vector<WalkFrame> path;
  auto visit = [&](uint32_t id) {
    const Node& n = m_nodes[id];
    node(static_cast<int64_t>(n.position), n.terminal, n.count);
    for (BlockCursor c(*this, id); c.block() != kNone; c.Next()) {
      const Slot* slots = SlotsOf(c.block());
      for (uint32_t i = 0; i < m_blocks[c.block()].used; ++i) {
        child(TokenText(slots[i].token), static_cast<int64_t>(m_nodes[slots[i].child].position));
      }
    }
    path.push_back(WalkFrame{FirstBlock(id), 0});
    return nodeDone();
  };
  // A range pass writes the nodes below the root, not the root.
  if (RootByRank()) {
    path.push_back(WalkFrame{FirstBlock(0), 0});
  } else if (!visit(0)) {
    return;
  }
  Slot next;
  while (!path.empty()) {
    if (!NextChild(path.back(), path.size() == 1, next)) {
      path.pop_back();
      continue;
    }
    if (!visit(next.child)) return;
  }
}

// --- Partitioned builds -------------------------------------------------------

namespace {

// Reads back, entry by entry, what was written to stretches of a file
// (Extents), one stretch after another; an extent may reach past the end
// of the file, which then ends it.
class PassReader {
 public:
  PassReader(BinaryFile& file, std::vector<Extent> extents, size_t header, size_t bufferBytes = size_t{256} << 10)
      : file_(file), extents_(std::move(extents)), header_(header), bufferBytes_(bufferBytes) {}

  // The next entry, or nullptr at the end; valid until the next call.
  // entrySize tells an entry's size from its header.
  template <class EntrySize>
  const unsigned char* Next(const EntrySize& entrySize) {
    if (!Fill(header_)) return nullptr;
    const size_t size = entrySize(buffer_.data() + start_);
    if (!Fill(size)) throw std::logic_error("bulk build: a pass's records end inside an entry");
    const unsigned char* entry = buffer_.data() + start_;
    start_ += size;
    return entry;
  }

 private:
  // Whether n bytes from start_ are in the buffer, reading more as needed:
  // mostly they are, which is told here, where every entry asks it twice.
  bool Fill(size_t n) { return end_ - start_ >= n || Refill(n); }
  bool Refill(size_t n) {
    if (buffer_.size() < std::max(n, bufferBytes_)) buffer_.resize(std::max(n, bufferBytes_));
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    while (end_ < n) {
      if (extent_ == extents_.size()) return false;
      const Extent& extent = extents_[extent_];
      if (read_ == extent.length) {
        ++extent_;
        read_ = 0;
        continue;
      }
      const size_t wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer_.size() - end_), extent.length - read_));
      size_t got = file_.ReadAt(extent.start + read_, buffer_.data() + end_, wanted);
      if (got == 0) return false;
      read_ += static_cast<int64_t>(got);
      end_ += got;
    }
    return true;
  }

  BinaryFile& file_;
  std::vector<Extent> extents_;
  size_t extent_ = 0;
  size_t header_;
  size_t bufferBytes_;
  std::vector<unsigned char> buffer_;
  size_t start_ = 0, end_ = 0;
  int64_t read_ = 0;  // of the current extent
};

// Writes one of several streams that share a file, a buffer at a time at
// the file's end: the stream is the extents its buffers went to.
class SharedFileWriter {
 public:
  SharedFileWriter(BinaryFile& file, int64_t& fileEnd, size_t bufferBytes)
      : file_(file), fileEnd_(fileEnd), bufferBytes_(bufferBytes) {}

  // Room for an entry of size bytes, valid until the next call; what it
  // held before is not cleared, as the entry is written whole.
  unsigned char* Take(size_t size) {
    if (used_ + size > bufferBytes_) Flush();
    if (used_ + size > buffer_.size()) buffer_.resize(std::max(used_ + size, bufferBytes_));
    unsigned char* at = buffer_.data() + used_;
    used_ += size;
    return at;
  }
  void Flush() {
    if (used_ == 0) return;
    file_.WriteAt(fileEnd_, buffer_.data(), used_);
    extents_.push_back(Extent{fileEnd_, static_cast<int64_t>(used_)});
    fileEnd_ += static_cast<int64_t>(used_);
    written_ += static_cast<int64_t>(used_);
    used_ = 0;
  }
  int64_t written() const { return written_; }
  std::vector<Extent>& extents() { return extents_; }

 private:
  BinaryFile& file_;
  int64_t& fileEnd_;
  size_t bufferBytes_;
  std::vector<unsigned char> buffer_;
  size_t used_ = 0;  // the bytes of buffer_ taken since the last write
  std::vector<Extent> extents_;
  int64_t written_ = 0;
};

}  // namespace

PartitionedBuild::PartitionedBuild(BulkDictionary& bulk, size_t noteBatchBytes)
    : m_statistics(bulk.m_statistics.Shape()),
      m_strFileName(bulk.m_strFileName),
      m_fs(bulk.m_fs),
      m_shape(bulk),
      m_nNoteBatchBytes(noteBatchBytes),
      m_nBufferBytes(kBuffers) {
  bulk.Release();
  m_dictionary = std::move(bulk.m_records);
  m_tokens = std::make_unique<BulkDictionary>(bulk, FirstTokenRange{}, m_growth);
  m_strings = MakeTemporary(StringsFileName());
}

// The strings of a batch, their tokens copied side by side, and the entries
// the interning thread makes of them, with what the tokens interned hold
// once they are.
struct PartitionedBuild::NoteBatch {
  std::string text;
  std::vector<TokenSpan> spans;
  std::vector<uint32_t> tokenCounts;  // string by string
  std::vector<int32_t> counts;        // of a counted build, string by string
  std::vector<unsigned char> entries;
  size_t tokensAfter = 0, tokenBytesAfter = 0;
  int64_t firstTokensAfter = 0;

  size_t Bytes() const { return text.size() + sizeof(TokenSpan) * spans.size() + 8 * tokenCounts.size(); }
  void Clear() {
    text.clear();
    spans.clear();
    tokenCounts.clear();
    counts.clear();
    entries.clear();
  }
};

// The interning thread: it takes the batches in the order handed over and
// gives them back in that order once interned. The first failure stops it,
// and is thrown to the job's thread when it asks for that batch: the
// batches interned before it are given back first, so that what is written
// of them does not depend on how soon the thread failed.
class PartitionedBuild::Interning {
 public:
  // When the system refuses the thread, each batch is interned as it is
  // handed over, on the job's thread.
  explicit Interning(PartitionedBuild& build) : build_(build), thread_(StartThread([this] { Run(); })) {}
  // Stops the thread, leaving what it was not yet given.
  ~Interning() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Push(std::unique_ptr<NoteBatch> batch) {
    ++pending_;
    if (!thread_.joinable()) {
      if (!failure_) Intern(std::move(batch));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      todo_.push_back(std::move(batch));
    }
    changed_.notify_all();
  }
  // Batches handed over and not yet taken back.
  size_t pending() const { return pending_; }
  // Waits for the oldest batch not yet taken back.
  std::unique_ptr<NoteBatch> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failure_ || !done_.empty(); });
    if (done_.empty()) std::rethrow_exception(failure_);
    std::unique_ptr<NoteBatch> batch = std::move(done_.front());
    done_.pop_front();
    --pending_;
    return batch;
  }

 private:
  void Run() {
    for (;;) {
      std::unique_ptr<NoteBatch> batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || !todo_.empty(); });
        if (stop_) return;
        batch = std::move(todo_.front());
        todo_.pop_front();
      }
      if (!Intern(std::move(batch))) return;
    }
  }

  // Interns the batch and gives it back; false when it failed.
  bool Intern(std::unique_ptr<NoteBatch> batch) {
    try {
      build_.InternBatch(*batch);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      failure_ = std::current_exception();
      changed_.notify_all();
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(std::move(batch));
    }
    changed_.notify_all();
    return true;
  }

  PartitionedBuild& build_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<NoteBatch>> todo_, done_;
  bool stop_ = false;
  std::exception_ptr failure_;
  size_t pending_ = 0;  // the job's thread's own
  std::thread thread_;
};

// However the build ends, the interning thread stops before what it uses goes.
PartitionedBuild::~PartitionedBuild() { m_interning.reset(); }

CString PartitionedBuild::StringsFileName() const { return m_strFileName + ".strings"; }

CString PartitionedBuild::PassesFileName() const { return m_strFileName + ".passes"; }

CString PartitionedBuild::ListingFileName() const { return m_strFileName + ".listing"; }

CString PartitionedBuild::BucketsFileName() const { return m_strFileName + ".buckets"; }

PartitionedBuild::TemporaryFile PartitionedBuild::MakeTemporary(const CString& name) {
  // Made under a name of its own beside name, and removed while open: it
  // lives on until closed, however the job ends.
  NamedFile made = CreateTemporaryBinary(m_fs, name);
  return TemporaryFile{std::move(made.name), std::move(made.file)};
}

void PartitionedBuild::Note(TokenView tokens) {
  if (m_bCounted) throw std::logic_error("bulk build: a string noted without a count among counted ones");
  NoteEntry(tokens, 1);
}

void PartitionedBuild::Note(TokenView tokens, int32_t count) {
  if (m_nStrings == 0) m_bCounted = true;
  if (!m_bCounted) throw std::logic_error("bulk build: a string noted with a count among uncounted ones");
  NoteEntry(tokens, count);
}

void PartitionedBuild::NoteEntry(TokenView tokens, int32_t count) {
  if (!m_filling) m_filling = std::make_unique<NoteBatch>();
  NoteBatch& batch = *m_filling;
  if (const std::span<const TokenSpan> spans = tokens.Spans(); !spans.empty() && spans.front().begin <= spans.back().end) {
    // A cut line's tokens are taken in one copy, with the cuts between them.
    const uint32_t from = spans.front().begin;
    const uint32_t base = static_cast<uint32_t>(batch.text.size()) - from;
    batch.text.append(tokens.Text().substr(from, spans.back().end - from));
    for (TokenSpan s : spans) batch.spans.push_back(TokenSpan{s.begin + base, s.end + base});
  } else {
    for (std::string_view token : tokens) {
      const auto begin = static_cast<uint32_t>(batch.text.size());
      batch.text.append(token);
      batch.spans.push_back(TokenSpan{begin, static_cast<uint32_t>(batch.text.size())});
    }
  }
  batch.tokenCounts.push_back(static_cast<uint32_t>(tokens.size()));
  if (m_bCounted) batch.counts.push_back(count);
  if (tokens.empty()) {
    // The root pass stores the empty string: it needs only what its lines
    // add up to, and how many of them found the count at zero.
    if (m_nStrings == 0) m_bStartsEmpty = true;
    ++m_nEmpty;
    if (m_nEmptyCount == 0) ++m_nEmptyDistinct;
    m_nEmptyCount += count;
  }
  // Every token new: a node and a block each, and a milestone record.
  m_nLongest += (m_nStrings == 0 ? m_statistics.nodeSize : 0) +
                static_cast<int64_t>(tokens.size()) * (m_statistics.nodeSize + m_statistics.transitionSize) +
                (tokens.empty() ? 0 : m_statistics.milestoneSize);
  ++m_nStrings;
  if (batch.Bytes() < m_nNoteBatchBytes) return;
  if (!m_interning) m_interning = std::make_unique<Interning>(*this);
  m_interning->Push(std::move(m_filling));
  if (!m_spareBatches.empty()) {
    m_filling = std::move(m_spareBatches.back());
    m_spareBatches.pop_back();
  }
  // The oldest batch is written once enough follow it, which depends on
  // the strings alone: the file operations come in the same order however
  // fast the thread is.
  if (m_interning->pending() > kBatchesInterning) WriteInterned();
}

void PartitionedBuild::InternBatch(NoteBatch& batch) {
  // An entry: the token count, the string's count if the build is counted,
  // and the tokens' ids.
  const bool counted = m_bCounted;
  const size_t head = 4 + CountBytes();
  batch.entries.resize(head * batch.tokenCounts.size() + 4 * batch.spans.size());
  unsigned char* out = batch.entries.data();
  const TokenSpan* spans = batch.spans.data();
  // What is read or changed with every string is held here, off the cache
  // lines that the job's thread changes with every line.
  ChunkedVector<int64_t> tokensByFirst = std::move(m_tokensByFirst);
  std::unordered_map<uint64_t, int64_t> tokensByPair = std::move(m_tokensByPair);
  int64_t firstTokens = 0;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < batch.tokenCounts.size(); ++i) {
    const size_t n = batch.tokenCounts[i];
    EncodeFixed32(out, static_cast<int32_t>(n));
    if (counted) EncodeFixed32(out + 4, batch.counts[i]);
    ids.resize(n);
    m_tokens->InternAll(TokenView(batch.text, std::span<const TokenSpan>(spans, n)), ids.data());
    for (size_t t = 0; t < n; ++t) EncodeFixed32(out + head + 4 * t, static_cast<int32_t>(ids[t]));
    if (n > 0) {
      const uint32_t first = ids[0];
      while (tokensByFirst.size() <= first) tokensByFirst.push_back(0);
      if (tokensByFirst[first] == 0) ++firstTokens;
      tokensByFirst[first] += static_cast<int64_t>(n);
      if (counted && n > 1) tokensByPair[uint64_t{first} << 32 | ids[1]] += static_cast<int64_t>(n);
    }
    out += head + 4 * n;
    spans += n;
  }
  m_tokensByFirst = std::move(tokensByFirst);
  m_tokensByPair = std::move(tokensByPair);
  m_nFirstTokens += firstTokens;
  batch.tokensAfter = m_tokens->m_tokens.size();
  batch.tokenBytesAfter = m_tokens->m_tokenBytes.size();
  batch.firstTokensAfter = m_nFirstTokens;
}

void PartitionedBuild::WriteInterned() {
  std::unique_ptr<NoteBatch> batch = m_interning->Pop();
  m_nInternedTokens = batch->tokensAfter;
  m_nInternedTokenBytes = batch->tokenBytesAfter;
  m_nInternedFirstTokens = batch->firstTokensAfter;
  m_strings.file->WriteAt(m_nStringsLength, batch->entries.data(), batch->entries.size());
  m_nStringsLength += static_cast<int64_t>(batch->entries.size());
  batch->Clear();
  m_spareBatches.push_back(std::move(batch));
}

void PartitionedBuild::EndNoting() {
  if (m_filling && !m_filling->tokenCounts.empty()) {
    if (!m_interning) m_interning = std::make_unique<Interning>(*this);
    m_interning->Push(std::move(m_filling));
  }
  while (m_interning && m_interning->pending() > 0) WriteInterned();
  m_interning.reset();
  m_spareBatches.clear();
}

size_t PartitionedBuild::RootPassMemory() const {
  return BulkDictionary::RootPassHolds(m_nInternedTokens, m_nInternedTokenBytes,
                                       static_cast<size_t>(m_nInternedFirstTokens));
}

std::unique_ptr<CDictionary> PartitionedBuild::StartRecordByRecord(EngineOptions engine) {
  // What the interning thread made is of no use to the record-by-record path.
  m_interning.reset();
  return std::make_unique<CDictionary>(m_strFileName, std::move(m_dictionary), m_statistics.stringLength, m_statistics.nodeStrings,
                                       m_statistics.transitionStrings, 0, 0, 0, m_fs, engine);
}

void PartitionedBuild::Plan(const std::vector<CString>& boundaries, size_t bucketsPerPass, size_t workers,
                            const std::vector<SplitCut>& splits) {
  EndNoting();
  m_nWorkers = std::max<size_t>(workers, 1);
  m_rank = m_tokens->RankTokens(m_tokensByFirst);
  std::vector<uint32_t> cuts{0};
  for (const CString& boundary : boundaries) cuts.push_back(m_tokens->RankOf(boundary));
  std::sort(cuts.begin(), cuts.end());
  // Only a token that some string begins with is split.
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> split;
  for (const auto& [first, second] : splits) {
    const uint32_t rank = m_tokens->RankOf(first);
    if (rank >= m_tokensByFirst.size() || m_tokens->TokenText(rank) != first || m_tokensByFirst[rank] == 0) continue;
    auto it = std::find_if(split.begin(), split.end(), [rank](const auto& s) { return s.first == rank; });
    if (it == split.end()) it = split.insert(split.end(), {rank, {0}});
    it->second.push_back(m_tokens->RankOf(second));
  }
  m_tokensByFirst.clear();
  CutBuckets(std::move(cuts), std::move(split));
  // A split token's head and each of its ranges are passes of their own.
  const size_t perPass = std::max<size_t>(bucketsPerPass, 1);
  for (size_t b = 0; b < m_bucketCuts.size();) {
    m_passBuckets.push_back(b);
    const uint32_t of = m_bucketSplit[b];
    size_t end = b + 1;
    while (of == kNoSplit && end < m_bucketCuts.size() && end - b < perPass && m_bucketSplit[end] == kNoSplit) ++end;
    b = end;
  }
  m_passBuckets.push_back(m_bucketCuts.size());
}

void PartitionedBuild::CutBuckets(std::vector<uint32_t> cuts,
                                  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> splits) {
  std::sort(splits.begin(), splits.end());
  // A split token's strings are a bucket of their own among the first tokens'.
  for (const auto& split : splits) {
    cuts.push_back(split.first);
    cuts.push_back(split.first + 1);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  m_bucketCuts.clear();
  m_bucketSplit.clear();
  m_splits.clear();
  m_splits.reserve(splits.size());
  size_t next = 0;
  for (uint32_t cut : cuts) {
    if (next == splits.size() || splits[next].first != cut) {
      m_bucketCuts.push_back(cut);
      m_bucketSplit.push_back(kNoSplit);
      continue;
    }
    std::vector<uint32_t>& seconds = splits[next++].second;
    seconds.push_back(0);
    std::sort(seconds.begin(), seconds.end());
    seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
    const uint32_t index = static_cast<uint32_t>(m_splits.size());
    SplitToken& split = m_splits.emplace_back();
    split.first = cut;
    split.headBucket = m_bucketCuts.size();
    split.cuts = std::move(seconds);
    m_bucketCuts.push_back(cut);
    m_bucketSplit.push_back(index);
    for (uint32_t second : split.cuts) {
      m_bucketCuts.push_back(second);
      m_bucketSplit.push_back(index);
    }
  }
}

void PartitionedBuild::PlanForMemory(size_t memoryBytes, double bytesPerToken, size_t workers) {
  EndNoting();
  m_rank = m_tokens->RankTokens(m_tokensByFirst);
  const ChunkedVector<int64_t>& tokensByRank = m_tokensByFirst;
  m_nBufferBytes = std::min(kBuffers, memoryBytes / 4);
  // What the build holds through every pass: two bytes a string for the
  // bytes it appends, the tokens and their ranks, the buffers of the files.
  const size_t held = 2 * static_cast<size_t>(m_nStrings) + m_tokens->TokenMemory() +
                      m_rank.size() * (2 * sizeof(uint32_t) + sizeof(int64_t)) + m_nBufferBytes;
  const size_t passes = memoryBytes > held + memoryBytes / 8 ? memoryBytes - held : memoryBytes / 8;
  // The passes that are built at once share it; none is made smaller than
  // kLeastPassMemory for it. Beside each of them, a pass built before it
  // may hold its records until they are written, about a third of what it
  // held while it was built, and its strings are read ahead.
  m_nWorkers = std::clamp<size_t>(passes / kLeastPassMemory, 1, std::max<size_t>(workers, 1));
  m_nPassMemory = m_nWorkers > 1 ? passes * 2 / (3 * m_nWorkers) : passes;
  // Buckets of about equal numbers of tokens, a few for every pass the
  // tokens need at bytesPerToken.
  int64_t tokens = 0;
  for (size_t rank = 0; rank < tokensByRank.size(); ++rank) tokens += tokensByRank[rank];
  const double needed = static_cast<double>(tokens) * bytesPerToken / static_cast<double>(std::max<size_t>(m_nPassMemory, 1));
  const int64_t buckets = static_cast<int64_t>(
      std::clamp((std::ceil(needed) + 1) * kBucketsPerPass, 1.0, static_cast<double>(kMostBuckets)));
  std::vector<uint32_t> cuts{0};
  int64_t seen = 0;
  for (uint32_t rank = 0; rank < tokensByRank.size(); ++rank) {
    if (seen > 0 && seen * buckets >= tokens * static_cast<int64_t>(cuts.size())) cuts.push_back(rank);
    seen += tokensByRank[rank];
  }
  // A pass takes one bucket at least, and a bucket one first token: those
  // of a build by count are bytes, so that one of them may hold a
  // twentieth of the tokens, and so many that the passes could not run
  // side by side (below). Each first token that many would not fit beside
  // each other is split into ranges of second tokens of about a bucket's
  // share each.
  const double share = static_cast<double>(tokens) / static_cast<double>(buckets);
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> splits;
  std::vector<uint32_t> splitOf(tokensByRank.size(), kNoSplit);
  const double most = static_cast<double>(passes) / static_cast<double>(m_nWorkers);
  for (uint32_t rank = 0; m_bCounted && rank < tokensByRank.size(); ++rank) {
    if (static_cast<double>(tokensByRank[rank]) * bytesPerToken <= most) continue;
    splitOf[rank] = static_cast<uint32_t>(splits.size());
    splits.push_back({rank, {}});
  }
  // The tokens of each split token's strings by their second token's rank.
  std::vector<std::vector<std::pair<uint32_t, int64_t>>> bySecond(splits.size());
  for (const auto& [pair, pairTokens] : m_tokensByPair) {
    const uint32_t first = m_rank[pair >> 32];
    if (splitOf[first] != kNoSplit) bySecond[splitOf[first]].emplace_back(m_rank[pair & UINT32_MAX], pairTokens);
  }
  Free(m_tokensByPair);
  for (size_t i = 0; i < splits.size(); ++i) {
    std::sort(bySecond[i].begin(), bySecond[i].end());
    double filled = 0;
    for (const auto& [second, pairTokens] : bySecond[i]) {
      if (filled > 0 && filled + static_cast<double>(pairTokens) / 2 > share) {
        splits[i].second.push_back(second);
        filled = 0;
      }
      filled += static_cast<double>(pairTokens);
    }
  }
  CutBuckets(std::move(cuts), std::move(splits));
  // The tokens of each bucket: a head's are few, and left out.
  m_bucketTokens.assign(m_bucketCuts.size(), 0);
  for (size_t b = 0, rank = 0; b < m_bucketCuts.size(); ++b) {
    if (m_bucketSplit[b] != kNoSplit) continue;
    const uint32_t end = b + 1 < m_bucketCuts.size() ? FirstRankOf(b + 1) : static_cast<uint32_t>(tokensByRank.size());
    for (rank = m_bucketCuts[b]; rank < end && rank < tokensByRank.size(); ++rank) m_bucketTokens[b] += tokensByRank[rank];
  }
  for (size_t i = 0; i < m_splits.size(); ++i) {
    const SplitToken& split = m_splits[i];
    for (const auto& [second, pairTokens] : bySecond[i]) {
      const size_t range = std::upper_bound(split.cuts.begin(), split.cuts.end(), second) - split.cuts.begin() - 1;
      m_bucketTokens[split.headBucket + 1 + range] += pairTokens;
    }
  }
  m_tokensByFirst.clear();
  // Fewer passes run at once while that many of the largest bucket, each
  // token taking bytesPerToken, would not fit the passes' memory together.
  if (m_bCounted) {
    const double largest =
        static_cast<double>(*std::max_element(m_bucketTokens.begin(), m_bucketTokens.end())) * bytesPerToken;
    while (m_nWorkers > 1 && largest * static_cast<double>(m_nWorkers) > static_cast<double>(passes)) --m_nWorkers;
    m_nPassMemory = m_nWorkers > 1 ? passes * 2 / (3 * m_nWorkers) : passes;
  }
  m_dPlannedPerToken = bytesPerToken;
  GroupBuckets(0, bytesPerToken);
}

void PartitionedBuild::GroupBuckets(size_t pass, double bytesPerToken) {
  // From pass `pass` on, each pass takes the buckets that follow while
  // their tokens at bytesPerToken, and their strings once they are sorted
  // into buckets, fit its memory, and at least one. What every pass holds
  // however few its strings is not counted: the bytes a token takes as
  // planned leave room for it (at 4M bench lines a pass held 1.3 MB where
  // 3.6 MB were planned), and counted it made a tenth more passes.
  const size_t first = pass < m_passBuckets.size() ? m_passBuckets[pass] : 0;
  m_passBuckets.resize(pass);
  m_passBuckets.push_back(first);
  double bytes = 0;
  for (size_t b = first; b < m_bucketCuts.size(); ++b) {
    const double more = static_cast<double>(m_bucketTokens[b]) * bytesPerToken +
                        static_cast<double>(b < m_bucketBytes.size() ? m_bucketBytes[b] : 0);
    // A split token's head is a pass alone, and its ranges make passes of
    // their own.
    const size_t start = m_passBuckets.back();
    const bool apart = IsHead(b) || IsHead(start) || m_bucketSplit[b] != m_bucketSplit[start];
    if (b > start && (apart || bytes + more > static_cast<double>(m_nPassMemory))) {
      m_passBuckets.push_back(b);
      bytes = 0;
    }
    bytes += more;
  }
  m_passBuckets.push_back(m_bucketCuts.size());
}

FirstTokenRange PartitionedBuild::PassRange(size_t pass) const {
  const size_t first = m_passBuckets[pass], end = m_passBuckets[pass + 1];
  const uint32_t split = m_bucketSplit[first];
  if (split == kNoSplit) {
    return FirstTokenRange{m_bucketCuts[first], end < m_bucketCuts.size() ? FirstRankOf(end) : UINT32_MAX, false};
  }
  const uint32_t token = m_splits[split].first;
  if (IsHead(first)) return FirstTokenRange{token, token + 1, true, token};
  const bool bounded = end < m_bucketCuts.size() && m_bucketSplit[end] == split;
  return FirstTokenRange{m_bucketCuts[first], bounded ? m_bucketCuts[end] : UINT32_MAX, false, token};
}

int64_t PartitionedBuild::SortIntoBuckets(const std::function<void(int64_t done)>& progress, BulkDictionary* root) {
  // Each string of tokens goes, as its number, the rank of its first token
  // and the ids of the others, to the bucket of its first token; empty
  // strings are the root pass's. The passes rank the other tokens, each on
  // its own thread.
  m_buckets = MakeTemporary(BucketsFileName());
  int64_t end = 0;
  std::vector<SharedFileWriter> writers;
  writers.reserve(m_bucketCuts.size());
  const size_t buffer = std::clamp(m_nBufferBytes / m_bucketCuts.size(), kLeastBucketBuffer, kBucketBuffer);
  for (size_t b = 0; b < m_bucketCuts.size(); ++b) writers.emplace_back(*m_buckets.file, end, buffer);
  // The string's count, in a counted build, travels with it.
  const size_t countBytes = CountBytes();
  const size_t head = 4 + countBytes;
  PassReader strings(*m_strings.file, {Extent{0, INT64_MAX}}, head, kBucketBuffer);
  std::vector<bool> rooted(root ? m_rank.size() : 0);
  // The bucket of each token as a first token, by its id before ranking:
  // one look-up a string, where a search of the cuts mispredicts its
  // branches (a third of the sorting at 4M bench lines). It lives while
  // no range pass holds its memory. A split token's strings go by their
  // second token: its "bucket" is the split's index, with kSplitBit.
  constexpr uint32_t kSplitBit = uint32_t{1} << 31;
  std::vector<uint32_t> firstRanks(m_bucketCuts.size());
  for (size_t b = 0; b < m_bucketCuts.size(); ++b) firstRanks[b] = FirstRankOf(b);
  std::vector<uint32_t> bucketOf(m_rank.size());
  for (size_t id = 0; id < m_rank.size(); ++id) {
    const size_t b = std::upper_bound(firstRanks.begin(), firstRanks.end(), m_rank[id]) - firstRanks.begin() - 1;
    bucketOf[id] = m_bucketSplit[b] == kNoSplit ? static_cast<uint32_t>(b) : kSplitBit | m_bucketSplit[b];
  }
  const int64_t nodeSize = m_statistics.nodeSize;
  int64_t read = 0;
  uint32_t line = 0;
  while (const unsigned char* entry = strings.Next([head](const unsigned char* e) {
           return static_cast<size_t>(head + 4 * DecodeFixed32(e));
         })) {
    const size_t count = static_cast<size_t>(DecodeFixed32(entry));
    read += static_cast<int64_t>(head + 4 * count);
    if (count > 0) {
      const unsigned char* ids = entry + head;
      const uint32_t firstId = static_cast<uint32_t>(DecodeFixed32(ids));
      const uint32_t first = m_rank[firstId];
      const bool made = root && !rooted[first];
      if (made) {
        rooted[first] = true;
        root->AddFirstToken(line, first);
      }
      size_t b = bucketOf[firstId];
      if (b & kSplitBit) {
        SplitToken& split = m_splits[b & ~kSplitBit];
        if (made) {
          // The node lies where the root's child does, and the appends
          // below it begin after the node and what the root appended.
          split.firstLine = line;
          split.firstStart = (line == 0 ? nodeSize : 0) + nodeSize + m_rootAppends[first];
        }
        if (count == 1) {
          // A string of that token alone ends at its node, which the head
          // pass stores as the root pass stores the empty strings.
          if (line == split.firstLine) split.startsAlone = true;
          ++split.alone;
          if (split.aloneCount == 0) ++split.aloneDistinct;
          split.aloneCount += countBytes > 0 ? DecodeFixed32(entry + 4) : 1;
          if (++line % 65536 == 0) progress(read);
          continue;
        }
        const uint32_t second = m_rank[static_cast<uint32_t>(DecodeFixed32(ids + 4))];
        if (!split.seen[second]) {
          split.seen[second] = true;
          split.seconds.emplace_back(line, second);
        }
        b = split.headBucket + static_cast<size_t>(std::upper_bound(split.cuts.begin(), split.cuts.end(), second) -
                                                   split.cuts.begin());
      }
      unsigned char* out = writers[b].Take(8 + countBytes + 4 * count);
      EncodeFixed32(out, static_cast<int32_t>(line));
      EncodeFixed32(out + 4, static_cast<int32_t>(count));
      std::memcpy(out + 8, entry + 4, countBytes);
      unsigned char* ranks = out + 8 + countBytes;
      EncodeFixed32(ranks, static_cast<int32_t>(first));
      std::memcpy(ranks + 4, ids + 4, 4 * (count - 1));
    }
    if (++line % 65536 == 0) progress(read);
  }
  int64_t written = 0;
  for (SharedFileWriter& writer : writers) {
    writer.Flush();
    m_bucketBytes.push_back(writer.written());
    m_bucketExtents.push_back(std::move(writer.extents()));
    written += writer.written();
  }
  m_strings = {};
  return written;
}

namespace {

// The records of a pass on their way from the thread that encodes them to
// the job's thread, which writes them: a few pieces at most, so that a
// pass ahead of the writing waits rather than holds its records twice.
class PieceQueue {
 public:
  explicit PieceQueue(size_t mostPieces) : mostPieces_(mostPieces) {}

  // Thrown to the encoding thread once the job's thread has given up.
  struct Abandoned {};

  // Waits for room; throws Abandoned once the reader is gone. The piece
  // comes back as one that the reader is done with, when there is one: the
  // pieces' memory goes round instead of being taken anew, page by page,
  // for every piece.
  void Push(std::vector<unsigned char>& piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return abandoned_ || pieces_.size() < mostPieces_; });
    if (abandoned_) throw Abandoned{};
    pieces_.push_back(std::move(piece));
    piece = {};
    if (!spares_.empty()) {
      piece = std::move(spares_.back());
      spares_.pop_back();
    }
    changed_.notify_all();
  }
  // The writer is done: the reader gets what is left, then false.
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // Waits for the next piece; false once the writer is done and none is
  // left. The piece given, which the reader is done with, goes back to the
  // writer, a few at most.
  bool Pop(std::vector<unsigned char>& piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return finished_ || !pieces_.empty(); });
    if (!finished_ && piece.capacity() > 0 && spares_.size() < kMostSpares) {
      piece.clear();
      spares_.push_back(std::move(piece));
    }
    if (pieces_.empty()) return false;
    piece = std::move(pieces_.front());
    pieces_.pop_front();
    changed_.notify_all();
    return true;
  }
  void Abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    pieces_.clear();
    spares_.clear();
    changed_.notify_all();
  }

 private:
  static constexpr size_t kMostSpares = 2;
  size_t mostPieces_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<unsigned char>> pieces_;
  std::vector<std::vector<unsigned char>> spares_;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace

// The passes that may be built at once: a pass takes a slot before it
// builds and gives it back once it has let go of its state.
class PartitionedBuild::WorkerSlots {
 public:
  explicit WorkerSlots(size_t slots) : free_(slots) {}

  // Waits for a slot, which the passes are given in their order, the
  // first pass 0; false once the job's thread has given up.
  bool Take(size_t pass) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || (free_ > 0 && next_ == pass); });
    if (abandoned_) return false;
    --free_;
    ++next_;
    changed_.notify_all();
    return true;
  }
  void GiveBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
    changed_.notify_all();
  }
  void Abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t free_;
  size_t next_ = 0;
  bool abandoned_ = false;
};

// A range pass under way: its strings, read from its buckets by the job's
// thread, are built, worked on and encoded by a thread of its own.
struct PartitionedBuild::RunningPass {
  // A pass whose state passDone reads holds its slot, and its records wait
  // in a few pieces, until this thread is done with it; one without lets go
  // of its state and its slot once its records are all encoded.
  explicit RunningPass(bool keepsState) : keepsState(keepsState), records(keepsState ? 4 : SIZE_MAX) {}

  bool keepsState;
  std::unique_ptr<BulkDictionary> pass;
  std::vector<unsigned char> input;
  PieceQueue records;
  std::string made;
  size_t memoryUsed = 0;  // at its largest, the shared tokens left out
  bool holdsSlot = false;
  std::exception_ptr failure;
  // Builds the pass and hands its records' pieces on as they are encoded.
  std::function<void(const std::function<void(std::vector<unsigned char>& piece)>& emit)> build;
  // Not joinable when the system refused it: the job's thread builds the
  // pass when its records' turn comes.
  std::thread worker;

  // However the passes end, the thread is stopped before what it uses goes.
  ~RunningPass() {
    records.Abandon();
    if (worker.joinable()) worker.join();
  }
};

void PartitionedBuild::RunPasses(const std::function<std::string(const BulkDictionary& pass)>& passWork,
                                 const std::function<void(int64_t done, int64_t total)>& progress,
                                 const std::function<void(const BulkDictionary& pass, std::string& made)>& passDone,
                                 bool doneReadsPasses) {
  // The sorting reads the strings once, the passes their buckets, which
  // hold about as many bytes.
  const int64_t length = m_nStringsLength;
  const int64_t total = 2 * length;
  m_growth.assign(static_cast<size_t>(m_nStrings), 0);
  m_rootAppends.assign(m_rank.size(), 0);
  // A build of no strings has no root either.
  std::unique_ptr<BulkDictionary> root;
  if (m_nStrings > 0) {
    root = std::make_unique<BulkDictionary>(m_shape, FirstTokenRange{0, 0, true}, m_growth, m_tokens.get());
    StartPass(*root);
  }
  for (SplitToken& split : m_splits) split.seen.assign(m_rank.size(), false);
  const int64_t bucketBytes = SortIntoBuckets([&](int64_t read) { progress(read, total); }, root.get());
  for (SplitToken& split : m_splits) Free(split.seen);
  if (root) FinishRootPass(*root, passDone);
  root.reset();
  // Now that the buckets' sizes are known, the passes hold them too.
  if (m_nPassMemory > 0) GroupBuckets(0, m_dPlannedPerToken);
  // What the first reading saw a token take is a floor: a pass whose
  // strings repeat takes much less than one of the same tokens after it.
  double mostPerToken = m_dPlannedPerToken * 3 / 4;
  int64_t read = 0;
  auto readProgress = [&](int64_t bytes) {
    read += bytes;
    progress(length + read * length / std::max<int64_t>(bucketBytes, 1), total);
  };
  // Up to m_nWorkers passes are built at once, in pass order. Their
  // strings are read, and their records written, in pass order too: a pass
  // that lets go of its state once built (there is no passDone to read it)
  // may wait with its records for those before it, as many passes as
  // there are workers; one that keeps it until passDone has read it holds
  // its slot till then, and the strings of one pass more are read while
  // it is built. A pass whose passDone reads only what it made lets go of
  // its state and slot once built, but waits with its records and what it
  // made: as many passes are under way as there are workers.
  WorkerSlots slots(m_nWorkers);
  const bool keepsState = passDone && doneReadsPasses;
  const size_t ahead = keepsState ? m_nWorkers + 1 : passDone ? m_nWorkers : 2 * m_nWorkers;
  std::deque<std::unique_ptr<RunningPass>> running;
  size_t next = 0;
  auto start = [&] {
    running.push_back(StartRangePass(next, passWork, readProgress, slots, keepsState));
    ++next;
  };
  try {
    while (next < passes() && running.size() < ahead) start();
    for (size_t p = 0; !running.empty(); ++p) {
      RunningPass& done = *running.front();
      FinishRangePass(done, passDone, slots);
      if (m_nPassMemory > 0 && next < passes()) {
        // Each pass shows what a token takes: the passes not yet started
        // are cut anew by the most any pass took so far, with a margin of a
        // third. The tokens are counted with what the build holds. What a
        // pass holds however few its strings is left out, or a pass of a
        // few tokens, such as those that follow a first token of many
        // strings, would show each of them taking thousands of bytes and
        // leave every pass after it a bucket (at 4M bench lines, 232
        // passes of 1.4 MB each where 3.6 MB were planned).
        int64_t tokens = 0;
        for (size_t b = m_passBuckets[p]; b < m_passBuckets[p + 1]; ++b) tokens += m_bucketTokens[b];
        const double floor = static_cast<double>(m_shape.PassFloorMemory());
        const double used = std::max(static_cast<double>(done.memoryUsed) - floor, 1.0);
        if (tokens > 0) {
          mostPerToken = std::max(mostPerToken, used / static_cast<double>(tokens));
          GroupBuckets(next, mostPerToken * 4 / 3);
        }
      }
      EndPass(*done.pass);
      running.pop_front();
      if (next < passes()) start();
    }
  } catch (...) {
    // The threads that wait for a slot stop before the passes are dropped.
    slots.Abandon();
    throw;
  }
  progress(total, total);
  m_buckets = {};
  Free(m_rank);
  m_tokens.reset();
  Free(m_rootAppends);
}

std::unique_ptr<PartitionedBuild::RunningPass> PartitionedBuild::StartRangePass(
    size_t p, const std::function<std::string(const BulkDictionary&)>& passWork,
    const std::function<void(int64_t read)>& progress, WorkerSlots& slots, bool keepsState) {
  auto running = std::make_unique<RunningPass>(keepsState);
  const FirstTokenRange range = PassRange(p);
  const uint32_t split = m_bucketSplit[m_passBuckets[p]];
  running->pass = std::make_unique<BulkDictionary>(m_shape, range, m_growth, m_tokens.get());
  StartPass(*running->pass);
  if (split != kNoSplit) {
    // The node of a split token stands in for the root, and the passes of
    // its ranges read what its head pass appended for each second token.
    SplitToken& s = m_splits[split];
    BulkDictionary& pass = *running->pass;
    pass.m_pRootAppends = &s.appends;
    pass.m_nStartLine = s.firstLine;
    pass.m_nStartWithin = s.firstStart;
    if (range.ownsRoot) {
      // The head: its node where the root's child lies, built from the
      // strings that the sorting noted for it.
      pass.m_nodes[0].position = s.firstLine << 32 | static_cast<uint64_t>(s.firstLine == 0 ? m_statistics.nodeSize : 0);
      s.appends.assign(m_rank.size(), 0);
      for (const auto& [line, second] : s.seconds) pass.AddFirstToken(line, second);
      pass.AddEmptyStrings(s.alone, static_cast<int32_t>(s.aloneCount), s.aloneDistinct, s.startsAlone);
      Free(s.seconds);
    }
  }
  // The strings of the pass's buckets, in the order of their numbers.
  const size_t head = 8 + CountBytes();
  auto entrySize = [head](const unsigned char* e) { return static_cast<size_t>(head + 4 * DecodeFixed32(e + 4)); };
  std::vector<PassReader> readers;
  std::vector<const unsigned char*> heads;
  readers.reserve(m_passBuckets[p + 1] - m_passBuckets[p]);
  int64_t bytes = 0;
  for (size_t b = m_passBuckets[p]; b < m_passBuckets[p + 1]; ++b) {
    readers.emplace_back(*m_buckets.file, std::move(m_bucketExtents[b]), head, kBucketBuffer);
    heads.push_back(readers.back().Next(entrySize));
    bytes += m_bucketBytes[b];
  }
  running->input.reserve(static_cast<size_t>(bytes));
  for (;;) {
    size_t next = heads.size();
    for (size_t i = 0; i < heads.size(); ++i) {
      if (heads[i] && (next == heads.size() || static_cast<uint32_t>(DecodeFixed32(heads[i])) <
                                                   static_cast<uint32_t>(DecodeFixed32(heads[next])))) {
        next = i;
      }
    }
    if (next == heads.size()) break;
    running->input.insert(running->input.end(), heads[next], heads[next] + entrySize(heads[next]));
    heads[next] = readers[next].Next(entrySize);
  }
  readers.clear();
  progress(bytes);
  RunningPass& r = *running;
  const bool counted = m_bCounted;
  const uint32_t* rank = m_rank.data();
  // A pass below a split token's node leaves that token out.
  const size_t below = range.split != FirstTokenRange::kNoSplit ? 1 : 0;
  r.build = [&r, &passWork, &slots, p, head, entrySize, counted, rank, below](
                const std::function<void(std::vector<unsigned char>& piece)>& emit) {
    try {
      if (!slots.Take(p)) throw PieceQueue::Abandoned{};
      r.holdsSlot = true;
      std::vector<uint32_t> ids;
      for (size_t at = 0; at < r.input.size();) {
        const unsigned char* entry = r.input.data() + at;
        const size_t count = static_cast<size_t>(DecodeFixed32(entry + 4));
        ids.resize(count);
        for (size_t i = 0; i < count; ++i) ids[i] = static_cast<uint32_t>(DecodeFixed32(entry + head + 4 * i));
        for (size_t i = 1; i < count; ++i) ids[i] = rank[ids[i]];
        r.pass->AddTokenIds(static_cast<uint32_t>(DecodeFixed32(entry)), ids.data() + below, count - below,
                            counted ? DecodeFixed32(entry + 8) : 1);
        at += entrySize(entry);
      }
      std::vector<unsigned char>().swap(r.input);
      // The work runs beside the encoding of the records: both only read the pass.
      RunBeside([&] { r.made = passWork(*r.pass); },
                [&] { r.pass->EncodePassRecords(emit, kPieceBytes); });
      r.memoryUsed = r.pass->MemoryUsed() - r.pass->TokenMemory();
      if (!r.keepsState) r.pass->Release();
    } catch (...) {
      r.failure = std::current_exception();
    }
    // A pass that failed gives its slot back too, or those after it could
    // wait for it while the job's thread waits for them.
    if (r.holdsSlot && (!r.keepsState || r.failure)) {
      r.holdsSlot = false;
      slots.GiveBack();
    }
    r.records.Finish();
  };
  r.worker = StartThread([&r] { r.build([&r](std::vector<unsigned char>& piece) { r.records.Push(piece); }); });
  return running;
}

void PartitionedBuild::FinishRangePass(RunningPass& running,
                                       const std::function<void(const BulkDictionary&, std::string&)>& passDone,
                                       WorkerSlots& slots) {
  std::vector<unsigned char> piece;
  m_passExtents.push_back(Extent{m_passExtents.empty() ? 0 : m_passExtents.back().start + m_passExtents.back().length, 0});
  if (running.worker.joinable()) {
    while (running.records.Pop(piece)) AppendPassRecords(piece);
    running.worker.join();
  } else {
    // The passes before it are done: its slot is free.
    running.build([this](std::vector<unsigned char>& built) { AppendPassRecords(built); });
  }
  if (running.failure) std::rethrow_exception(running.failure);
  if (passDone) {
    passDone(*running.pass, running.made);
  } else {
    AppendListing(running.made);
  }
  running.made = {};
  if (running.holdsSlot) {
    running.holdsSlot = false;
    slots.GiveBack();
  }
}

void PartitionedBuild::FinishRootPass(BulkDictionary& root,
                                      const std::function<void(const BulkDictionary& pass, std::string& made)>& passDone) {
  root.AddEmptyStrings(m_nEmpty, static_cast<int32_t>(m_nEmptyCount), m_nEmptyDistinct, m_bStartsEmpty);
  m_passExtents.push_back(Extent{0, 0});
  root.EncodePassRecords([this](std::vector<unsigned char>& piece) { AppendPassRecords(piece); }, kPieceBytes);
  std::string nothing;
  if (passDone) passDone(root, nothing);
  EndPass(root);
}

// A pass's records follow those of the passes before it, in its extent.
void PartitionedBuild::AppendPassRecords(const std::vector<unsigned char>& piece) {
  if (!m_records.file) m_records = MakeTemporary(PassesFileName());
  Extent& pass = m_passExtents.back();
  m_records.file->WriteAt(pass.start + pass.length, piece.data(), piece.size());
  pass.length += static_cast<int64_t>(piece.size());
}

// The root's appends are shared by every pass, and so are the tokens, which
// each pass reads from the build's first reading.
void PartitionedBuild::StartPass(BulkDictionary& pass) { pass.m_pRootAppends = &m_rootAppends; }

void PartitionedBuild::EndPass(BulkDictionary& pass) {
  m_largeGrowths.insert(m_largeGrowths.end(), pass.m_largeGrowths.begin(), pass.m_largeGrowths.end());
  m_statistics.nodes += pass.m_statistics.nodes;
  m_statistics.distinct += pass.m_statistics.distinct;
  m_statistics.cumulative += pass.m_statistics.cumulative;
}

void PartitionedBuild::AppendListing(std::string_view text) {
  if (text.empty()) return;
  if (!m_listing.file) m_listing = MakeTemporary(ListingFileName());
  m_listingBuffer += text;
  if (m_listingBuffer.size() >= kWriteBuffer) FlushListing();
}

void PartitionedBuild::FlushListing() {
  if (m_listingBuffer.empty()) return;
  m_listing.file->WriteAt(m_nListingLength, m_listingBuffer.data(), m_listingBuffer.size());
  m_nListingLength += static_cast<int64_t>(m_listingBuffer.size());
  m_listingBuffer.clear();
}

void PartitionedBuild::ForEachListingPiece(const std::function<void(std::string_view)>& visit) {
  if (!m_listing.file) return;
  FlushListing();
  std::string piece(kWriteBuffer, '\0');
  for (int64_t at = 0; at < m_nListingLength;) {
    size_t got = m_listing.file->ReadAt(at, piece.data(), piece.size());
    if (got == 0) throw FileError(m_listing.name, "the file ended before the listing written to it");
    visit(std::string_view(piece.data(), got));
    at += static_cast<int64_t>(got);
  }
}

namespace {

// The streams a merge takes records from, ordered by the position of each
// one's next record: a tournament, in which the stream whose record was
// taken plays its way up again with its next position, one comparison a
// level, and not at all while that position comes before every other
// stream's.
class MergeOrder {
 public:
  static constexpr uint64_t kDone = UINT64_MAX;

  // The position of each stream's first record, kDone for none.
  explicit MergeOrder(const std::vector<uint64_t>& firsts) {
    while (leaves_ < firsts.size()) leaves_ *= 2;
    keys_ = firsts;
    keys_.resize(leaves_, kDone);
    // losers_[node] is the stream that lost the match there; the winners
    // of the matches below are worked out level by level.
    losers_.resize(leaves_);
    std::vector<size_t> winners(2 * leaves_);
    for (size_t leaf = 0; leaf < leaves_; ++leaf) winners[leaves_ + leaf] = leaf;
    for (size_t node = leaves_ - 1; node >= 1; --node) {
      size_t a = winners[2 * node], b = winners[2 * node + 1];
      if (keys_[b] < keys_[a]) std::swap(a, b);
      winners[node] = a;
      losers_[node] = b;
    }
    first_ = winners[1];
    FindSecond();
  }

  // The stream whose record comes first, or SIZE_MAX once all are done.
  size_t first() const { return keys_[first_] == kDone ? SIZE_MAX : first_; }

  // The first stream's next record lies at position (kDone for none).
  void Advance(uint64_t position) {
    keys_[first_] = position;
    if (position < second_) return;
    size_t winner = first_;
    for (size_t node = (leaves_ + winner) / 2; node >= 1; node /= 2) {
      if (keys_[losers_[node]] < keys_[winner]) std::swap(losers_[node], winner);
    }
    first_ = winner;
    FindSecond();
  }

 private:
  // The next position after the first stream's: the least of those that
  // lost to it on its way up.
  void FindSecond() {
    second_ = kDone;
    for (size_t node = (leaves_ + first_) / 2; node >= 1; node /= 2) second_ = std::min(second_, keys_[losers_[node]]);
  }

  size_t leaves_ = 1;
  std::vector<uint64_t> keys_;
  std::vector<size_t> losers_;
  size_t first_ = 0;
  uint64_t second_ = kDone;
};

}  // namespace

void PartitionedBuild::WriteMerged(const std::function<void(int64_t written, int64_t length)>& step) {
  if (m_bMerged || !m_dictionary.open()) return;
  // The offset at which each string's appends begin.
  std::sort(m_largeGrowths.begin(), m_largeGrowths.end());
  auto large = m_largeGrowths.begin();
  m_offsets.resize(m_growth.size());
  int64_t length = HEADER_SIZE;
  for (size_t line = 0; line < m_growth.size(); ++line) {
    m_offsets[line] = static_cast<uint32_t>(length);
    if (m_growth[line] != BulkDictionary::kLargeGrowth) {
      length += m_growth[line];
    } else {
      if (large == m_largeGrowths.end() || large->first != line) {
        throw std::logic_error("bulk build: a string's large growth is missing");
      }
      length += (large++)->second;
    }
    if (length > kMaxFileLength) throw std::logic_error("bulk build: the passes reach past 2 GiB");
  }
  Free(m_growth);
  Free(m_largeGrowths);
  auto resolve = [&](uint64_t position) { return OffsetOf(position); };
  auto sizeOf = [&](const unsigned char* entry) {
    const auto kind = static_cast<BulkDictionary::RecordKind>(entry[8]);
    return static_cast<size_t>(13 + m_shape.RecordSize(kind) + 12 * DecodeFixed32(entry + 9));
  };
  // The passes' records, each pass's in position order, merged by the
  // position of the next record of each pass.
  std::vector<PassReader> readers;
  std::vector<const unsigned char*> heads;
  std::vector<uint64_t> firsts;
  readers.reserve(m_passExtents.size());
  for (const Extent& pass : m_passExtents) {
    if (pass.length == 0) continue;
    readers.emplace_back(*m_records.file, std::vector<Extent>{pass}, 13,
                         std::clamp(m_nBufferBytes / m_passExtents.size(), kLeastBucketBuffer, kMergeBuffer));
    heads.push_back(readers.back().Next(sizeOf));
    firsts.push_back(heads.back() ? DecodeFixed64(heads.back()) : MergeOrder::kDone);
  }
  MergeOrder order(firsts);
  RecordWriter writer(m_dictionary);
  int32_t number = 0;
  // The references are resolved a batch at a time, by a loop that does
  // nothing else: the offsets of the strings they name lie anywhere in
  // m_offsets, and their cache misses overlap there. A batch is resolved
  // before the writer lets go of the records it points into.
  constexpr size_t kReferenceBatch = 256;
  std::vector<std::pair<unsigned char*, uint64_t>> references;
  references.reserve(kReferenceBatch);
  auto resolveReferences = [&] {
    for (const auto& [at, position] : references) EncodeFixed32(at, static_cast<int32_t>(resolve(position)));
    references.clear();
  };
  // A string's records lie together in one pass, so that the pass whose
  // record is next mostly stays first for a few records.
  int64_t nextStep = HEADER_SIZE + kMergeStep;
  for (size_t next; (next = order.first()) != SIZE_MAX;) {
    if (step && writer.position() >= nextStep) {
      step(writer.position(), length);
      nextStep += kMergeStep;
    }
    const unsigned char* entry = heads[next];
    if (resolve(DecodeFixed64(entry)) != writer.position()) {
      throw std::logic_error(Format("bulk build: a record at %d, the file ends at %d",
                                    {resolve(DecodeFixed64(entry)), writer.position()}));
    }
    const auto kind = static_cast<BulkDictionary::RecordKind>(entry[8]);
    const int32_t size = m_shape.RecordSize(kind);
    const int32_t referenceCount = DecodeFixed32(entry + 9);
    if (!writer.Holds(size) || references.size() + static_cast<size_t>(referenceCount) > kReferenceBatch) resolveReferences();
    unsigned char* out = writer.Take(size);
    std::memcpy(out, entry + 13, size);
    if (kind == BulkDictionary::RecordKind::kNode) EncodeFixed32(out + kNodeNumberOffset, ++number);
    const unsigned char* ref = entry + 13 + size;
    for (int32_t r = referenceCount; r > 0; --r, ref += 12) {
      references.emplace_back(out + DecodeFixed32(ref), DecodeFixed64(ref + 4));
    }
    heads[next] = readers[next].Next(sizeOf);
    order.Advance(heads[next] ? DecodeFixed64(heads[next]) : MergeOrder::kDone);
  }
  if (writer.position() != length) throw std::logic_error("bulk build: the passes leave the file short");
  resolveReferences();
  writer.Flush();
  m_records = {};
  m_bMerged = true;
  if (step) step(length, length);
}

void PartitionedBuild::Close() {
  if (!m_dictionary.open()) return;
  WriteMerged();
  CDictionary finished(m_strFileName, std::move(m_dictionary), m_statistics.stringLength, m_statistics.nodeStrings,
                       m_statistics.transitionStrings, m_statistics.nodes, m_statistics.distinct, m_statistics.cumulative, m_fs, kPlainEngine);
  finished.Close();
}

}  // namespace orrelin
