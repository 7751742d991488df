// CDictionary: a counted set of token strings kept as a trie of fixed-size
// records in one binary file, the dictionary file. Only one record of each
// kind is held in memory at a time; every operation works record by record.
//
// The store's rooms, each in a header of its own:
//   format.h      the file's format: offsets, sizes, signature, bounds
//   slot_array.h  the slot arrays of a record's bytes
//   records.h     whole records read, written and appended, the page cache beneath
//   chains.h      the milestone chains, walked or searched in their directories
//   edge_cache.h  edges and whole words lately looked up or made
// CDictionary itself holds the lifecycle, the header and the trie's
// algorithms: lookup, insertion, splitting, adding a string and the walks.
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
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/chains.h"
#include "store/edge_cache.h"
#include "store/format.h"
#include "store/records.h"
#include "store/slot_array.h"
#include "store/slot_map.h"

namespace orrelin {

class WalkRules;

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
  // each); the least recently used are written back to make room. A chain
  // whose index would take more than half of them is held thin (store/chains.h).
  size_t directoryEntries = size_t{1} << 19;
  // Edges lately looked up or made, in a table that grows with them up to
  // this size, so that a walk along a string goes from node to node without
  // reading the nodes it passes or their blocks; 0 none. From the first
  // enumeration or node dump on, this memory holds file pages instead:
  // strings added after that walk the trie from the root.
  size_t edgeCacheBytes = size_t{8} << 20;
  // A dictionary changed through a copy holds this much of its changes in
  // memory until the copy is written (store/pending_copy.h).
  size_t copyChangeBytes = size_t{24} << 20;
  // Threads that list the strings of a file held whole at once
  // (CDictionary::ListInParts), at most; no more than the machine's
  // processors are used. 1 lists on the caller's thread alone. As many
  // read a long milestone chain ahead of a read-only lookup down it, in
  // chunks of 128 KiB, eight a thread (store/read_ahead.h), and as many
  // gather the records of an add's first batch (store/batch_add.h).
  size_t listThreads = 4;
  // The memory those chunks hold at most: no more threads read ahead than
  // their chunks fit in it, and none when two do not fit.
  size_t readAheadBytes = size_t{5} << 20;
};

// The record-by-record path, with nothing held in memory beyond the record buffers.
constexpr EngineOptions kPlainEngine{0, 0, 0, 0, 0};

// The keep-file flag of the create constructor: the file stays once the
// dictionary is closed (the jobs' choice), or is removed then.
constexpr bool kKeepFile = true;
constexpr bool kRemoveFile = false;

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

  // Copying constructor: opens the dictionary file original for reading, as
  // the open constructor does (the caller holding it locked), and makes
  // every change to a copy of it named copyName, created anew and held
  // alone, which Close finishes; the original is never written. The copy
  // is written whole in one pass, its changes in place, when it is first
  // made durable or once its changes outgrow engine.copyChangeBytes; the
  // page cache reads the original until then. Errors are those of the open
  // constructor; the copy is damaged when the original is.
  CDictionary(CString copyName, const CString& original, FileSystem& fs, EngineOptions engine);

  // Resume constructor: goes on with a build whose first records another
  // writer (a bulk build) has put in the file, created and locked, whose
  // header is still zero: nodeCount nodes and the counts given.
  CDictionary(CString fileName, RecordFile records, int32_t stringLength, int32_t nodeStrings,
              int32_t transitionStrings, int32_t nodeCount, int32_t distinctCount, int32_t cumulativeCount,
              FileSystem& fs = FileSystem::Posix(), EngineOptions engine = {});

  // Hands the file, still locked, to another writer; the dictionary then
  // holds nothing, and neither Close nor the destructor touch the file.
  RecordFile ReleaseRecords();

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
  bool Fits(TokenView tokens) const;
  bool Fits(const TokenList& tokens) const { return Fits(TokenView(tokens)); }

  // Stores the string, or adds count to it; only in a dictionary created or
  // opened for writing. Throws RefusedString, with nothing written, when a token does not fit, a count would leave the
  // 32-bit range, or the file could pass its 2 GiB reach.
  void AddString(TokenView tokens, int32_t count);
  // A braced list of tokens is a TokenList.
  void AddString(const TokenList& tokens, int32_t count) { AddString(TokenView(tokens), count); }

  // The count of the stored string, or nothing when it is not stored (also
  // when a token does not fit). A lookup only: it writes nothing and leaves
  // every later record, listing and dump as they would have been without
  // it, and an enumeration under way goes on undisturbed. Throws FileError
  // when the file cannot be read, marked damaged when a record on the way
  // lies outside it or a chain loops.
  std::optional<int32_t> FindString(const TokenList& tokens);

  // FindString's answers for many strings at once, answers[i] for
  // strings[i], in a walk down the trie a level at a time for all of them:
  // each level reads its records in the order of their offsets, a node or
  // a chain once however many strings pass it, neighbours in one transfer.
  // It keeps nothing (no page, edge or directory) and needs no cache: it
  // holds the strings' bytes twice, up to some hundred bytes more a string,
  // and a transfer of at most 256 KiB (and, down a long chain walked
  // alone, the read-ahead of store/read_ahead.h), so a dictionary asked
  // this way is best opened with none. A lookup like FindString: it reads the records
  // that FindString reads for each of the strings, and throws FileError as
  // it does when one of them is damaged.
  std::vector<std::optional<int32_t>> FindStrings(const std::vector<TokenList>& strings);

  // The offset of the node that the tokens lead to from the root, stored
  // string or not; -1 when no string of the dictionary begins with them.
  // The empty prefix leads to the root of a dictionary with nodes. A lookup
  // like FindString.
  int32_t FindNode(const TokenList& prefix);

  // Depth-first enumeration in token order: true when *tokens has been
  // replaced by the next stored string and *count set to its count. Every
  // record the walk reads is held to the rules of store/walk_rules.h, and
  // once it has gone to every node, the trie to the header's totals: a
  // breach throws FileError, marked damaged, with its offset. A dictionary
  // opened for reading whose file the page cache holds whole checks it
  // once: after a walk of the whole trie found it sound, later walks (the
  // node dump after the listing) read the same bytes without the rules.
  bool GetFirstString(TokenList* tokens, int32_t* count);
  bool GetNextString(TokenList* tokens, int32_t* count);
  // The same walk over the strings that begin with the prefix's tokens: the
  // prefix itself first when it is stored (unless it is empty: the walk
  // never yields the string of no tokens), then its extensions in token
  // order. It reads the prefix's path and its subtree only. GetNextString
  // goes on with it.
  bool GetFirstString(const TokenList& prefix, TokenList* tokens, int32_t* count);
  // The walk of the whole trie, with the tokens as the walk holds them, valid until the next
  // step: spares a list of tokens as long as the string (32 bytes a token).
  bool GetFirstString(JoinedTokens* tokens, int32_t* count);
  // The strings of the whole trie as that walk yields them, in its order,
  // as text, on several threads at once (EngineOptions::listThreads) when
  // the page cache holds the file whole or its scans hold the records of a
  // group of the root's children at a time. The root's children are cut
  // into parts, each a run of them in token order within one group; a
  // thread walks a part's subtrees under the same rules, and row(text,
  // tokens, count) appends a string's row to its part's text, on that
  // thread. The caller's thread hands each part's text, in order, once it
  // and those before it are done, to emit(text, strings), which answers
  // false to stop the listing, and brings the next group in once the parts
  // of the one before are emitted. A part or their totals that find damage,
  // or a record the scans do not hold, hand nothing more: the trie is
  // walked again by the enumeration alone, past the strings emitted
  // already, and its FileError names the first damage in the walk's order,
  // as GetFirstString and GetNextString do. Answers false, having emitted
  // nothing, when the records are read one by one or one thread is wanted:
  // the caller then enumerates.
  using RowWriter = std::function<void(std::string& text, const JoinedTokens& tokens, int32_t count)>;
  using TextSink = std::function<bool(std::string_view text, int64_t strings)>;
  // With a prefix, the same listing of only the strings that begin with it, as
  // GetFirstString(prefix) yields them: the prefix's node stands in for the
  // root, its own string first when it ends one, and each row's tokens
  // begin with the prefix's. A file neither held whole nor scanned is read
  // a record at a time on each thread (RecordFile::ReadAlone) where its
  // reads may overlap, on twice the threads: the caller's thread reads the
  // prefix's index alone, and each part the blocks that name its children.
  // A prefix that no node holds lists nothing.
  bool ListInParts(const TokenList& prefix, const RowWriter& row, const TextSink& emit);
  bool GetNextString(JoinedTokens* tokens, int32_t* count);

  // The walk of the node dump (text/report.h): every node reachable from
  // the root once, in pre-order, each with its children in token order.
  // BeginNodeWalk starts it and writes the chain directories back; each
  // GetNextNode then answers the next node, the root first, and false once
  // every node has been answered or when no walk was begun. It keeps its
  // own place, so it may run between two steps of an enumeration. Throws
  // FileError, marked damaged, as the enumeration does.
  struct NodeEntry {
    int32_t offset;
    bool terminal;
    int32_t count;
  };
  void BeginNodeWalk();
  bool GetNextNode(NodeEntry* node);
  // Calls visit(token, child offset) for each child of the node the node
  // walk last answered, in token order, reading its index, chain and blocks
  // one record at a time. The walk checks those records when it goes on.
  void ForEachChild(const std::function<void(std::string_view token, int32_t child)>& visit);

  // --- Statistics and sizes, read by the reports --------------------------

  int32_t GetStringLength() const { return m_nStringLength; }
  int32_t GetNodeStrings() const { return m_nNodeStrings; }
  int32_t GetTransitionStrings() const { return m_nTransitionStrings; }
  int32_t GetNodeCount() const { return m_nNodeCount; }
  int32_t GetNodeSize() const { return m_nNodeSize; }
  int32_t GetTransitionSize() const { return m_nTransitionSize; }
  int32_t GetMilestoneSize() const { return m_nMilestoneSize; }
  int32_t GetDistinctCount() const { return m_nDistinctCount; }
  int32_t GetCumulativeCount() const { return m_nCumulativeCount; }

  int32_t GetRootOffset() const { return ROOT_NODE_OFFSET; }
  // The most index slots that the chain directories held at once
  // (EngineOptions::directoryEntries bounds them), for the tests of that bound.
  size_t ChainDirectoryPeak() const { return m_pChains ? m_pChains->PeakEntries() : 0; }
  // The same figures in one, as the reports read them.
  DictionaryStatistics Statistics() const {
    return {m_nDistinctCount, m_nCumulativeCount, m_nNodeCount,     m_nStringLength,  m_nNodeStrings,
            m_nTransitionStrings, m_nNodeSize,   m_nTransitionSize, m_nMilestoneSize};
  }

 private:
  int32_t m_nStringLength;
  int32_t m_nNodeStrings;
  int32_t m_nTransitionStrings;
  int32_t m_nNodeCount = 0;
  int32_t m_nNodeSize;
  int32_t m_nTransitionSize;
  int32_t m_nMilestoneSize;
  int32_t m_nDistinctCount = 0;
  int32_t m_nCumulativeCount = 0;

  void RemoveIfNotKept();
  // Reads and checks the header of the file just opened, and readies the buffers.
  void OpenRecords();
  void ComputeSizes();
  void AllocateBuffers();

  // Header.
  void ReadHeader();
  void WriteHeader();
  void BuildHeader();
  void ParseHeader();
  void ValidateHeader(int64_t fileLength);

  // Records: one transfer of one whole record each.
  void ReadNode(int32_t offset);
  void WriteNode(int32_t offset);
  int32_t AppendNode();
  void ReadTransition(int32_t offset);
  void WriteTransition(int32_t offset);
  int32_t AppendTransition();

  // Fields of the record in m_pNode.
  unsigned char IsTerminal() const;
  void SetTerminal(unsigned char flag);
  int32_t GetCount() const;
  void SetCount(int32_t count);
  void SetNodeNumber(int32_t number);
  int32_t GetFirstMilestone() const;
  void SetFirstMilestone(int32_t offset);

  int32_t CreateNode();
  void ReadRoot();

  // Slot arrays of the record buffers.
  SlotArray NodeIndex() { return SlotArray(&m_pNode[kNodeIndexOffset], m_nNodeStrings, m_nStringLength); }
  SlotArray Transition() { return SlotArray(m_pTransition.data(), m_nTransitionStrings, m_nStringLength); }

  // The record of the node at offset as the file has it, for a read-only
  // lookup: the node buffer when that node is current, else a copy of its own.
  const unsigned char* PeekNode(int32_t offset);
  // The child of the node by the token, or -1, by way of the edge cache
  // when it holds the edge. A building lookup leaves the node current.
  int32_t Child(int32_t node, std::string_view token, Lookup how);
  // The child by the token of the node whose record is given, from its
  // index, its chain and the block the token falls in.
  int32_t FindChild(const unsigned char* record, int32_t node, std::string_view token, Lookup how);
  // How far the tokens lead from the root: the last node reached (-1 on a
  // dictionary without nodes) and how many tokens led there.
  struct Path {
    int32_t node = -1;
    size_t found = 0;
    bool wholeString = false;  // found by the whole string at once
  };
  Path FindPath(TokenView tokens, Lookup how);

  // Children of the current node.
  void InsertChild(const CString& token, int32_t child);
  // The block of the current node that a new child token goes to: the last
  // index slot whose token is not greater, the node's first when there is
  // none; record is -1 for the node's own slots, else a milestone's offset.
  struct BlockChoice {
    CString token;
    int32_t block = -1;
    int32_t record = -1;
  };
  BlockChoice ChooseBlock(const CString& token);
  // Splits the grown block, one child too many, in two.
  void SplitBlock(const BlockChoice& chosen);
  void InsertNodeIndexSlot(const CString& token, int32_t block);

  // A depth-first walk from the root in pre-order, children in token order,
  // which the enumeration and the node walk share. It holds no children of
  // a node, only where the next one is to be found: a frame per node of the
  // path that has children left to walk (the one whose last child the walk
  // went to gives its frame to that child), and the path's tokens, joined,
  // with the length of each. A frame is 24 bytes, so a level of the path
  // costs its token's bytes and two more, and 24 where it branches.
  struct Walk {
    struct Frame {
      int32_t node = -1;
      // The index record that names the current block: the node itself, or
      // a milestone record of its chain; and the block of the child walked
      // to last, -1 before the first.
      int32_t index = -1;
      int32_t block = -1;
      uint16_t indexSlot = 0;
      uint16_t blockSlot = 0;
      // Tokens of the path above the frame's first node.
      uint32_t tokens = 0;
      // The node's number, which its children's must pass.
      int32_t number = 0;
    };
    std::vector<Frame> frames;
    size_t depth = 0;
    std::string path;
    std::vector<uint16_t> tokenLengths;
    // The rules every record the walk reads is checked by, while it runs: a
    // damaged file whose child offsets loop or share a record would
    // otherwise be walked without end, or listed wrong. None on a walk of
    // bytes that a walk of the whole trie has found sound (m_pSoundFile).
    std::unique_ptr<WalkRules> rules;
    // The file's bytes held whole that every step so far has read, or none.
    const unsigned char* heldFile = nullptr;
    int64_t startReads = 0;
    // The most reads the walk may make, for a file of boundLength bytes.
    int64_t boundLength = -1;
    int64_t mostReads = 0;
    // The walk has gone past the root.
    bool stepped = false;
    // The walk covers the whole trie, so the header's totals hold it.
    bool whole = true;
    // A walk of a part of the listing (ListInParts) on a thread of its own,
    // over the held bytes that m_pWalkFile gives, which it leaves as they are.
    bool inPart = false;
    // That part's walk reads the records not held in reads of its own
    // (RecordFile::ReadAlone), each of a window of the file around the
    // record, which the next records of any kind are taken from while one
    // of the last windows read holds them: a node, its blocks and its
    // children often lie in one window, and the walk comes back to a
    // window it read a few records before. The window of a record the walk
    // holds (nodeRecord, blockRecord, milestoneRecord) is never the one read
    // over.
    bool readsAlone = false;
    struct Window {
      int32_t start = 0;
      int32_t filled = 0;
      uint64_t lastUse = 0;
      std::vector<unsigned char> bytes;
    };
    std::vector<Window> windows;
    uint64_t windowClock = 0;
    // The records the walk reads, each in place in the file's bytes when the
    // page cache holds it whole (m_pWalkFile, for one step), else in a
    // buffer of its own; the reads they count; and copies of the token
    // fields the rules hold the next slot array to: the last child of the
    // block left, and the last index token of the record left, which the
    // walk's next read may overwrite.
    const unsigned char* nodeRecord = nullptr;
    const unsigned char* blockRecord = nullptr;
    const unsigned char* milestoneRecord = nullptr;
    int32_t nodeOffset = -1;
    int32_t milestoneOffset = -1;
    std::vector<unsigned char> nodeBuffer;
    std::vector<unsigned char> blockBuffer;
    std::vector<unsigned char> milestoneBuffer;
    int64_t reads = 0;
    std::vector<unsigned char> lastChild;
    std::vector<unsigned char> lastIndex;
  };
  // Sizes the walk's buffers for the records of this file.
  void SizeWalk(Walk& walk) const;
  // A part of ListInParts: consecutive children of the root, their tokens
  // joined, and the rows of their strings once walked.
  struct ListPart;
  // Walks the part's subtrees, below the node of the given number whose
  // path holds the tokens above, on the walk of a thread of its own, and
  // puts their rows in its text.
  void WalkPart(Walk& walk, ListPart& part, int32_t rootNumber, const JoinedTokens& above, const RowWriter& row);
  // Reads the blocks a part is handed, checked, into its children.
  void ReadPartBlocks(Walk& walk, ListPart& part);
  // ListInParts on a damaged file: the enumeration alone, passing over the
  // strings emitted, hands the rest to emit, or throws.
  void ListAlone(const TokenList& prefix, int64_t emitted, const RowWriter& row, const TextSink& emit);
  // Before a walk: writes the chain directories back and gives the edge
  // cache's memory to the page cache.
  void BeginWalk();
  // Stands the walk on the node at start (the root for the enumeration and
  // the node walk), which it reads; the walk then covers that node's
  // subtree, and its rules hold a walk from the root to the header's totals.
  void StartWalk(Walk& walk, int32_t start);
  // Goes on to the next node in pre-order and reads it; false when every
  // node has been walked to.
  bool StepWalk(Walk& walk);
  // Moves the frame to the next child of its node: false when there is none.
  bool NextChild(Walk& walk, Walk::Frame& frame);
  // Asks, ahead of the walk's reads, for the record of size bytes at offset; for the
  // blocks that index slots name and the index record after theirs; or for
  // those of the node whose record is given.
  void Prefetch(int32_t offset, int32_t size) const;
  void PrefetchIndex(const unsigned char* slots, int32_t nextRecord) const;
  void PrefetchIndex(const unsigned char* node) const;
  // Asks for what the walk reads after the block that slot of the frame's
  // index names: the children of the next block, which was asked for with
  // the index, or the blocks of the next index record.
  void PrefetchAfterBlock(const Walk::Frame& frame, const ConstSlotArray& index, int32_t slot) const;
  // The record at offset in place when the step's file bytes hold it whole, else nullptr.
  const unsigned char* HeldRecord(int32_t offset, int32_t size) const;
  // Begins a step of a walk: takes the file's bytes in place when the page
  // cache holds it whole, and forgets the records read in the step before,
  // since the file may have been written between two steps.
  void BeginWalkStep(Walk& walk);
  // The record of size bytes at offset, counted as a walk's read: in place
  // where the file is held whole, else read into buffer (or a window of a
  // walk that reads alone). Throws FileError, marked damaged, for a record
  // outside the file.
  const unsigned char* ReadWalkRecord(Walk& walk, int32_t offset, int32_t size, std::vector<unsigned char>& buffer,
                                      const char* kind);
  // A walk that reads alone: the record from the windows it read lately.
  const unsigned char* ReadWindowed(Walk& walk, int32_t offset, int32_t size, const char* kind);
  // What a part's walk throws for a record that the scans do not hold: the
  // listing goes on alone.
  struct NotHeld {};
  // The walk's current node, block and milestone record (nodeRecord,
  // blockRecord, milestoneRecord). A node or milestone record read
  // already within this step is not read again; a node's read counts once
  // as long as the walk stays on it.
  void ReadWalkNode(Walk& walk, int32_t offset);
  void ReadWalkBlock(Walk& walk, int32_t offset);
  void ReadWalkMilestone(Walk& walk, int32_t offset);
  ConstSlotArray WalkBlock(const Walk& walk) const {
    return ConstSlotArray(walk.blockRecord, m_nTransitionStrings, m_nStringLength);
  }
  // The frame's index record, read: the node's own slots or a milestone's.
  ConstSlotArray ReadIndex(Walk& walk, const Walk::Frame& frame);
  // Where the index record after the frame's begins, and the field naming it.
  int32_t NextIndexRecord(Walk& walk, const Walk::Frame& frame, int64_t* field);
  // Reads the block an index slot names, checked, as the frame's current
  // block; previousChild is the token field of the block before it's last
  // child, nullptr for a node's first block.
  void EnterBlock(Walk& walk, Walk::Frame& frame, const ConstSlotArray& index, int32_t slot,
                  const unsigned char* previousChild);
  // Whether the frame's node has a child after the current one.
  bool HasChildAfter(Walk& walk, const Walk::Frame& frame);
  // Rejects the file as damaged when the walk has read more than its trie can need.
  void CheckWalkReads(Walk& walk) const;

  // Refuse the string before anything is written when it cannot be stored:
  // CheckCanAdd before the walk along its tokens, CheckCanStore after it,
  // with the end node current when the path reached it; CheckCanStore
  // answers the string's new count.
  void CheckCanAdd(TokenView tokens, int32_t count);
  int32_t CheckCanStore(const Path& path, TokenView tokens, int32_t count);
  // Makes a child of the current node by the token, which stays current,
  // and answers its offset; the edge cache learns the edge.
  int32_t AddChild(const CString& token);

  CString m_strFileName;
  FileSystem& m_fs;
  RecordFile m_records;
  bool m_bKeepFile;
  int32_t m_nCurrentNode = -1;
  unsigned char m_header[HEADER_SIZE] = {};
  std::vector<unsigned char> m_pNode;
  std::vector<unsigned char> m_pNodeSave;
  std::vector<unsigned char> m_pTransition;
  // The file's bytes in place when the page cache holds it whole, for one
  // step of a walk.
  const unsigned char* m_pWalkFile = nullptr;
  // The held bytes of a file opened for reading that a walk of the whole
  // trie has read throughout and found sound.
  const unsigned char* m_pSoundFile = nullptr;
  // A transition block with one slot more, where a child is inserted before
  // the block is written or split.
  std::vector<unsigned char> m_pGrownBlock;
  // The records a read-only lookup reads.
  std::vector<unsigned char> m_pLookupNode;
  std::vector<unsigned char> m_pLookupTransition;

  EngineOptions m_engine;
  EdgeCache m_edges;
  std::unique_ptr<MilestoneChains> m_pChains;

  // The enumeration's walk and the node walk's.
  Walk m_strings;
  // The prefix of the strings the enumeration walks, the tokens that lead to its start.
  TokenList m_stringPrefix;
  Walk m_nodes;
};

// The tokens of a list concatenated in order, with nothing between them;
// AppendTokens puts them at the end of out.
CString JoinTokens(const TokenList& tokens);
void AppendTokens(CString& out, const TokenList& tokens);

}  // namespace orrelin
