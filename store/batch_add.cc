#include "store/batch_add.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "platform/threads.h"
#include "store/coding.h"
#include "store/pending_copy.h"

namespace orrelin {

namespace {
// A sweep reads the file in windows of 16 KiB at first: the records of a
// batch lie a few hundred bytes apart where its strings are thick, as near
// the root. A window that the next one follows closely doubles, up to the
// largest, and one followed from afar halves, down to the smallest: a read
// costs more for being made than for its bytes.
constexpr int32_t kWindowBytes = 16 << 10;
constexpr int32_t kSmallestWindowBytes = 4 << 10;
constexpr int32_t kLargestWindowBytes = 256 << 10;
// What the system and the containers take beside a record's own fields.
constexpr size_t kIndexOverhead = 2 * 16;
// A thread of the first gather takes at least this many strings: fewer
// would cost more to share out than to walk.
constexpr size_t kLeastStringsOfAPart = 16;
}  // namespace

BatchAdd::BatchAdd(RecordFile records, int32_t stringLength, int32_t nodeStrings, int32_t transitionStrings,
                   int32_t nodeCount, int32_t distinctCount, int32_t cumulativeCount, size_t memoryBytes,
                   size_t threads)
    : m_records(std::move(records)),
      m_pOriginal(m_records.pendingCopy()),
      m_fileName(m_records.name()),
      m_nThreads(std::min<size_t>(threads, std::max(std::thread::hardware_concurrency(), 1u))),
      m_nStringLength(stringLength),
      m_nNodeStrings(nodeStrings),
      m_nTransitionStrings(transitionStrings),
      m_sizes(RecordSizes::Of(stringLength, nodeStrings, transitionStrings)),
      m_nNodeCount(nodeCount),
      m_nDistinctCount(distinctCount),
      m_nCumulativeCount(cumulativeCount),
      m_nMemoryBudget(memoryBytes),
      m_nOriginalLength(m_records.length()),
      m_nLength(m_records.length()),
      m_nLongestChain(static_cast<size_t>(m_nOriginalLength / m_sizes.milestone)),
      m_blockSlots(static_cast<size_t>(transitionStrings)),
      m_recordTable(1024, 0),
      m_nWindowBytes(kWindowBytes) {
  m_notedStrings.push_back(0);
}

BatchAdd::BatchAdd(const BatchAdd& whole, size_t memoryBytes, std::mutex* readLock)
    : m_pOriginal(whole.m_pOriginal),
      m_fileName(whole.m_fileName),
      m_nThreads(1),
      m_pReadLock(readLock),
      m_nStringLength(whole.m_nStringLength),
      m_nNodeStrings(whole.m_nNodeStrings),
      m_nTransitionStrings(whole.m_nTransitionStrings),
      m_sizes(whole.m_sizes),
      m_nNodeCount(whole.m_nNodeCount),
      m_nDistinctCount(whole.m_nDistinctCount),
      m_nCumulativeCount(whole.m_nCumulativeCount),
      m_nMemoryBudget(memoryBytes),
      m_nOriginalLength(whole.m_nOriginalLength),
      m_nLength(whole.m_nLength),
      m_nLongestChain(whole.m_nLongestChain),
      m_blockSlots(static_cast<size_t>(whole.m_nTransitionStrings)),
      m_recordTable(1024, 0),
      m_pNoted(&whole),
      m_nWindowBytes(kWindowBytes) {
  m_notedStrings.push_back(0);
}

BatchAdd::~BatchAdd() = default;

size_t BatchAdd::MemoryUsed() const {
  size_t indexes = m_indexes.MemoryUsed() + m_indexes.size() * kIndexOverhead;
  for (size_t i = 0; i < m_indexes.size(); ++i) {
    indexes += m_indexes[i].slots.capacity() * sizeof(Slot) + m_indexes[i].chain.capacity() * sizeof(int32_t);
  }
  return m_tokenBytes.capacity() + m_nodes.MemoryUsed() + indexes + m_blocks.MemoryUsed() +
         m_blockSlots.MemoryUsed() + m_recordTable.size() * sizeof(uint64_t) + m_appended.MemoryUsed() +
         m_notedBytes.capacity() + m_notedEnds.capacity() * 4 + m_notedStrings.capacity() * 4 +
         m_walkers.capacity() * sizeof(Walker) + m_window.capacity() + m_reached.capacity() * sizeof(Reached);
}

// --- Tokens and slots ---------------------------------------------------------

uint64_t BatchAdd::PrefixOf(std::string_view token) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, token.data(), std::min<size_t>(token.size(), 8));
  uint64_t prefix = 0;
  std::memcpy(&prefix, bytes, 8);
  return std::endian::native == std::endian::little ? __builtin_bswap64(prefix) : prefix;
}

BatchAdd::Slot BatchAdd::MakeSlot(std::string_view token, int32_t value) {
  Slot slot{PrefixOf(token), static_cast<uint32_t>(m_tokenBytes.size()), static_cast<uint32_t>(token.size()), value};
  m_tokenBytes.append(token);
  return slot;
}

int64_t BatchAdd::LastNotGreater(const std::vector<Slot>& slots, uint64_t prefix, std::string_view token) const {
  auto after = std::upper_bound(slots.begin(), slots.end(), token, [this, prefix](std::string_view t, const Slot& slot) {
    return Before(prefix, t, slot);
  });
  return static_cast<int64_t>(after - slots.begin()) - 1;
}

// --- Records by offset --------------------------------------------------------

// A table entry holds offset + 1 in its low half (0 in an empty one), the kind
// and id in its high half.
uint64_t* BatchAdd::FindRecord(int32_t offset) {
  const size_t mask = m_recordTable.size() - 1;
  const uint64_t key = static_cast<uint32_t>(offset) + 1ull;
  for (size_t i = (key * 0x9E3779B97F4A7C15ull) >> 20 & mask;; i = (i + 1) & mask) {
    if ((m_recordTable[i] & UINT32_MAX) == key) return &m_recordTable[i];
    if (m_recordTable[i] == 0) return nullptr;
  }
}

void BatchAdd::MakeRoomForRecords(size_t records) {
  if (2 * records <= m_recordTable.size()) return;
  std::vector<uint64_t> old(std::bit_ceil(2 * records), 0);
  old.swap(m_recordTable);
  m_nRecords = 0;
  for (uint64_t entry : old) {
    if (entry != 0) {
      AddRecord(static_cast<int32_t>((entry & UINT32_MAX) - 1), static_cast<Kind>(entry >> 62),
                static_cast<uint32_t>(entry >> 32) & 0x3FFFFFFF);
    }
  }
}

void BatchAdd::AddRecord(int32_t offset, Kind kind, uint32_t id) {
  if (FindRecord(offset) != nullptr) throw Unsuited{};
  if (2 * (m_nRecords + 1) > m_recordTable.size()) MakeRoomForRecords(m_recordTable.size());
  const size_t mask = m_recordTable.size() - 1;
  const uint64_t key = static_cast<uint32_t>(offset) + 1ull;
  size_t i = (key * 0x9E3779B97F4A7C15ull) >> 20 & mask;
  while (m_recordTable[i] != 0) i = (i + 1) & mask;
  m_recordTable[i] = key | static_cast<uint64_t>(id) << 32 | static_cast<uint64_t>(kind) << 62;
  ++m_nRecords;
}

// The id of the record of this kind at offset, noted and asked for when it
// is met first; a record met again as another kind is damage.
uint32_t BatchAdd::RecordAt(int32_t offset, Kind kind, size_t nextId) {
  if (const uint64_t* entry = FindRecord(offset)) {
    if (static_cast<Kind>(*entry >> 62) != kind) throw Unsuited{};
    return static_cast<uint32_t>(*entry >> 32) & 0x3FFFFFFF;
  }
  const uint32_t id = static_cast<uint32_t>(nextId);
  AddRecord(offset, kind, id);
  Push(Request(offset, kind, id));
  return id;
}

uint32_t BatchAdd::NodeAt(int32_t offset) {
  const uint32_t id = RecordAt(offset, Kind::kNode, m_nodes.size());
  if (id == m_nodes.size()) {
    Node node;
    node.offset = offset;
    m_nodes.push_back(node);
  }
  return id;
}

uint32_t BatchAdd::BlockAt(int32_t offset) {
  const uint32_t id = RecordAt(offset, Kind::kBlock, m_blocks.size());
  if (id == m_blocks.size()) {
    Block block;
    block.offset = offset;
    m_blocks.push_back(block);
    m_blockSlots.Add();
  }
  return id;
}

// --- Sweeps -------------------------------------------------------------------

void BatchAdd::Push(Request request) {
  // A record behind the sweep waits for the next one, unless the window
  // read last holds it.
  const int32_t offset = request.offset();
  const bool held = offset >= m_nWindowStart && offset < m_nWindowEnd;
  if (offset < m_nSweepAt && !held) {
    m_later.push_back(request);
    return;
  }
  m_heap.push_back(request);
  std::push_heap(m_heap.begin(), m_heap.end(), std::greater<>());
}

void BatchAdd::RunSweeps() {
  while (!m_heap.empty()) {
    while (!m_heap.empty()) {
      std::pop_heap(m_heap.begin(), m_heap.end(), std::greater<>());
      const Request request = m_heap.back();
      m_heap.pop_back();
      m_nSweepAt = std::max<int64_t>(m_nSweepAt, request.offset());
      switch (request.kind()) {
        case Kind::kNode:
          LoadNode(request.id());
          break;
        case Kind::kMilestone:
          LoadMilestone(request.id(), request.offset());
          break;
        case Kind::kBlock:
          LoadBlock(request.id());
          break;
      }
    }
    m_nSweepAt = 0;
    m_nWindowStart = m_nWindowEnd = 0;
    m_heap.swap(m_later);
    std::make_heap(m_heap.begin(), m_heap.end(), std::greater<>());
  }
}

const unsigned char* BatchAdd::Read(int32_t offset, int32_t size, const char* kind) {
  if (offset >= m_nWindowStart && offset + static_cast<int64_t>(size) <= m_nWindowEnd) {
    return &m_window[static_cast<size_t>(offset - m_nWindowStart)];
  }
  if (offset < HEADER_SIZE || offset + static_cast<int64_t>(size) > m_nOriginalLength) {
    throw FileError(m_fileName, Format("a %s at offset %d lies outside the file", {kind, offset}), true);
  }
  if (m_nWindowEnd > 0) {
    const bool close = offset >= m_nWindowEnd && offset - m_nWindowEnd < m_nWindowBytes / 4;
    m_nWindowBytes = close ? std::min(2 * m_nWindowBytes, kLargestWindowBytes)
                           : std::max(m_nWindowBytes / 2, kSmallestWindowBytes);
  }
  const int32_t bytes = std::max(m_nWindowBytes, size);
  if (m_window.size() < static_cast<size_t>(bytes)) m_window.resize(static_cast<size_t>(bytes));
  size_t got = 0;
  if (m_pReadLock) {
    std::lock_guard<std::mutex> lock(*m_pReadLock);
    got = m_pOriginal->ReadOriginal(offset, m_window.data(), static_cast<size_t>(bytes));
  } else {
    got = m_pOriginal->ReadOriginal(offset, m_window.data(), static_cast<size_t>(bytes));
  }
  if (got < static_cast<size_t>(size)) {
    throw FileError(m_fileName, Format("the file ended inside a %s at offset %d", {kind, offset}), true);
  }
  m_nWindowStart = offset;
  m_nWindowEnd = offset + static_cast<int64_t>(got);
  return m_window.data();
}

void BatchAdd::LoadSlots(const unsigned char* bytes, int32_t count, std::vector<Slot>& slots) {
  const ConstSlotArray array(bytes, count, m_nStringLength);
  const int32_t used = array.UsedCount();
  for (int32_t i = used; i < count; ++i) {
    if (array.Value(i) != -1) throw Unsuited{};
  }
  for (int32_t i = 0; i < used; ++i) {
    const std::string_view token = array.Token(i);
    if (token.size() >= static_cast<size_t>(m_nStringLength)) throw Unsuited{};
    const Slot slot = MakeSlot(token, array.Value(i));
    if (!slots.empty() && !Before(slots.back().prefix, Token(slots.back()), slot)) throw Unsuited{};
    slots.push_back(slot);
  }
}

void BatchAdd::LoadNode(uint32_t id) {
  const unsigned char* record = Read(m_nodes[id].offset, m_sizes.node, "node record");
  Node& node = m_nodes[id];
  node.number = DecodeFixed32(record + kNodeNumberOffset);
  node.terminal = record[kTerminalOffset];
  node.count = DecodeFixed32(record + kCountOffset);
  const int32_t firstMilestone = DecodeFixed32(record + kFirstMilestoneOffset);
  std::vector<Slot> slots;
  LoadSlots(record + kNodeIndexOffset, m_nNodeStrings, slots);
  // A chain follows only a full index of the node's own.
  const bool full = slots.size() == static_cast<size_t>(m_nNodeStrings);
  if (firstMilestone != -1 && !full) throw Unsuited{};
  if (!slots.empty()) {
    node.index = static_cast<uint32_t>(m_indexes.size());
    m_indexes.push_back(Index{});
    m_indexes[node.index].slots = std::move(slots);
  }
  if (firstMilestone == -1) return NodeReady(id);
  node.state = State::kLoading;
  Push(Request(firstMilestone, Kind::kMilestone, id));
}

void BatchAdd::LoadMilestone(uint32_t id, int32_t offset) {
  const unsigned char* record = Read(offset, m_sizes.milestone, "milestone record");
  Index& index = m_indexes[m_nodes[id].index];
  // A chain longer than the file can hold loops.
  if (index.chain.size() >= m_nLongestChain) throw Unsuited{};
  // Only the last record of a chain has room.
  if (index.slots.size() != static_cast<size_t>(m_nNodeStrings) * (index.chain.size() + 1)) throw Unsuited{};
  const int32_t next = DecodeFixed32(record + kNextMilestoneOffset);
  const size_t before = index.slots.size();
  LoadSlots(record + kMilestoneIndexOffset, m_nNodeStrings, index.slots);
  if (index.slots.size() == before) throw Unsuited{};
  index.chain.push_back(offset);
  if (next == -1) return NodeReady(id);
  Push(Request(next, Kind::kMilestone, id));
}

void BatchAdd::LoadBlock(uint32_t id) {
  const unsigned char* record = Read(m_blocks[id].offset, m_sizes.block, "transition block");
  m_blockRead.clear();
  LoadSlots(record, m_nTransitionStrings, m_blockRead);
  if (m_blockRead.empty()) throw Unsuited{};
  std::copy(m_blockRead.begin(), m_blockRead.end(), SlotsOf(id));
  Block& block = m_blocks[id];
  block.used = static_cast<uint32_t>(m_blockRead.size());
  block.loaded = true;
  for (uint32_t walker = std::exchange(block.waiting, kNone); walker != kNone;) {
    const uint32_t next = m_walkers[walker].next;
    Advance(walker, kNone);
    walker = next;
  }
}

void BatchAdd::NodeReady(uint32_t id) {
  m_nodes[id].state = State::kReady;
  if (m_nodes[id].index != kNone) {
    Index& index = m_indexes[m_nodes[id].index];
    index.slots.shrink_to_fit();
    index.chain.shrink_to_fit();
  }
  for (uint32_t walker = std::exchange(m_nodes[id].waiting, kNone); walker != kNone;) {
    const uint32_t next = m_walkers[walker].next;
    Advance(walker, id);
    walker = next;
  }
}

std::string_view BatchAdd::NotedToken(uint32_t token) const {
  const uint32_t start = token == 0 ? 0 : m_notedEnds[token - 1];
  return std::string_view(m_notedBytes.data() + start, m_notedEnds[token] - start);
}

void BatchAdd::TakeToken(Walker& w) const {
  if (w.token == w.tokensEnd) return;
  const std::string_view token = m_pNoted->NotedToken(w.token);
  w.tokenStart = static_cast<uint32_t>(token.data() - m_pNoted->m_notedBytes.data());
  w.tokenLength = static_cast<uint16_t>(token.size());
  w.tokenPrefix = PrefixOf(token);
}

// Takes the walker from the node it stands at (kNone: the block it waited
// for is loaded, and it stands at the node whose index chose it) down its
// string as far as the records held go, and requests the next one it needs.
void BatchAdd::Advance(uint32_t walker, uint32_t id) {
  Walker& w = m_walkers[walker];
  for (;;) {
    if (id != kNone) {
      // At a node that is ready: choose the block for the next token.
      w.node = id;
      if (w.token == w.tokensEnd || m_nodes[id].index == kNone) return;
      const std::string_view token(m_pNoted->m_notedBytes.data() + w.tokenStart, w.tokenLength);
      if (id != m_nChoiceNode || !(w.tokenPrefix == m_nChoicePrefix && token == m_choiceToken)) {
        const std::vector<Slot>& slots = m_indexes[m_nodes[id].index].slots;
        m_choice = slots[static_cast<size_t>(std::max<int64_t>(LastNotGreater(slots, w.tokenPrefix, token), 0))];
        m_nChoiceNode = id;
        m_nChoicePrefix = w.tokenPrefix;
        m_choiceToken = token;
      }
      const uint32_t block = BlockAt(m_choice.value);
      w.block = block;
      w.chosenPrefix = m_choice.prefix;
      w.chosenStart = m_choice.start;
      w.chosenLength = static_cast<uint16_t>(m_choice.length);
      if (!m_blocks[block].loaded) {
        w.next = m_blocks[block].waiting;
        m_blocks[block].waiting = walker;
        return;
      }
      id = kNone;
    }
    // At the block it chose, whose first token is its index slot's: on to the child, if there is one.
    const uint32_t block = w.block;
    const Slot* slots = SlotsOf(block);
    if (!Same(w.chosenPrefix, std::string_view(m_tokenBytes).substr(w.chosenStart, w.chosenLength), slots[0])) {
      throw Unsuited{};
    }
    const std::string_view token(m_pNoted->m_notedBytes.data() + w.tokenStart, w.tokenLength);
    const Slot* end = slots + m_blocks[block].used;
    const Slot* child = std::find_if(slots, end, [&](const Slot& s) { return Same(w.tokenPrefix, token, s); });
    if (child == end) return;
    ++w.token;
    TakeToken(w);
    id = NodeAt(child->value);
    if (m_nodes[id].state != State::kReady) {
      w.next = m_nodes[id].waiting;
      m_nodes[id].waiting = walker;
      return;
    }
  }
}

bool BatchAdd::IsNoted(uint32_t string, TokenView tokens) const {
  if (m_notedStrings[string + 1] - m_notedStrings[string] != tokens.size()) return false;
  for (uint32_t depth = 0; depth < tokens.size(); ++depth) {
    if (NotedToken(string, depth) != tokens[depth]) return false;
  }
  return true;
}

void BatchAdd::ForgetNoted() {
  std::string().swap(m_notedBytes);
  std::vector<uint32_t>().swap(m_notedEnds);
  m_notedStrings.assign(1, 0);
  std::vector<Reached>().swap(m_reached);
  m_nNextReached = 0;
}

void BatchAdd::Note(TokenView tokens) {
  // The strings of the batch before go.
  if (!m_reached.empty()) ForgetNoted();
  for (std::string_view token : tokens) {
    m_notedBytes.append(token);
    m_notedEnds.push_back(static_cast<uint32_t>(m_notedBytes.size()));
  }
  m_notedStrings.push_back(static_cast<uint32_t>(m_notedEnds.size()));
}

bool BatchAdd::Gather() {
  // No string noted since the last Gather.
  if (!m_reached.empty()) ForgetNoted();
  const size_t strings = m_notedStrings.size() - 1;
  bool gathered = true;
  m_notedBytes.shrink_to_fit();
  m_notedEnds.shrink_to_fit();
  m_notedStrings.shrink_to_fit();
  m_nChoiceNode = kNone;
  try {
    // The record table, the walkers and what they reach are weighed before
    // any record is read: a batch for which they alone pass the budget is
    // not begun.
    const size_t room = m_nRecords + 2 * strings;
    const size_t table = 2 * room > m_recordTable.size() ? std::bit_ceil(2 * room) * sizeof(uint64_t) : 0;
    if (MemoryUsed() + table + strings * (sizeof(Walker) + sizeof(Reached)) > m_nMemoryBudget) throw Unsuited{};
    const uint32_t root = NodeAt(ROOT_NODE_OFFSET);
    RunSweeps();
    // The walkers leave the root in the order of their first tokens, so
    // that those of one token choose its block once, and the searches of
    // the root's index, the largest, go through it in order.
    std::vector<std::pair<uint64_t, uint32_t>> order(strings);
    auto sort = [&] {
      order.resize(strings);
      for (uint32_t string = 0; string < strings; ++string) {
        const bool empty = m_notedStrings[string + 1] == m_notedStrings[string];
        order[string] = {empty ? 0 : PrefixOf(NotedToken(string, 0)), string};
      }
      std::sort(order.begin(), order.end());
    };
    sort();
    // Only the root held: no batch before has read or changed a record below it.
    const bool first = m_nRecords == 1 && m_nodes[root].index != kNone;
    if (!(first && m_nThreads > 1 && GatherInParts(order, root))) {
      if (order.empty()) sort();
      // A string's path passes a few records that no string before took, and
      // a table grown step by step would move every record again at each step.
      MakeRoomForRecords(m_nRecords + 2 * strings);
      m_walkers.reserve(strings);
      for (uint32_t string = 0; string < strings; ++string) {
        m_walkers.push_back(StartWalker(m_notedStrings[string], m_notedStrings[string + 1]));
      }
      // The walkers go down level by level: each sweep takes the records that
      // lie ahead of it, as far as they lead.
      for (size_t i = 0; i < strings; ++i) {
        Advance(order[i].second, root);
        if (i % 1024 == 1023 && MemoryUsed() > m_nMemoryBudget) throw Unsuited{};
      }
      std::vector<std::pair<uint64_t, uint32_t>>().swap(order);
      RunSweeps();
      m_reached.reserve(strings);
      for (uint32_t string = 0; string < strings; ++string) {
        const Walker& w = m_walkers[string];
        m_reached.push_back(Reached{w.node, w.token - m_notedStrings[string]});
      }
    }
    gathered = MemoryUsed() <= m_nMemoryBudget;
  } catch (const Unsuited&) {
    gathered = false;
  } catch (const FileError& e) {
    // A damaged file is the record-by-record path's to report, at the
    // string that meets the damage.
    if (!e.damaged()) throw;
    gathered = false;
  }
  if (!gathered || strings == 0) ForgetNoted();
  std::vector<Walker>().swap(m_walkers);
  m_nChoiceNode = kNone;
  std::vector<unsigned char>().swap(m_window);
  m_heap.clear();
  m_later.clear();
  return gathered;
}

// --- The first gather on several threads ------------------------------------

bool BatchAdd::GatherInParts(std::vector<std::pair<uint64_t, uint32_t>>& order, uint32_t root) {
  const std::vector<Slot>& rootSlots = m_indexes[m_nodes[root].index].slots;
  const size_t strings = order.size();
  const size_t wanted = std::min(m_nThreads, strings / kLeastStringsOfAPart);
  if (wanted < 2) return false;
  // The root's slot whose block each string's first token chooses, in order
  // (a string of no tokens chooses none, and stays at the root).
  std::vector<uint32_t> chosen(strings);
  for (size_t i = 0; i < strings; ++i) {
    const uint32_t string = order[i].second;
    if (m_notedStrings[string + 1] == m_notedStrings[string]) continue;
    chosen[i] = static_cast<uint32_t>(std::max<int64_t>(LastNotGreater(rootSlots, order[i].first, NotedToken(string, 0)), 0));
  }
  // A cut before the i-th string is sound where every string before it
  // chooses a block before those of every string from it on: no record
  // below the root is then on the paths of two parts. Tokens that share
  // their first eight bytes need not be in order, so this is asked of all.
  std::vector<uint32_t> leastFrom(strings + 1, UINT32_MAX);
  for (size_t i = strings; i-- > 0;) leastFrom[i] = std::min(chosen[i], leastFrom[i + 1]);
  std::vector<size_t> cuts{0};
  uint32_t mostBefore = 0;
  for (size_t i = 0, part = 1; i < strings && part < wanted; ++i) {
    if (i >= strings * part / wanted && i > cuts.back() && mostBefore < leastFrom[i]) {
      cuts.push_back(i);
      ++part;
    }
    mostBefore = std::max(mostBefore, chosen[i]);
  }
  cuts.push_back(strings);
  const size_t count = cuts.size() - 1;
  if (count < 2) return false;

  std::mutex* readLock = m_pOriginal->ReadsOriginalInParallel() ? nullptr : &m_readLock;
  std::vector<std::unique_ptr<BatchAdd>> parts;
  std::vector<std::vector<uint32_t>> partStrings(count);
  std::vector<std::pair<size_t, size_t>> partSlots(count);
  for (size_t k = 0; k < count; ++k) {
    uint32_t least = UINT32_MAX, most = 0;
    for (size_t i = cuts[k]; i < cuts[k + 1]; ++i) {
      partStrings[k].push_back(order[i].second);
      least = std::min(least, chosen[i]);
      most = std::max(most, chosen[i]);
    }
    partSlots[k] = {least, most};
  }
  std::vector<uint32_t>().swap(chosen);
  std::vector<uint32_t>().swap(leastFrom);
  std::vector<std::pair<uint64_t, uint32_t>>().swap(order);
  // Each part stops once it alone would take what the budget leaves; all
  // of them together must fit it when they are done.
  const size_t used = MemoryUsed();
  if (used >= m_nMemoryBudget) return false;
  for (size_t k = 0; k < count; ++k) parts.emplace_back(new BatchAdd(*this, m_nMemoryBudget - used, readLock));
  std::vector<std::exception_ptr> failures(count);
  {
    auto work = [&](size_t k) {
      try {
        parts[k]->GatherPart(*this, partStrings[k], rootSlots, partSlots[k].first, partSlots[k].second);
      } catch (...) {
        failures[k] = std::current_exception();
      }
    };
    // A thread the system cannot start leaves its part to this one.
    RunSideBySide(count, work);
  }
  // A part that met damage or outgrew the budget leaves the batch to one
  // thread, which meets the same damage, or may have the memory.
  bool alone = false;
  for (const std::exception_ptr& failure : failures) {
    if (!failure) continue;
    try {
      std::rethrow_exception(failure);
    } catch (const Unsuited&) {
      alone = true;
    } catch (const FileError& e) {
      if (!e.damaged()) throw;
      alone = true;
    }
  }
  if (alone) return false;
  size_t held = MemoryUsed();
  for (const auto& part : parts) held += part->MemoryUsed();
  if (held > m_nMemoryBudget) return false;
  m_reached.assign(strings, Reached{root, 0});
  for (size_t k = 0; k < count; ++k) {
    TakePart(*parts[k], partStrings[k], root);
    parts[k].reset();
  }
  return true;
}

void BatchAdd::GatherPart(const BatchAdd& whole, const std::vector<uint32_t>& strings,
                          const std::vector<Slot>& rootSlots, size_t first, size_t last) {
  // The root, node 0, with the slots of the root's index that choose the
  // blocks of these strings: a token chooses the same slot among them as
  // among all. It is kept out of the table, which grows as it fills: a
  // slot that names the root is damage, and a node read there meets the
  // root again when the records join.
  Node root;
  root.offset = ROOT_NODE_OFFSET;
  root.state = State::kReady;
  root.index = 0;
  m_nodes.push_back(root);
  m_indexes.push_back(Index{});
  std::vector<Slot> slots;
  slots.reserve(last - first + 1);
  for (size_t i = first; i <= last; ++i) slots.push_back(MakeSlot(whole.Token(rootSlots[i]), rootSlots[i].value));
  m_indexes[0].slots = std::move(slots);
  m_walkers.reserve(strings.size());
  for (uint32_t string : strings) {
    m_walkers.push_back(StartWalker(whole.m_notedStrings[string], whole.m_notedStrings[string + 1]));
  }
  for (uint32_t string = 0; string < strings.size(); ++string) {
    Advance(string, 0);
    if (string % 1024 == 1023 && MemoryUsed() > m_nMemoryBudget) throw Unsuited{};
  }
  RunSweeps();
  // What the sweeps alone needed goes while the other parts finish.
  m_tokenBytes.shrink_to_fit();
  std::vector<unsigned char>().swap(m_window);
  std::vector<Request>().swap(m_heap);
  std::vector<Request>().swap(m_later);
  if (MemoryUsed() > m_nMemoryBudget) throw Unsuited{};
}

void BatchAdd::TakePart(BatchAdd& part, const std::vector<uint32_t>& strings, uint32_t root) {
  // The part's node 0 is the root, and its index 0 the root's slots.
  const uint32_t nodeBase = static_cast<uint32_t>(m_nodes.size()) - 1;
  for (uint32_t i = 0; i < strings.size(); ++i) {
    const Walker& w = part.m_walkers[i];
    m_reached[strings[i]] = Reached{w.node == 0 ? root : nodeBase + w.node, w.token - m_notedStrings[strings[i]]};
  }
  // What only the gather needed goes before the records move.
  std::vector<Walker>().swap(part.m_walkers);
  std::vector<uint64_t>().swap(part.m_recordTable);
  const uint32_t tokenBase = static_cast<uint32_t>(m_tokenBytes.size());
  const uint32_t indexBase = static_cast<uint32_t>(m_indexes.size()) - 1;
  const uint32_t blockBase = static_cast<uint32_t>(m_blocks.size());
  m_tokenBytes.append(part.m_tokenBytes);
  std::string().swap(part.m_tokenBytes);
  MakeRoomForRecords(m_nRecords + part.m_nRecords);
  for (uint32_t id = 1; id < part.m_nodes.size(); ++id) {
    Node node = part.m_nodes[id];
    if (node.index != kNone) node.index += indexBase;
    m_nodes.push_back(node);
    AddRecord(node.offset, Kind::kNode, nodeBase + id);
  }
  for (uint32_t id = 1; id < part.m_indexes.size(); ++id) {
    Index& index = part.m_indexes[id];
    for (Slot& slot : index.slots) slot.start += tokenBase;
    m_indexes.push_back(Index{});
    m_indexes[m_indexes.size() - 1] = std::move(index);
  }
  for (uint32_t id = 0; id < part.m_blocks.size(); ++id) {
    const Block& block = part.m_blocks[id];
    m_blocks.push_back(block);
    Slot* slots = m_blockSlots.Add();
    const Slot* from = part.SlotsOf(id);
    for (uint32_t i = 0; i < block.used; ++i) {
      slots[i] = from[i];
      slots[i].start += tokenBase;
    }
    AddRecord(block.offset, Kind::kBlock, blockBase + id);
  }
}

// --- Strings ------------------------------------------------------------------

uint32_t BatchAdd::ReadyNode(int32_t offset) {
  const uint32_t id = NodeAt(offset);
  if (m_nodes[id].state != State::kReady) RunSweeps();
  return id;
}

uint32_t BatchAdd::LoadedBlock(int32_t offset) {
  const uint32_t id = BlockAt(offset);
  if (!m_blocks[id].loaded) RunSweeps();
  return id;
}

bool BatchAdd::Fits(TokenView tokens) const {
  return std::all_of(tokens.begin(), tokens.end(), [this](std::string_view token) {
    return token.size() < static_cast<size_t>(m_nStringLength) && token.find('\0') == std::string_view::npos;
  });
}

uint32_t BatchAdd::FindChild(uint32_t id, std::string_view token, size_t* at) {
  *at = 0;
  if (m_nodes[id].index == kNone) return kNone;
  const std::vector<Slot>& slots = m_indexes[m_nodes[id].index].slots;
  const int64_t last = LastNotGreater(slots, token);
  if (last < 0) return kNone;
  *at = static_cast<size_t>(last);
  const uint32_t block = LoadedBlock(slots[*at].value);
  const Slot* begin = SlotsOf(block);
  const Slot* end = begin + m_blocks[block].used;
  const uint64_t prefix = PrefixOf(token);
  const Slot* child = std::find_if(begin, end, [&](const Slot& s) { return Same(prefix, token, s); });
  return child == end ? kNone : ReadyNode(child->value);
}

void BatchAdd::AddString(TokenView tokens, int32_t count) {
  // The checks and messages of CDictionary::AddString, in its order.
  if (!Fits(tokens)) {
    throw RefusedString(Format("a token is longer than %d bytes or holds a NUL byte", {m_nStringLength - 1}));
  }
  // The path that the Gather found for the string, whether it is refused or not.
  const Reached* reached = nullptr;
  if (m_nNextReached < m_reached.size() && IsNoted(m_nNextReached, tokens)) {
    reached = &m_reached[m_nNextReached++];
  }
  const int64_t cumulative = static_cast<int64_t>(m_nCumulativeCount) + count;
  if (cumulative > INT32_MAX || cumulative < INT32_MIN) {
    throw RefusedString("the cumulative string count would leave the 32-bit range");
  }
  try {
    uint32_t node = reached ? reached->node : ReadyNode(ROOT_NODE_OFFSET);
    size_t found = reached ? reached->depth : 0;
    size_t at = 0;
    for (; found < tokens.size(); ++found) {
      const uint32_t child = FindChild(node, tokens[found], &at);
      if (child == kNone) break;
      node = child;
    }
    const int32_t previous = found == tokens.size() ? m_nodes[node].count : 0;
    if (previous == 0 && m_nDistinctCount == INT32_MAX) {
      throw RefusedString("the distinct string count would leave the 32-bit range");
    }
    const int64_t updated = static_cast<int64_t>(previous) + count;
    if (updated > INT32_MAX || updated < INT32_MIN) {
      throw RefusedString("the count of this string would leave the 32-bit range");
    }
    const int64_t newTokens = static_cast<int64_t>(tokens.size() - found);
    if (m_nLength + newTokens * (m_sizes.node + m_sizes.block) + (newTokens > 0 ? m_sizes.milestone : 0) >
        kMaxFileLength) {
      throw FileLimitReached("the dictionary file has reached the 2 GiB limit of its format");
    }
    for (size_t i = found; i < tokens.size(); ++i) {
      const uint32_t child = CreateNode();
      InsertChild(node, tokens[i], m_nodes[child].offset, at);
      node = child;
    }
    Node& end = m_nodes[node];
    if (end.count == 0) {
      end.terminal = 1;
      ++m_nDistinctCount;
    }
    end.count = static_cast<int32_t>(updated);
    end.dirty = true;
    m_nCumulativeCount = static_cast<int32_t>(cumulative);
  } catch (const Unsuited&) {
    throw FileError(m_fileName, "a record on the path of a string added is not as the format has it", true);
  }
}

int32_t BatchAdd::Append(int32_t size) {
  const int32_t offset = static_cast<int32_t>(m_nLength);
  m_nLength += size;
  return offset;
}

uint32_t BatchAdd::CreateNode() {
  const uint32_t id = static_cast<uint32_t>(m_nodes.size());
  const int32_t offset = Append(m_sizes.node);
  AddRecord(offset, Kind::kNode, id);
  Node node;
  node.offset = offset;
  node.number = ++m_nNodeCount;
  node.state = State::kReady;
  m_nodes.push_back(node);
  m_appended.push_back(Appended{Kind::kNode, id, 0});
  return id;
}

uint32_t BatchAdd::AppendBlock() {
  const uint32_t id = static_cast<uint32_t>(m_blocks.size());
  const int32_t offset = Append(m_sizes.block);
  AddRecord(offset, Kind::kBlock, id);
  Block block;
  block.offset = offset;
  block.loaded = true;
  m_blocks.push_back(block);
  m_blockSlots.Add();
  m_appended.push_back(Appended{Kind::kBlock, id, 0});
  return id;
}

void BatchAdd::InsertChild(uint32_t id, std::string_view token, int32_t child, size_t at) {
  if (m_nodes[id].index == kNone) {
    const uint32_t block = AppendBlock();
    SlotsOf(block)[0] = MakeSlot(token, child);
    m_blocks[block].used = 1;
    m_nodes[id].index = static_cast<uint32_t>(m_indexes.size());
    m_indexes.push_back(Index{});
    m_indexes[m_nodes[id].index].slots.push_back(MakeSlot(token, m_blocks[block].offset));
    m_nodes[id].dirty = true;
    return;
  }
  const uint32_t indexId = m_nodes[id].index;
  const uint32_t block = LoadedBlock(m_indexes[indexId].slots[at].value);
  const Slot* slots = SlotsOf(block);
  m_grown.assign(slots, slots + m_blocks[block].used);
  const Slot inserted = MakeSlot(token, child);
  m_grown.insert(std::upper_bound(m_grown.begin(), m_grown.end(), token,
                                  [this, &inserted](std::string_view t, const Slot& s) {
                                    return Before(inserted.prefix, t, s);
                                  }),
                 inserted);
  m_blocks[block].dirty = true;
  // Only a token before every child changes a block's first token, and
  // that block is the node's first.
  Index& index = m_indexes[indexId];
  if (Token(m_grown[0]) != Token(index.slots[at])) {
    index.slots[at] = MakeSlot(token, index.slots[at].value);
    m_nodes[id].dirty = true;
  }
  const size_t t = static_cast<size_t>(m_nTransitionStrings);
  if (m_grown.size() <= t) {
    std::copy(m_grown.begin(), m_grown.end(), SlotsOf(block));
    m_blocks[block].used = static_cast<uint32_t>(m_grown.size());
    return;
  }
  // A block indexed by the node itself keeps the smaller half; one indexed
  // by a milestone record keeps one more.
  const size_t lower = at < static_cast<size_t>(m_nNodeStrings) ? (t + 1) / 2 : t / 2 + 1;
  std::copy(m_grown.begin(), m_grown.begin() + static_cast<int64_t>(lower), SlotsOf(block));
  m_blocks[block].used = static_cast<uint32_t>(lower);
  const uint32_t upper = AppendBlock();
  std::copy(m_grown.begin() + static_cast<int64_t>(lower), m_grown.end(), SlotsOf(upper));
  m_blocks[upper].used = static_cast<uint32_t>(t + 1 - lower);
  const Slot first = m_grown[lower];
  InsertIndexSlot(id, at + 1, Slot{first.prefix, first.start, first.length, m_blocks[upper].offset});
}

void BatchAdd::InsertIndexSlot(uint32_t id, size_t at, Slot slot) {
  Index& index = m_indexes[m_nodes[id].index];
  const size_t n = static_cast<size_t>(m_nNodeStrings);
  // Every record but the chain's last is full: a full last one overflows
  // into a record appended after it.
  const bool appends = index.slots.size() == n * (index.chain.size() + 1);
  index.slots.insert(index.slots.begin() + static_cast<int64_t>(at), slot);
  if (at <= n) m_nodes[id].dirty = true;
  const uint32_t from = at <= n ? 0 : static_cast<uint32_t>((at - n) / n);
  index.dirtyFrom = std::min(index.dirtyFrom, from);
  if (!appends) return;
  // The record appended is named by the chain's last, or by the node.
  if (index.chain.empty()) {
    m_nodes[id].dirty = true;
  } else {
    index.dirtyFrom = std::min(index.dirtyFrom, static_cast<uint32_t>(index.chain.size() - 1));
  }
  m_appended.push_back(Appended{Kind::kMilestone, id, static_cast<uint32_t>(index.chain.size())});
  index.chain.push_back(Append(m_sizes.milestone));
}

// --- Writing ------------------------------------------------------------------

void BatchAdd::PutSlots(const Slot* slots, size_t count, int32_t capacity, unsigned char* out) const {
  SlotArray array(out, capacity, m_nStringLength);
  for (size_t i = 0; i < count; ++i) array.Put(static_cast<int32_t>(i), Token(slots[i]), slots[i].value);
  array.MarkUnused(static_cast<int32_t>(count));
}

void BatchAdd::EncodeNode(const Node& node, unsigned char* out) const {
  std::memset(out, 0, static_cast<size_t>(m_sizes.node));
  EncodeFixed32(out + kNodeNumberOffset, node.number);
  out[kTerminalOffset] = node.terminal;
  EncodeFixed32(out + kCountOffset, node.count);
  const Index* index = node.index == kNone ? nullptr : &m_indexes[node.index];
  EncodeFixed32(out + kFirstMilestoneOffset, index && !index->chain.empty() ? index->chain[0] : -1);
  const size_t own = index ? std::min(index->slots.size(), static_cast<size_t>(m_nNodeStrings)) : 0;
  PutSlots(index ? index->slots.data() : nullptr, own, m_nNodeStrings, out + kNodeIndexOffset);
}

void BatchAdd::EncodeBlock(uint32_t block, unsigned char* out) {
  std::memset(out, 0, static_cast<size_t>(m_sizes.block));
  PutSlots(SlotsOf(block), m_blocks[block].used, m_nTransitionStrings, out);
}

void BatchAdd::EncodeMilestone(const Index& index, size_t record, unsigned char* out) const {
  std::memset(out, 0, static_cast<size_t>(m_sizes.milestone));
  EncodeFixed32(out + kNextMilestoneOffset, record + 1 < index.chain.size() ? index.chain[record + 1] : -1);
  const size_t n = static_cast<size_t>(m_nNodeStrings);
  const size_t from = n * (record + 1);
  PutSlots(index.slots.data() + from, std::min(n, index.slots.size() - from), m_nNodeStrings,
           out + kMilestoneIndexOffset);
}

int32_t BatchAdd::RecordSize(Kind kind) const {
  return kind == Kind::kNode ? m_sizes.node : kind == Kind::kBlock ? m_sizes.block : m_sizes.milestone;
}

int32_t BatchAdd::Encode(const Change& change, unsigned char* out) {
  switch (change.kind) {
    case Kind::kNode:
      EncodeNode(m_nodes[change.id], out);
      return m_sizes.node;
    case Kind::kBlock:
      EncodeBlock(change.id, out);
      return m_sizes.block;
    case Kind::kMilestone:
      EncodeMilestone(m_indexes[m_nodes[change.id].index], change.record, out);
      return m_sizes.milestone;
  }
  return 0;
}

std::unique_ptr<CDictionary> BatchAdd::Finish(const CString& fileName, FileSystem& fs, EngineOptions engine) {
  // The last batch's strings and paths go before the copy's pass takes its memory.
  ForgetNoted();
  std::vector<unsigned char> record(static_cast<size_t>(std::max({m_sizes.node, m_sizes.block, m_sizes.milestone})));
  auto appended = [this](size_t i, int32_t offset) {
    return Change{offset, m_appended[i].kind, m_appended[i].id, m_appended[i].record};
  };
  // The records of the original that changed, in offset order.
  std::vector<Change> changes;
  for (uint32_t id = 0; id < m_nodes.size(); ++id) {
    const Node& node = m_nodes[id];
    if (node.dirty && node.offset < m_nOriginalLength) changes.push_back(Change{node.offset, Kind::kNode, id, 0});
    if (node.index == kNone) continue;
    const Index& index = m_indexes[node.index];
    for (size_t j = index.dirtyFrom; j < index.chain.size() && index.chain[j] < m_nOriginalLength; ++j) {
      changes.push_back(Change{index.chain[j], Kind::kMilestone, id, static_cast<uint32_t>(j)});
    }
  }
  for (uint32_t id = 0; id < m_blocks.size(); ++id) {
    const Block& block = m_blocks[id];
    if (block.dirty && block.offset < m_nOriginalLength) changes.push_back(Change{block.offset, Kind::kBlock, id, 0});
  }
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.offset < b.offset; });
  // With nothing changed, the copy waits for the record-by-record path's changes.
  if (!changes.empty() || m_appended.size() > 0) {
    // Each piece of the copy as it is written takes the changes and the
    // records appended that fall in it; a record may run on into the next.
    size_t nextChange = 0;
    size_t nextAppended = 0;
    int64_t appendedAt = m_nOriginalLength;
    m_records.WriteCopy(m_nLength - m_nOriginalLength, [&](int64_t start, unsigned char* bytes, size_t n) {
      const int64_t end = start + static_cast<int64_t>(n);
      // Puts the record into the piece; false when it runs on past it.
      auto put = [&](const Change& change) {
        const int64_t at = change.offset;
        const int64_t size = Encode(change, record.data());
        const int64_t from = std::max(start, at), to = std::min(end, at + size);
        std::memcpy(bytes + (from - start), record.data() + (from - at), static_cast<size_t>(to - from));
        return at + size <= end;
      };
      for (; nextChange < changes.size() && changes[nextChange].offset < end; ++nextChange) {
        if (!put(changes[nextChange])) break;
      }
      for (; nextAppended < m_appended.size() && appendedAt < end; ++nextAppended) {
        const Change change = appended(nextAppended, static_cast<int32_t>(appendedAt));
        if (!put(change)) break;
        appendedAt += RecordSize(change.kind);
      }
    });
  }
  auto dict = std::make_unique<CDictionary>(fileName, std::move(m_records), m_nStringLength, m_nNodeStrings,
                                            m_nTransitionStrings, m_nNodeCount, m_nDistinctCount,
                                            m_nCumulativeCount, fs, engine);
  m_nodes.clear();
  m_indexes.clear();
  m_blocks.clear();
  m_blockSlots.clear();
  m_appended.clear();
  m_recordTable = {};
  std::string().swap(m_tokenBytes);
  return dict;
}

}  // namespace orrelin
