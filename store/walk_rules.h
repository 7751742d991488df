// The rules of the file format that a walk of the trie (the enumeration, the
// node dump) checks on every record as it reads it, so that a damaged file
// is rejected instead of listed: whatever the verifier (store/check.h)
// enforces that costs a walk no more than a bit per record of the file and
// a token, however wide or deep the trie: each record is checked whole as
// the walk enters it, and against the last token of the record before it.
//
//   records   every node, transition block and milestone record is reached
//             at most once: a slot that names a record already reached (a
//             node listed twice, a string given another's count, a loop)
//             is damage. One bit per cell of the file as long as its
//             smallest record keeps them: 1/224 of the file at the jobs'
//             shape (9.6 MiB for a 2 GiB file).
//   slots     in every slot array the used slots come first, and every used
//             token holds its NUL inside the token field.
//   order     a node's index tokens ascend strictly (unsigned bytes) across
//             its own slots and its whole chain, and its children's tokens
//             across all its blocks; each index token is the first token of
//             its block, and a block holds at least one child.
//   chain     a node has a chain only once its own index slots are all used;
//             every chain record but the last is full, the last holds a slot.
//   nodes     the terminal flag is 0 or 1; a node that ends no string has
//             count 0 and a child; the root's number is 1 and every node's
//             number is within the node count, its own (a bit per node) and
//             greater than its parent's (a node is made after its parent).
//   totals    the nodes reached are as many as the header's node count; the
//             counts add up to its cumulative count, its distinct count is
//             at least the strings stored, and the records reached take
//             every byte of the file past the header once: their sizes add
//             up to it, and a keyed sum of their bounds (store/multiset_sum.h)
//             tells that each ends where another begins.
//
// Every breach throws FileError, marked damaged, naming the dictionary file
// and the offset of the field at fault. Counts may be any int32.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/strings.h"
#include "store/multiset_sum.h"

namespace orrelin {

class WalkRules {
 public:
  // The header's figures a walk is held to.
  struct Totals {
    int32_t nodeCount;
    int32_t distinctCount;
    int32_t cumulativeCount;
  };
  // For the file's name, length and shape (L, N, T).
  WalkRules(CString file, int64_t fileLength, int32_t stringLength, int32_t nodeStrings, int32_t transitionStrings,
            Totals totals, uint64_t boundsKey = MultisetSum::FreshKey());

  // The root, reached before the walk reads it.
  void Root();
  // The node the walk has read at offset, before its children are read,
  // with its parent's number (0 for the node a walk starts at).
  void Node(int32_t offset, const unsigned char* record, int32_t parentNumber);
  // A node without children, read at offset: it must end a string.
  void Childless(int32_t offset, const unsigned char* record) const;
  // The node's children are read in index order: each milestone record of
  // its chain after the index record before it, whose last token field is
  // given, and each block that an index slot names, with the slot's token
  // field, the offset of its value field, and the token field of the last
  // child of the block before it (nullptr for the node's first block). The
  // fields given are those of slots the rules have passed, which hold their
  // NUL. The children a block names are reached there.
  void Milestone(int32_t offset, const unsigned char* record, int64_t field, const unsigned char* previousIndexToken);
  void Block(int32_t offset, const unsigned char* slots, const unsigned char* indexToken, int64_t field,
             const unsigned char* previousChild);
  // Once the walk has gone to every node: the totals of the header.
  void EndWalk() const;

  // Rules for a part of the same walk, walked on another thread while this
  // one goes on: the same file and totals, and the records reached and node
  // numbers of this walk, which both take from now on in atomic steps, so
  // that a record reached twice is found whichever thread reaches it second.
  // This walk outlives the part's.
  std::unique_ptr<WalkRules> ForPart();
  // Takes in what the part's rules counted, as if this walk had read the
  // part's records itself.
  void Merge(const WalkRules& part);
  // The nodes the walk has read so far.
  int64_t nodes() const { return m_nNodes; }

 private:
  // Throws the damage at offset, what is wrong told by a Format of what
  // and args; out of the way of the checks, which pass on a sound file.
  [[noreturn, gnu::cold]] void Reject(int64_t offset, std::string_view what,
                                      std::initializer_list<FormatArg> args = {}) const;
  // Takes the record a field names; a record reached before is damage.
  void Reach(int32_t target, int32_t size, const char* what, int64_t field);
  // Checks a slot array: used slots first, each with its NUL, its tokens
  // ascending, the first after the token field previous when there is one
  // (not nullptr); answers how many are used.
  int32_t CheckSlots(int64_t offset, const unsigned char* slots, int32_t count, const unsigned char* previous,
                     const char* what) const;

  CString m_strFile;
  int64_t m_nFileLength;
  int32_t m_nStringLength;
  int32_t m_nNodeStrings;
  int32_t m_nTransitionStrings;
  int32_t m_nNodeSize;
  Totals m_totals;
  // Sets the bit in the word, in one atomic step when the bits are shared
  // with parts; answers whether it was set already.
  bool TestAndSet(uint64_t& word, uint64_t bit) const;

  // One bit per cell of m_nCell bytes past the header: a record reached
  // starts in it; and one bit per node number met. A part's rules take
  // those of the walk it is a part of.
  uint32_t m_nCell;
  std::vector<uint64_t> m_reachedBits;
  std::vector<uint64_t> m_numberBits;
  uint64_t* m_reached;
  uint64_t* m_numbers;
  bool m_bShared = false;
  int64_t m_nNodes = 0;
  int64_t m_nStrings = 0;
  int64_t m_nCountSum = 0;
  int64_t m_nBytesTaken = 0;
  RecordBounds m_bounds;
};

}  // namespace orrelin
