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
// (Full()), the owner hands the build over to the record-by-record path with
// GoOnRecordByRecord, which writes what is built so far and answers a
// CDictionary that goes on from there on the same file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/dictionary.h"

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
  size_t groups() const { return groups_; }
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

 private:
  static constexpr size_t kChunkElements = size_t{1} << 14;
  size_t groupSize_;
  size_t groupShift_ = 0;  // 2^groupShift_ groups in a chunk
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t groups_ = 0;
};

class BulkDictionary {
 public:
  // Creates the file, or empties it if it exists, locks it and reserves the
  // header, as CDictionary's create constructor does. Throws
  // std::invalid_argument when L, N or T is out of bounds, FileError when
  // the file cannot be created or is in use.
  BulkDictionary(CString fileName, int32_t stringLength, int32_t nodeStrings, int32_t transitionStrings,
                 size_t memoryBytes, FileSystem& fs = FileSystem::Posix());

  // Without a Close, the build was abandoned: the file is closed with its
  // header zero, so it is never taken for a finished dictionary.
  ~BulkDictionary();

  BulkDictionary(const BulkDictionary&) = delete;
  BulkDictionary& operator=(const BulkDictionary&) = delete;

  // As CDictionary::Fits and CDictionary::AddString, refusals included:
  // RefusedString or FileLimitReached, with nothing changed.
  bool Fits(const TokenList& tokens) const;
  void AddString(const TokenList& tokens, int32_t count);

  // Bytes held for the dictionary, and whether they have passed the budget.
  size_t MemoryUsed() const;
  bool Full() const { return MemoryUsed() > m_nMemoryBudget; }

  // Writes every record built so far and hands the file, still locked and
  // with its header zero, to a CDictionary that goes on with the build
  // record by record; this object then holds nothing. Throws FileError when
  // a write fails.
  std::unique_ptr<CDictionary> GoOnRecordByRecord(EngineOptions engine);

  // Finishes the dictionary as CDictionary::Close does: writes the records
  // in offset order, syncs, writes the header and syncs again. The strings
  // stay listable. Throws FileError. Later calls do nothing.
  void Close();

  // Every stored string but the empty one, in enumeration order (token
  // order, a string before its extensions): its tokens joined, and its
  // count, until visit answers false.
  void ForEachString(const std::function<bool(std::string_view text, int32_t count)>& visit) const;

  // The node dump of CDictionary::WriteNodes, from memory; fails as it does.
  void WriteNodes(const CString& outputFile, FileSystem& fs = FileSystem::Posix()) const;

  // --- Members read by the reports, as CDictionary's -------------------
  int32_t m_nStringLength;
  int32_t m_nNodeStrings;
  int32_t m_nTransitionStrings;
  int32_t m_nNodeCount = 0;
  int32_t m_nNodeSize;
  int32_t m_nTransitionSize;
  int32_t m_nMilestoneSize;
  int32_t m_nDistinctCount = 0;
  int32_t m_nCumulativeCount = 0;

  const CString& fileName() const { return m_strFileName; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Tokens, interned: an id per distinct token, compared in token order
  // through the first eight bytes read big-endian, and the rest only when
  // those are equal.
  struct Token {
    uint64_t prefix;
    uint32_t start;  // in m_tokenBytes
    uint32_t length;
  };
  uint32_t Intern(std::string_view token);
  std::string_view TokenText(uint32_t id) const;
  bool Less(uint32_t a, uint32_t b) const;

  struct Node {
    uint32_t offset;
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
    uint32_t offset;
    uint32_t next;  // the next block in index order while its node keeps a list
    uint32_t used;
  };
  struct Milestone {
    uint32_t offset;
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

  // Walks a node's blocks in index order.
  class BlockCursor {
   public:
    BlockCursor(const BulkDictionary& d, uint32_t node);
    uint32_t block() const { return block_; }
    void Next();

   private:
    const BulkDictionary& d_;
    const Chain* chain_ = nullptr;
    uint32_t block_;
    size_t run_ = 0, inRun_ = 0;
  };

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

  void WriteRecords();
  void EncodeNode(uint32_t id, unsigned char* out) const;
  void EncodeBlock(uint32_t id, unsigned char* out) const;
  void EncodeMilestone(uint32_t id, BlockCursor& cursor, unsigned char* out) const;
  void PutSlot(unsigned char* at, uint32_t token, int32_t value) const;
  void Release();

  CString m_strFileName;
  FileSystem& m_fs;
  std::unique_ptr<BinaryFile> m_file;
  size_t m_nMemoryBudget;
  int64_t m_nFileLength = HEADER_SIZE;
  bool m_bWritten = false;

  std::vector<Token> m_tokens;
  std::string m_tokenBytes;
  std::vector<uint32_t> m_tokenTable;  // open addressing over token ids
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
  std::vector<Edge> m_edges;
  size_t m_nEdges = 0;

  ChunkedVector<Node> m_nodes;
  ChunkedVector<Block> m_blocks;
  GroupedVector<Slot> m_slots;  // T per block
  ChunkedVector<Milestone> m_milestones;
  std::vector<Chain> m_chains;
  size_t m_nRunEntries = 0;
};

}  // namespace orrelin
