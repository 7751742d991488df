// BulkDictionary: a build job's dictionary made in memory and written to its
// file once, sequentially, when the build is done.
//
// The layout of a dictionary file is a pure function of the strings added,
// in order: every record lies where the file ended when the record-by-record
// path (CDictionary) appended it. Nothing in that path needs to read a
// record back when its state is at hand, so this class runs the same
// insertion rules on compact state in memory: tokens interned once, per node
// its transition blocks in index order (a list, or sorted runs once it has
// many), per block its used slots, per node with a milestone chain the
// chain's records. Each record is given, as it is created, the offset at
// which the file would have grown by it. The index of a node is its own N
// slots followed by those of its chain, and milestone record j holds index
// slots N+jN to N+jN+N-1, so the chain's contents follow from the blocks.
//
// The file it writes equals the one CDictionary leaves for the same strings
// on every byte that has a meaning (the token field of an unused slot, and
// what follows the NUL of a used one, are zero here); its listings and node
// dump equal those of the file.
//
// Memory grows with the dictionary. Once MemoryUsed() passes the budget
// (Full()), the owner either hands the build over to the record-by-record
// path with GoOnRecordByRecord, which writes what is built so far and
// answers a CDictionary that goes on from there on the same file, or starts
// it over in passes (PartitionedBuild, below), each of which is a
// BulkDictionary over one range of first tokens.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/dictionary.h"
#include "store/format.h"
#include "store/records.h"

namespace orrelin {

// A vector that grows by fixed chunks: no copy and no doubling of its memory
// when it grows, so that what it holds is what it takes.
template <class T>
class ChunkedVector {
 public:
  static constexpr size_t kChunkBits = 14;
  static constexpr size_t kChunkSize = size_t{1} << kChunkBits;

  size_t size() const { return size_; }
  T& operator[](size_t i) { return chunks_[i >> kChunkBits][i & (kChunkSize - 1)]; }
  const T& operator[](size_t i) const { return chunks_[i >> kChunkBits][i & (kChunkSize - 1)]; }
  void push_back(const T& value) {
    if ((size_ & (kChunkSize - 1)) == 0 && (size_ >> kChunkBits) == chunks_.size()) {
      chunks_.push_back(std::make_unique<T[]>(kChunkSize));
    }
    (*this)[size_++] = value;
  }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }
  size_t MemoryUsed() const { return chunks_.size() * kChunkSize * sizeof(T) + chunks_.capacity() * sizeof(void*); }
  static constexpr size_t kChunkBytes = kChunkSize * sizeof(T);

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

// Groups of a fixed number of elements each, kept whole within one chunk:
// the slots of one transition block.
template <class T>
class GroupedVector {
 public:
  explicit GroupedVector(size_t groupSize) : groupSize_(groupSize) {
    while ((size_t{2} << groupShift_) * groupSize_ <= kChunkElements) ++groupShift_;
  }
  size_t groupSize() const { return groupSize_; }
  T* operator[](size_t group) {
    return &chunks_[group >> groupShift_][(group & ((size_t{1} << groupShift_) - 1)) * groupSize_];
  }
  const T* operator[](size_t group) const {
    return &chunks_[group >> groupShift_][(group & ((size_t{1} << groupShift_) - 1)) * groupSize_];
  }
  // A new group, its elements default-initialised.
  T* Add() {
    if ((groups_ >> groupShift_) == chunks_.size()) {
      chunks_.push_back(std::make_unique<T[]>(groupSize_ << groupShift_));
    }
    return (*this)[groups_++];
  }
  void clear() {
    chunks_.clear();
    groups_ = 0;
  }
  size_t MemoryUsed() const {
    return chunks_.size() * (groupSize_ << groupShift_) * sizeof(T) + chunks_.capacity() * sizeof(void*);
  }
  size_t ChunkBytes() const { return (groupSize_ << groupShift_) * sizeof(T); }

 private:
  static constexpr size_t kChunkElements = size_t{1} << 14;
  size_t groupSize_;
  size_t groupShift_ = 0;  // 2^groupShift_ groups in a chunk
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t groups_ = 0;
};

// The strings one pass of a partitioned build stores: those whose first
// token lies in [from, to), to unbounded when absent. The root pass
// (ownsRoot) stores none of them: it builds the root alone, from the first
// string of each first token and from the empty strings, and writes the
// root's records.
//
// A first token of more strings than a pass holds is split: the node of
// that token (split) stands in for the root. Its head pass (ownsRoot) builds
// that node alone, as the root pass builds the root, from the first string
// of each second token and from the strings of that one token; each pass of
// a range of second tokens [from, to) stores the strings of first token
// split whose second token lies there, below that node.
struct FirstTokenRange {
  static constexpr uint32_t kNoSplit = UINT32_MAX;
  uint32_t from = 0;         // ranks of tokens (see BulkDictionary::RankTokens)
  uint32_t to = UINT32_MAX;
  bool ownsRoot = false;
  uint32_t split = kNoSplit;  // the rank of the first token split, if any
};

// A stretch of a file: what a build in passes wrote there for one of the
// streams that share the file.
struct Extent {
  int64_t start;
  int64_t length;
};

// Writes records one after another from a file position on, through a buffer.
class RecordWriter {
 public:
  // Writes at start and on in a file of its own, or appends to the records.
  RecordWriter(BinaryFile& file, int64_t start, size_t bufferBytes = size_t{1} << 20);
  explicit RecordWriter(RecordFile& records);
  // Room for the next record of size bytes, zeroed, valid until the next
  // call. Inline: a build takes it for every record.
  unsigned char* Take(size_t size) {
    if (used_ + size > bufferBytes_ || used_ + size > buffer_.size()) MakeRoom(size);
    unsigned char* at = buffer_.data() + used_;
    std::memset(at, 0, size);
    used_ += size;
    return at;
  }
  void Flush();
  int64_t position() const { return flushedTo_ + static_cast<int64_t>(used_); }
  // Whether Take(size) keeps what earlier calls took where it is.
  bool Holds(size_t size) const { return used_ + size <= bufferBytes_; }

 private:
  // Writes what the buffer holds, and makes it hold size bytes at least.
  void MakeRoom(size_t size);

  BinaryFile* file_ = nullptr;
  RecordFile* records_ = nullptr;
  int64_t flushedTo_;
  int64_t syncStartedTo_ = 0;  // the records' disk writes were started up to here
  size_t bufferBytes_;
  std::vector<unsigned char> buffer_;
  size_t used_ = 0;  // the bytes of buffer_ taken since the last write
};

class PassPieces;
class WideRoot;

class BulkDictionary {
 public:
  // Creates the file, or empties it if it exists, locks it and reserves the
  // header, as CDictionary's create constructor does. Throws
  // std::invalid_argument when L, N or T is out of bounds, FileError when
  // the file cannot be created or is in use.
  BulkDictionary(CString fileName, int32_t stringLength, int32_t nodeStrings, int32_t transitionStrings,
                 size_t memoryBytes, FileSystem& fs = FileSystem::Posix());

  // A pass of a partitioned build: the strings of the range are built as
  // by one build, below the root, which the root pass builds; records lie
  // at positions (see Position) and the bytes each string of the range
  // appended go to growth[its number] (growth holds every string's), or
  // from kLargeGrowth bytes on, kLargeGrowth there and the bytes to the
  // pass's large growths, which its owner collects. Shapes
  // and file name are those of shape; no file is touched. Count refusals
  // and the 2 GiB limit are the owner's to rule out beforehand. Its strings
  // come as the ranks of their tokens, once the owner has given it the
  // ranked tokens: through AddTokenIds, every string of the range in the
  // order of the build, each with its number (the count of strings stored
  // before it, of any range) and its count.
  // A pass reads the tokens of tokensOf, which the passes running at once
  // share and none changes; without it, it holds tokens of its own.
  BulkDictionary(const BulkDictionary& shape, FirstTokenRange range, std::vector<uint16_t>& growth,
                 BulkDictionary* tokensOf = nullptr);
  static constexpr uint16_t kLargeGrowth = UINT16_MAX;
  // A string's number and the bytes it appended.
  using LargeGrowth = std::pair<uint64_t, uint32_t>;
  void AddTokenIds(uint64_t line, const uint32_t* ids, size_t count, int32_t stringCount = 1);
  // The root pass's strings: the first string (by number) of each first
  // token, in order, and then the empty strings: how many, what their
  // counts add up to, how many of them found the count at zero (made the
  // string distinct anew), and whether string 0 is one of them. AddFirstToken notes in rootAppends, by
  // rank, the bytes the root appended for it, which the range passes count
  // for the same string (see m_pRootAppends).
  // A head pass takes, the same way, the first string of each second
  // token as its AddFirstToken, and the strings of its one token as its
  // empty strings ("first": whether the first string of that token is one).
  void AddFirstToken(uint64_t line, uint32_t first);
  void AddEmptyStrings(int64_t strings, int32_t count, int32_t distinct, bool first);

  // The tokens added so far get ids in token order, their ranks; answers
  // the rank of each former id. byId, a value per former id (missing ones
  // are zero), comes out a value per rank. Only for a dictionary used to
  // intern tokens.
  std::vector<uint32_t> RankTokens(ChunkedVector<int64_t>& byId);
  // The rank of the first ranked token that is not less than token.
  uint32_t RankOf(std::string_view token) const;
  uint32_t Intern(std::string_view token);

  // Gives the records of a pass, encoded for the merge, to emit in pieces
  // of about pieceBytes each, in order; emit may keep what it is given.
  // Touches no file.
  void EncodePassRecords(const std::function<void(std::vector<unsigned char>& piece)>& emit, size_t pieceBytes) const;

  // Without a Close, the build was abandoned: the file is closed with its
  // header zero, so it is never taken for a finished dictionary.
  ~BulkDictionary();

  BulkDictionary(const BulkDictionary&) = delete;
  BulkDictionary& operator=(const BulkDictionary&) = delete;

  // As CDictionary::Fits and CDictionary::AddString, refusals included:
  // RefusedString or FileLimitReached, with nothing changed.
  bool Fits(TokenView tokens) const;
  void AddString(TokenView tokens, int32_t count);
  // A braced list of tokens is a TokenList.
  void AddString(const TokenList& tokens, int32_t count) { AddString(TokenView(tokens), count); }
  // Whether a string of that many tokens, every one new, would take more
  // than a quarter of the build's memory: one that long goes record by
  // record, as neither this build nor a pass could hold much of it.
  bool TooLong(size_t tokens) const;

  // Bytes held for the dictionary, and whether they have passed the budget,
  // with heldBeside bytes that the owner holds beside it within the budget.
  size_t MemoryUsed() const;
  bool Full(size_t heldBeside = 0) const;
  // The part of it that the interned tokens take.
  size_t TokenMemory() const;
  // What the root pass of a build in passes of the strings so far and
  // newFirstTokens children of the root more, each a token of its own,
  // would hold (see PartitionedBuild::RootPassMemory).
  size_t RootPassMemory(size_t newFirstTokens) const;
  // The children of the root.
  uint64_t RootChildren() const { return m_nRootChildren; }

  // Writes every record built so far and hands the file, still locked and
  // with its header zero, to a CDictionary that goes on with the build
  // record by record; this object then holds nothing. Throws FileError when
  // a write fails.
  std::unique_ptr<CDictionary> GoOnRecordByRecord(EngineOptions engine);

  // Finishes the dictionary as CDictionary::Close does: writes the records
  // in offset order, syncs, writes the header and syncs again. The strings
  // stay listable. Throws FileError. Later calls do nothing.
  void Close();
  // Writes the records now, as Close would (Close then only syncs and
  // writes the header), while work runs on a thread of its own; work may
  // only read this dictionary. Throws FileError, or what work threw, once
  // both are done.
  void WriteRecordsWhile(const std::function<void()>& work);

  // Every stored string but the empty one, in enumeration order (token
  // order, a string before its extensions): its tokens joined, and its
  // count, until visit answers false.
  void ForEachString(const std::function<bool(const JoinedTokens& tokens, int32_t count)>& visit) const;

  // Every node reachable from the root, depth first, each before its
  // children: node, then child for each of its children in token order,
  // then nodeDone, which answers whether to go on. The node dump's walk.
  // In a pass, only the nodes it writes: the root only in the pass that
  // owns it (with every child of the root), and the subtrees of its range;
  // offsets are then positions (see PartitionedBuild::OffsetOf).
  void ForEachNode(const std::function<void(int64_t offset, bool terminal, int32_t count)>& node,
                   const std::function<void(std::string_view token, int64_t child)>& child,
                   const std::function<bool()>& nodeDone) const;

  // The figures the reports read, as CDictionary's.
  const DictionaryStatistics& Statistics() const { return m_statistics; }

  const CString& fileName() const { return m_strFileName; }

 private:
  DictionaryStatistics m_statistics;

  static constexpr uint32_t kNone = UINT32_MAX;
  // Where a record lies: in one build, its file offset; in a pass of a
  // partitioned build, the number of the string that made it (the count of
  // strings stored before) in the high half and its offset among the bytes
  // that string appended in the low half.
  using Position = uint64_t;
  static constexpr Position kNoPosition = UINT64_MAX;

  // Tokens, interned: an id per distinct token, compared in token order
  // through the first eight bytes read big-endian, and the rest only when
  // those are equal.
  struct Token {
    uint64_t prefix;
    uint32_t start;  // in m_tokenBytes
    uint32_t length;
  };
  std::string_view TokenText(uint32_t id) const;
  bool Less(uint32_t a, uint32_t b) const;
  static size_t RootPassHolds(size_t tokens, size_t tokenBytes, size_t rootChildren);
  // What a pass holds however few its strings: the first chunk of its
  // nodes, blocks, slots and milestone records, and its first edge table.
  size_t PassFloorMemory() const;

  struct Node {
    Position position;
    int32_t count;
    uint32_t firstBlock;  // head of the block list, kNone when it has no child
    uint32_t blockCount : 31;
    uint32_t terminal : 1;
    uint32_t chain;  // index into m_chains, kNone while it has no milestone record
  };
  struct Slot {
    uint32_t token;
    uint32_t child;  // node id
  };
  struct Block {
    Position position;
    uint32_t next;  // the next block in index order while its node keeps a list
    uint16_t used;
    uint16_t ofRoot;
  };
  struct Milestone {
    Position position;
    uint32_t node;
    uint32_t next;  // the next record of the chain, kNone at its end
  };
  // A block in a run, with its first token and that token's prefix at hand
  // for the bisection.
  struct RunEntry {
    uint64_t prefix;
    uint32_t token;
    uint32_t block;
  };
  // A node with a milestone chain: its records, and once the node has many
  // blocks, the blocks in index order in runs (the list is left then).
  struct Chain {
    uint32_t firstMilestone = kNone;
    uint32_t lastMilestone = kNone;
    uint32_t records = 0;
    std::vector<std::vector<RunEntry>> runs;
  };
  bool Less(uint32_t token, const RunEntry& first) const;
  RunEntry EntryOf(uint32_t block) const;

  // Where a block lies in its node's index.
  struct IndexPlace {
    uint32_t block = kNone;
    uint32_t position = 0;    // 0-based in the index; exact while below N
    size_t run = 0, inRun = 0;  // runs
  };

  // Where a walk of a node's blocks in index order stands: block is kNone
  // past the last one.
  struct BlockPlace {
    uint32_t chain;  // kNone while the node keeps its blocks in a list
    uint32_t block;
    uint32_t run = 0, inRun = 0;
  };
  BlockPlace FirstBlock(uint32_t node) const;
  void NextBlock(BlockPlace& place) const;

  // Walks a node's blocks in index order.
  class BlockCursor {
   public:
    BlockCursor(const BulkDictionary& d, uint32_t node) : d_(d), place_(d.FirstBlock(node)) {}
    uint32_t block() const { return place_.block; }
    void Next() { d_.NextBlock(place_); }

   private:
    const BulkDictionary& d_;
    BlockPlace place_;
  };

  // A node's place in a depth-first walk of the trie: its blocks, and the
  // next slot of the block (the next rank, for a range pass's root).
  struct WalkFrame {
    BlockPlace blocks;
    uint32_t slot;
  };
  // A range pass keeps the children of its root by rank alone, which is
  // token order: the root pass builds the root's blocks.
  bool RootByRank() const { return m_pRootAppends && !m_range.ownsRoot; }
  // The next child of the frame's node (the root when root) as its slot,
  // or false when there is none.
  bool NextChild(WalkFrame& frame, bool root, Slot& next) const;

  Slot* SlotsOf(uint32_t block) { return m_slots[block]; }
  const Slot* SlotsOf(uint32_t block) const { return m_slots[block]; }
  uint32_t FirstToken(uint32_t block) const { return SlotsOf(block)[0].token; }

  uint32_t CreateNode();
  uint32_t AppendBlock();
  void AppendMilestoneIfNeeded(uint32_t node);
  // The last block of the node's index whose first token is not greater
  // than token, or the first block when there is none; kNone with no block.
  IndexPlace ChooseBlock(uint32_t node, uint32_t token) const;
  void InsertChild(uint32_t node, uint32_t token, uint32_t child);
  void InsertBlockAfter(uint32_t node, const IndexPlace& place, uint32_t block);
  void MakeRuns(uint32_t node);

  // A field of a record that holds the offset of another record, known
  // once the record is written.
  struct Reference {
    int32_t field;
    Position target;
  };
  enum class RecordKind : uint8_t { kNode, kBlock, kMilestone };
  // Every record in position order, the node number left zero; owned: only
  // the records this pass writes (not those of the root unless it owns it).
  void ForEachRecord(const std::function<void(RecordKind, uint32_t id, Position, BlockCursor*)>& visit,
                     bool owned) const;
  int32_t RecordSize(RecordKind kind) const;
  void Encode(RecordKind kind, uint32_t id, BlockCursor* cursor, unsigned char* out,
              std::vector<Reference>& refs) const;
  void EncodeNode(uint32_t id, unsigned char* out, std::vector<Reference>& refs) const;
  void EncodeBlock(uint32_t id, unsigned char* out, std::vector<Reference>& refs) const;
  void EncodeMilestone(uint32_t id, BlockCursor& cursor, unsigned char* out, std::vector<Reference>& refs) const;
  void PutToken(unsigned char* at, uint32_t token) const;
  void WriteRecords();
  // One record of a pass's stream, as EncodePassRecords makes them.
  static void PutPassEntry(PassPieces& pieces, Position position, RecordKind kind, const unsigned char* record,
                           int32_t size, const std::vector<Reference>& refs);
  friend class PartitionedBuild;
  friend class WideRoot;
  friend class LeafRootBuild;
  void Release();
  Position Here() const { return m_nLine << 32 | static_cast<uint64_t>(m_nWithin); }

  CString m_strFileName;
  FileSystem& m_fs;
  RecordFile m_records;
  size_t m_nMemoryBudget;
  // In one build, m_nWithin is the file's length; in a pass, the bytes the
  // current string has appended, and m_nLine its number.
  uint64_t m_nLine = 0;
  int64_t m_nWithin = HEADER_SIZE;
  bool m_bWritten = false;

  void StartPassString(uint64_t line);
  void StoreLine(int32_t count);
  FirstTokenRange m_range;
  // Where the appends below the pass's root begin: from m_nStartWithin in
  // string m_nStartLine, the one that made the root (after the root itself
  // and, for a split token's node, what the root appended for it), and from
  // the start of every later string.
  uint64_t m_nStartLine = 0;
  int64_t m_nStartWithin = 0;
  // Begins the appends of string `line` below the pass's root.
  int64_t StartOf(uint64_t line) const { return line == m_nStartLine ? m_nStartWithin : 0; }
  std::vector<uint16_t>* m_pGrowth = nullptr;  // in a pass
  // Of a pass, the strings that appended kLargeGrowth bytes or more.
  std::vector<LargeGrowth> m_largeGrowths;
  void NoteGrowth(uint64_t line, int64_t bytes);
  // In a pass, by rank of a first token: the bytes the root appended when
  // the token first came; the root pass fills it, a range pass reads it.
  std::vector<uint32_t>* m_pRootAppends = nullptr;
  // The root pass's root, once it has a child: what it holds is a few
  // bytes a child rather than a node of its own (see WideRoot).
  std::unique_ptr<WideRoot> m_pWideRoot;

  // The tokens, its own or those of the build it is a pass of.
  ChunkedVector<Token> m_ownTokens;
  std::string m_ownTokenBytes;
  ChunkedVector<Token>& m_tokens;
  std::string& m_tokenBytes;
  std::vector<uint32_t> m_tokenTable;  // open addressing over token ids
  std::array<uint32_t, 256> m_byteTokens;  // the id of each one-byte token, kNone for none
  uint32_t InternHashed(std::string_view token, uint64_t hash);
  // Interns each of the tokens, ids[i] the id of tokens[i].
  void InternAll(TokenView tokens, uint32_t* ids);
  std::vector<uint32_t> m_lineTokens;
  std::vector<Slot> m_grown;  // a block's slots and the one inserted, while it splits

  // Every edge of the trie, (parent, token) -> child, in open addressing:
  // a lookup costs one probe where the index would cost a bisection.
  struct Edge {
    uint32_t parent;
    uint32_t token;
    uint32_t child;
  };
  uint32_t FindEdge(uint32_t parent, uint32_t token) const;
  void AddEdge(uint32_t parent, uint32_t token, uint32_t child);
  void PrefetchEdge(uint32_t parent, uint32_t token) const;
  std::vector<Edge> m_edges;
  size_t m_nEdges = 0;
  std::vector<uint32_t> m_rootChildren;  // by token less the range's first, kNone where none

  ChunkedVector<Node> m_nodes;
  ChunkedVector<Block> m_blocks;
  GroupedVector<Slot> m_slots;  // T per block
  ChunkedVector<Milestone> m_milestones;
  std::vector<Chain> m_chains;
  size_t m_nRunEntries = 0;
  size_t m_nRootChildren = 0;
};

// A build in passes, each over one range of first tokens, that stays within
// a memory budget whatever the input. A first reading notes every string:
// its tokens, interned, go to a temporary file as ids. As that file is
// sorted into buckets by first token, the root pass builds the root from
// the first string of each first token; then each pass reads its buckets
// and builds the strings of its range below the root, and writes its
// records, with their positions, after those of the passes before it to a
// temporary file that they share; its part of the listing goes to another. The
// merge turns positions into offsets by the bytes each string appended and
// writes the dictionary in one sequential sweep, checking that every record
// lands where its offset says. The temporary files lie beside the
// dictionary and are removed as soon as they are made (they live on while
// open), so that they go however the job ends; together they take up to
// about 2.4 times the dictionary's size.
//
// Preconditions, for the owner to rule out with StringsNoted and
// LongestFile: no count can leave the 32-bit range (every string counts 1,
// fewer than 2^31 of them, or the counts noted add up in magnitude to no
// more than 2^31 - 1), and the file cannot reach 2 GiB.
class PartitionedBuild {
 public:
  // Takes over the file of bulk, whose strings are dropped. The strings
  // noted go to the interning thread in batches of about noteBatchBytes.
  static constexpr size_t kNoteBatchBytes = size_t{256} << 10;
  explicit PartitionedBuild(BulkDictionary& bulk, size_t noteBatchBytes = kNoteBatchBytes);
  ~PartitionedBuild();

  PartitionedBuild(const PartitionedBuild&) = delete;
  PartitionedBuild& operator=(const PartitionedBuild&) = delete;

  // Notes a string that fits, counted once. Throws FileError, or
  // std::bad_alloc from the interning of strings noted before it.
  void Note(TokenView tokens);
  // Notes a string that fits with its count, which its entries carry to
  // the passes; a build notes every string this way or none, and no count
  // may leave the 32-bit range as the strings are added. Throws as Note.
  void Note(TokenView tokens, int32_t count);
  // The strings noted are interned on a thread of their own, a batch at a
  // time, while the next batch is noted: this waits for the last batch and
  // writes what is left. Plan and PlanForMemory do it first. Throws as Note.
  void EndNoting();
  int64_t StringsNoted() const { return m_nStrings; }
  // The longest the file could grow, every token of every string new.
  int64_t LongestFile() const { return m_nLongest; }
  // What the root pass holds beside what every pass holds: the root's
  // part, a few dozen bytes a child of the root, and every token with its
  // rank. When the root is wide it is the most the build holds at once.
  // While strings are noted, it counts those whose batches are interned;
  // after EndNoting, every string.
  size_t RootPassMemory() const;
  // Hands the file, with nothing in it, to the record-by-record path instead.
  std::unique_ptr<CDictionary> StartRecordByRecord(EngineOptions engine);

  // Sorts the strings into buckets by ranges of first tokens, and gives
  // each pass a run of buckets: ranges cut at the boundaries given (each
  // starts a range), bucketsPerPass of them a pass; or ranges of about
  // equal numbers of tokens, a few for every pass needed for the build to
  // stay within memoryBytes, a token of a pass taking bytesPerToken (each
  // pass tells better, and the passes after it take their buckets by the
  // most a token took so far). The buckets are written when the passes run.
  // Up to `workers` passes run at once, each on a thread of its own; a
  // build planned for memory runs fewer when the memory would leave each
  // of them too little, and those that run at once share it.
  // A first token of splits (a first token and a second) is split (see
  // FirstTokenRange): its head pass, then its strings in ranges of second
  // tokens, one cut at each second token given for it, a pass each. A
  // counted build planned for memory splits each first token whose tokens
  // would fill more than a bucket, so that the passes it makes stay small
  // enough to run side by side.
  using SplitCut = std::pair<CString, CString>;
  void Plan(const std::vector<CString>& boundaries, size_t bucketsPerPass = 1, size_t workers = 1,
            const std::vector<SplitCut>& splits = {});
  void PlanForMemory(size_t memoryBytes, double bytesPerToken, size_t workers = 1);
  size_t passes() const { return m_passBuckets.size() - 1; }
  size_t workers() const { return m_nWorkers; }

  // Runs the passes, and merges what they leave in pass order. Each pass,
  // once it has all its strings, is given to passWork on a thread of its
  // own beside the one that encodes the pass's records, and at the same
  // time as the work of other passes: passWork may only read its pass.
  // What it answers is given to passDone on this thread once the pass's
  // records are written, pass after pass, the root pass's first with
  // nothing (the root pass has no work): for reports of its own that
  // write files. Without a passDone, it is the pass's part of the listing.
  // A passDone that reads only the root pass (of the others, only what
  // they made, their figures and their large growths) lets each of them
  // let go of its strings, and of its place among the passes that run at
  // once, as soon as its records are encoded (doneReadsPasses false).
  // Every file is read and written on this thread alone, in an order that
  // depends on the plan only. progress is told how far the passes have
  // read. Throws FileError, or what passWork or passDone throws, once every
  // thread has stopped.
  void RunPasses(const std::function<std::string(const BulkDictionary& pass)>& passWork,
                 const std::function<void(int64_t done, int64_t total)>& progress,
                 const std::function<void(const BulkDictionary& pass, std::string& made)>& passDone = {},
                 bool doneReadsPasses = true);

  // The listing, pass after pass, read back in pieces.
  void ForEachListingPiece(const std::function<void(std::string_view)>& visit);

  // Merges the passes into the dictionary's file without syncing it, so
  // that work can go on while its records reach the disk. Once the offsets
  // are known (OffsetOf), step is told, every kMergeStep bytes of records
  // written and at the end, how many are written of how many, so that
  // another report can read and write its files in turn, in an order
  // that depends on the strings alone. Throws FileError, or what step
  // throws. Later calls do nothing.
  static constexpr int64_t kMergeStep = int64_t{1} << 20;
  void WriteMerged(const std::function<void(int64_t written, int64_t length)>& step = {});
  // Merges the passes into the dictionary unless WriteMerged did, then
  // finishes it as CDictionary::Close does. Throws FileError. Later calls
  // do nothing.
  void Close();
  // Once merged: the file offset of the record that a pass placed at
  // position (as its ForEachNode tells it).
  int64_t OffsetOf(uint64_t position) const {
    return static_cast<int64_t>(m_offsets[position >> 32]) + static_cast<int64_t>(position & UINT32_MAX);
  }
  // Asks the memory for what OffsetOf(position) reads, which lies anywhere
  // in a table of a few bytes a string, ahead of the call.
  void PrefetchOffset(uint64_t position) const { __builtin_prefetch(m_offsets.data() + (position >> 32)); }

  const CString& fileName() const { return m_strFileName; }
  // The temporary files: the strings noted, those same strings sorted into
  // buckets, the passes' records (the root pass's first), the listing.
  CString StringsFileName() const;
  CString BucketsFileName() const;
  CString PassesFileName() const;
  CString ListingFileName() const;

  // The figures the reports read, as CDictionary's.
  const DictionaryStatistics& Statistics() const { return m_statistics; }

 private:
  friend class LeafRootBuild;
  DictionaryStatistics m_statistics;

  // A temporary file, named beside the dictionary and removed at once.
  struct TemporaryFile {
    CString name;
    std::unique_ptr<BinaryFile> file;
  };
  TemporaryFile MakeTemporary(const CString& name);
  void AppendListing(std::string_view text);
  void FlushListing();
  void GroupBuckets(size_t pass, double bytesPerToken);
  FirstTokenRange PassRange(size_t pass) const;
  // A first token split: the buckets from its head's on are its own. While
  // the strings are sorted into buckets, what its head pass is built from
  // is noted; the head pass, which runs before the passes of its ranges,
  // notes what its node appended for each second token, which they read.
  struct SplitToken {
    uint32_t first = 0;  // its rank
    size_t headBucket = 0;
    std::vector<uint32_t> cuts;  // where its ranges of second tokens begin, from rank 0
    std::vector<std::pair<uint32_t, uint32_t>> seconds;  // the first string of each second token, and that token
    std::vector<uint32_t> appends;  // by rank of a second token, what its node appended for it
    std::vector<bool> seen;
    uint64_t firstLine = 0;  // the string that made its node
    int64_t firstStart = 0;  // and where the appends below the node begin in it
    // The strings of that one token.
    int64_t alone = 0;
    int64_t aloneCount = 0;
    int32_t aloneDistinct = 0;
    bool startsAlone = false;
  };
  std::vector<SplitToken> m_splits;
  static constexpr uint32_t kNoSplit = UINT32_MAX;
  std::vector<uint32_t> m_bucketSplit;  // by bucket: the split token it is of, kNoSplit for none
  // Makes the buckets: one from each first token of cuts (ranks, the first
  // 0) to the next, except that each first token of splits (its rank, and
  // the second tokens its ranges begin at, the first 0) takes a head bucket
  // and one a range of its second tokens.
  void CutBuckets(std::vector<uint32_t> cuts, std::vector<std::pair<uint32_t, std::vector<uint32_t>>> splits);
  uint32_t FirstRankOf(size_t bucket) const {
    return m_bucketSplit[bucket] == kNoSplit ? m_bucketCuts[bucket] : m_splits[m_bucketSplit[bucket]].first;
  }
  bool IsHead(size_t bucket) const {
    return m_bucketSplit[bucket] != kNoSplit && m_splits[m_bucketSplit[bucket]].headBucket == bucket;
  }
  // Of a counted build: the tokens of the strings by their first two
  // tokens' ids (first << 32 | second), which a split is cut by.
  std::unordered_map<uint64_t, int64_t> m_tokensByPair;
  // Answers the bytes written to the buckets.
  // Answers the bytes written to the buckets; root, when given, takes the
  // first string of each first token.
  int64_t SortIntoBuckets(const std::function<void(int64_t done)>& progress, BulkDictionary* root);

  CString m_strFileName;
  FileSystem& m_fs;
  RecordFile m_dictionary;
  const BulkDictionary& m_shape;
  // The bytes each string appended, two bytes a string, those that
  // appended more beside; once closed, the offset at which each string's
  // appends begin.
  std::vector<uint16_t> m_growth;
  std::vector<BulkDictionary::LargeGrowth> m_largeGrowths;
  std::vector<uint32_t> m_offsets;
  // The first reading: the tokens interned, and the strings as their ids.
  std::unique_ptr<BulkDictionary> m_tokens;
  TemporaryFile m_strings;
  int64_t m_nStringsLength = 0;  // the bytes written to m_strings
  int64_t m_nStrings = 0;
  // The strings noted go to the interning thread in batches: one is
  // filled on the job's thread while the thread interns those before,
  // whose entries the job's thread then writes, in order. Only the thread
  // touches m_tokens, m_tokensByFirst and m_nFirstTokens until EndNoting.
  struct NoteBatch;
  class Interning;
  std::unique_ptr<NoteBatch> m_filling;
  std::vector<std::unique_ptr<NoteBatch>> m_spareBatches;
  std::unique_ptr<Interning> m_interning;
  size_t m_nNoteBatchBytes;
  void InternBatch(NoteBatch& batch);
  // Waits for the oldest batch handed over and writes its entries.
  void WriteInterned();
  // What the batches written so far hold, for RootPassMemory.
  size_t m_nInternedTokens = 0;
  size_t m_nInternedTokenBytes = 0;
  int64_t m_nInternedFirstTokens = 0;
  // Whether the strings are noted with their counts, which then follow
  // each string's token count in its entries.
  bool m_bCounted = false;
  bool m_bMerged = false;
  size_t CountBytes() const { return m_bCounted ? 4 : 0; }
  void NoteEntry(TokenView tokens, int32_t count);
  int64_t m_nLongest = HEADER_SIZE;
  ChunkedVector<int64_t> m_tokensByFirst;  // by id, then by rank once ranked
  size_t m_nPassMemory = 0;
  size_t m_nBufferBytes;  // what the buffers of the build's files share
  double m_dPlannedPerToken = 0;
  int64_t m_nFirstTokens = 0;
  int64_t m_nEmpty = 0;
  int64_t m_nEmptyCount = 0;
  int32_t m_nEmptyDistinct = 0;
  bool m_bStartsEmpty = false;
  std::vector<uint32_t> m_rootAppends;
  // The root pass takes the first string of each first token as the
  // strings are sorted into buckets, and the empty strings after them.
  void FinishRootPass(BulkDictionary& root,
                      const std::function<void(const BulkDictionary& pass, std::string& made)>& passDone);
  // A pass, the root pass too, shares the root's appends and reads the
  // build's tokens (it is made with them); at its end it adds its figures
  // to the build's.
  void StartPass(BulkDictionary& pass);
  void EndPass(BulkDictionary& pass);
  // The rank of each token by its id, which the passes read as they run.
  std::vector<uint32_t> m_rank;
  // The strings sorted by first token into buckets, each a range of ranks
  // from its cut to the next, with its tokens; pass p takes the buckets
  // from m_passBuckets[p] to m_passBuckets[p + 1].
  std::vector<uint32_t> m_bucketCuts;
  std::vector<int64_t> m_bucketTokens;
  // The buckets share a file, each the extents its entries went to; so do
  // the passes' records, each pass an extent of them, one after another.
  TemporaryFile m_buckets;
  std::vector<std::vector<Extent>> m_bucketExtents;
  std::vector<size_t> m_passBuckets;
  std::vector<int64_t> m_bucketBytes;
  TemporaryFile m_records;
  std::vector<Extent> m_passExtents;
  void AppendPassRecords(const std::vector<unsigned char>& piece);
  size_t m_nWorkers = 1;
  struct RunningPass;
  class WorkerSlots;
  std::unique_ptr<RunningPass> StartRangePass(size_t pass, const std::function<std::string(const BulkDictionary&)>& passWork,
                                              const std::function<void(int64_t read)>& progress, WorkerSlots& slots,
                                              bool keepsState);
  void FinishRangePass(RunningPass& running, const std::function<void(const BulkDictionary&, std::string&)>& passDone,
                       WorkerSlots& slots);
  TemporaryFile m_listing;
  std::string m_listingBuffer;
  int64_t m_nListingLength = 0;
};

}  // namespace orrelin
