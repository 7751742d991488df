// FindStrings: many lookups at once, a level of the trie at a time.
//
// The strings are taken in token order, so that those that share a prefix
// stand together and share the records of its path. At each level the walk
// reads, in this order and each time for every string still on its way:
// the node records the strings stand on, the milestone chains of those
// whose own index slots do not decide, and the transition blocks that name
// the next nodes. Each of these reads goes through the records it needs in
// the order of their offsets, in transfers that take neighbouring records
// together, so that a question of many strings reads the file in a few
// sweeps rather than a few random records a string.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "store/coding.h"
#include "store/dictionary.h"
#include "store/read_ahead.h"

namespace orrelin {

namespace {

// Records wanted no further apart than this are read in one transfer: on
// the development machine, up to 16 KiB read between them cost less than a
// transfer of their own (4 KiB took a tenth longer over 100k strings).
constexpr int64_t kJoinGap = 16384;
// The longest transfer, and so the most the reader holds.
constexpr int64_t kMostTransfer = 256 << 10;
// The shortest, unless the file ends first: it costs hardly more than the
// record alone, and the records of one string, appended when it was first
// added, lie one after the other.
constexpr int64_t kLeastTransfer = 4096;

// Reads records in ascending order of their offsets, each from the last
// transfer when it lies inside it and else by a transfer that begins with it.
class SweepReader {
 public:
  explicit SweepReader(RecordFile& records) : m_records(records) {}

  // The bytes of the record of size bytes at offset. reach() tells, when a
  // transfer has to begin with the record, where the records wanted after it
  // end as far as they lie close enough to read with it. Throws FileError,
  // marked damaged, for a record outside the file.
  template <typename Reach>
  const unsigned char* Record(int32_t offset, int32_t size, const char* kind, Reach reach) {
    if (offset >= m_nStart && static_cast<int64_t>(offset) + size <= m_nEnd) return &m_pHeld[offset - m_nStart];
    const int64_t end = std::max<int64_t>(
        static_cast<int64_t>(offset) + size,
        std::min({std::max(reach(), offset + kLeastTransfer), offset + kMostTransfer, m_records.length()}));
    // Grown, never shrunk: the buffer is filled by the transfer, not cleared.
    if (m_pHeld.size() < static_cast<size_t>(end - offset)) m_pHeld.resize(static_cast<size_t>(end - offset));
    m_nStart = m_nEnd = 0;
    m_records.Read(offset, m_pHeld.data(), static_cast<int32_t>(end - offset), kind);
    m_nStart = offset;
    m_nEnd = end;
    return m_pHeld.data();
  }

  // Where a transfer that begins with the first record of a range, in
  // ascending order of offsetOf, should end to take the following records
  // with it (records of size bytes).
  template <typename It, typename OffsetOf>
  static int64_t Reach(It begin, It end, int32_t size, OffsetOf offsetOf) {
    const int64_t first = offsetOf(*begin);
    int64_t reach = first + size;
    for (It at = begin; at != end; ++at) {
      const int64_t offset = offsetOf(*at);
      if (offset - reach > kJoinGap || offset + size - first > kMostTransfer) break;
      reach = std::max(reach, offset + size);
    }
    return reach;
  }

 private:
  RecordFile& m_records;
  std::vector<unsigned char> m_pHeld;
  int64_t m_nStart = 0;
  int64_t m_nEnd = 0;
};

// Calls use(item) with the bytes of its record for each item, in the order
// of the records' offsets; offsetOf(item) tells where an item's record lies.
template <typename Item, typename OffsetOf, typename Use>
void Sweep(SweepReader& reader, std::vector<Item>& items, int32_t size, const char* kind, OffsetOf offsetOf, Use use) {
  std::vector<std::pair<int32_t, size_t>> order(items.size());
  for (size_t i = 0; i < items.size(); ++i) order[i] = {offsetOf(items[i]), i};
  std::sort(order.begin(), order.end());
  auto first = [](const std::pair<int32_t, size_t>& entry) { return entry.first; };
  for (auto at = order.begin(); at != order.end(); ++at) {
    auto reach = [&] { return SweepReader::Reach(at, order.end(), size, first); };
    use(items[at->second], reader.Record(at->first, size, kind, reach));
  }
}

// A string asked, as the walk down the trie carries it: where it stands and
// what of its key is left to follow. Its key is its tokens joined by NUL
// bytes, whose byte order is the token order: a string that fits holds no
// NUL, and NUL sorts before every other byte.
struct Asked {
  int32_t node;   // the node it stands on
  uint32_t left;  // its tokens not yet followed
  size_t next;    // where the next of them begins among the keys
  uint32_t string;  // its place among the strings asked
};

// The strings that pass the test, in token order, and their keys laid out
// one after the other in that order in *keys, each ended by a NUL, so that
// a walk through the strings reads memory in order. A key's first eight bytes, as a number,
// decide most comparisons without reading the key.
template <typename Test>
std::vector<Asked> InTokenOrder(const std::vector<TokenList>& strings, Test test, std::string* keys) {
  std::string unsorted;
  std::vector<size_t> starts;
  struct Key {
    uint64_t head;
    uint32_t key;
    uint32_t string;
  };
  std::vector<Key> order;
  for (uint32_t i = 0; i < strings.size(); ++i) {
    if (!test(strings[i])) continue;
    const size_t start = unsorted.size();
    for (size_t t = 0; t < strings[i].size(); ++t) {
      if (t > 0) unsorted.push_back('\0');
      unsorted += strings[i][t];
    }
    uint64_t head = 0;
    for (size_t b = 0; b < 8; ++b) {
      head = head << 8 | (start + b < unsorted.size() ? static_cast<unsigned char>(unsorted[start + b]) : 0);
    }
    order.push_back(Key{head, static_cast<uint32_t>(starts.size()), i});
    starts.push_back(start);
  }
  starts.push_back(unsorted.size());
  auto key = [&](uint32_t k) { return std::string_view(unsorted).substr(starts[k], starts[k + 1] - starts[k]); };
  std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    if (int c = key(a.key).compare(key(b.key)); c != 0) return c < 0;
    // Only the string of no tokens and that of one empty token have the same key.
    return strings[a.string].size() < strings[b.string].size();
  });
  keys->clear();
  keys->reserve(unsorted.size());
  std::vector<Asked> asked;
  asked.reserve(order.size());
  for (const Key& k : order) {
    asked.push_back(Asked{ROOT_NODE_OFFSET, static_cast<uint32_t>(strings[k.string].size()), keys->size(), k.string});
    keys->append(key(k.key));
    keys->push_back('\0');
  }
  return asked;
}

}  // namespace

std::vector<std::optional<int32_t>> CDictionary::FindStrings(const std::vector<TokenList>& strings) {
  std::vector<std::optional<int32_t>> answers(strings.size());
  if (m_nNodeCount == 0) return answers;

  // The strings that can be stored, in token order: those that share a
  // prefix of d tokens stand together, and so do those that stand on one node.
  std::string keys;
  std::vector<Asked> live = InTokenOrder(strings, [this](const TokenList& s) { return Fits(s); }, &keys);
  auto nextToken = [&keys](const Asked& a) {
    return std::string_view(keys).substr(a.next, keys.find('\0', a.next) - a.next);
  };

  // A node that strings stand on; its record is read into records.
  struct Node {
    int32_t offset;
    size_t first, end;  // its strings, a range of live
  };
  // A token that leads on from a node, for the strings of a range of live,
  // the block it falls in, and whether an index slot holds the token itself.
  struct Edge {
    std::string_view token;
    size_t first, end;
    int32_t block = -1;
    int32_t child = -1;
    bool exact = false;
  };
  // A walk along an index record after another, the node's own slots then
  // its chain, for the node's edges from next on, in token order. current
  // is the block of the last slot of the last record passed that had one.
  struct IndexWalk {
    size_t next, end;
    int32_t current = -1;
    bool passed = false;
    int32_t record = -1;
    int64_t steps = 0;
    int32_t first = -1;  // the chain's first record
  };
  std::vector<Node> nodes;
  std::vector<unsigned char> records;
  std::vector<Edge> edges;
  std::vector<IndexWalk> walks;
  SweepReader reader(m_records);

  // One index record, as the lookup of one token scans it (SlotScan): an
  // edge is done at the first slot whose token is not less than its own,
  // with that slot when it is its token, else with the slot before it, or
  // at the record's first slot with what it had. An edge whose token is
  // greater than every slot goes on, with the last. True when no edge is left.
  auto passSlots = [&](IndexWalk& walk, const ConstSlotArray& slots) {
    const int32_t used = slots.UsedCount();
    for (int32_t i = 0; i < used && walk.next < walk.end; ++i) {
      const std::string_view token = slots.Token(i);
      for (; walk.next < walk.end; ++walk.next) {
        Edge& edge = edges[walk.next];
        if (edge.exact) continue;
        const int c = CompareTokens(edge.token, token);
        if (c > 0) break;
        if (c == 0) {
          edge.block = slots.Value(i);
          edge.exact = true;
        } else if (i > 0) {
          edge.block = slots.Value(i - 1);
        } else if (walk.passed) {
          edge.block = walk.current;
        }
      }
    }
    if (used > 0) {
      walk.current = slots.Value(used - 1);
      walk.passed = true;
    }
    while (walk.next < walk.end && edges[walk.next].exact) ++walk.next;
    return walk.next == walk.end;
  };
  // The edges a walk ends with take the block it passed last.
  auto finish = [&](IndexWalk& walk) {
    for (; walk.next < walk.end; ++walk.next) {
      if (!edges[walk.next].exact && walk.passed) edges[walk.next].block = walk.current;
    }
  };

  while (!live.empty()) {
    // The nodes the strings stand on.
    nodes.clear();
    for (size_t p = 0; p < live.size(); ++p) {
      if (nodes.empty() || nodes.back().offset != live[p].node) nodes.push_back(Node{live[p].node, p, p});
      nodes.back().end = p + 1;
    }
    records.resize(nodes.size() * m_nNodeSize);
    Sweep(reader, nodes, m_nNodeSize, "node record", [](const Node& n) { return n.offset; },
          [&](const Node& n, const unsigned char* record) {
            std::memcpy(&records[(&n - nodes.data()) * m_nNodeSize], record, m_nNodeSize);
          });

    // A string that ends here is answered; the others lead on by their next token.
    edges.clear();
    walks.clear();
    for (const Node& n : nodes) {
      const unsigned char* record = &records[(&n - nodes.data()) * m_nNodeSize];
      const size_t firstEdge = edges.size();
      for (size_t p = n.first; p < n.end; ++p) {
        if (live[p].left == 0) {
          if (record[kTerminalOffset] != 0) answers[live[p].string] = DecodeFixed32(record + kCountOffset);
          continue;
        }
        const std::string_view token = nextToken(live[p]);
        if (edges.size() == firstEdge || edges.back().token != token) edges.push_back(Edge{token, p, p});
        edges.back().end = p + 1;
      }
      if (edges.size() == firstEdge) continue;
      IndexWalk own{firstEdge, edges.size()};
      passSlots(own, ConstSlotArray(record + kNodeIndexOffset, m_nNodeStrings, m_nStringLength));
      finish(own);
      // Every edge that no own slot names exactly goes on down the chain,
      // as the lookup of its token alone does, with the block it has.
      IndexWalk chain{firstEdge, edges.size()};
      chain.record = chain.first = DecodeFixed32(record + kFirstMilestoneOffset);
      while (chain.next < chain.end && edges[chain.next].exact) ++chain.next;
      if (chain.record != -1 && chain.next < chain.end) walks.push_back(chain);
    }

    // The chains, all at once: the record of every walk that lies first in
    // the file is read next, so that the file is read in ascending order
    // as long as chains run forward, as the engine appends them.
    std::set<std::pair<int32_t, size_t>> pending;
    for (size_t w = 0; w < walks.size(); ++w) pending.emplace(walks[w].record, w);
    const int64_t mostSteps = m_records.length() / m_nMilestoneSize;
    auto first = [](const std::pair<int32_t, size_t>& entry) { return entry.first; };
    // A chain walked alone, once long and spread through the file, as the
    // root's, has the rest of it read ahead, as a lookup of one string has;
    // a record it does not hold is read as before.
    std::unique_ptr<ReadAhead> ahead;
    const size_t aheadThreads = ReadAhead::ThreadsWithin(m_engine.listThreads, m_engine.readAheadBytes, m_nMilestoneSize);
    while (!pending.empty()) {
      const auto [record, w] = *pending.begin();
      IndexWalk& walk = walks[w];
      // A chain longer than the file can hold loops.
      if (++walk.steps > mostSteps) throw FileError(m_records.name(), "a milestone chain loops", true);
      auto reach = [&] { return SweepReader::Reach(pending.begin(), pending.end(), m_nMilestoneSize, first); };
      const unsigned char* bytes = ahead ? ahead->Record(record) : nullptr;
      if (bytes == nullptr) bytes = reader.Record(record, m_nMilestoneSize, "milestone record", reach);
      if (!ahead && pending.size() == 1 &&
          ReadAhead::Worthwhile(m_records, walk.steps, record - walk.first, aheadThreads)) {
        ahead = std::make_unique<ReadAhead>(m_records, record, m_nMilestoneSize, aheadThreads);
      }
      pending.erase(pending.begin());
      if (passSlots(walk, ConstSlotArray(bytes + kMilestoneIndexOffset, m_nNodeStrings, m_nStringLength))) continue;
      walk.record = DecodeFixed32(bytes + kNextMilestoneOffset);
      if (walk.record == -1) {
        finish(walk);
      } else {
        pending.emplace(walk.record, w);
      }
    }

    // The blocks, and in them the nodes the strings go on to.
    std::vector<size_t> inBlocks;
    for (size_t e = 0; e < edges.size(); ++e) {
      if (edges[e].block != -1) inBlocks.push_back(e);
    }
    Sweep(reader, inBlocks, m_nTransitionSize, "transition block", [&](size_t e) { return edges[e].block; },
          [&](size_t e, const unsigned char* block) {
            const ConstSlotArray children(block, m_nTransitionStrings, m_nStringLength);
            for (int32_t i = 0, used = children.UsedCount(); i < used; ++i) {
              if (children.Token(i) == edges[e].token) {
                edges[e].child = children.Value(i);
                break;
              }
            }
          });
    std::vector<Asked> onTheirWay;
    for (const Edge& edge : edges) {
      if (edge.child == -1) continue;
      for (size_t p = edge.first; p < edge.end; ++p) {
        const Asked& a = live[p];
        // Past the token and the NUL after it.
        onTheirWay.push_back(Asked{edge.child, a.left - 1, a.next + edge.token.size() + 1, a.string});
      }
    }
    live = std::move(onTheirWay);
  }
  return answers;
}

}  // namespace orrelin
