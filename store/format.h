// THE DICTIONARY FILE: its format, written down once. The store that writes
// it and the verifier that checks it both take every offset, size and bound
// from here.
//
// Three parameters fix the shape of a file and are stored in its header:
//   L  string length:       bytes of the token field of a slot, NUL included
//                           (a token holds at most L-1 bytes and no NUL)
//   N  node strings:        index slots in a node record and a milestone record
//   T  transition strings:  string slots in a transition block
// Every integer is a 32-bit signed little-endian value at whatever byte
// position the layout gives (most are unaligned), read and written through
// store/coding.h. Every position held in a record is an absolute byte offset
// in the file; -1 means "none".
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
// first slot whose value is -1 ends them. The token field of an unused slot,
// and what follows the NUL in a used one, have no meaning: writers leave
// whatever their buffer held there.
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
// A file is trusted only once its header passes: a signature, parameters
// within the bounds below, and a length that holds its node count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orrelin {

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

// The reserved areas of the header: after the node count up to the distinct
// count, and after the cumulative count to the end of the header.
constexpr int32_t kFirstReservedOffset = kNodeCountOffset + 4;  // past the node count
constexpr int32_t kFirstReservedEnd = kDistinctCountOffset;
constexpr int32_t kSecondReservedOffset = kCumulativeCountOffset + 4;  // past the cumulative count
constexpr int32_t kSecondReservedEnd = HEADER_SIZE;

// The two bytes a finished file begins with.
constexpr char kSignature[2] = {'O', 'R'};

// True when the header begins with the signature.
bool HasSignature(const unsigned char* header);

// Node record fields.
constexpr int32_t kNodeNumberOffset = 0;
constexpr int32_t kTerminalOffset = 4;
constexpr int32_t kCountOffset = 5;
constexpr int32_t kFirstMilestoneOffset = 9;
constexpr int32_t kNodeIndexOffset = 13;  // number, flag, count, first milestone

// Milestone record fields.
constexpr int32_t kNextMilestoneOffset = 0;
constexpr int32_t kMilestoneIndexOffset = 4;  // next milestone

// The value field of a string slot follows its L-byte token field.
constexpr int32_t kSlotValueSize = 4;

// The sizes of the records of a file with parameters L, N and T.
// The figures a dictionary's header and its statistics block give: its
// counts, its shape and the sizes of its records.
struct DictionaryStatistics {
  int32_t distinct = 0, cumulative = 0, nodes = 0;
  int32_t stringLength = 0, nodeStrings = 0, transitionStrings = 0;
  int32_t nodeSize = 0, transitionSize = 0, milestoneSize = 0;

  // The shape and the record sizes alone, with no string or node counted.
  DictionaryStatistics Shape() const {
    return {0, 0, 0, stringLength, nodeStrings, transitionStrings, nodeSize, transitionSize, milestoneSize};
  }
};

struct RecordSizes {
  int32_t slot;       // L+4: token field, value
  int32_t node;       // (L+4)*N+13: number, flag, count, first milestone, N slots
  int32_t block;      // T*(L+4): T slots
  int32_t milestone;  // (L+4)*N+4: next milestone, N slots

  // Precondition: each parameter within 1 to kMaxParameter, so that no size
  // leaves the 32-bit range (their check below keeps each within 1 MiB).
  static constexpr RecordSizes Of(int32_t l, int32_t n, int32_t t) {
    const int32_t slot = l + kSlotValueSize;
    return RecordSizes{slot, kNodeIndexOffset + n * slot, t * slot, kMilestoneIndexOffset + n * slot};
  }
};

// Bounds on L, N and T accepted from a header or a caller, so that a record
// always fits in memory comfortably: each parameter at most 4096 and each
// record at most 1 MiB.
constexpr int32_t kMaxParameter = 4096;
constexpr int64_t kMaxRecordSize = 1 << 20;

// The greatest offset a record may end at: offsets are 32-bit signed.
constexpr int64_t kMaxFileLength = INT32_MAX;

// One bound that L, N and T break.
struct ParameterFault {
  enum Kind { kOutOfRange, kRecordsTooLarge };
  Kind kind;
  // The header field at fault: the parameter's own, or L's when the records
  // of parameters each in range would be larger than 1 MiB.
  int32_t offset;
  // For a parameter out of range, "the string length 0 is out of range (1 to
  // 4096)"; empty for the records' size, which each caller words in its own terms.
  std::string reason;
};

// Every bound the parameters break, in header order; the records' size is
// judged only when all three are in range. Empty when they can shape a file.
std::vector<ParameterFault> CheckParameters(int32_t l, int32_t n, int32_t t);

}  // namespace orrelin
