// CDictionary: a counted set of token strings kept as a trie of fixed-size
// records in one binary file, the dictionary file. Only one record of each
// kind is held in memory at a time; every operation works record by record.
//
// THE DICTIONARY FILE
//
// Three parameters fix the shape of a file and are stored in its header:
//   L  string length:       bytes of the token field of a slot, NUL included
//                           (a token holds at most L-1 bytes and no NUL)
//   N  node strings:        index slots in a node record and a milestone record
//   T  transition strings:  string slots in a transition block
// Every integer is a 32-bit signed little-endian value at whatever byte
// position the layout gives (most are unaligned). Every position held in a
// record is an absolute byte offset in the file; -1 means "none".
//
// Header, 100 bytes at offset 0:
//   offset size  contents
//   0      2     signature "OR"; zero while a build has not closed the file
//   2      4     L
//   6      4     N
//   10     4     T
//   14     4     node count: node records in the file
//   18     44    reserved, zero
//   62     4     distinct string count
//   66     4     cumulative string count: the sum of all counts added
//   70     30    reserved, zero
//
// String slot, L+4 bytes, the unit of every slot array:
//   0      L     token text followed by a NUL byte
//   L      4     value: a file offset; -1 marks the slot unused
// In a slot array the used slots come first, in ascending token order; the
// first slot whose value is -1 ends them. The token field of an unused slot
// has no meaning.
//
// Node record, (L+4)*N+13 bytes, one per trie node; the root is at offset 100:
//   0      4     node number: 1-based creation sequence, read by nothing
//   4      1     terminal flag: 1 when a stored string ends here
//   5      4     count: the sum of the counts added for that string
//   9      4     first milestone offset, -1 when there is no chain
//   13     N*(L+4)  index slots: first token of a transition block -> its offset
//
// Transition block, T*(L+4) bytes: T string slots, child token -> child node offset.
//
// Milestone record, (L+4)*N+4 bytes, an overflow page of a node's index:
//   0      4     next milestone offset, -1 at the end of the chain
//   4      N*(L+4)  index slots
//
// The index of a node is its own index slots followed by the index slots of
// each milestone record along its chain; across it the tokens ascend, and
// each names one transition block by its smallest token. Records are only
// ever appended at the end of the file and afterwards rewritten in place, so
// the order of appends fixes every offset.
//
// ERRORS
//
// Every file error, and a file that is rejected on opening, is a FileError
// naming the dictionary file. A string that cannot be stored (a token that
// does not fit, a count that would leave the 32-bit range, a file that would
// pass the 2 GiB reach of its offsets) is refused before anything is
// written, with RefusedString. Nothing is caught inside the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/edge_cache.h"
#include "store/slot_map.h"
#include "store/slot_runs.h"

namespace orrelin {

class PageCache;
class WalkRules;

// A string that the dictionary refused to store; nothing was written.
class RefusedString : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusal of a string that would take the file past the 2 GiB reach of
// its offsets: no further new string can be stored.
class FileLimitReached : public RefusedString {
 public:
  using RefusedString::RefusedString;
};

constexpr int32_t HEADER_SIZE = 100;
constexpr int32_t ROOT_NODE_OFFSET = HEADER_SIZE;

// Header fields.
constexpr int32_t kSignatureOffset = 0;
constexpr int32_t kStringLengthOffset = 2;
constexpr int32_t kNodeStringsOffset = 6;
constexpr int32_t kTransitionStringsOffset = 10;
constexpr int32_t kNodeCountOffset = 14;
constexpr int32_t kDistinctCountOffset = 62;
constexpr int32_t kCumulativeCountOffset = 66;

// Node record fields.
constexpr int32_t kNodeNumberOffset = 0;
constexpr int32_t kTerminalOffset = 4;
constexpr int32_t kCountOffset = 5;
constexpr int32_t kFirstMilestoneOffset = 9;
constexpr int32_t kNodeIndexOffset = 13;  // number, flag, count, first milestone

// Milestone record fields.
constexpr int32_t kNextMilestoneOffset = 0;
constexpr int32_t kMilestoneIndexOffset = 4;  // next milestone

// Bounds on L, N and T accepted from a header or a caller, so that a record
// always fits in memory comfortably: each parameter at most 4096 and each
// record at most 1 MiB.
constexpr int32_t kMaxParameter = 4096;
constexpr int64_t kMaxRecordSize = 1 << 20;

// The greatest offset a record may end at: offsets are 32-bit signed.
constexpr int64_t kMaxFileLength = INT32_MAX;

// How a dictionary reaches its file. Whatever the options, the file ends up
// holding the same records at the same offsets; they trade memory for
// speed, and memory stays within them whatever the size of the dictionary.
struct EngineOptions {
  // File pages held in memory; 0 moves every record straight to and from the file.
  size_t cacheBytes = size_t{24} << 20;
  // A node whose milestone chain is searched past this many records keeps
  // its chain's index in memory, sorted, so that a lookup or an insertion
  // there costs a binary search instead of a walk down the chain; 0 never.
  int32_t directoryMinRecords = 4;
  // Index slots that all such directories hold together at most (L+4 bytes
  // each); the least recently used are written back to make room.
  size_t directoryEntries = size_t{1} << 19;
  // Edges lately looked up or made, in a table that grows with them up to
  // this size, so that a walk along a string goes from node to node without
  // reading the nodes it passes or their blocks; 0 none. From the first
  // enumeration or node dump on, this memory holds file pages instead:
  // strings added after that walk the trie from the root.
  size_t edgeCacheBytes = size_t{8} << 20;
};

// The record-by-record path, with nothing held in memory beyond the record buffers.
constexpr EngineOptions kPlainEngine{0, 0, 0, 0};

class CDictionary {
 public:
  // Create constructor: creates the file, or empties it if it exists, and
  // reserves the header. Throws std::invalid_argument when L, N or T is out
  // of bounds, FileError when the file cannot be created.
  CDictionary(CString fileName, bool keepFile, int32_t stringLength, int32_t nodeStrings,
              int32_t transitionStrings, FileSystem& fs = FileSystem::Posix(), EngineOptions engine = {});

  // Open constructor: binds to an existing dictionary file. Opened for
  // reading, it shares the file with other readers and never writes to it:
  // its bytes and modification time stay as they were. Opened for writing,
  // it holds the file alone and Close writes the header back. A file that
  // is not a finished dictionary is rejected with a FileError marked damaged
  // before anything is written, and is left as it was; a file another job
  // holds is refused with FileError::InUse.
  enum class OpenMode { kRead, kReadWrite };
  explicit CDictionary(CString fileName, FileSystem& fs = FileSystem::Posix(), EngineOptions engine = {},
                       OpenMode mode = OpenMode::kRead);

  // Without a Close, the owner has abandoned the dictionary (an error
  // unwound it): the file is closed without its header, so an unfinished
  // build is never taken for a finished one. A file not kept is removed.
  virtual ~CDictionary();

  CDictionary(const CDictionary&) = delete;
  CDictionary& operator=(const CDictionary&) = delete;

  // Finishes the dictionary: makes the records durable, writes the header
  // with the final statistics and syncs it, closes the file and removes it
  // when it is not kept (a failed removal is ignored). Throws FileError on
  // any other failure. Later calls do nothing. A dictionary opened for
  // reading only is closed without writing.
  void Close();

  // --- Strings -----------------------------------------------------------

  // True when every token fits a slot's token field: at most L-1 bytes and no NUL byte.
  bool Fits(const TokenList& tokens) const;

  // Stores the string, or adds count to it; only in a dictionary created or
  // opened for writing. Throws RefusedString, with nothing written, when a token does not fit, a count would leave the
  // 32-bit range, or the file could pass its 2 GiB reach.
  void AddString(const TokenList& tokens, int32_t count);

  // Depth-first enumeration in token order: true when *tokens has been
  // replaced by the next stored string and *count set to its count.
  bool GetFirstString(TokenList* tokens, int32_t* count);
  bool GetNextString(TokenList* tokens, int32_t* count);

  // Appends one line per node reachable from the root to the named file:
  // "offset : F|N : count : " then "[token,offset] " per child. Writes
  // nothing when there is no node. Throws FileError naming the output file
  // when it cannot be written, or the dictionary file when a read fails.
  void WriteNodes(const CString& outputFile, FileSystem& fs = FileSystem::Posix());

  // --- Members read by the reports ---------------------------------------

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
  int32_t GetRootOffset() const { return ROOT_NODE_OFFSET; }

 private:
  void RemoveIfNotKept();
  void ComputeSizes();
  void AllocateBuffers();

  // Header.
  void ReadHeader();
  void WriteHeader();
  void BuildHeader();
  void ParseHeader();
  void ValidateHeader(int64_t fileLength);

  // Records: one seek and one transfer of one whole record each.
  void ReadNode(int32_t offset);
  void WriteNode(int32_t offset);
  int32_t AppendNode();
  void ReadTransition(int32_t offset);
  void WriteTransition(int32_t offset);
  int32_t AppendTransition();
  void ReadMilestone(int32_t offset);
  void WriteMilestone(int32_t offset);
  int32_t AppendMilestone();
  void ReadRecord(int32_t offset, unsigned char* buffer, int32_t size, const char* kind);
  int32_t AppendRecord(const unsigned char* buffer, int32_t size);

  // Fields of the record in m_pNode and m_pMilestone.
  unsigned char IsTerminal() const;
  void SetTerminal(unsigned char flag);
  int32_t GetCount() const;
  void SetCount(int32_t count);
  void SetNodeNumber(int32_t number);
  int32_t GetFirstMilestone() const;
  void SetFirstMilestone(int32_t offset);
  int32_t GetNextMilestone() const;
  void SetNextMilestone(int32_t offset);

  int32_t CreateNode();
  void ReadRoot();

  // Slot arrays.
  void LoadSlots(SlotMap& map, const unsigned char* slots, int32_t count) const;
  void StoreSlots(const SlotMap& map, unsigned char* slots, int32_t count) const;
  void LoadNodeIndex(SlotMap& map) const;
  void StoreNodeIndex(const SlotMap& map);
  void LoadTransition(SlotMap& map) const;

  // Slot arrays worked on where they lie: count slots from slots on.
  int32_t UsedSlots(const unsigned char* slots, int32_t count) const;
  // Where a token falls among the used slots: the last one whose token is
  // not greater (-1 when the first is greater), with its token and value;
  // whether it holds the token itself; whether a greater slot ended the scan.
  struct SlotScan {
    int32_t last = -1;
    std::string_view token;
    int32_t value = -1;
    bool equal = false;
    bool greaterSeen = false;
  };
  SlotScan ScanSlots(const unsigned char* slots, int32_t count, std::string_view token) const;
  void PutSlot(unsigned char* at, std::string_view token, int32_t value) const;
  void MarkUnused(unsigned char* slots, int32_t from, int32_t count) const;
  // Inserts token -> value among the used slots in token order, or sets its
  // value when the token is there, and marks the slots after them unused.
  // When every slot was used, the greatest slot of them all is left out and
  // answered.
  std::optional<SlotMap::Entry> InsertSlot(unsigned char* slots, int32_t count, std::string_view token,
                                           int32_t value) const;

  // Children of the current node.
  int32_t FindChild(const CString& token);
  // Loads the children of the current node for a walk, whose rules check
  // every record read on the way.
  void LoadChildren(SlotMap& children, WalkRules& rules);
  void InsertChild(const CString& token, int32_t child);
  void InsertNodeIndexSlot(const CString& token, int32_t block);
  void InsertMilestoneSlot(int32_t milestone, const CString& token, int32_t block);

  // Enumeration.
  void ResetEnumeration();
  std::unique_ptr<WalkRules> NewWalkRules() const;
  void WalkTo(int32_t offset);
  // Rejects the file as damaged when a walk begun at startReads record reads has read more than its trie can need.
  void CheckWalkReads(int64_t startReads) const;

  // Refuses the string before anything is written when it cannot be stored.
  void CheckCanAdd(const TokenList& tokens, int32_t count);
  // A string of one-byte tokens, few enough for a key of the edge table, as
  // its bytes in order (kept in m_byteString); empty for any other string.
  std::string_view ByteStringKey(const TokenList& tokens);
  // The parent under which the edge table holds such strings whole with
  // their end node: no node lies at a negative offset.
  static constexpr int32_t kByteStrings = -2;

  // The index slots of one node's milestone chain, in index order, kept in
  // memory; record j of the chain holds slots jN to jN+N-1. The file's copies
  // of the records from staleFrom on are out of date until written back.
  struct ChainDirectory {
    std::vector<int32_t> records;
    SlotRuns slots;
    size_t staleFrom = 0;
    uint64_t lastUse = 0;
  };

  // Where a token falls in the current node's chain: the last entry whose
  // token is not greater, and the milestone record that holds it.
  struct ChainHit {
    bool found = false;
    CString token;
    int32_t block = -1;
    int32_t record = -1;
  };

  void WrapInCache();
  // Before an enumeration or a node dump: writes the chain directories back
  // and gives the edge table's memory to the page cache.
  void BeginWalk();
  ChainHit SearchChain(const CString& token);
  ChainHit SearchDirectory(const ChainDirectory& directory, const CString& token) const;
  ChainDirectory* FindDirectory(int32_t node);
  ChainDirectory& LoadDirectory(int32_t node);
  void MakeRoomForDirectories();
  void InsertChainSlot(ChainDirectory& directory, const CString& token, int32_t block);
  void WriteDirectory(ChainDirectory& directory);
  void WriteAllDirectories();

  CString m_strFileName;
  FileSystem& m_fs;
  std::unique_ptr<BinaryFile> m_file;
  bool m_bKeepFile;
  bool m_bWritable = true;
  int32_t m_nCurrentNode = -1;
  int64_t m_nFileLength = 0;
  unsigned char m_header[HEADER_SIZE] = {};
  std::vector<unsigned char> m_pNode;
  std::vector<unsigned char> m_pNodeSave;
  std::vector<unsigned char> m_pTransition;
  std::vector<unsigned char> m_pMilestone;
  // A transition block with one slot more, where a child is inserted before
  // the block is written or split.
  std::vector<unsigned char> m_pGrownBlock;

  EngineOptions m_engine;
  EdgeCache m_edges;
  char m_byteString[EdgeCache::kMaxToken] = {};
  // The page cache in front of the file, when there is one.
  PageCache* m_pCache = nullptr;
  std::unordered_map<int32_t, ChainDirectory> m_directories;
  size_t m_nDirectoryEntries = 0;
  uint64_t m_nDirectoryClock = 0;
  // The last node asked about, and its directory or nullptr: most lookups
  // ask about the node just asked about.
  int32_t m_nLastDirectoryNode = -1;
  ChainDirectory* m_pLastDirectory = nullptr;

  std::vector<int32_t> m_nodeStack;
  std::vector<CString> m_tokenStack;
  // The children of each node of the path but the last, in a map per level
  // that is kept, with its room, when the walk goes up; and the position of
  // the next child to visit at each level.
  std::vector<SlotMap> m_childMaps;
  std::vector<size_t> m_childNext;
  // The rules the enumeration checks the records by, while it runs: a
  // damaged file whose child offsets loop or share a record would otherwise
  // be walked without end, or listed wrong.
  std::unique_ptr<WalkRules> m_pWalkRules;
  int64_t m_nRecordReads = 0;
  int64_t m_nWalkStartReads = 0;
};

// The tokens of a list concatenated in order, with nothing between them;
// AppendTokens puts them at the end of out.
CString JoinTokens(const TokenList& tokens);
void AppendTokens(CString& out, const TokenList& tokens);

}  // namespace orrelin
