#include "store/leaf_root_build.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "store/bulk_build.h"
#include "store/coding.h"
#include "store/keyed_runs.h"
#include "store/root_layout.h"
#include "store/temporary_stream.h"

namespace orrelin {

namespace {

// A run's entries are found by 32-bit offsets among its bytes; a run of a
// gigabyte sorts as fast per entry as one of a few megabytes.
constexpr size_t kMostSortBytes = size_t{1} << 30;

// Children between two reports of the write's progress.
constexpr int64_t kProgressEvery = 4096;

// An offset as the four bytes an entry of the places or the chain holds.
std::string Word(int64_t value) {
  std::string word(4, '\0');
  EncodeFixed32(reinterpret_cast<unsigned char*>(word.data()), static_cast<int32_t>(value));
  return word;
}

int64_t WordOf(const std::string& word) { return DecodeFixed32(reinterpret_cast<const unsigned char*>(word.data())); }

// A slot's token field: the token, its NUL, zeros after it.
void PutToken(unsigned char* field, std::string_view token) {
  std::memcpy(field, token.data(), token.size());
  field[token.size()] = 0;
}

// A record of `slots` slots from `at` on, each empty: no token, value -1.
void EmptySlots(unsigned char* at, int32_t slots, int32_t stringLength) {
  for (int32_t i = 0; i < slots; ++i) EncodeFixed32(at + i * (stringLength + 4) + stringLength, -1);
}

}  // namespace

LeafRootBuild::LeafRootBuild(const DictionaryStatistics& shape, CString fileName, FileSystem& fs, RecordFile dictionary,
                             size_t memoryBytes)
    : m_statistics(shape.Shape()),
      m_strFileName(std::move(fileName)),
      m_fs(fs),
      m_nMemory(std::clamp<size_t>(memoryBytes, 1024, kMostSortBytes)),
      m_dictionary(std::move(dictionary)),
      m_ranks(m_fs, m_strFileName, m_nMemory) {}

LeafRootBuild::LeafRootBuild(BulkDictionary& bulk, size_t memoryBytes)
    : LeafRootBuild(bulk.m_statistics, bulk.m_strFileName, bulk.m_fs, std::move(bulk.m_records), memoryBytes) {
  bulk.Release();
}

LeafRootBuild::LeafRootBuild(PartitionedBuild& passes, size_t memoryBytes)
    : LeafRootBuild(passes.m_statistics, passes.m_strFileName, passes.m_fs, std::move(passes.m_dictionary),
                    memoryBytes) {}

LeafRootBuild::~LeafRootBuild() = default;

void LeafRootBuild::Note(TokenView tokens) {
  if (tokens.size() > 1) throw std::logic_error("leaf root build: a string of more than one token");
  if (tokens.empty()) {
    ++m_nEmpty;
  } else {
    m_ranks.Note(static_cast<uint32_t>(m_nStrings), tokens[0]);
  }
  // Every token new: its node, a block and a milestone record.
  m_nLongest += (m_nStrings == 0 ? m_statistics.nodeSize : 0) +
                (tokens.empty() ? 0 : m_statistics.nodeSize + m_statistics.transitionSize + m_statistics.milestoneSize);
  ++m_nStrings;
}

std::unique_ptr<CDictionary> LeafRootBuild::StartRecordByRecord(EngineOptions engine) {
  return std::make_unique<CDictionary>(m_strFileName, std::move(m_dictionary), m_statistics.stringLength,
                                       m_statistics.nodeStrings, m_statistics.transitionStrings, 0, 0, 0, m_fs, engine);
}

void LeafRootBuild::WriteMerged(const WriteProgress& progress) {
  if (m_bMerged || !m_dictionary.open()) return;
  m_bMerged = true;
  // A build of no strings has no root either.
  if (m_nStrings == 0) return;
  m_ranks.Finish();
  // The ranks' sort weighs as one sweep of the children; the steps' sorts
  // of places and records are told within the sweeps that read them.
  const int64_t children = static_cast<int64_t>(m_ranks.tokens());
  const int64_t all = 4 * children;
  int64_t done = children;
  if (progress) progress(done, all);
  const std::function<void()> step = [&] {
    if (++done % kProgressEvery == 0 && progress) progress(done, all);
  };
  KeyedRuns places(m_fs, m_strFileName + ".places", m_nMemory / 2);
  TemporaryStream chain(m_fs, m_strFileName + ".chain");
  const int64_t end = LayOutRoot(places, chain, step);
  KeyedRuns records(m_fs, m_strFileName + ".records", m_nMemory / 2);
  const std::vector<unsigned char> root = MakeRootRecords(places, chain, records, step);
  places.Clear();
  WriteFile(root, records, end, step);
  if (progress) progress(all, all);
  const int32_t ranks = static_cast<int32_t>(m_ranks.tokens());
  m_statistics.nodes = 1 + ranks;
  m_statistics.distinct = ranks + (m_nEmpty > 0 ? 1 : 0);
  m_statistics.cumulative = static_cast<int32_t>(m_nStrings);
}

int64_t LeafRootBuild::LayOutRoot(KeyedRuns& places, TemporaryStream& chain, const std::function<void()>& step) {
  // String by string: each child's node and each block by rank (the key's
  // low bit tells a block), each milestone record in chain order, which is
  // the order they are made in.
  const DictionaryStatistics& s = m_statistics;
  RootLayout layout(static_cast<uint32_t>(s.nodeStrings), static_cast<uint32_t>(s.transitionStrings), m_ranks.tokens());
  int64_t end = HEADER_SIZE + s.nodeSize;
  int64_t firstBlock = -1;
  m_ranks.ForEachFirstString([&](uint32_t, uint32_t rank, uint32_t) {
    places.Add(uint64_t{rank} << 1, Word(end));
    end += s.nodeSize;
    const RootLayout::Growth growth = layout.Add(rank);
    if (growth.block != RootLayout::kNone) {
      // The first block made is the node's first: it ends with the least
      // child, rank 0, as its first token, whatever it began with.
      if (firstBlock < 0) {
        firstBlock = end;
      } else {
        places.Add(uint64_t{growth.block} << 1 | 1, Word(end));
      }
      end += s.transitionSize;
    }
    if (growth.milestone) {
      chain.Append(Word(end).data(), 4);
      end += s.milestoneSize;
    }
    step();
  });
  if (firstBlock >= 0) places.Add(1, Word(firstBlock));
  return end;
}

std::vector<unsigned char> LeafRootBuild::MakeRootRecords(KeyedRuns& places, TemporaryStream& chain,
                                                          KeyedRuns& records, const std::function<void()>& step) {
  // Rank by rank: a block holds its children from its first token to the
  // next block's, and the index (the root's N slots, then N a milestone
  // record) the blocks in token order.
  const DictionaryStatistics& s = m_statistics;
  const int32_t l = s.stringLength, slot = s.stringLength + 4;
  const uint32_t n = static_cast<uint32_t>(s.nodeStrings), t = static_cast<uint32_t>(s.transitionStrings);
  std::vector<unsigned char> root(s.nodeSize, 0);
  root[kTerminalOffset] = m_nEmpty > 0 ? 1 : 0;
  EncodeFixed32(root.data() + kNodeNumberOffset, 1);
  EncodeFixed32(root.data() + kCountOffset, static_cast<int32_t>(m_nEmpty));
  EmptySlots(root.data() + kNodeIndexOffset, s.nodeStrings, l);
  TemporaryStream::Reader chainReader(chain, 0, chain.length());
  auto nextInChain = [&] {
    std::string word(4, '\0');
    return chainReader.Read(word.data(), 4) ? WordOf(word) : -1;
  };
  // The record being filled, and the next one of the chain.
  int64_t milestoneAt = -1, upcoming = nextInChain();
  EncodeFixed32(root.data() + kFirstMilestoneOffset, static_cast<int32_t>(upcoming));
  std::string block, milestone;
  int64_t blockAt = -1;
  uint32_t used = 0;
  uint64_t indexed = 0;
  auto add = [&](int64_t at, const std::string& record) {
    if (at >= 0) records.Add(static_cast<uint64_t>(at), record);
  };
  KeyedRuns::Reader placed(places);
  uint64_t key = 0;
  std::string value;
  bool more = placed.Next(key, value);
  m_ranks.ForEachToken([&](uint32_t rank, std::string_view token, uint32_t, uint32_t) {
    if (!more || key != uint64_t{rank} << 1) throw std::logic_error("leaf root build: a child without its node");
    const int64_t child = WordOf(value);
    more = placed.Next(key, value);
    if (more && key == (uint64_t{rank} << 1 | 1)) {
      add(blockAt, block);
      blockAt = WordOf(value);
      block.assign(s.transitionSize, '\0');
      EmptySlots(reinterpret_cast<unsigned char*>(block.data()), s.transitionStrings, l);
      used = 0;
      unsigned char* field;
      if (indexed < n) {
        field = root.data() + kNodeIndexOffset + indexed * slot;
      } else {
        const uint64_t inRecord = (indexed - n) % n;
        if (inRecord == 0) {
          add(milestoneAt, milestone);
          milestoneAt = upcoming;
          if (milestoneAt < 0) throw std::logic_error("leaf root build: the chain ends before the index");
          upcoming = nextInChain();
          milestone.assign(s.milestoneSize, '\0');
          auto* record = reinterpret_cast<unsigned char*>(milestone.data());
          EncodeFixed32(record + kNextMilestoneOffset, static_cast<int32_t>(upcoming));
          EmptySlots(record + kMilestoneIndexOffset, s.nodeStrings, l);
        }
        field = reinterpret_cast<unsigned char*>(milestone.data()) + kMilestoneIndexOffset + inRecord * slot;
      }
      PutToken(field, token);
      EncodeFixed32(field + l, static_cast<int32_t>(blockAt));
      ++indexed;
      more = placed.Next(key, value);
    }
    if (blockAt < 0 || used == t) throw std::logic_error("leaf root build: a child without room in a block");
    auto* field = reinterpret_cast<unsigned char*>(block.data()) + used++ * slot;
    PutToken(field, token);
    EncodeFixed32(field + l, static_cast<int32_t>(child));
    step();
    return true;
  });
  add(blockAt, block);
  add(milestoneAt, milestone);
  if (more || upcoming >= 0) throw std::logic_error("leaf root build: places left over");
  return root;
}

void LeafRootBuild::WriteFile(const std::vector<unsigned char>& root, KeyedRuns& records, int64_t end,
                              const std::function<void()>& step) {
  // The root, and the node of each first string after the records before it.
  const DictionaryStatistics& s = m_statistics;
  RecordWriter writer(m_dictionary);
  KeyedRuns::Reader sorted(records);
  uint64_t key = 0;
  std::string value;
  bool more = sorted.Next(key, value);
  auto writeUpTo = [&] {
    while (more && static_cast<int64_t>(key) == writer.position()) {
      std::memcpy(writer.Take(value.size()), value.data(), value.size());
      more = sorted.Next(key, value);
    }
    if (more && static_cast<int64_t>(key) < writer.position()) {
      throw std::logic_error(Format("leaf root build: a record at %d, the file ends at %d",
                                    {static_cast<int64_t>(key), writer.position()}));
    }
  };
  if (writer.position() != HEADER_SIZE) throw std::logic_error("leaf root build: the file does not start empty");
  std::memcpy(writer.Take(root.size()), root.data(), root.size());
  writeUpTo();
  int32_t number = 1;
  m_ranks.ForEachFirstString([&](uint32_t, uint32_t, uint32_t strings) {
    unsigned char* node = writer.Take(s.nodeSize);
    EncodeFixed32(node + kNodeNumberOffset, ++number);
    node[kTerminalOffset] = 1;
    EncodeFixed32(node + kCountOffset, static_cast<int32_t>(strings));
    EncodeFixed32(node + kFirstMilestoneOffset, -1);
    EmptySlots(node + kNodeIndexOffset, s.nodeStrings, s.stringLength);
    writeUpTo();
    step();
  });
  if (more || writer.position() != end) throw std::logic_error("leaf root build: the records leave the file short");
  writer.Flush();
}

void LeafRootBuild::Close() {
  if (!m_dictionary.open()) return;
  WriteMerged();
  CDictionary finished(m_strFileName, std::move(m_dictionary), m_statistics.stringLength, m_statistics.nodeStrings,
                       m_statistics.transitionStrings, m_statistics.nodes, m_statistics.distinct, m_statistics.cumulative,
                       m_fs, kPlainEngine);
  finished.Close();
}

void LeafRootBuild::ForEachString(const std::function<bool(std::string_view token, int32_t count)>& visit) {
  m_ranks.ForEachToken([&](uint32_t, std::string_view token, uint32_t, uint32_t strings) {
    return visit(token, static_cast<int32_t>(strings));
  });
}

}  // namespace orrelin
