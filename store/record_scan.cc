#include "store/record_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "platform/threads.h"
#include "store/coding.h"

namespace orrelin {

namespace {

// A scan takes the file in windows of this size, at most a sixteenth of the
// memory. A window is mapped, not copied, and its records are asked of the
// memory ahead of their turn: at 4M bench lines a window of 1 MiB listed in
// 0.72 s where one of 256 KiB took 0.77 s (medians of 7 side by side), each
// mapping costing its calls and the other threads' translation caches.
constexpr int64_t kWindow = 1 << 20;
constexpr int64_t kLeastWindow = 1 << 10;
// A window with fewer records wanted than this has them read one by one: a
// read of a record costs about a sixteenth of one of the whole window.
constexpr size_t kDenseWants = 16;
// The records wanted in a window lie all over it, in no order: each is asked
// of the memory this many takes ahead of its own, so that their misses
// overlap instead of coming one after another.
constexpr size_t kTakeAhead = 8;
// A finder of the census takes at least this many windows of the file.
constexpr size_t kLeastFinderWindows = 4;
// A record held is its note, then its bytes.
constexpr size_t kEntryHeader = sizeof(uint16_t);
// A note is 16 bits: the kind takes 2, the place in the cell what the cell's
// size needs, and the bucket the rest, at least this many.
constexpr int kLeastBucketBits = 4;

// The bits set, without asking for a processor's instruction the build may not assume.
int Count(uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555ull;
  bits = (bits & 0x3333333333333333ull) + ((bits >> 2) & 0x3333333333333333ull);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((bits * 0x0101010101010101ull) >> 56);
}

}  // namespace

RecordScan::RecordScan(Reader read, int64_t fileLength, int32_t nodeStrings, int32_t transitionStrings,
                       RecordSizes sizes, size_t budgetBytes, size_t readers, Viewer view)
    : m_read(std::move(read)),
      m_view(std::move(view)),
      m_nLength(fileLength),
      m_nNodeStrings(nodeStrings),
      m_nTransitionStrings(transitionStrings),
      m_sizes(sizes),
      m_nLargest(std::max({sizes.node, sizes.block, sizes.milestone})),
      m_kindSizes{sizes.node, sizes.block, sizes.milestone, 0},
      m_nBudget(budgetBytes),
      m_nReaders(std::max<size_t>(readers, 1)),
      m_nWindow(std::clamp<int64_t>(static_cast<int64_t>(budgetBytes / 16), kLeastWindow, kWindow)),
      // Records that do not overlap start in different cells.
      m_nCell(std::min({sizes.node, sizes.block, sizes.milestone})),
      m_held(budgetBytes) {
  // n / d as (n * m) >> k for every n below 2^31: with 2^l >= d and
  // k = 31 + l, m = ceil(2^k / d) errs by less than 1/d.
  const int l = std::bit_width(static_cast<uint32_t>(m_nCell - 1));
  m_nCellShift = 31 + l;
  m_nCellMagic = ((uint64_t{1} << m_nCellShift) + static_cast<uint64_t>(m_nCell) - 1) / static_cast<uint64_t>(m_nCell);
  m_nCells = std::max<int64_t>(fileLength - HEADER_SIZE, 0) / m_nCell + 1;
  m_nPlaceBits = l;
  m_nRootBucket = (uint32_t{1} << std::max(16 - 2 - m_nPlaceBits, 0)) - 1;
  if (!m_view) {
    m_view = [this](int64_t offset, size_t n, FileView& into) { into.Arrived(m_read(offset, into.ReadInto(n), n)); };
  }
}

int32_t RecordScan::SizeOf(uint32_t kind) const { return m_kindSizes[kind & 3]; }

bool RecordScan::InFile(int32_t offset, uint32_t kind) const {
  return offset >= HEADER_SIZE && static_cast<int64_t>(offset) + SizeOf(kind) <= m_nLength;
}

int64_t RecordScan::CellOf(int32_t offset) const {
  return static_cast<int64_t>((static_cast<uint64_t>(offset - HEADER_SIZE) * m_nCellMagic) >> m_nCellShift);
}

size_t RecordScan::Used() const {
  return m_nHeldBytes + m_found.size() * sizeof(uint64_t) + m_marks.size() * sizeof(Marks) +
         m_notes.size() * sizeof(uint16_t) + m_bucketBytes.size() * sizeof(uint64_t) +
         m_children.size() * (sizeof(int32_t) + sizeof(std::pair<int32_t, uint32_t>));
}

size_t RecordScan::RootUsed() const {
  return m_nHeldBytes +
         m_children.size() * (sizeof(int32_t) + sizeof(std::pair<int32_t, uint32_t>));
}

bool RecordScan::Prepare() {
  const size_t words = static_cast<size_t>(m_nCells / 64 + 1);
  if (16 - 2 - m_nPlaceBits < kLeastBucketBits || static_cast<size_t>(m_nWindow + m_nLargest) > m_nBudget / 8 ||
      static_cast<size_t>(m_nCells) * sizeof(uint16_t) + words * (sizeof(uint64_t) + sizeof(Marks)) > m_nBudget / 3) {
    return false;
  }
  m_found.assign(words, 0);
  m_marks.assign(words, Marks{});
  m_notes.assign(static_cast<size_t>(m_nCells), 0);
  m_windows.resize(static_cast<size_t>(m_nLength / m_nWindow + 1));
  if (!GatherRoot()) return false;
  if (m_children.empty()) return true;
  m_nBuckets = static_cast<uint32_t>(std::min<size_t>(m_children.size(), m_nRootBucket));
  m_nChildrenPerBucket = (m_children.size() + m_nBuckets - 1) / m_nBuckets;
  m_nBuckets = static_cast<uint32_t>((m_children.size() + m_nChildrenPerBucket - 1) / m_nChildrenPerBucket);
  m_bucketBytes.assign(m_nBuckets, 0);
  // What a group may take: each holds the root's records too, and each of
  // its readers reads a window.
  const size_t fixed = Used() + m_nRootBytes + m_nReaders * static_cast<size_t>(m_nWindow + m_nLargest);
  m_nRoom = m_nBudget > fixed ? m_nBudget - fixed : 0;
  // Too few buckets for the file, as with a root of one child: one of them
  // would be larger than a group can hold.
  if (static_cast<double>(m_nBuckets) * static_cast<double>(m_nRoom) < static_cast<double>(m_nLength - HEADER_SIZE)) {
    return false;
  }
  std::vector<Want> seeds;
  seeds.reserve(m_children.size());
  for (size_t k = 0; k < m_children.size(); ++k) {
    // A child outside the file is the walk's to reject, as any offset there.
    if (!InFile(m_children[k], kNode)) continue;
    seeds.push_back(Want{m_children[k], static_cast<uint32_t>(k / m_nChildrenPerBucket) << 2 | kNode});
  }
  Find(std::move(seeds), m_nReaders);
  if (m_bFull) return false;
  PlanGroups();
  return true;
}

bool RecordScan::GatherRoot() {
  // On one finder: the root's chain and blocks lie all over the file, and
  // on several they would pass from stretch to stretch, a scan each, while
  // the other finders had next to nothing to take.
  Find({Want{ROOT_NODE_OFFSET, m_nRootBucket << 2 | kNode}}, 1);
  if (m_bFull) return false;
  // Every record found so far is the root's: they are read in, as a group's are.
  for (size_t word = 0; word < m_found.size(); ++word) {
    for (uint64_t bits = m_found[word]; bits != 0; bits &= bits - 1) {
      m_nHeldBytes += Mark(static_cast<int64_t>(word * 64) + std::countr_zero(bits));
      ++m_nRootRecords;
    }
  }
  m_nRootBytes = m_nHeldBytes;
  Index();
  if (!ReadMarked()) return false;
  const unsigned char* root = Held(ROOT_NODE_OFFSET, m_sizes.node);
  if (root == nullptr) return false;
  const int32_t valueAt = m_sizes.slot - kSlotValueSize;
  // The children named by the blocks of an index record's slots, in order.
  auto blocksOf = [&](const unsigned char* slots) {
    for (int32_t i = 0; i < m_nNodeStrings; ++i) {
      const int32_t value = DecodeFixed32(slots + i * m_sizes.slot + valueAt);
      if (value == -1) break;
      const unsigned char* block = Held(value, m_sizes.block);
      if (block == nullptr) return false;
      for (int32_t j = 0; j < m_nTransitionStrings; ++j) {
        const int32_t child = DecodeFixed32(block + j * m_sizes.slot + valueAt);
        if (child == -1) break;
        m_children.push_back(child);
      }
    }
    return true;
  };
  if (!blocksOf(root + kNodeIndexOffset)) return false;
  size_t records = 0;
  for (int32_t next = DecodeFixed32(root + kFirstMilestoneOffset); next != -1;) {
    const unsigned char* milestone = Held(next, m_sizes.milestone);
    // A chain that loops would hold more records than were kept.
    if (milestone == nullptr || ++records > m_nRootRecords || !blocksOf(milestone + kMilestoneIndexOffset)) return false;
    next = DecodeFixed32(milestone + kNextMilestoneOffset);
  }
  if (RootUsed() > m_nBudget / 4) return false;
  // Each group's reading brings them again, in file order with its own.
  DropHeld();
  m_childrenByOffset.reserve(m_children.size());
  for (size_t i = 0; i < m_children.size(); ++i) m_childrenByOffset.emplace_back(m_children[i], static_cast<uint32_t>(i));
  std::sort(m_childrenByOffset.begin(), m_childrenByOffset.end());
  return true;
}

struct RecordScan::Finder {
  // Its windows, [first, end), and the number of finders.
  size_t finders = 1;
  size_t firstWindow = 0;
  size_t endWindow = 0;
  // Records wanted in windows behind the one being scanned or outside its
  // own: the next scan's.
  std::vector<Want> next;
  // The wants it holds, and the memory they may take.
  size_t wants = 0;
  size_t share = 0;
  // What the records found of each bucket take, and of the root's.
  std::vector<uint64_t> bucketBytes;
  size_t rootBytes = 0;
  // The window being scanned (-1 outside a scan), its bytes when read
  // whole, its records read alone, and a record read alone.
  int64_t scanned = -1;
  FileView window;
  int64_t windowStart = -1;
  int64_t windowEnd = -1;
  int readAlone = 0;
  std::vector<unsigned char> record;
  int64_t reads = 0;
  int64_t found = 0;
  std::exception_ptr failure;
};

bool RecordScan::Found(int64_t cell) const {
  uint64_t& word = const_cast<uint64_t&>(m_found[static_cast<size_t>(cell >> 6)]);
  return (std::atomic_ref<uint64_t>(word).load(std::memory_order_relaxed) >> (cell & 63)) & 1;
}

bool RecordScan::SetFound(int64_t cell) {
  // A word's cells may lie on both sides of the border of two finders' windows.
  const uint64_t bit = uint64_t{1} << (cell & 63);
  return (std::atomic_ref<uint64_t>(m_found[static_cast<size_t>(cell >> 6)]).fetch_or(bit, std::memory_order_relaxed) &
          bit) == 0;
}

void RecordScan::Find(std::vector<Want> seeds, size_t readers) {
  // Each finder scans a stretch of the windows, in ascending order, taking
  // the wants of its own windows; a want of another finder's window, or of
  // one behind, waits for the next scan, when it is handed to its owner.
  const size_t windows = m_windows.size();
  const size_t count = std::clamp<size_t>(windows / kLeastFinderWindows, 1, readers);
  const size_t fixed =
      Used() + count * (static_cast<size_t>(m_nWindow + m_nLargest) + m_nBuckets * sizeof(uint64_t));
  std::vector<Finder> finders(count);
  for (size_t f = 0; f < count; ++f) {
    finders[f].finders = count;
    finders[f].firstWindow = windows * f / count;
    finders[f].endWindow = windows * (f + 1) / count;
    finders[f].share = m_nBudget > fixed ? (m_nBudget - fixed) / count : 0;
    finders[f].bucketBytes.assign(m_nBuckets, 0);
  }
  auto owner = [&](size_t window) -> Finder& {
    size_t f = 0;
    while (window >= finders[f].endWindow) ++f;
    return finders[f];
  };
  std::vector<Want> next = std::move(seeds);
  while (!next.empty() && !m_bFull) {
    ++m_figures.censusScans;
    for (Finder& finder : finders) finder.wants = 0;
    for (const Want& want : next) {
      const size_t window = static_cast<size_t>(want.offset / m_nWindow);
      m_windows[window].push_back(want);
      ++owner(window).wants;
    }
    next.clear();
    RunSideBySide(count, [&](size_t f) { Scan(finders[f]); });
    for (Finder& finder : finders) {
      if (finder.failure) {
        for (std::vector<Want>& wants : m_windows) wants.clear();
        std::rethrow_exception(finder.failure);
      }
      next.insert(next.end(), finder.next.begin(), finder.next.end());
      std::vector<Want>().swap(finder.next);
    }
  }
  for (std::vector<Want>& wants : m_windows) wants.clear();
  for (const Finder& finder : finders) {
    m_figures.reads += finder.reads;
    m_figures.found += finder.found;
    for (uint32_t bucket = 0; bucket < m_nBuckets; ++bucket) m_bucketBytes[bucket] += finder.bucketBytes[bucket];
  }
  // A bucket no group could hold: its records would be read one by one.
  for (uint64_t bytes : m_bucketBytes) {
    if (bytes > m_nRoom) m_bFull = true;
  }
}

void RecordScan::Scan(Finder& finder) {
  try {
    for (size_t w = finder.firstWindow; w < finder.endWindow && !m_bFull; ++w) {
      std::vector<Want>& wants = m_windows[w];
      if (wants.empty()) continue;
      finder.windowStart = finder.windowEnd = -1;
      finder.scanned = static_cast<int64_t>(w);
      finder.readAlone = 0;
      if (wants.size() >= kDenseWants) ReadScanned(finder);
      // Taking a record may want more of this window: the vector grows as it is walked.
      for (size_t i = 0; i < wants.size() && !m_bFull; ++i) {
        if (i + kTakeAhead < wants.size()) TakeAhead(finder, wants[i + kTakeAhead].offset);
        Take(finder, wants[i], w);
      }
      finder.wants -= wants.size();
      std::vector<Want>().swap(wants);
    }
  } catch (...) {
    finder.failure = std::current_exception();
  }
  finder.scanned = -1;
  finder.windowStart = finder.windowEnd = -1;
  finder.window.Release();
}

void RecordScan::Take(Finder& finder, const Want& wanted, size_t window) {
  const Want want = wanted;  // the vector it lies in may grow below
  const uint32_t bucket = want.bucketKind >> 2, kind = want.bucketKind & 3;
  const int32_t size = SizeOf(kind);
  const int64_t cell = CellOf(want.offset);
  if (m_bFull || Found(cell)) return;
  const bool root = bucket == m_nRootBucket;
  // The root's records are held beside every group, in a quarter of the memory at most.
  if (root ? finder.rootBytes + kEntryHeader + static_cast<size_t>(size) > m_nBudget / 4 / finder.finders
           : finder.wants * sizeof(Want) > finder.share) {
    m_bFull = true;
    return;
  }
  const unsigned char* record = Bytes(finder, want.offset, size);
  if (record == nullptr || !SetFound(cell)) return;
  ++finder.found;
  m_notes[cell] = static_cast<uint16_t>(bucket << (2 + m_nPlaceBits) | kind << m_nPlaceBits |
                                        static_cast<uint32_t>(want.offset - CellStart(cell)));
  if (root) {
    finder.rootBytes += kEntryHeader + static_cast<size_t>(size);
  } else if ((finder.bucketBytes[bucket] += kEntryHeader + static_cast<size_t>(size)) > m_nRoom) {
    // A bucket no group could hold: its records would be read one by one.
    m_bFull = true;
  }

  const int32_t valueAt = m_sizes.slot - kSlotValueSize;
  auto slots = [&](const unsigned char* first, int32_t count, uint32_t to) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t value = DecodeFixed32(first + i * m_sizes.slot + valueAt);
      if (value == -1) break;
      Wants(finder, value, to, bucket, window);
    }
  };
  switch (kind) {
    case kNode:
      slots(record + kNodeIndexOffset, m_nNodeStrings, kBlock);
      Wants(finder, DecodeFixed32(record + kFirstMilestoneOffset), kMilestone, bucket, window);
      break;
    case kBlock:
      // The root's children are the census's seeds, each with its bucket.
      if (!root) slots(record, m_nTransitionStrings, kNode);
      break;
    default:
      slots(record + kMilestoneIndexOffset, m_nNodeStrings, kBlock);
      Wants(finder, DecodeFixed32(record + kNextMilestoneOffset), kMilestone, bucket, window);
      break;
  }
}

void RecordScan::TakeAhead(const Finder& finder, int32_t offset) const {
  // Only a window shown holds the record's bytes; its note is there in any case.
  if (offset >= finder.windowStart && offset < finder.windowEnd) {
    __builtin_prefetch(finder.window.data() + (offset - finder.windowStart));
  }
  if (offset >= HEADER_SIZE && offset < m_nLength) __builtin_prefetch(m_notes.data() + CellOf(offset));
}

void RecordScan::Wants(Finder& finder, int32_t offset, uint32_t kind, uint32_t bucket, size_t window) {
  // What lies outside the file, or where a record was found, is the walk's to judge.
  if (!InFile(offset, kind) || Found(CellOf(offset))) return;
  const size_t target = static_cast<size_t>(offset / m_nWindow);
  (target >= window && target < finder.endWindow ? m_windows[target] : finder.next)
      .push_back(Want{offset, bucket << 2 | kind});
  ++finder.wants;
}

void RecordScan::ReadScanned(Finder& finder) {
  const int64_t start = finder.scanned * m_nWindow;
  ReadWindow(finder, start, std::min<int64_t>(m_nLength, start + m_nWindow + m_nLargest));
}

void RecordScan::ReadWindow(Finder& finder, int64_t start, int64_t end) {
  ++finder.reads;
  finder.windowStart = finder.windowEnd = -1;
  m_view(start, static_cast<size_t>(end - start), finder.window);
  finder.windowEnd = start + static_cast<int64_t>(finder.window.size());
  finder.windowStart = start;
}

const unsigned char* RecordScan::Bytes(Finder& finder, int32_t offset, int32_t size) {
  if (offset >= finder.windowStart && static_cast<int64_t>(offset) + size <= finder.windowEnd) {
    return finder.window.data() + (offset - finder.windowStart);
  }
  // Records wanted one after another, as down a chain, read one by one until
  // there are enough of them in the window being scanned to read it whole.
  if (finder.scanned >= 0 && offset / m_nWindow == finder.scanned && ++finder.readAlone > static_cast<int>(kDenseWants)) {
    ReadScanned(finder);
    if (static_cast<int64_t>(offset) + size <= finder.windowEnd) {
      return finder.window.data() + (offset - finder.windowStart);
    }
  }
  finder.record.resize(static_cast<size_t>(size));
  ++finder.reads;
  // A file cut short under the scan keeps nothing: the walk's read tells.
  if (m_read(offset, finder.record.data(), finder.record.size()) != finder.record.size()) return nullptr;
  return finder.record.data();
}

size_t RecordScan::Mark(int64_t cell) {
  const uint32_t kind = (m_notes[static_cast<size_t>(cell)] >> m_nPlaceBits) & 3;
  Marks& marks = m_marks[static_cast<size_t>(cell >> 6)];
  const uint64_t bit = uint64_t{1} << (cell & 63);
  marks.held |= bit;
  if (kind == kBlock) marks.blocks |= bit;
  if (kind == kMilestone) marks.milestones |= bit;
  return kEntryHeader + static_cast<size_t>(SizeOf(kind));
}

void RecordScan::DropHeld() {
  std::fill(m_marks.begin(), m_marks.end(), Marks{});
  m_nHeldBytes = 0;
  m_nGroupHeld = SIZE_MAX;
}

void RecordScan::PlanGroups() {
  const size_t room = m_nRoom;
  m_groupStarts.assign(1, 0);
  size_t sum = 0;
  for (uint32_t bucket = 0; bucket < m_nBuckets; ++bucket) {
    if (sum > 0 && sum + m_bucketBytes[bucket] > room) {
      m_groupStarts.push_back(bucket);
      sum = 0;
    }
    sum += m_bucketBytes[bucket];
  }
  m_groupStarts.push_back(m_nBuckets);
  m_figures.groups = static_cast<int64_t>(m_groupStarts.size() - 1);
}

void RecordScan::ReadGroup(size_t group) {
  DropHeld();
  ++m_figures.groupsRead;
  const uint32_t first = m_groupStarts[group], end = m_groupStarts[group + 1];
  // The census says where each of the group's records lies and what it
  // takes, so their places are known before a byte is read, and stretches
  // of the file can be read at once, each into its own places.
  const size_t stretches = Stretches();
  const size_t windowBytes = static_cast<size_t>(m_nWindow + m_nLargest);
  const size_t others = Used() + stretches * windowBytes;
  // Calls mark(cell) for each of the group's records in the words, in order,
  // while it answers true. With the group's, the root's own records: the
  // walk goes back to them between children.
  auto forEachRecord = [&](size_t firstWord, size_t endWord, const auto& mark) {
    for (size_t word = firstWord; word < endWord; ++word) {
      for (uint64_t bits = m_found[word]; bits != 0; bits &= bits - 1) {
        const int64_t cell = static_cast<int64_t>(word * 64) + std::countr_zero(bits);
        const uint32_t bucket = m_notes[static_cast<size_t>(cell)] >> (2 + m_nPlaceBits);
        if ((bucket < first || bucket >= end) && bucket != m_nRootBucket) continue;
        if (!mark(cell)) return;
      }
    }
  };
  std::vector<size_t> marked(stretches, 0);
  RunSideBySide(stretches, [&](size_t stretch) {
    const auto [firstWord, endWord] = StretchWords(stretch, stretches);
    // Summed apart: the stretches' sums share a line of the processor's cache.
    size_t bytes = 0;
    forEachRecord(firstWord, endWord, [&](int64_t cell) {
      bytes += Mark(cell);
      return true;
    });
    marked[stretch] = bytes;
  });
  for (size_t bytes : marked) m_nHeldBytes += bytes;
  if (others + m_nHeldBytes > m_nBudget) {
    // Planned to fit; a group of one bucket larger than the memory holds what fits.
    DropHeld();
    forEachRecord(0, m_found.size(), [&](int64_t cell) {
      const size_t size = kEntryHeader + static_cast<size_t>(SizeOf((m_notes[static_cast<size_t>(cell)] >> m_nPlaceBits) & 3));
      if (others + m_nHeldBytes + size > m_nBudget) return false;
      m_nHeldBytes += Mark(cell);
      return true;
    });
  }
  Index();
  // A file cut short under the scans: nothing is held, and the walk's own reads tell.
  if (!ReadMarked()) {
    DropHeld();
    Index();
  }
  m_nGroupHeld = group;
}

size_t RecordScan::Stretches() const {
  return static_cast<size_t>(std::clamp<int64_t>(m_nLength / (4 * m_nWindow), 1, static_cast<int64_t>(m_nReaders)));
}

std::pair<size_t, size_t> RecordScan::StretchWords(size_t stretch, size_t stretches) const {
  const size_t words = m_marks.size();
  return {words / stretches * stretch, stretch + 1 == stretches ? words : words / stretches * (stretch + 1)};
}

bool RecordScan::ReadMarked() {
  const size_t stretches = Stretches();
  std::vector<FileView> windows(stretches);
  std::vector<int64_t> reads(stretches, 0);
  std::vector<std::exception_ptr> failures(stretches);
  std::vector<char> complete(stretches, 1);
  RunSideBySide(stretches, [&](size_t stretch) {
    const auto [firstWord, endWord] = StretchWords(stretch, stretches);
    try {
      complete[stretch] = Fill(firstWord, endWord, windows[stretch], reads[stretch]);
    } catch (...) {
      failures[stretch] = std::current_exception();
    }
  });
  for (size_t stretch = 0; stretch < stretches; ++stretch) m_figures.reads += reads[stretch];
  for (size_t stretch = 0; stretch < stretches; ++stretch) {
    if (failures[stretch]) {
      DropHeld();
      Index();
      std::rethrow_exception(failures[stretch]);
    }
  }
  return std::find(complete.begin(), complete.end(), 0) == complete.end();
}

bool RecordScan::Fill(size_t firstWord, size_t endWord, FileView& window, int64_t& reads) const {
  // The records in file order, a window of the file at a time: read whole
  // when it holds many of them, else one by one.
  struct Pending {
    int32_t offset;
    int32_t size;
    unsigned char* out;
  };
  std::vector<Pending> pending;
  auto flush = [&] {
    if (pending.empty()) return true;
    int64_t start = -1, end = -1;
    if (pending.size() >= kDenseWants) {
      start = pending.front().offset;
      ++reads;
      m_view(start, static_cast<size_t>(pending.back().offset + pending.back().size - start), window);
      end = start + static_cast<int64_t>(window.size());
    }
    for (const Pending& record : pending) {
      const size_t size = static_cast<size_t>(record.size);
      if (record.offset >= start && record.offset + record.size <= end) {
        std::memcpy(record.out, window.data() + (record.offset - start), size);
      } else {
        ++reads;
        if (m_read(record.offset, record.out, size) != size) return false;
      }
    }
    pending.clear();
    return true;
  };
  const uint32_t placeMask = (uint32_t{1} << m_nPlaceBits) - 1;
  int64_t windowNumber = -1;
  unsigned char* out = firstWord < m_marks.size() ? m_held.data() + m_marks[firstWord].place : nullptr;
  for (size_t word = firstWord; word < endWord; ++word) {
    for (uint64_t bits = m_marks[word].held; bits != 0; bits &= bits - 1) {
      const int64_t cell = static_cast<int64_t>(word * 64) + std::countr_zero(bits);
      const uint32_t note = m_notes[static_cast<size_t>(cell)];
      const int32_t offset = CellStart(cell) + static_cast<int32_t>(note & placeMask);
      if (offset / m_nWindow != windowNumber) {
        if (!flush()) return false;
        windowNumber = offset / m_nWindow;
      }
      out[0] = static_cast<unsigned char>(note);
      out[1] = static_cast<unsigned char>(note >> 8);
      const int32_t size = SizeOf((note >> m_nPlaceBits) & 3);
      pending.push_back(Pending{offset, size, out + kEntryHeader});
      out += kEntryHeader + static_cast<size_t>(size);
    }
  }
  return flush();
}

size_t RecordScan::HeldBytes(size_t word, uint64_t mask) const {
  const Marks& marks = m_marks[word];
  const size_t held = static_cast<size_t>(Count(marks.held & mask)),
               blocks = static_cast<size_t>(Count(marks.blocks & mask)),
               milestones = static_cast<size_t>(Count(marks.milestones & mask));
  return held * kEntryHeader + (held - blocks - milestones) * static_cast<size_t>(m_sizes.node) +
         blocks * static_cast<size_t>(m_sizes.block) + milestones * static_cast<size_t>(m_sizes.milestone);
}

void RecordScan::Index() {
  // The held bytes follow the marks' order.
  size_t place = 0;
  for (size_t word = 0; word < m_marks.size(); ++word) {
    m_marks[word].place = static_cast<uint32_t>(place);
    place += HeldBytes(word, ~uint64_t{0});
  }
}

const unsigned char* RecordScan::Place(int64_t cell) const {
  // Past the first held record of the cell's word, the bytes of those before it.
  const size_t word = static_cast<size_t>(cell >> 6);
  return m_held.data() + m_marks[word].place + HeldBytes(word, (uint64_t{1} << (cell & 63)) - 1);
}

const unsigned char* RecordScan::Held(int32_t offset, int32_t size) const {
  if (offset < HEADER_SIZE || offset >= m_nLength) return nullptr;
  const int64_t cell = CellOf(offset);
  if (((m_marks[static_cast<size_t>(cell >> 6)].held >> (cell & 63)) & 1) == 0) return nullptr;
  // The record's note tells where in the cell it starts, and its kind.
  const unsigned char* entry = Place(cell);
  const uint32_t note = static_cast<uint32_t>(entry[0]) | static_cast<uint32_t>(entry[1]) << 8;
  if (CellStart(cell) + static_cast<int32_t>(note & ((uint32_t{1} << m_nPlaceBits) - 1)) != offset ||
      m_kindSizes[(note >> m_nPlaceBits) & 3] != size) {
    return nullptr;
  }
  return entry + kEntryHeader;
}

const unsigned char* RecordScan::Fetch(int32_t offset, int32_t size) {
  if (const unsigned char* held = Held(offset, size)) return held;
  if (size != m_sizes.node || m_groupStarts.empty()) return nullptr;
  auto child = std::lower_bound(m_childrenByOffset.begin(), m_childrenByOffset.end(), std::pair{offset, uint32_t{0}});
  if (child == m_childrenByOffset.end() || child->first != offset) return nullptr;
  const uint32_t bucket = static_cast<uint32_t>(child->second / m_nChildrenPerBucket);
  const size_t group =
      static_cast<size_t>(std::upper_bound(m_groupStarts.begin(), m_groupStarts.end(), bucket) - m_groupStarts.begin()) - 1;
  // A child of the group held that is not held (a damaged file's) is read alone.
  if (group == m_nGroupHeld) return nullptr;
  ReadGroup(group);
  return Held(offset, size);
}

void RecordScan::Prefetch(int32_t offset) const {
  if (offset < HEADER_SIZE || offset >= m_nLength) return;
  const int64_t cell = CellOf(offset);
  if ((m_marks[static_cast<size_t>(cell >> 6)].held >> (cell & 63)) & 1) {
    // The entry may straddle two cache lines: both are asked for.
    const unsigned char* entry = Place(cell);
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + kEntryHeader + m_nLargest - 1);
  }
}

}  // namespace orrelin
