// The verifier of a dictionary file: reads it record by record, writing
// nothing, and checks every property the format promises (see the format
// table in store/format.h). It shares no code with CDictionary's lookup,
// insertion or enumeration, so that a fault in those cannot hide itself.
//
// What it checks:
//   header    the signature, L, N and T within the format's bounds
//             (store/format.h), a non-negative node count, zero reserved bytes, a
//             file inside the 2 GiB reach of its offsets.
//   offsets   every offset followed lies past the header, and its whole
//             record inside the file; no record is reached twice, no two
//             records overlap, and every byte past the header belongs to a
//             reached record (records are only ever appended, each is
//             pointed to by exactly one field).
//   slots     in every slot array the used slots come first, every token
//             holds its NUL inside the token field, tokens strictly ascend.
//   nodes     terminal flag 0 or 1; a node that is not terminal has count 0
//             and at least one child (every childless node ends a string);
//             node numbers are 1 for the root, within the node count, unique,
//             and greater than the parent's (a child is created after it).
//   index     a node's index slots and those of its milestone chain ascend
//             as one sequence; each index token is the first token of its
//             block; blocks hold 1 to T children and their runs of tokens are
//             disjoint and in index order; the chain exists only once all N
//             of the node's own slots are used, and every chain record but
//             the last is full, the last holds at least one slot.
//   counts    the node count equals the nodes reached from the root; the
//             cumulative count equals the sum of the node counts exactly (an
//             addition that would leave the 32-bit range is refused, so no
//             sum ever wrapped).
//
// The distinct string count cannot be checked exactly: it grows each time a
// string is added while its count is 0, and a string added with count 0, or
// brought back to 0 by negative counts, grows it again without a new terminal
// node. What holds exactly is that every terminal node was counted once when
// its flag was set: distinct >= terminal nodes.
//
// Memory: the walk keeps a bit per cell of the file as long as its smallest
// record (1/224 of the file at the jobs' shape: 9.6 MiB for 2 GiB) that
// tells where a reached record starts, and keyed sums of the records'
// bounds and of the node numbers met, which a sound file matches. A file
// they cannot find sound is walked again, exactly: a byte per cell, which
// also tells the kind and start of the record in it (1/28 of the file), and
// a bit per node record the file could hold. Either walk holds a stack of
// the work left, about 28 bytes an entry: a node reached not yet read, a
// block or a run of milestone records whose children are still to be
// visited; a path that does not branch keeps nothing per level, a node
// with millions of children an entry per 512 milestone records of its
// chain and a thousand blocks of the run it is in. The exact walk of a
// damaged file also holds 4 bytes for each claim that failed in a node
// whose children are not all visited. An allocation that fails throws
// std::bad_alloc.
// Every record is taken at most once and read at most twice (a block and a
// milestone record again when its children's turn comes), so the time is
// linear in the file and no input, whatever its bytes, makes the check
// loop; a file the first walk cannot find sound is read twice over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace orrelin {

// One broken promise of the format, at the byte offset of the field at fault.
struct Violation {
  int64_t offset;
  std::string reason;

  bool operator==(const Violation&) const = default;
};

struct CheckReport {
  int64_t fileSize = 0;
  // Whether the file has the header of a dictionary, which gives the fields below.
  bool headerRead = false;
  // The parameters as the header gives them, valid or not.
  int32_t stringLength = 0;
  int32_t nodeStrings = 0;
  int32_t transitionStrings = 0;
  int32_t nodeCount = 0;
  int32_t distinctCount = 0;
  int32_t cumulativeCount = 0;

  // What the walk from the root reached.
  int64_t nodes = 0;
  int64_t blocks = 0;
  int64_t milestones = 0;
  int64_t strings = 0;         // terminal nodes, the root included
  int64_t deepestString = 0;   // tokens of the longest stored string
  int64_t longestChain = 0;    // milestone records of the longest chain

  // The first kMaxViolations found, in the order found, and how many there were in all.
  std::vector<Violation> violations;
  int64_t violationCount = 0;

  bool sound() const { return violationCount == 0; }
  bool operator==(const CheckReport&) const = default;
};

// A damaged file can break a promise at every record; the first ones say enough.
constexpr size_t kMaxViolations = 100;

// How the walk keeps what it has reached (see Memory above): a bit per cell
// and keyed sums first, walking again exactly where those cannot find the
// file sound; or exactly from the start. Both give the same report.
enum class CheckWalk { kBitsFirst, kExact };

// Checks the dictionary file, opened for reading only and shared with other
// readers. A file that is not a dictionary, or a damaged one, gives
// violations (a file without the header of one gives only that reason); a
// file a build holds is refused (FileError::InUse), and a failure of the
// file system itself (the file cannot be opened or read) throws FileError.
CheckReport CheckDictionary(const std::string& fileName, FileSystem& fs = FileSystem::Posix(),
                            CheckWalk walk = CheckWalk::kBitsFirst);

// Whether a build may create a dictionary in the file's place without
// destroying anything else: true when the file is empty, has a dictionary's
// header (the signature and a shape in bounds; its records sound or not) or
// the all-zero header of a build that did not finish followed by nothing or
// by the root's record, and when it cannot be opened for reading at all
// (missing, or a failure that creating it will report). Reads the header
// and the first record's node number only.
bool IsReplaceableByDictionary(const std::string& fileName, FileSystem& fs = FileSystem::Posix());

}  // namespace orrelin
