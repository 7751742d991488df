// BatchAdd: strings added to an existing dictionary in memory, the way the
// bulk build makes a new one, and the records they change written once.
//
// An add to a large dictionary reads records all over the file, and the
// record-by-record path pays a read and the engine's work for each. Here
// the strings come in batches. A batch is first noted; Gather then reads
// the records that its strings' paths pass (each node's record and whole
// milestone chain, and the block that each token chooses there) in forward
// sweeps through the file: records lie where the file ended when they were
// appended, and a node's chain, its blocks and most children come after it,
// so a sweep follows them in offset order through windows of the file, and
// the few that lie behind wait for the next sweep. AddString then runs the
// insertion rules on that state: a node's index is held as one ascending
// list of its own N slots followed by those of its chain (every milestone
// record but the last is full, as a record is appended only when the last
// one overflows), so an overflow down the chain is one insertion into the
// list, and every record appended is given the offset at which the file
// would have grown by it. Finish writes the records changed and appended.
// The file then holds what CDictionary::AddString leaves for the same
// strings on every byte that has a meaning.
//
// Memory holds the records read and made, about a hundred bytes each. A
// Gather that would take it past the budget, or that meets a record the
// rules here do not expect of a sound file, answers false and leaves the
// strings to the record-by-record path, which Finish hands the file to.
//
// The first batch's gather goes on several threads: below the root, the
// strings whose first tokens choose different blocks of the root's index
// share no record, so each thread takes the strings of a run of those
// blocks, with tables, sweeps and windows of its own, and its records join
// the others' when all are done. A later batch's paths meet records that
// the batches before changed, which only this object holds: it gathers on
// one thread. The adding keeps to one thread and to the strings' order,
// which the offsets of the records appended follow.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/bulk_build.h"
#include "store/dictionary.h"
#include "store/format.h"
#include "store/records.h"

namespace orrelin {

class BatchAdd {
 public:
  // Takes the records of a dictionary opened for changing through a copy
  // (RecordFile::OpenCopy) that holds at least its root, with the shape and
  // counts of its header; nothing is written until Finish. The batches
  // read the original past the copy's page cache. The first gathers on
  // up to threads threads, no more than the machine's processors; where the
  // original cannot be read on several at once, they take turns at it.
  BatchAdd(RecordFile records, int32_t stringLength, int32_t nodeStrings, int32_t transitionStrings,
           int32_t nodeCount, int32_t distinctCount, int32_t cumulativeCount, size_t memoryBytes,
           size_t threads = 1);
  ~BatchAdd();

  BatchAdd(const BatchAdd&) = delete;
  BatchAdd& operator=(const BatchAdd&) = delete;

  // Notes a string of the next batch, whose path the next Gather reads.
  // Precondition: it Fits.
  void Note(TokenView tokens);
  // Reads the records that the strings noted since the last Gather pass.
  // Answers false when they would take the memory past its budget, or a
  // record is not as a sound file has it (the record-by-record path
  // reports it): the strings must then go record by record. Throws
  // FileError when a read fails.
  bool Gather();

  // As CDictionary::Fits and CDictionary::AddString, refusals included.
  // A string whose records were not gathered reads them first. A string
  // that fits and is the next of those noted before the last Gather, in the
  // order noted, starts down the trie where the Gather left its path.
  bool Fits(TokenView tokens) const;
  void AddString(TokenView tokens, int32_t count);

  // Writes the copy whole, the records changed and appended put in place
  // as it goes (when there are any), and hands the file to a CDictionary
  // named fileName that goes on record by record, which Close finishes.
  // This object then holds nothing. Throws FileError.
  std::unique_ptr<CDictionary> Finish(const CString& fileName, FileSystem& fs, EngineOptions engine);

  // Bytes held for the records and the strings noted.
  size_t MemoryUsed() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // A part of the first gather, for a thread: the shape, the file and the
  // reading of whole, and nothing else; readLock is held around each read
  // when it is given.
  BatchAdd(const BatchAdd& whole, size_t memoryBytes, std::mutex* readLock);

  // A slot: a token, as its bytes in m_tokenBytes and its first eight read
  // big-endian (tokens hold no NUL, so these compare as the tokens do
  // wherever they differ), and an offset.
  struct Slot {
    uint64_t prefix = 0;
    uint32_t start = 0;
    uint32_t length = 0;
    int32_t value = -1;
  };
  static uint64_t PrefixOf(std::string_view token);
  // Whether the token, whose prefix is given, sorts before the slot's, or
  // is the slot's. Tokens of at most eight bytes are their prefix.
  bool Before(uint64_t prefix, std::string_view token, const Slot& slot) const {
    if (prefix != slot.prefix) return prefix < slot.prefix;
    return (token.size() > 8 || slot.length > 8) && token < Token(slot);
  }
  bool Same(uint64_t prefix, std::string_view token, const Slot& slot) const {
    return prefix == slot.prefix && ((token.size() <= 8 && slot.length <= 8) || token == Token(slot));
  }
  // A node's index, its own slots followed by its chain's, and the
  // milestone records of the chain; those from dirtyFrom on are changed.
  struct Index {
    std::vector<Slot> slots;
    std::vector<int32_t> chain;
    uint32_t dirtyFrom = kNone;
  };
  enum class State : uint8_t { kRequested, kLoading, kReady };
  struct Node {
    int32_t offset = 0;
    int32_t number = 0;
    int32_t count = 0;
    uint8_t terminal = 0;
    State state = State::kRequested;
    bool dirty = false;
    uint32_t index = kNone;    // into m_indexes, kNone while it has no child
    uint32_t waiting = kNone;  // the first walker waiting for it
  };
  struct Block {
    int32_t offset = 0;
    uint32_t used = 0;
    bool loaded = false;
    bool dirty = false;
    uint32_t waiting = kNone;
  };
  // A string of the batch on its way down the trie while it is gathered.
  // It holds where its tokens lie among those noted and the index slot that
  // chose its block, so that taking it a step further reads no table of the
  // batch but the bytes of its token: walkers wake in the order of the
  // file's records, not of the strings.
  struct Walker {
    // Its next token, when it has one: its first eight bytes as a slot
    // holds them, where its bytes start among those noted, and its length
    // (a token that fits is shorter than the largest record).
    uint64_t tokenPrefix = 0;
    // The first eight bytes of the index slot's token that chose its block.
    uint64_t chosenPrefix = 0;
    uint32_t token = 0;      // the number of its next token among those noted
    uint32_t tokensEnd = 0;  // past the number of its last token
    uint32_t node = 0;       // the deepest node of its path reached
    uint32_t block = kNone;  // the block it waits for, or stands at
    uint32_t next = kNone;   // the next walker waiting for the same record
    uint32_t tokenStart = 0;
    uint32_t chosenStart = 0;  // where that slot's token starts in m_tokenBytes
    uint16_t tokenLength = 0;
    uint16_t chosenLength = 0;
  };
  static_assert(kMaxParameter <= UINT16_MAX, "a walker holds a token's length in 16 bits");
  // Points the walker at its token numbered w.token, if it has one.
  void TakeToken(Walker& w) const;
  // A walker of the string whose tokens are numbered from begin to end,
  // pointed at its first.
  Walker StartWalker(uint32_t begin, uint32_t end) const {
    Walker w;
    w.token = begin;
    w.tokensEnd = end;
    TakeToken(w);
    return w;
  }
  enum class Kind : uint8_t { kNode, kBlock, kMilestone };
  // A record asked for: its offset, its kind and its node or block (its
  // node for a milestone record), in one word that orders by the offset,
  // which a sweep's heap moves and compares at one step.
  struct Request {
    Request(int32_t offset, Kind kind, uint32_t id)
        : key(uint64_t{static_cast<uint32_t>(offset)} << 32 | uint64_t{static_cast<uint8_t>(kind)} << 30 | id) {}
    int32_t offset() const { return static_cast<int32_t>(key >> 32); }
    Kind kind() const { return static_cast<Kind>(key >> 30 & 3); }
    uint32_t id() const { return static_cast<uint32_t>(key) & 0x3FFFFFFF; }
    bool operator>(const Request& other) const { return key > other.key; }
    uint64_t key;
  };
  struct Appended {
    Kind kind = Kind::kNode;
    uint32_t id = 0;      // node or block; for a milestone record, its node
    uint32_t record = 0;  // for a milestone record, its place in the chain
  };
  // A record the rules here do not expect: the batch goes record by record.
  struct Unsuited {};

  std::string_view Token(const Slot& slot) const { return {m_tokenBytes.data() + slot.start, slot.length}; }
  Slot MakeSlot(std::string_view token, int32_t value);
  // The place of the last slot whose token is not greater than token; -1
  // when the first is greater.
  int64_t LastNotGreater(const std::vector<Slot>& slots, std::string_view token) const {
    return LastNotGreater(slots, PrefixOf(token), token);
  }
  int64_t LastNotGreater(const std::vector<Slot>& slots, uint64_t prefix, std::string_view token) const;
  Slot* SlotsOf(uint32_t block) { return m_blockSlots[block]; }

  // The nodes and blocks by offset, in open addressing: a record met as
  // both, or twice where it is new, is not as a sound file has it.
  uint64_t* FindRecord(int32_t offset);
  void AddRecord(int32_t offset, Kind kind, uint32_t id);
  // Grows the table, when it must, to hold that many records at most half full.
  void MakeRoomForRecords(size_t records);
  // The node or block at offset, requested when it is new.
  uint32_t RecordAt(int32_t offset, Kind kind, size_t nextId);
  uint32_t NodeAt(int32_t offset);
  uint32_t BlockAt(int32_t offset);
  void Push(Request request);
  void RunSweeps();
  // The first gather, on several threads, of the strings noted: order
  // holds them by their first tokens, and root is the node of the root,
  // ready. Answers false, the order perhaps gone and nothing else changed,
  // when they choose too few of its blocks to share out, or a part meets
  // damage or the parts outgrow the budget: one thread then gathers them.
  bool GatherInParts(std::vector<std::pair<uint64_t, uint32_t>>& order, uint32_t root);
  // Walks the strings of whole given, in that order, as far as the records
  // go, from a root that holds the slots [first, last] of the root's index.
  void GatherPart(const BatchAdd& whole, const std::vector<uint32_t>& strings, const std::vector<Slot>& rootSlots,
                  size_t first, size_t last);
  // Takes the records of a part, which then holds none, and the paths of its
  // strings, the strings of whole that strings names.
  void TakePart(BatchAdd& part, const std::vector<uint32_t>& strings, uint32_t root);
  const unsigned char* Read(int32_t offset, int32_t size, const char* kind);
  // Appends the used slots of a slot array to slots, each greater than the one before.
  void LoadSlots(const unsigned char* bytes, int32_t count, std::vector<Slot>& slots);
  void LoadNode(uint32_t node);
  void LoadMilestone(uint32_t node, int32_t offset);
  void LoadBlock(uint32_t block);
  void NodeReady(uint32_t node);
  void Advance(uint32_t walker, uint32_t node);
  // The node at offset or the block, read now when they were not gathered.
  uint32_t ReadyNode(int32_t offset);
  uint32_t LoadedBlock(int32_t offset);

  // The child, or kNone; *at is then the index slot whose block the token
  // would join (the first when the token sorts before them all).
  uint32_t FindChild(uint32_t node, std::string_view token, size_t* at);
  uint32_t CreateNode();
  uint32_t AppendBlock();
  // at: as FindChild answers it, unless the node has no child.
  void InsertChild(uint32_t node, std::string_view token, int32_t child, size_t at);
  void InsertIndexSlot(uint32_t node, size_t at, Slot slot);
  int32_t Append(int32_t size);

  // A record of the original that changed, or one appended.
  struct Change {
    int32_t offset;
    Kind kind;
    uint32_t id;      // node or block; for a milestone record, its node
    uint32_t record;  // for a milestone record, its place in the chain
  };
  int32_t RecordSize(Kind kind) const;
  // Encodes the record as it now is, and answers its size.
  int32_t Encode(const Change& change, unsigned char* out);
  void EncodeNode(const Node& node, unsigned char* out) const;
  void EncodeBlock(uint32_t block, unsigned char* out);
  void EncodeMilestone(const Index& index, size_t record, unsigned char* out) const;
  void PutSlots(const Slot* slots, size_t count, int32_t capacity, unsigned char* out) const;

  RecordFile m_records;
  // The original, read past the copy's page cache, and its name.
  PendingCopy* m_pOriginal;
  CString m_fileName;
  size_t m_nThreads;
  // Held around a read of a part's when the original reads on one thread at a time.
  std::mutex* m_pReadLock = nullptr;
  std::mutex m_readLock;
  int32_t m_nStringLength, m_nNodeStrings, m_nTransitionStrings;
  RecordSizes m_sizes;
  int32_t m_nNodeCount, m_nDistinctCount, m_nCumulativeCount;
  size_t m_nMemoryBudget;
  int64_t m_nOriginalLength;
  int64_t m_nLength;
  // The most milestone records the original holds.
  size_t m_nLongestChain;

  std::string m_tokenBytes;
  ChunkedVector<Node> m_nodes;
  ChunkedVector<Index> m_indexes;
  ChunkedVector<Block> m_blocks;
  GroupedVector<Slot> m_blockSlots;  // T per block
  std::vector<uint64_t> m_recordTable;
  size_t m_nRecords = 0;
  ChunkedVector<Appended> m_appended;

  // The strings noted: their tokens' bytes, where each token ends, and
  // where each string's tokens begin.
  std::string m_notedBytes;
  std::vector<uint32_t> m_notedEnds;
  std::vector<uint32_t> m_notedStrings;
  std::vector<Walker> m_walkers;
  // Whose strings noted the walkers walk: this object's, or for a part of
  // the first gather, the whole's.
  const BatchAdd* m_pNoted = this;
  // The token with that number among those noted.
  std::string_view NotedToken(uint32_t token) const;
  std::string_view NotedToken(uint32_t string, uint32_t depth) const { return NotedToken(m_notedStrings[string] + depth); }
  bool IsNoted(uint32_t string, TokenView tokens) const;
  void ForgetNoted();

  // Where each string gathered left its path, for AddString to go on from:
  // no string of the batch changes the path that lies before it. The
  // strings noted stay until the next is noted, to tell them apart.
  struct Reached {
    uint32_t node;
    uint32_t depth;
  };
  std::vector<Reached> m_reached;
  uint32_t m_nNextReached = 0;

  // The index slot that the walker before chose at a node, for one with the
  // same token: the walkers leave the root in the order of their first tokens.
  uint32_t m_nChoiceNode = kNone;
  uint64_t m_nChoicePrefix = 0;
  std::string_view m_choiceToken;
  Slot m_choice;

  // The sweep under way: requests in offset order, those that lie behind
  // it for the next, and the window of the file last read.
  std::vector<Request> m_heap;
  std::vector<Request> m_later;
  int64_t m_nSweepAt = 0;
  std::vector<unsigned char> m_window;
  int64_t m_nWindowStart = 0, m_nWindowEnd = 0;
  int32_t m_nWindowBytes;  // the size of the next window read
  std::vector<Slot> m_grown;
  std::vector<Slot> m_blockRead;
};

}  // namespace orrelin
