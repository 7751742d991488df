// RecordScan: the records a walk of the whole trie reads, brought into
// memory ahead of the walk by sequential scans of a file larger than the
// memory given to it.
//
// A walk in token order reads the file in no order of its own: records are
// appended as strings come, so the subtree of a token lies all over the
// file, and a walk through a page cache smaller than the file misses on
// most records, a read of the file each. Here, before the walk:
//
//   the root   its own records (its node, milestone chain and blocks) are
//              found as the census below finds the others, on one finder,
//              then read in and kept for the whole walk; they give its
//              children in token order, which are cut into buckets of
//              consecutive children.
//   a census   scans of the file in large windows, in ascending order, find
//              every record reachable from the children and note where it
//              starts, its kind and its child's bucket, two bytes for each
//              cell of the file (the smallest record's size), keeping none
//              of its bytes. A record found names the records it leads to,
//              which are wanted in turn: most lie further on, as children,
//              blocks and chain records are appended after what names them,
//              and are found by the same scan; those behind it wait for the
//              next scan, which reads only the windows that hold them, and
//              a few records a read of their own. Up to four finders scan
//              at once, each its own stretch of the windows, and hand what
//              they find wanted in another's to the next scan.
//   groups     the buckets, in order, are cut into groups whose records fit
//              the memory left.
//
// The walk then asks for the first child of a group that is not held, and
// that group's records, whose places the census's notes give before a byte
// is read, are copied into memory where the group before it was, by up to
// four readers at once, each from its own stretch of the file.
//
// Only offsets are trusted, never what the records claim to be: a record is
// found at most once, a cell holds at most one, an offset outside the file
// is never wanted, and memory never passes the budget, so a damaged file is
// scanned in bounded time and memory, and the walk's own checks reject it as
// they would without scans. The bytes handed out are always the file's: a
// record that is not held, or asked for with another size than it was found
// with, is no hit, and the caller reads it from the file. Read failures are
// the reader's FileError.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/memory.h"
#include "store/format.h"

namespace orrelin {

class RecordScan {
 public:
  // Reads up to n bytes at offset and answers how many arrived (fewer only
  // where the file ends); throws FileError.
  using Reader = std::function<size_t(int64_t offset, unsigned char* data, size_t n)>;
  // Shows the n bytes at offset in view, fewer only where the file ends, as
  // BinaryFile::View does; throws FileError.
  using Viewer = std::function<void(int64_t offset, size_t n, FileView& view)>;

  // For a file of the given length and shape, read through read, within
  // budgetBytes of memory. With readers above 1, read may be called on that
  // many threads at once: the census and each group's reading take a
  // stretch of the file on each. The windows of the file that hold many
  // records are taken through view, and without one read through read.
  RecordScan(Reader read, int64_t fileLength, int32_t nodeStrings, int32_t transitionStrings, RecordSizes sizes,
             size_t budgetBytes, size_t readers = 1, Viewer view = {});

  // Keeps the root's records and takes the census. False when they do not
  // fit the budget (the root's records and children a quarter of it, the
  // census's notes a third), when the records are too large for a note, or
  // when the root's chain and blocks do not name children in order: the
  // walk then goes without scans.
  bool Prepare();

  // The bytes of the record of size bytes at offset when they are held, for
  // a look that gathers nothing; else nullptr.
  const unsigned char* Held(int32_t offset, int32_t size) const;
  // The same, but a node record of a child of the root that is not held
  // first brings the group that holds it into memory.
  const unsigned char* Fetch(int32_t offset, int32_t size);
  // Asks the processor for a held record ahead of its read.
  void Prefetch(int32_t offset) const;

  // Figures for the tests and the bench: groups planned and brought in,
  // scans of the census, reads of the file issued, and records found.
  struct Figures {
    int64_t groups = 0;
    int64_t groupsRead = 0;
    int64_t censusScans = 0;
    int64_t reads = 0;
    int64_t found = 0;
  };
  const Figures& figures() const { return m_figures; }

 private:
  enum Kind : uint32_t { kNode = 0, kBlock = 1, kMilestone = 2 };
  // A record wanted: its offset, and its bucket and kind as bucket << 2 | kind.
  struct Want {
    int32_t offset;
    uint32_t bucketKind;
  };

  int32_t SizeOf(uint32_t kind) const;
  int64_t CellOf(int32_t offset) const;
  int32_t CellStart(int64_t cell) const { return HEADER_SIZE + static_cast<int32_t>(cell) * m_nCell; }
  // Whether a record was found in the cell, while finders may be finding:
  // a cell is set by the finder whose windows hold the record, and looked at
  // by any.
  bool Found(int64_t cell) const;
  // Marks the cell found; false when it was already. A damaged file's records
  // may overlap, two in one cell that straddles the border of two finders'
  // windows: only the finder that marks the cell first takes its record.
  bool SetFound(int64_t cell);

  // A finder of the census: the scans of one stretch of the file's windows,
  // on a thread of its own when there are several (defined in the source).
  struct Finder;
  // Finds every record reachable from the seeds, scan after scan, with up
  // to readers finders at once.
  void Find(std::vector<Want> seeds, size_t readers);
  // One scan of the finder's windows; a failure of a read is kept in it.
  void Scan(Finder& finder);
  // Takes the wanted record when it is new: the root's kept, the others
  // noted; wants what it names. window is the one being scanned.
  void Take(Finder& finder, const Want& want, size_t window);
  void Wants(Finder& finder, int32_t offset, uint32_t kind, uint32_t bucket, size_t window);
  // The record's bytes: from the window read when it holds them, else read alone.
  const unsigned char* Bytes(Finder& finder, int32_t offset, int32_t size);
  void ReadWindow(Finder& finder, int64_t start, int64_t end);
  // Reads the window being scanned whole.
  void ReadScanned(Finder& finder);
  bool GatherRoot();
  void PlanGroups();
  void ReadGroup(size_t group);
  // Marks the record noted at the cell as held, its bytes taking their place
  // after those of the records marked before it; answers what it takes.
  size_t Mark(int64_t cell);
  // The stretches of the file that held records are read in at once.
  size_t Stretches() const;
  // The words of the marks that the stretch of that many takes, [first, end).
  std::pair<size_t, size_t> StretchWords(size_t stretch, size_t stretches) const;
  // Reads the bytes of the records marked into their places, a stretch of
  // the file on each reader: false when the file gave fewer bytes than one
  // of them takes. A failed read leaves nothing held and is raised.
  bool ReadMarked();
  // Copies the bytes of the records marked in the words of marks into their
  // places, reading the file window by window; false when the file gave
  // fewer bytes than one of them takes. Counts the reads in reads.
  bool Fill(size_t firstWord, size_t endWord, FileView& window, int64_t& reads) const;
  void DropHeld();
  // Readies Held's look-up for the records kept.
  void Index();
  // Where the held record that starts in the cell lies, its note first;
  // and what the held records of the word's cells in the mask take.
  const unsigned char* Place(int64_t cell) const;
  size_t HeldBytes(size_t word, uint64_t mask) const;
  size_t Used() const;
  // What the root's records and the list of its children take.
  size_t RootUsed() const;

  Reader m_read;
  Viewer m_view;
  int64_t m_nLength;
  int32_t m_nNodeStrings;
  int32_t m_nTransitionStrings;
  RecordSizes m_sizes;
  int32_t m_nLargest;
  int32_t m_kindSizes[4];
  size_t m_nBudget;
  size_t m_nReaders;
  int64_t m_nWindow;
  // Cells of the smallest record's size past the header, and the division
  // by it as a multiplication: (n * m_nCellMagic) >> m_nCellShift.
  int32_t m_nCell;
  uint64_t m_nCellMagic;
  int m_nCellShift;
  int64_t m_nCells;

  // The census: a bit per cell where a record was found, and for each such
  // cell a note of its bucket, kind and place in the cell:
  // bucket << (2 + m_nPlaceBits) | kind << m_nPlaceBits | place.
  std::vector<uint64_t> m_found;
  std::vector<uint16_t> m_notes;
  int m_nPlaceBits = 0;
  uint32_t m_nBuckets = 0;
  // The root's own records are noted with this bucket, which no group takes.
  uint32_t m_nRootBucket = 0;
  size_t m_nChildrenPerBucket = 1;
  // The memory a group may take.
  size_t m_nRoom = 0;
  std::vector<uint64_t> m_bucketBytes;
  // The first bucket of each group, and the bucket count at the end.
  std::vector<uint32_t> m_groupStarts;
  size_t m_nGroupHeld = SIZE_MAX;

  // For each 64 cells, a bit per cell where a record held starts, the same
  // for the blocks and the milestone records among them, and where in the
  // held bytes the first record held at or past them lies: side by side, so
  // that a look-up finds all four in one line of the processor's cache.
  struct Marks {
    uint64_t held = 0;
    uint64_t blocks = 0;
    uint64_t milestones = 0;
    uint32_t place = 0;
  };
  std::vector<Marks> m_marks;
  // The records held, each as its note and its bytes, one after the other in
  // file order (the root's alone while its children are listed).
  LargeBuffer m_held;
  size_t m_nHeldBytes = 0;
  size_t m_nRootBytes = 0;
  size_t m_nRootRecords = 0;
  // The root's children in token order, and by offset with their index.
  std::vector<int32_t> m_children;
  std::vector<std::pair<int32_t, uint32_t>> m_childrenByOffset;
  // The memory ran out while finding: the scans are given up.
  std::atomic<bool> m_bFull = false;

  // The records wanted by the scan under way, by window: each finder takes
  // those of its own windows, and hands the others on to the next scan.
  std::vector<std::vector<Want>> m_windows;

  Figures m_figures;
};

}  // namespace orrelin
